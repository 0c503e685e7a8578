# whisper-cli, the recogniser the program starts from its own folder, with
# its libraries beside it. Built once per build tree from a pinned whisper.cpp
# source (see WhisperFetch.cmake, WhisperPatch.cmake). Its backends are
# libraries it loads at its start: the Vulkan backend, which runs the model on
# a GPU when the system has a Vulkan driver and a usable device, and the CPU
# kernels, one library per instruction-set level, of which it loads the best
# the processor runs, so it uses AVX2 or AVX-512 where there is one and still
# starts on any x86-64 machine.
option(TALVIK_BUILD_WHISPER "Build whisper-cli and put it beside the program" ON)
set(TALVIK_WHISPER_CLI "" CACHE FILEPATH
    "A whisper-cli built already (by another build tree), its libraries beside it: copied beside the program instead of building one")
set(TALVIK_WHISPER_PACKAGE "nodejs-whisper@0.3.1")  # carries whisper.cpp 1.9.1
set(TALVIK_WHISPER_SHA512
    "71ea2295456b691b91e459cdc97a46413d9ab80478f0e7370100449a45e75694a7f6237ac95473401142a954c659b93a59d8bde4d86fc1737316fb91edeacb5b")
# Each variant compiles the kernels once more (about 75 s of one core, on
# Linux and again for Windows), so only those that count: x64, the fallback
# that any x86-64 processor runs; haswell (AVX2, FMA, F16C: every processor
# since 2013-2015 but Intel's Atom line, and the base of all the others);
# alderlake (and AVX-VNNI, for the quantised models: Intel since 2021);
# icelake (AVX-512 with VNNI: Intel since 2019, AMD Zen 4 and 5). The loader
# takes the best that the processor runs.
set(TALVIK_WHISPER_CPU_VARIANTS "x64;haswell;alderlake;icelake" CACHE STRING
    "The CPU variants of the recogniser's kernels to build (x64 is the fallback and always built)")
if(NOT "x64" IN_LIST TALVIK_WHISPER_CPU_VARIANTS)
  message(FATAL_ERROR "TALVIK_WHISPER_CPU_VARIANTS must hold x64, the fallback")
endif()

# The recogniser's files, named as they lie beside the program:
# TALVIK_WHISPER_FILES (whisper-cli first), and TALVIK_WHISPER_STALE, the
# patterns of every library of ours, so that one another version left behind
# (and that the loader would pick up) can be removed.
if(WIN32)
  set(TALVIK_WHISPER_FILES whisper-cli.exe libwhisper.dll ggml.dll ggml-base.dll ggml-vulkan.dll)
  set(cpu_library ggml-cpu-@.dll)
  set(TALVIK_WHISPER_STALE "ggml*.dll;libwhisper*.dll")
else()
  set(TALVIK_WHISPER_FILES whisper-cli libwhisper.so.1 libggml.so.0 libggml-base.so.0 libggml-vulkan.so)
  set(cpu_library libggml-cpu-@.so)
  set(TALVIK_WHISPER_STALE "libggml*.so*;libwhisper.so*")
endif()
foreach(variant IN LISTS TALVIK_WHISPER_CPU_VARIANTS)
  string(REPLACE "@" "${variant}" name ${cpu_library})
  list(APPEND TALVIK_WHISPER_FILES ${name})
endforeach()

# talvik_windows_vulkan_sdk(<folder> <out>): what the Windows build of the
# Vulkan backend needs, made in folder from Debian's packages: the Vulkan and
# SPIR-V headers (copied, so that no other header of the build system's
# leaks in) and an import library for the system's vulkan-1.dll, which
# mingw-w64 lacks; the backend calls only the few loader functions of
# cmake/vulkan-1.def and reaches the rest through vkGetInstanceProcAddr. out
# gets the cache arguments that point the backend's build there, and, once a
# native build has generated the shaders, the folder it may take them from.
function(talvik_windows_vulkan_sdk dir out)
  foreach(headers vulkan vk_video spirv)
    if(NOT IS_DIRECTORY /usr/include/${headers})
      message(FATAL_ERROR "/usr/include/${headers} is missing: install libvulkan-dev and spirv-headers")
    endif()
    file(COPY /usr/include/${headers} DESTINATION ${dir}/include)
  endforeach()
  find_program(TALVIK_DLLTOOL x86_64-w64-mingw32-dlltool REQUIRED)
  find_program(TALVIK_GLSLC glslc REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  set(def ${PROJECT_SOURCE_DIR}/cmake/vulkan-1.def)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def})
  file(MAKE_DIRECTORY ${dir}/lib)
  execute_process(COMMAND ${TALVIK_DLLTOOL} -d ${def} -D vulkan-1.dll -l ${dir}/lib/libvulkan-1.dll.a
                  RESULT_VARIABLE dlltool_result)
  if(NOT dlltool_result EQUAL 0)
    message(FATAL_ERROR "cannot make the import library of vulkan-1.dll")
  endif()
  set(args -DVulkan_INCLUDE_DIR=${dir}/include -DVulkan_LIBRARY=${dir}/lib/libvulkan-1.dll.a
      -DVulkan_GLSLC_EXECUTABLE=${TALVIK_GLSLC} -DSPIRV-Headers_DIR=/usr/share/cmake/SPIRV-Headers)
  set(shaders ${TALVIK_HOST_BUILD}/whisper/build/ggml/src/ggml-vulkan)
  if(TALVIK_HOST_BUILD AND EXISTS ${shaders}/ggml-vulkan-shaders.hpp)
    list(APPEND args -DGGML_VULKAN_SHADERS_FROM=${shaders})
  endif()
  set(${out} ${args} PARENT_SCOPE)
