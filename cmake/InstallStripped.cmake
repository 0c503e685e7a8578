# talvik_install_stripped(<target> [DESTINATION <relative dir>])
#
# Installs an executable target stripped, with its debug information kept in
# <file>.debug beside it and named in the program by a GNU debug link, so a
# debugger or a crash report can find it. Installers are built from what
# `cmake --install` leaves under the prefix; the .debug files stay out of them.
include(GNUInstallDirs)

function(talvik_install_stripped target)
  cmake_parse_arguments(ARG "" "DESTINATION" "" ${ARGN})
  if(NOT ARG_DESTINATION)
    set(ARG_DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${ARG_DESTINATION})
  talvik_strip_installed(${ARG_DESTINATION} "$<TARGET_FILE_NAME:${target}>")
endfunction()

# talvik_strip_installed(<relative dir> <file names>): the install step strips
# these installed files the same way.
function(talvik_strip_installed destination names)
  if(NOT CMAKE_OBJCOPY OR NOT CMAKE_STRIP)
    message(FATAL_ERROR "talvik_install_stripped: objcopy and strip are needed")
  endif()
  install(CODE "
    include(\"${CMAKE_CURRENT_FUNCTION_LIST_DIR}/StripFile.cmake\")
    foreach(name ${names})
      set(file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/\${name}\")
      talvik_strip_file(\"\${file}\" \"\${file}.debug\" \"${CMAKE_OBJCOPY}\" \"${CMAKE_STRIP}\")
      message(STATUS \"Stripped: \${file} (debug information in \${file}.debug)\")
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${file}.debug\")
    endforeach()
  ")
endfunction()
