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
  if(NOT CMAKE_OBJCOPY OR NOT CMAKE_STRIP)
    message(FATAL_ERROR "talvik_install_stripped: objcopy and strip are needed")
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${ARG_DESTINATION})
  install(CODE "
    set(file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ARG_DESTINATION}/$<TARGET_FILE_NAME:${target}>\")
    foreach(step
        \"${CMAKE_OBJCOPY};--only-keep-debug;\${file};\${file}.debug\"
        \"${CMAKE_STRIP};--strip-debug;--strip-unneeded;\${file}\"
        \"${CMAKE_OBJCOPY};--add-gnu-debuglink=\${file}.debug;\${file}\")
      execute_process(COMMAND \${step} RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR \"stripping \${file} failed: \${step}\")
      endif()
    endforeach()
    message(STATUS \"Stripped: \${file} (debug information in \${file}.debug)\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${file}.debug\")
  ")
endfunction()