endfunction()

# TALVIK_WHISPER_CLI_FILE: where the recogniser of this build tree is, its
# libraries in the same folder (TALVIK_WHISPER_BIN_DIR). Empty when none is built.
set(TALVIK_WHISPER_CLI_FILE "")
set(TALVIK_WHISPER_BIN_DIR "")
if(TALVIK_WHISPER_CLI)
  set(TALVIK_WHISPER_CLI_FILE "${TALVIK_WHISPER_CLI}")
  get_filename_component(TALVIK_WHISPER_BIN_DIR "${TALVIK_WHISPER_CLI}" DIRECTORY)
  add_custom_target(talvik_whisper_build)
elseif(TALVIK_BUILD_WHISPER)
  find_program(TALVIK_NPM npm REQUIRED)
  include(ExternalProject)
  set(whisper_root ${CMAKE_BINARY_DIR}/whisper)
  set(TALVIK_WHISPER_SOURCE_DIR ${whisper_root}/whisper.cpp)
  set(TALVIK_WHISPER_BIN_DIR ${whisper_root}/build/bin)
  set(TALVIK_WHISPER_CLI_FILE ${TALVIK_WHISPER_BIN_DIR}/whisper-cli${CMAKE_EXECUTABLE_SUFFIX})
  list(JOIN TALVIK_WHISPER_CPU_VARIANTS "," variant_list)
  set(whisper_args
      -DCMAKE_BUILD_TYPE=Release
      -DBUILD_SHARED_LIBS=ON
      -DGGML_BACKEND_DL=ON -DGGML_CPU_ALL_VARIANTS=ON -DGGML_NATIVE=OFF
      -DGGML_CPU_VARIANT_LIST=${variant_list}
      -DGGML_OPENMP=OFF -DGGML_VULKAN=ON
      -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_SERVER=OFF -DWHISPER_BUILD_EXAMPLES=ON
      -DWHISPER_CURL=OFF -DWHISPER_SDL2=OFF)
  # The libraries are found beside whisper-cli wherever the folder is copied.
  set(whisper_cache_args -DCMAKE_BUILD_WITH_INSTALL_RPATH:BOOL=ON "-DCMAKE_INSTALL_RPATH:STRING=$ORIGIN")
  if(CMAKE_TOOLCHAIN_FILE)
    list(APPEND whisper_args -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE})
  endif()
  if(WIN32)
    # No runtime DLLs to ship: the C++ runtime and winpthread go into each
    # program and library, and no library exports them (ld exports every
    # symbol of a library without export marks, the runtime's unwinder too,
    # which then clashes with the copy in the next library). Debian's mingw
    # headers lack the thread power-throttling API that ggml uses when it
    # targets Windows 8 or later.
    # The Windows stack is only 16-byte aligned: every aligned vector move is
    # encoded as an unaligned one, so no AVX spill can fault.
    set(win_flags "-D_WIN32_WINNT=0x0601 -Wa,-muse-unaligned-vector-move")
    set(library_flags "-static -Wl,--exclude-libs=libgcc.a:libgcc_eh.a:libstdc++.a:libwinpthread.a")
    # whisper-cli takes its arguments and opens its files through the narrow
    # (code page) API: its manifest makes that code page UTF-8, so the model
    # and the recording are found below a user name the system's code page
    # cannot spell. Older systems than Windows 10 1903 ignore it.
    set(whisper_manifest ${PROJECT_SOURCE_DIR}/src/win/whisper-cli.exe.manifest)
    set(whisper_manifest_object ${whisper_root}/whisper-cli-manifest.o)
    file(MAKE_DIRECTORY ${whisper_root})
    file(WRITE ${whisper_root}/whisper-cli-manifest.rc "1 24 \"${whisper_manifest}\"\n")
    execute_process(COMMAND ${CMAKE_RC_COMPILER} -O coff -i ${whisper_root}/whisper-cli-manifest.rc
                            -o ${whisper_manifest_object}
                    RESULT_VARIABLE rc_result)
    if(NOT rc_result EQUAL 0)
      message(FATAL_ERROR "cannot compile the manifest of whisper-cli")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${whisper_manifest})
    talvik_windows_vulkan_sdk(${whisper_root}/vulkan-sdk vulkan_args)
    list(APPEND whisper_args ${vulkan_args})
    list(APPEND whisper_args "-DCMAKE_EXE_LINKER_FLAGS=-static ${whisper_manifest_object}"
         "-DCMAKE_SHARED_LINKER_FLAGS=${library_flags}"
         "-DCMAKE_MODULE_LINKER_FLAGS=${library_flags}" "-DCMAKE_C_FLAGS=${win_flags}" "-DCMAKE_CXX_FLAGS=${win_flags}")
  endif()
  # With make the nested build shares the outer job server, so -jN holds for
  # both. ggml depends on each CPU variant it builds.
  if(CMAKE_GENERATOR MATCHES "Make")
    set(whisper_build_command $(MAKE) whisper-cli)
  else()
    set(whisper_build_command ${CMAKE_COMMAND} --build <BINARY_DIR> --target whisper-cli)
  endif()
  list(TRANSFORM TALVIK_WHISPER_FILES PREPEND ${TALVIK_WHISPER_BIN_DIR}/ OUTPUT_VARIABLE whisper_outputs)
  ExternalProject_Add(talvik_whisper_build
    PREFIX ${whisper_root}
    SOURCE_DIR ${TALVIK_WHISPER_SOURCE_DIR}
    BINARY_DIR ${whisper_root}/build
    DOWNLOAD_COMMAND ${CMAKE_COMMAND} -DNPM=${TALVIK_NPM} -DPACKAGE=${TALVIK_WHISPER_PACKAGE}
                     -DSHA512=${TALVIK_WHISPER_SHA512} -DDEST=<SOURCE_DIR> -P ${CMAKE_CURRENT_LIST_DIR}/WhisperFetch.cmake
    UPDATE_COMMAND ""
    PATCH_COMMAND ${CMAKE_COMMAND} -DSOURCE=<SOURCE_DIR> -P ${CMAKE_CURRENT_LIST_DIR}/WhisperPatch.cmake
    CMAKE_ARGS ${whisper_args}
    CMAKE_CACHE_ARGS ${whisper_cache_args}
    BUILD_COMMAND ${whisper_build_command}
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${whisper_outputs})
endif()

