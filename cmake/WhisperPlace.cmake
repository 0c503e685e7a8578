# Puts the recogniser's files into a folder: copies each of FILES from FROM to
# TO (a link as the file it names) and removes any other file in TO that
# matches a pattern of STALE, with its .debug file: a CPU library that another
# version left there would be loaded beside the new ones.
# Run with cmake -P; -DFROM, -DTO, -DFILES and -DSTALE comma-separated; or
# include it for talvik_remove_stale_whisper.
# talvik_remove_stale_whisper(<folder> <files> <patterns>): removes from folder
# every file matching a pattern that is not one of files, nor its .debug file.
function(talvik_remove_stale_whisper dir files patterns)
  foreach(pattern IN LISTS patterns)
    file(GLOB found LIST_DIRECTORIES false "${dir}/${pattern}")
    foreach(path IN LISTS found)
      get_filename_component(name "${path}" NAME)
      string(REGEX REPLACE "\\.debug$" "" shipped "${name}")
      list(FIND files "${shipped}" at)
      if(at EQUAL -1)
        file(REMOVE "${path}")
      endif()
    endforeach()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  foreach(var FROM TO FILES STALE)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "WhisperPlace.cmake: ${var} is not set")
    endif()
  endforeach()
  string(REPLACE "," ";" files "${FILES}")
  string(REPLACE "," ";" stale "${STALE}")
  file(MAKE_DIRECTORY "${TO}")
  talvik_remove_stale_whisper("${TO}" "${files}" "${stale}")
  foreach(name IN LISTS files)
    if(NOT EXISTS "${FROM}/${name}")
      message(FATAL_ERROR "WhisperPlace.cmake: ${FROM}/${name} is missing")
    endif()
    file(COPY_FILE "${FROM}/${name}" "${TO}/${name}" ONLY_IF_DIFFERENT)
  endforeach()
endif()
