list(APPEND TALVIK_SOURCES
  history/history.cc
  history/uuid.cc
  history/word_count.cc)
