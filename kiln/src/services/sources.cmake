# System services that need no window: HTTP, processes, PNG, randomness, keyboard text.
list(APPEND KILN_SOURCES
  src/services/http.cc
  src/services/http_charset.cc
  src/services/image_png.cc
  src/services/keyboard_text.cc
  src/services/output_cap.cc
  src/services/shell.cc
  src/services/utf8.cc)
if(WIN32)
  list(APPEND KILN_SOURCES
    src/services/file_replace_win.cc
    src/services/http_win.cc
    src/services/process_win.cc
    src/services/random_win.cc)
else()
  list(APPEND KILN_SOURCES
    src/services/file_replace_posix.cc
    src/services/http_curl.cc
    src/services/process_posix.cc
    src/services/random_posix.cc)
endif()
