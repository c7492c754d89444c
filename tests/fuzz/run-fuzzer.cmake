# Runs one fuzz target for SECONDS over a copy of its seed corpus (SEEDS) in
# CORPUS, which keeps the inputs it finds new, and prints how many runs it
# made; fails on any crash, leak or sanitizer report, whose input libFuzzer
# writes beside CORPUS.
#   cmake -DFUZZER=... -DSEEDS=... -DCORPUS=... -DSECONDS=60 -P run-fuzzer.cmake
file(MAKE_DIRECTORY "${CORPUS}")
file(GLOB seeds "${SEEDS}/*")
file(COPY ${seeds} DESTINATION "${CORPUS}")
get_filename_component(artifacts "${CORPUS}" DIRECTORY)
execute_process(COMMAND "${FUZZER}" -max_total_time=${SECONDS} -max_len=8192 -timeout=10
                        -print_final_stats=1 "-artifact_prefix=${artifacts}/" "${CORPUS}"
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "the fuzzer found a fault (status ${failed}): see above and ${artifacts}")
endif()
