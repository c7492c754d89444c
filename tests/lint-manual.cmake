# Lints every manual page the build made (BINARY_DIR/*.1): mandoc -Tlint must
# find nothing at warning level, and man nothing to warn of when it formats a
# page 80 columns wide. Says "skipped:" where mandoc or man is missing.
#   cmake -DMANDOC=mandoc -DMAN=man -DBINARY_DIR=... -P lint-manual.cmake
if(NOT MANDOC OR NOT MAN)
  message("skipped: mandoc or man not found")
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
