# The portable core: application, bridge, plugins, store, tray, runtime.
list(APPEND KILN_SOURCES
  src/app.cc
  src/audio.cc
  src/bridge.cc
  src/builtin_plugins.cc
  src/events.cc
  src/json.cc
  src/keyboard.cc
  src/plugins.cc
  src/runtime.cc
  src/shortcut.cc
  src/store.cc
  src/tray.cc
  src/updater.cc
  src/updater_minisign.cc)
if(WIN32)
  list(APPEND KILN_SOURCES
    platform/win/env_win.cc
    platform/win/file_win.cc
    platform/win/text_win.cc
    platform/win/thread_win.cc)
else()
  list(APPEND KILN_SOURCES
    platform/posix/env_posix.cc
    platform/posix/file_posix.cc
    platform/posix/thread_posix.cc)
endif()
# Starting a verified installer.
if(WIN32)
  list(APPEND KILN_SOURCES src/updater_install_win.cc)
else()
  list(APPEND KILN_SOURCES src/updater_install_posix.cc)
endif()
