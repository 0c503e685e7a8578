# Dependencies of the Windows cross build. Header-only libraries come from
# the same Debian packages as on Linux, linked into the cache folder by
# scripts/win-deps.sh; googletest is built from Debian's source copy.
set(_deps_include ${TALVIK_WIN_DEPS}/include)
if(NOT EXISTS ${_deps_include}/nlohmann/json.hpp)
  message(FATAL_ERROR "No Windows libraries in ${TALVIK_WIN_DEPS}: run scripts/win-deps.sh first")
endif()

enable_language(RC)

# The program links statically: find static libraries, not the DLL import
# libraries beside them.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# Windows 10 is the oldest system the program runs on.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_deps_include})
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_deps_include}
                      INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)

set(ENV{PKG_CONFIG_LIBDIR} ${TALVIK_WIN_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The build-time generators run on the build machine: a cross build takes
# them, and the web pages, from its host build (TALVIK_HOST_BUILD).
set(TALVIK_HOST_BUILD "" CACHE PATH "Native build folder whose generators and pages a cross build uses")
if(NOT EXISTS ${TALVIK_HOST_BUILD}/talvik-host-tools.cmake)
  message(FATAL_ERROR "A Windows build needs TALVIK_HOST_BUILD, a native build folder that has been built")
endif()
include(${TALVIK_HOST_BUILD}/talvik-host-tools.cmake)
load_cache(${TALVIK_HOST_BUILD} READ_WITH_PREFIX HOST_ TALVIK_FRONTEND_DIR)
set(TALVIK_HOST_FRONTEND_DIR ${HOST_TALVIK_FRONTEND_DIR})

function(talvik_windows_gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endfunction()

# ctest and the test discovery run the test programs in the build's own Wine
# prefix through a small wrapper (see cmake/wine-run.sh.in).
if(TALVIK_WINE)
  get_filename_component(_wine_dir ${TALVIK_WINE} DIRECTORY)
  find_program(TALVIK_WINESERVER NAMES wineserver64 wineserver PATHS ${_wine_dir} /usr/lib/wine
               NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(TALVIK_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
endif()
