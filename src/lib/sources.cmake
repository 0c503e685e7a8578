list(APPEND TALVIK_SOURCES
  lib/commands.cc
  lib/run.cc
  lib/settings.cc
  lib/setup.cc
  lib/shortcuts.cc
  lib/tray_status.cc
  lib/unicode.cc
  lib/unicode_upper_table.cc)

# The tray icon goes into the program as a byte array, regenerated when the
# PNG changes.
set(TALVIK_TRAY_ICON ${PROJECT_SOURCE_DIR}/icons/tray-icon.png)
set(TALVIK_TRAY_ICON_CC ${CMAKE_CURRENT_BINARY_DIR}/generated/tray_icon_data.cc)
set(TALVIK_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_bytes.cmake)
if(EXISTS ${TALVIK_TRAY_ICON})
  add_custom_command(
    OUTPUT ${TALVIK_TRAY_ICON_CC}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${TALVIK_TRAY_ICON} -DOUTPUT=${TALVIK_TRAY_ICON_CC}
            -DSYMBOL=kTrayIconPng -P ${TALVIK_EMBED_SCRIPT}
    DEPENDS ${TALVIK_TRAY_ICON} ${TALVIK_EMBED_SCRIPT}
    COMMENT "Embedding the tray icon"
    VERBATIM)
else()
  message(WARNING "icons/tray-icon.png is missing: the tray icon is embedded empty")
  execute_process(COMMAND ${CMAKE_COMMAND} -DINPUT=${TALVIK_TRAY_ICON} -DOUTPUT=${TALVIK_TRAY_ICON_CC}
                  -DSYMBOL=kTrayIconPng -P ${TALVIK_EMBED_SCRIPT})
endif()
list(APPEND TALVIK_SOURCES ${TALVIK_TRAY_ICON_CC})
