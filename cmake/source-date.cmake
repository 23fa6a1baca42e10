# The time that dates what is built (manual pages, changelog, package contents), for reproducible
# builds: SOURCE_DATE_EPOCH when the caller sets it, else the time of the last commit, from git
# in a checkout or from the release tarball, where git archive writes it into source-date.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/source-date source_date LIMIT_COUNT 1)
  if(NOT source_date MATCHES "^[0-9]+$")
    find_package(Git QUIET)
    if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
      execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE source_date
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endif()
  if(source_date MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${source_date})
  endif()
endif()
set(QUILL_GAUGE_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
