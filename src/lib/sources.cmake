list(APPEND TALVIK_SOURCES lib/settings.cc)
