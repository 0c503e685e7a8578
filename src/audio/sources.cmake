list(APPEND TALVIK_SOURCES
  audio/sample_list.cc
  audio/resample.cc
  audio/capture.cc
  audio/level_events.cc
  audio/wav.cc
  audio/recording.cc
  audio/dictation.cc
  audio/transcribe.cc)