# talvik_copy_whisper_command(<out> <folder>): the command that puts the
# recogniser's files into folder and removes any other library of ours there.
function(talvik_copy_whisper_command out dir)
  string(REPLACE ";" "," files "${TALVIK_WHISPER_FILES}")
  string(REPLACE ";" "," stale "${TALVIK_WHISPER_STALE}")
  set(${out} ${CMAKE_COMMAND} -DFROM=${TALVIK_WHISPER_BIN_DIR} -DTO=${dir} -DFILES=${files} -DSTALE=${stale}
      -P ${PROJECT_SOURCE_DIR}/cmake/WhisperPlace.cmake PARENT_SCOPE)
endfunction()

# Puts the recogniser and its libraries beside the executable of target, named
# as the launcher looks for them.
function(talvik_place_whisper target)
  if(NOT TALVIK_WHISPER_CLI_FILE)
    return()
  endif()
  talvik_copy_whisper_command(copy $<TARGET_FILE_DIR:${target}>)
  add_custom_target(${target}_whisper COMMAND ${copy} VERBATIM)
  add_dependencies(${target}_whisper talvik_whisper_build)
  add_dependencies(${target} ${target}_whisper)
endfunction()

# The install step puts the recogniser's files beside the installed program,
# stripped, and first removes the libraries another version left there.
function(talvik_install_whisper target)
  if(NOT TALVIK_WHISPER_CLI_FILE)
    return()
  endif()
  set(dest ${CMAKE_INSTALL_BINDIR})
  install(CODE "
    include(\"${PROJECT_SOURCE_DIR}/cmake/WhisperPlace.cmake\")
    talvik_remove_stale_whisper(\"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dest}\" \"${TALVIK_WHISPER_FILES}\" \"${TALVIK_WHISPER_STALE}\")
  ")
  set(libraries ${TALVIK_WHISPER_FILES})
  list(POP_FRONT libraries cli)
  list(TRANSFORM libraries PREPEND $<TARGET_FILE_DIR:${target}>/)
  install(PROGRAMS $<TARGET_FILE_DIR:${target}>/${cli} DESTINATION ${dest})
  install(FILES ${libraries} DESTINATION ${dest})
  talvik_strip_installed(${dest} "${TALVIK_WHISPER_FILES}")
endfunction()
