list(APPEND TALVIK_SOURCES
  stats/sync_stats.cc
  stats/user_stats.cc)
