# Strips a program or library, its debug information and symbols kept in a
# .debug file apart that it names by a GNU debug link, so a debugger or a
# crash report can find them. What a library offers others stays: its
# dynamic symbols (ELF) or its export table (PE).
#
# talvik_strip_file(<file> <debug file> <objcopy> <strip>), or run with
# cmake -P: -DDIR -DFILES (names in DIR, comma-separated) -DDEBUG_DIR (where
# the .debug files go) -DOBJCOPY -DSTRIP.
function(talvik_strip_file file debug objcopy strip)
  foreach(step
      "${objcopy};--only-keep-debug;${file};${debug}"
      "${strip};--strip-all;${file}"
      "${objcopy};--add-gnu-debuglink=${debug};${file}")
    execute_process(COMMAND ${step} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "stripping ${file} failed: ${step}")
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  foreach(var DIR FILES DEBUG_DIR OBJCOPY STRIP)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "StripFile.cmake: ${var} is not set")
    endif()
  endforeach()
  string(REPLACE "," ";" files "${FILES}")
  file(MAKE_DIRECTORY "${DEBUG_DIR}")
  foreach(name IN LISTS files)
    talvik_strip_file("${DIR}/${name}" "${DEBUG_DIR}/${name}.debug" "${OBJCOPY}" "${STRIP}")
  endforeach()
endif()
