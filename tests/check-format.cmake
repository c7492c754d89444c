# Checks that every source file is in the project's format (.clang-format);
# says "skipped:" where clang-format was not found (CMake before 3.29 has no
# exit code of a script's own choosing).
#   cmake -DCLANG_FORMAT=clang-format -DSOURCE_DIR=... -P check-format.cmake
if(NOT CLANG_FORMAT)
  message("skipped: clang-format not found")
  return()
endif()
file(GLOB sources "${SOURCE_DIR}/src/*.cpp" "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/tests/*.cpp"
     "${SOURCE_DIR}/tests/*.h" "${SOURCE_DIR}/tests/downstream/app/*.c" "${SOURCE_DIR}/bench/*.cpp")
execute_process(COMMAND "${CLANG_FORMAT}" --dry-run --Werror ${sources} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "clang-format: the files above are not in the project's format")
endif()
