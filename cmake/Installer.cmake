# The Windows installers: talvik-<version>-setup.exe (NSIS) and an MSI package
# of the same files (wixl). The version is the project's; the product name and
# the publisher come from the program's identity in config/app_context.h.
if(NOT WIN32 OR NOT TARGET talvik)
  return()
endif()
find_program(TALVIK_MAKENSIS makensis)
find_program(TALVIK_WIXL wixl)
if(NOT TALVIK_MAKENSIS OR NOT TALVIK_WIXL OR NOT TALVIK_WHISPER_CLI_FILE OR NOT CMAKE_OBJCOPY OR NOT CMAKE_STRIP)
  message(STATUS "installers: need makensis, wixl, objcopy, strip and whisper-cli; not built")
  return()
endif()

file(STRINGS ${PROJECT_SOURCE_DIR}/config/app_context.h identity
     REGEX "k(ProductName|VersionText|Identifier) = \"")
foreach(line IN LISTS identity)
  if(line MATCHES "k(ProductName|VersionText|Identifier) = \"([^\"]*)\"")
    set(talvik_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endif()
endforeach()
if(NOT talvik_VersionText STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "config/app_context.h says version ${talvik_VersionText}, the project ${PROJECT_VERSION}")
endif()
# No publisher is configured; like other packagers take the identifier's
# organisation part.
string(REPLACE "." ";" identifier_parts "${talvik_Identifier}")
list(GET identifier_parts 1 TALVIK_PUBLISHER)
set(TALVIK_PRODUCT "${talvik_ProductName}")

set(installer_dir ${CMAKE_BINARY_DIR}/installer)
set(stage ${installer_dir}/stage)
set(TALVIK_SETUP_EXE ${CMAKE_BINARY_DIR}/${TALVIK_PRODUCT}-${PROJECT_VERSION}-setup.exe)
set(TALVIK_MSI ${CMAKE_BINARY_DIR}/${TALVIK_PRODUCT}-${PROJECT_VERSION}-x64.msi)
set(bundle_icons 32x32.png 128x128.png 128x128@2x.png icon.icns icon.ico)
list(TRANSFORM bundle_icons PREPEND ${PROJECT_SOURCE_DIR}/icons/ OUTPUT_VARIABLE icon_files)

# The shipped binaries are stripped; their debug information stays in the
# build, in installer/debug.
set(debug_dir ${installer_dir}/debug)
set(shipped ${TALVIK_PRODUCT}.exe ${TALVIK_WHISPER_FILES})
string(REPLACE ";" "," shipped "${shipped}")
talvik_copy_whisper_command(copy_whisper ${stage})
list(TRANSFORM TALVIK_WHISPER_FILES PREPEND ${TALVIK_WHISPER_BIN_DIR}/ OUTPUT_VARIABLE whisper_files)
add_custom_command(OUTPUT ${stage}/stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage} ${debug_dir}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/icons
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:talvik> ${stage}/${TALVIK_PRODUCT}.exe
  COMMAND ${copy_whisper}
  COMMAND ${CMAKE_COMMAND} -DDIR=${stage} -DFILES=${shipped} -DDEBUG_DIR=${debug_dir}
          -DOBJCOPY=${CMAKE_OBJCOPY} -DSTRIP=${CMAKE_STRIP} -P ${PROJECT_SOURCE_DIR}/cmake/StripFile.cmake
  COMMAND ${CMAKE_COMMAND} -E copy ${icon_files} ${stage}/icons/
  COMMAND ${CMAKE_COMMAND} -E touch ${stage}/stamp
  DEPENDS talvik talvik_whisper_build ${whisper_files} ${icon_files}
          ${PROJECT_SOURCE_DIR}/cmake/StripFile.cmake ${PROJECT_SOURCE_DIR}/cmake/WhisperPlace.cmake
  VERBATIM)

# talvik_nsis_installer(OUTPUT VERSION [STAGE]): the NSIS installer of the
# staged files (or of another folder of them, made after the stage) with this
# version (the tests build a newer one).
function(talvik_nsis_installer output version)
  set(files ${ARGN})
  if(NOT files)
    set(files ${stage})
  endif()
  get_filename_component(output_dir ${output} DIRECTORY)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${output_dir}
    COMMAND ${TALVIK_MAKENSIS} -V2 -DPRODUCT=${TALVIK_PRODUCT} -DVERSION=${version} -DPUBLISHER=${TALVIK_PUBLISHER}
            -DSTAGE=${files} -DICON=${files}/icons/icon.ico -DOUTFILE=${output} ${PROJECT_SOURCE_DIR}/installer/talvik.nsi
    DEPENDS ${files}/stamp ${PROJECT_SOURCE_DIR}/installer/talvik.nsi
    VERBATIM)
endfunction()

# The MSI package's custom actions, a DLL embedded in the package (not
# installed).
add_library(talvik_msi_actions SHARED ${PROJECT_SOURCE_DIR}/installer/msi_custom_actions.cc)
set_target_properties(talvik_msi_actions PROPERTIES OUTPUT_NAME msi_custom_actions PREFIX ""
                      RUNTIME_OUTPUT_DIRECTORY ${installer_dir})
target_link_libraries(talvik_msi_actions PRIVATE msi)
target_link_options(talvik_msi_actions PRIVATE -static)
talvik_warnings(talvik_msi_actions)

# talvik_msi_package(OUTPUT VERSION [STAGE]), likewise. wixl looks the
# sources up relative to its working folder.
function(talvik_msi_package output version)
  set(files ${ARGN})
  if(NOT files)
    set(files ${stage})
  endif()
  # The recogniser's libraries: a fragment listing those of the folder.
  set(libraries ${output}.libraries.wxs)
  file(RELATIVE_PATH actions_dll ${files} ${installer_dir}/msi_custom_actions.dll)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DDIR=${files} -DOUT=${libraries} -P ${PROJECT_SOURCE_DIR}/cmake/MsiLibraries.cmake
    COMMAND ${TALVIK_WIXL} -a x64 -D Product=${TALVIK_PRODUCT} -D Version=${version} -D Publisher=${TALVIK_PUBLISHER}
            -D Stage=. -D CustomActions=${actions_dll} -o ${output}
            ${PROJECT_SOURCE_DIR}/installer/talvik.wxs ${libraries}
    WORKING_DIRECTORY ${files}
    DEPENDS ${files}/stamp ${PROJECT_SOURCE_DIR}/installer/talvik.wxs ${PROJECT_SOURCE_DIR}/cmake/MsiLibraries.cmake
            talvik_msi_actions
    VERBATIM)
endfunction()

talvik_nsis_installer(${TALVIK_SETUP_EXE} ${PROJECT_VERSION})
talvik_msi_package(${TALVIK_MSI} ${PROJECT_VERSION})
add_custom_target(talvik_installers ALL DEPENDS ${TALVIK_SETUP_EXE} ${TALVIK_MSI})
