# korvane_prepare's rule, run by the build: reads the password from
# PASSWORD_FILE and runs KORVANE on INPUT and OUTPUT with it, so that the
# password stands in no command a build tool writes down or prints.
#   cmake -DKORVANE=... -DINPUT=... -DOUTPUT=... -DPASSWORD_FILE=... -P korvane-prepare.cmake
file(READ "${PASSWORD_FILE}" password)
string(REGEX REPLACE "\r?\n$" "" password "${password}")
execute_process(COMMAND "${KORVANE}" "${password}" "${INPUT}" "${OUTPUT}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "korvane could not prepare ${OUTPUT} (status ${status})")
endif()
