# Version, commit and build date, compiled into one tiny library so that a new
# commit relinks the programs without rebuilding anything else.
set(TW_VERSION "v0.0.7" CACHE STRING "The program version the build reports")
execute_process(COMMAND git rev-parse --short=12 HEAD
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE TW_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT TW_COMMIT)
  set(TW_COMMIT "unknown")
endif()
# The full revision, recorded as the build setting "vcs.revision" (empty
# outside a git checkout).
execute_process(COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE TW_VCS_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
# "true" when tracked files differed from that revision at configure time
# (the build setting "vcs.modified"), else "false".
set(TW_VCS_MODIFIED "false")
if(TW_VCS_REVISION)
  execute_process(COMMAND git status --porcelain --untracked-files=no
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE _tw_vcs_status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_tw_vcs_status)
    set(TW_VCS_MODIFIED "true")
  endif()
endif()
string(TIMESTAMP TW_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/buildinfo.cpp.in ${PROJECT_BINARY_DIR}/generated/buildinfo.cpp @ONLY)
add_library(tw_buildinfo STATIC ${PROJECT_BINARY_DIR}/generated/buildinfo.cpp)
target_include_directories(tw_buildinfo PUBLIC ${PROJECT_SOURCE_DIR}/cmake/include)
