# Builds the page bundle: installs the locked packages when they are missing or
# stale, then runs the Vite build into OUT_DIR. Run with cmake -P.
#   -DUI_DIR=<ui source folder> -DOUT_DIR=<output folder> -DNPM=<npm> -DSTAMP=<file>

# Several build folders may share one ui/node_modules; build one at a time.
file(LOCK "${UI_DIR}/.npm-build.lock" GUARD PROCESS TIMEOUT 1800 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "Could not lock ${UI_DIR}/.npm-build.lock: ${lock_result}")
endif()

set(installed_lock "${UI_DIR}/node_modules/.package-lock.json")
set(need_install FALSE)
if(NOT EXISTS "${installed_lock}")
  set(need_install TRUE)
elseif("${UI_DIR}/package-lock.json" IS_NEWER_THAN "${installed_lock}")
  set(need_install TRUE)
endif()

if(need_install)
  message(STATUS "ui: npm ci")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
                  WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${rc})")
  endif()
  # npm ci keeps the lock file's time; touch it so the next check sees it fresh.
  file(TOUCH "${installed_lock}")
endif()

message(STATUS "ui: npm run build -> ${OUT_DIR}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "TALVIK_UI_OUT_DIR=${OUT_DIR}" "${NPM}" run build
                WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm run build failed (${rc})")
endif()
file(TOUCH "${STAMP}")
