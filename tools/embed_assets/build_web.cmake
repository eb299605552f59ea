# cmake -DWEB_DIR=… -DOUTPUT_DIR=… -DSTAMP=… -DNPM=… -DVERSION=… -P build_web.cmake
# Runs the interface's build at build time, so that an install made after configuring counts.
# The interface shows the shell's version: Vite reads it from MEDLUNE_VERSION (web/vite.config.js).
if(NOT EXISTS "${WEB_DIR}/node_modules/.bin/vite")
  message(FATAL_ERROR
    "The interface's npm packages are not installed (${WEB_DIR}/node_modules is missing or "
    "incomplete). Run scripts/setup, then build again.")
endif()
if(NOT NPM)
  message(FATAL_ERROR "npm was not found. Run scripts/setup, then configure and build again.")
endif()
if(NOT VERSION)
  message(FATAL_ERROR "build_web.cmake needs -DVERSION (the project's version)")
endif()
set(ENV{MEDLUNE_VERSION} "${VERSION}")
execute_process(
  COMMAND ${NPM} run build --silent -- --outDir ${OUTPUT_DIR} --emptyOutDir --logLevel warn
  WORKING_DIRECTORY ${WEB_DIR}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The interface's build (npm run build in ${WEB_DIR}) failed: ${result}")
endif()
file(TOUCH ${STAMP})
