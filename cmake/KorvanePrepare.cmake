# korvane_prepare(<target> INPUT <file> OUTPUT <file>
#                 PASSWORD_FILE <file> | PASSWORD <text>)
#
# Adds a rule that prepares OUTPUT from INPUT with korvane::korvane, run again
# whenever the input, the password or korvane changes, and a target <target>,
# part of the default build, that makes it. A relative INPUT or PASSWORD_FILE
# is taken from the current source folder, a relative OUTPUT in the current
# build folder; INPUT may be a generator expression.
#
# PASSWORD_FILE names a file that holds the password (a trailing line end is
# dropped): it is read only when the rule runs, so the password stands in no
# build file, no log and no failure line. PASSWORD gives the password in the
# CMake code instead, where anyone who reads the build folder or a verbose log
# sees it.

function(korvane_prepare target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "INPUT;OUTPUT;PASSWORD_FILE;PASSWORD" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "korvane_prepare: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_INPUT OR NOT arg_OUTPUT)
    message(FATAL_ERROR "korvane_prepare: INPUT and OUTPUT are required")
  endif()
  # An empty PASSWORD is a password too: eight spaces in the field.
  set(has_password FALSE)
  if(DEFINED arg_PASSWORD OR "PASSWORD" IN_LIST arg_KEYWORDS_MISSING_VALUES)
    set(has_password TRUE)
  endif()
  if((has_password AND DEFINED arg_PASSWORD_FILE) OR
     (NOT has_password AND NOT DEFINED arg_PASSWORD_FILE))
    message(FATAL_ERROR "korvane_prepare: give either PASSWORD_FILE or PASSWORD")
  endif()

  set(input "${arg_INPUT}")
  if(NOT input MATCHES [[\$<]])
    get_filename_component(input "${input}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  get_filename_component(output "${arg_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  if(has_password)
    # Written only when it changes, so that the rule runs again then alone.
    set(password_file "${CMAKE_CURRENT_BINARY_DIR}/${target}.korvane-password")
    set(old "")
    if(EXISTS "${password_file}")
      file(READ "${password_file}" old)
    endif()
    if(NOT old STREQUAL arg_PASSWORD)
      file(WRITE "${password_file}" "${arg_PASSWORD}")
    endif()
  else()
    get_filename_component(password_file "${arg_PASSWORD_FILE}" ABSOLUTE
                           BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()

  get_filename_component(name "${output}" NAME)
  add_custom_command(OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DKORVANE=$<TARGET_FILE:korvane::korvane>" "-DINPUT=${input}"
            "-DOUTPUT=${output}" "-DPASSWORD_FILE=${password_file}"
            -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/korvane-prepare.cmake"
    DEPENDS "${input}" "${password_file}" korvane::korvane
    COMMENT "Preparing ${name} with korvane"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${output}")
endfunction()
