list(APPEND TALVIK_SOURCES model_handler/model.cc)
