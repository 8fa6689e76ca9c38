# The build identity: version tag, commit id and build time, taken from git at
# configure time. Without git (a source tarball) they fall back to readable values.
find_package(Git QUIET)
set(QUORVEX_VERSION "0.0.0-dev")
set(QUORVEX_COMMIT_ID "0000000000000000000000000000000000000000")
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --always --dirty
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE out RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND out)
    set(QUORVEX_VERSION "${out}")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE out RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND out)
    set(QUORVEX_COMMIT_ID "${out}")
  endif()
endif()
string(TIMESTAMP QUORVEX_BUILD_TIME "%s" UTC)
