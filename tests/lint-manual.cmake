# Lints each manual page given after the script's name: mandoc -Tlint must
# find nothing at warning level, and man nothing to warn of when it formats
# the page 80 columns wide. Exits 77 (skipped) where mandoc or man is missing.
#   cmake -DMANDOC=mandoc -DMAN=man -P lint-manual.cmake PAGE...
if(NOT MANDOC OR NOT MAN)
  message("mandoc or man not found: skipped")
  cmake_language(EXIT 77)
endif()
set(seen_script FALSE)
foreach(i RANGE 1 ${CMAKE_ARGC})
  if(i EQUAL CMAKE_ARGC)
    break()
  endif()
  if(seen_script)
    set(page "${CMAKE_ARGV${i}}")
    execute_process(COMMAND "${MANDOC}" -Tlint -W warning "${page}" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "mandoc: ${page} has warnings")
    endif()
    set(ENV{MANWIDTH} 80)
    execute_process(COMMAND "${MAN}" --warnings -l "${page}" OUTPUT_QUIET
                    ERROR_VARIABLE warnings RESULT_VARIABLE failed)
    if(failed OR NOT warnings STREQUAL "")
      message(FATAL_ERROR "man: ${page}: ${warnings}")
    endif()
  elseif(CMAKE_ARGV${i} STREQUAL CMAKE_SCRIPT_MODE_FILE)
    set(seen_script TRUE)
  endif()
endforeach()
