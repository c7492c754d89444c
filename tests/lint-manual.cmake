# Lints every manual page the build made (BINARY_DIR/*.1): mandoc -Tlint must
# find nothing at warning level, and man nothing to warn of when it formats a
# page 80 columns wide. Says "skipped:" where mandoc or man is missing, and
# writes that to the skip log (SKIP_LOG) that ctest prints at the end; both
# are looked for as the test runs.
#   cmake -DBINARY_DIR=... [-DSKIP_LOG=...] -P lint-manual.cmake
find_program(MANDOC mandoc NO_CACHE)
find_program(MAN man NO_CACHE)
if(NOT MANDOC OR NOT MAN)
  set(reason "needs mandoc and man (apt-get install mandoc man-db)")
  message("skipped: ${reason}")
  if(SKIP_LOG)
    file(APPEND "${SKIP_LOG}" "manual\t${reason}\n")
  endif()
  return()
endif()
file(GLOB pages "${BINARY_DIR}/*.1")
if(NOT pages)
  message(FATAL_ERROR "no manual page in ${BINARY_DIR}")
endif()
set(ENV{MANWIDTH} 80)
foreach(page IN LISTS pages)
  execute_process(COMMAND "${MANDOC}" -Tlint -W warning "${page}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "mandoc: ${page} has warnings")
  endif()
  execute_process(COMMAND "${MAN}" --warnings -l "${page}" OUTPUT_QUIET ERROR_VARIABLE warnings
                  RESULT_VARIABLE failed)
  if(failed OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "man: ${page}: ${warnings}")
  endif()
endforeach()
