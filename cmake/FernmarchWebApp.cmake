# The dashboard front end under web/: installed with `npm ci` (only when
# web/node_modules is missing or older than the lock file) and built with
# `npm run build` into ${FERNMARCH_WEB_APP_DIR} in the build tree, which
# FERNMARCH_WEB_DIST then names, so that the server embeds the real app.
# Building needs Node.js, npm and, for the first install, the npm registry;
# without them the build stops with a message saying so.

option(FERNMARCH_BUILD_WEB_APP "Build the dashboard front end with npm and embed it" ON)

set(FERNMARCH_WEB_SOURCE_DIR "${PROJECT_SOURCE_DIR}/web")
set(FERNMARCH_WEB_APP_DIR "${PROJECT_BINARY_DIR}/web-dist")
set(FERNMARCH_WEB_APP_FILES
    "${FERNMARCH_WEB_APP_DIR}/index.html"
    "${FERNMARCH_WEB_APP_DIR}/assets/index-D_4sMtAl.js"
    "${FERNMARCH_WEB_APP_DIR}/assets/index-BU84vPEv.css")

if(FERNMARCH_BUILD_WEB_APP)
  find_program(FERNMARCH_NPM npm)
  find_program(FERNMARCH_NODE node)
  if(NOT FERNMARCH_NPM OR NOT FERNMARCH_NODE)
    message(FATAL_ERROR
      "The dashboard front end is built with Node.js and npm, and neither node nor npm "
      "was found. Install them (tools/install-deps.sh does), or configure with "
      "-DFERNMARCH_BUILD_WEB_APP=OFF to embed the placeholder page instead of the dashboard.")
  endif()

  file(GLOB_RECURSE web_sources CONFIGURE_DEPENDS "${FERNMARCH_WEB_SOURCE_DIR}/src/*")
  list(FILTER web_sources EXCLUDE REGEX "\\.test\\.ts$")
  set(web_inputs
      ${web_sources}
      "${FERNMARCH_WEB_SOURCE_DIR}/index.html"
      "${FERNMARCH_WEB_SOURCE_DIR}/package.json"
      "${FERNMARCH_WEB_SOURCE_DIR}/package-lock.json"
      "${FERNMARCH_WEB_SOURCE_DIR}/tsconfig.json"
      "${FERNMARCH_WEB_SOURCE_DIR}/vite.config.ts")

  add_custom_command(
    OUTPUT ${FERNMARCH_WEB_APP_FILES}
    COMMAND "${CMAKE_COMMAND}"
      "-DNPM=${FERNMARCH_NPM}"
      "-DWEB_DIR=${FERNMARCH_WEB_SOURCE_DIR}"
      "-DOUT_DIR=${FERNMARCH_WEB_APP_DIR}"
      -P "${PROJECT_SOURCE_DIR}/cmake/build_web_app.cmake"
    DEPENDS ${web_inputs} "${PROJECT_SOURCE_DIR}/cmake/build_web_app.cmake"
    COMMENT "Building the dashboard front end (npm)"
    VERBATIM)
  add_custom_target(fernmarch_web_app ALL DEPENDS ${FERNMARCH_WEB_APP_FILES})

  # A normal variable, so it takes the place of the cached placeholder folder.
  set(FERNMARCH_WEB_DIST "${FERNMARCH_WEB_APP_DIR}")
  set(FERNMARCH_WEB_DIST_DEPENDS fernmarch_web_app ${FERNMARCH_WEB_APP_FILES})
endif()
