# Run at build time by FernmarchWebApp.cmake:
#   cmake -DNPM=... -DWEB_DIR=<web sources> -DOUT_DIR=<output folder> -P build_web_app.cmake
# Installs the npm packages when web/node_modules is missing or older than
# package-lock.json, then builds the app into OUT_DIR and checks that the
# three embedded files are there.

foreach(var NPM WEB_DIR OUT_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_web_app.cmake: ${var} not set")
  endif()
endforeach()

# Several build folders share web/node_modules: one install at a time.
file(LOCK "${WEB_DIR}/.npm-install.lock" GUARD PROCESS TIMEOUT 900)

set(installed_marker "${WEB_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed_marker}" OR "${WEB_DIR}/package-lock.json" IS_NEWER_THAN "${installed_marker}")
  message(STATUS "Dashboard front end: installing npm packages (npm ci)")
  execute_process(
    COMMAND "${NPM}" ci --no-audit --no-fund
    WORKING_DIRECTORY "${WEB_DIR}"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR
      "Dashboard front end: `npm ci` failed (${result}) in ${WEB_DIR}. The front end's packages "
      "come from the npm registry: check that this machine reaches it (npm's output above "
      "says why it failed). To build the server without the dashboard, configure with "
      "-DFERNMARCH_BUILD_WEB_APP=OFF; the placeholder page is then embedded.")
  endif()
endif()

execute_process(
  COMMAND "${NPM}" run build -- --outDir "${OUT_DIR}" --emptyOutDir --logLevel warn
  WORKING_DIRECTORY "${WEB_DIR}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Dashboard front end: `npm run build` failed (${result}); see the output above.")
endif()

foreach(file index.html assets/index-D_4sMtAl.js assets/index-BU84vPEv.css)
  if(NOT EXISTS "${OUT_DIR}/${file}")
    message(FATAL_ERROR "Dashboard front end: the build did not produce ${OUT_DIR}/${file}.")
  endif()
  file(SIZE "${OUT_DIR}/${file}" size)
  if(size EQUAL 0)
    message(FATAL_ERROR "Dashboard front end: ${OUT_DIR}/${file} is empty.")
  endif()
endforeach()
file(GLOB_RECURSE produced RELATIVE "${OUT_DIR}" "${OUT_DIR}/*")
list(LENGTH produced count)
if(NOT count EQUAL 3)
  message(FATAL_ERROR "Dashboard front end: expected exactly three files in ${OUT_DIR}, found: ${produced}")
endif()
# The outputs are newer than every input now, also when vite left a file's
# time unchanged.
file(TOUCH ${OUT_DIR}/index.html ${OUT_DIR}/assets/index-D_4sMtAl.js ${OUT_DIR}/assets/index-BU84vPEv.css)
