# Checks that every source file is in the project's format (.clang-format);
# says "skipped:" where clang-format is not found, and writes that to the
# skip log (SKIP_LOG) that ctest prints at the end (CMake before 3.29 has no
# exit code of a script's own choosing). clang-format is looked for as the
# test runs, so one installed after the configure counts.
#   cmake [-DCLANG_FORMAT=clang-format] -DSOURCE_DIR=... [-DSKIP_LOG=...] -P check-format.cmake
if(NOT CLANG_FORMAT)
  find_program(CLANG_FORMAT clang-format NO_CACHE)
endif()
if(NOT CLANG_FORMAT)
  set(reason "needs clang-format (apt-get install clang-format)")
  message("skipped: ${reason}")
  if(SKIP_LOG)
    file(APPEND "${SKIP_LOG}" "format\t${reason}\n")
  endif()
  return()
endif()
file(GLOB sources "${SOURCE_DIR}/src/*.cpp" "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/tests/*.cpp"
     "${SOURCE_DIR}/tests/*.h" "${SOURCE_DIR}/tests/fuzz/*.cpp"
     "${SOURCE_DIR}/tests/downstream/app/*.c" "${SOURCE_DIR}/bench/*.cpp")
execute_process(COMMAND "${CLANG_FORMAT}" --dry-run --Werror ${sources} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "clang-format: the files above are not in the project's format")
endif()
