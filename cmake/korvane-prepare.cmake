# korvane_prepare's rule, run by the build, and the one reader of a password
# file for every build tool (CMake, Make, Meson): the password is the file's
# bytes less one final line end (LF or CR LF), nothing else changed. Runs
# KORVANE on INPUT and OUTPUT with it, making OUTPUT's folder first, so that
# the password stands in no command a build tool writes down or prints.
# RUNNER, if set, is what runs KORVANE (an emulator, as wine).
#   cmake -DKORVANE=... [-DRUNNER=...] -DINPUT=... -DOUTPUT=... -DPASSWORD_FILE=... -P korvane-prepare.cmake
if(NOT EXISTS "${PASSWORD_FILE}" OR IS_DIRECTORY "${PASSWORD_FILE}")
  message(FATAL_ERROR "korvane: the password file ${PASSWORD_FILE} does not exist")
endif()
# Read as bytes: file(READ) as text would turn CR LF inside the password
# into LF and drop a lone CR at its end.
file(READ "${PASSWORD_FILE}" hex HEX)
string(REGEX REPLACE "(0d)?0a$" "" hex "${hex}")
if(hex MATCHES "^(..)*00")
  message(FATAL_ERROR "korvane: the password file ${PASSWORD_FILE} holds a zero byte, "
                      "which no command line can carry")
endif()
set(password "")
string(LENGTH "${hex}" length)
set(at 0)
while(at LESS length)
  string(SUBSTRING "${hex}" ${at} 2 byte)
  math(EXPR code "0x${byte}")
  string(ASCII ${code} character)
  string(APPEND password "${character}")
  math(EXPR at "${at} + 2")
endwhile()
get_filename_component(folder "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
execute_process(COMMAND ${RUNNER} "${KORVANE}" "${password}" "${INPUT}" "${OUTPUT}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  # korvane's own statuses, as its manual lists them.
  set(meaning_1 "too few arguments")
  set(meaning_2 "the input and the output are the same file")
  set(meaning_3 "can't open the input: does ${INPUT} exist, and may this user read it?")
  set(meaning_4 "can't create the output: its folder must take a new file from this user, an "
                "existing output must be writable by this user, and not another user's in a "
                "shared sticky folder")
  set(meaning_5 "can't read the input")
  set(meaning_6 "can't write the output: no space, a quota or an I/O error")
  set(meaning_7 "the input changed while it was being prepared: is it still being written?")
  string(CONCAT meaning ${meaning_${status}})
  if(meaning STREQUAL "")
    set(meaning "ended by a signal or not korvane")
  endif()
  message(FATAL_ERROR "korvane could not prepare ${OUTPUT} (status ${status}: ${meaning})")
endif()
