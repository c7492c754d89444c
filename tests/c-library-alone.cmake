# Fails unless each program (PROGRAMS, a ;-list) needs the C library alone:
# the C++ runtime on top of it, pulled in by as little as a function-local
# static's guard, costs every run its loading, a large share of a small
# file's run.
#   cmake -DOBJDUMP=... -DPROGRAMS=a;b -P c-library-alone.cmake
foreach(program IN LISTS PROGRAMS)
  execute_process(COMMAND "${OBJDUMP}" -p "${program}" OUTPUT_VARIABLE headers
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "objdump can't read ${program}")
  endif()
  string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${headers}")
  if(NOT needed STREQUAL "NEEDED               libc.so.6")
    message(FATAL_ERROR "${program} needs more than the C library: ${needed}")
  endif()
endforeach()
