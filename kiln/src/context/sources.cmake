list(APPEND KILN_SOURCES
  src/context/acl.cc
  src/context/assets.cc
  src/context/catalogues.cc
  src/context/glob.cc
  src/context/semver.cc
  src/context/siphash.cc)
