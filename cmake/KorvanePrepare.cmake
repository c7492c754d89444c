# korvane_prepare(<target> INPUT <file> OUTPUT <file>
#                 PASSWORD_FILE <file> | PASSWORD <text>
#                 [DEPENDS <file or target>...])
#
# Adds a rule that prepares OUTPUT from INPUT with korvane::korvane-prepare,
# korvane's own road with the password read from a file, and a target
# <target>, part of the default build, that makes it. The rule runs again
# whenever the input or korvane changes, and whenever the password file may
# have: a stamp of it (which file it is, its length and its times, the
# system's change time included; nothing of its bytes) is looked at on every
# build, so that a file replaced by an older one (mv, cp -p, an unpacked
# archive) or changed during a build rebuilds every image. A relative INPUT
# or PASSWORD_FILE is taken from the current source folder, a relative
# OUTPUT in the current build folder, whose folders the rule makes; INPUT
# may be a generator expression. DEPENDS names what must be made first: the
# target that makes INPUT when another folder's rule does (objcopy in app/,
# say), which Unix Makefiles can't find by the file alone; an INPUT in the
# build folder that no rule of this folder makes, with no DEPENDS, is warned
# about at configure time.
#
# PASSWORD_FILE names a file that holds the password: its bytes, less a UTF-8
# byte-order mark and one final line end (LF or CR LF), nothing else
# changed; korvane-prepare reads it, as it does for Make and Meson, and
# refuses, naming the file and why, one that would make a wrong image
# (empty once its line end is gone, UTF-16, a zero byte). It is read only
# when the rule runs, so the password stands in no build file, no log and no
# failure line.
# PASSWORD gives the password in the CMake code instead: it then stands in
# that code and in <target>.korvane-password in the build folder (readable by
# its owner alone), read back by the same rule, and a verbose log may show
# the CMake code's values. Either one empty is an error at configure time.
#
# In a cross build, a korvane found for the target system (the Windows zip in
# a MinGW build on Linux, say) runs through CMAKE_CROSSCOMPILING_EMULATOR.
# Needs CMake 3.16 or newer.
#
# korvane_check(<test> <target>)
#
# Adds a CTest test <test> that checks the image a korvane_prepare() target
# made, with korvane::korvane-check: its CRC, its password field against the
# password file the image was made with (the same file, by the same rule),
# and its payload against the INPUT it was made from, so that a stale image
# fails too.

function(korvane_prepare target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "INPUT;OUTPUT;PASSWORD_FILE;PASSWORD" "DEPENDS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "korvane_prepare: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_INPUT OR NOT arg_OUTPUT)
    message(FATAL_ERROR "korvane_prepare: INPUT and OUTPUT are required")
  endif()
  # An empty value (an unset variable in quotes) leaves no trace in arg_*:
  # look for each keyword among the arguments themselves. Empty, either is
  # refused, as korvane-prepare refuses an empty password file: a password
  # of eight spaces is written as such, never made by a variable nobody set.
  set(given "")
  math(EXPR last "${ARGC} - 1")
  foreach(at RANGE 1 ${last})
    if("${ARGV${at}}" STREQUAL "PASSWORD_FILE" OR "${ARGV${at}}" STREQUAL "PASSWORD")
      set(keyword "${ARGV${at}}")
      list(APPEND given ${keyword})
      math(EXPR next "${at} + 1")
      if(next GREATER last OR "${ARGV${next}}" STREQUAL "")
        message(FATAL_ERROR "korvane_prepare(${target}): ${keyword} is empty (was the variable "
                            "that should give it set?)")
      endif()
    endif()
  endforeach()
  list(LENGTH given count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "korvane_prepare(${target}): give either PASSWORD_FILE or PASSWORD")
  endif()
  set(has_password FALSE)
  if(given STREQUAL "PASSWORD")
    set(has_password TRUE)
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
    if(NOT EXISTS "${password_file}")
      # Made empty and owner-only before the password goes in: copied from
      # an empty file with the permissions it is to have.
      set(empty "${CMAKE_CURRENT_BINARY_DIR}/korvane-empty/${target}.korvane-password")
      get_filename_component(empty_folder "${empty}" DIRECTORY)
      file(MAKE_DIRECTORY "${empty_folder}")
      file(WRITE "${empty}" "")
      file(COPY "${empty}" DESTINATION "${CMAKE_CURRENT_BINARY_DIR}"
           FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
      file(REMOVE "${empty}")
    endif()
    if(NOT old STREQUAL arg_PASSWORD)
      file(WRITE "${password_file}" "${arg_PASSWORD}")
    endif()
  else()
    get_filename_component(password_file "${arg_PASSWORD_FILE}" ABSOLUTE
                           BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT EXISTS "${password_file}")
      message(WARNING "korvane_prepare(${target}): the password file ${password_file} does not "
                      "exist yet; the build fails unless something makes it first")
    endif()
  endif()

  # Unix Makefiles find the rule that makes INPUT only in this folder.
  if(NOT arg_DEPENDS AND NOT input MATCHES [[\$<]])
    string(FIND "${input}/" "${CMAKE_BINARY_DIR}/" in_build_folder)
    get_source_file_property(generated "${input}" GENERATED)
    if(in_build_folder EQUAL 0 AND NOT generated)
      message(WARNING "korvane_prepare(${target}): INPUT ${input} is in the build folder, but no "
                      "rule of this folder makes it: name the target that does in DEPENDS, or "
                      "some generators prepare the image before it is made again")
    endif()
  endif()

  _korvane_runner(runner "korvane_prepare(${target})")
  # One stamp for each password file, looked at on every build by a target
  # of its own that every image made with that file waits for; rewritten,
  # and so newer than the images, only when the file may have changed.
  string(MD5 stamp_name "${password_file}")
  set(stamp "${CMAKE_BINARY_DIR}/korvane-stamps/${stamp_name}.stamp")
  if(NOT TARGET korvane-password-${stamp_name})
    file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/korvane-stamps")
    add_custom_target(korvane-password-${stamp_name}
      COMMAND ${runner} "$<TARGET_FILE:korvane::korvane-prepare>" --stamp "${password_file}"
              "${stamp}"
      BYPRODUCTS "${stamp}"
      VERBATIM)
  endif()

  get_filename_component(name "${output}" NAME)
  get_filename_component(folder "${output}" DIRECTORY)
  add_custom_command(OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${folder}"
    COMMAND ${runner} "$<TARGET_FILE:korvane::korvane-prepare>" "${password_file}" "${input}"
            "${output}"
    DEPENDS "${input}" "${password_file}" "${stamp}" korvane::korvane-prepare ${arg_DEPENDS}
    COMMENT "Preparing ${name} with korvane"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${output}")
  add_dependencies(${target} korvane-password-${stamp_name})
  if(arg_DEPENDS)
    foreach(dependency IN LISTS arg_DEPENDS)
      if(TARGET "${dependency}")
        add_dependencies(${target} "${dependency}")
      endif()
    endforeach()
  endif()
  # What korvane_check() checks the image against.
  set_target_properties(${target} PROPERTIES KORVANE_INPUT "${input}" KORVANE_OUTPUT "${output}"
                                             KORVANE_PASSWORD_FILE "${password_file}")
endfunction()

function(korvane_check test target)
  if(NOT TARGET "${target}")
    message(FATAL_ERROR "korvane_check(${test}): ${target} is no target")
  endif()
  get_target_property(output ${target} KORVANE_OUTPUT)
  if(NOT output)
    message(FATAL_ERROR "korvane_check(${test}): ${target} is not made by korvane_prepare()")
  endif()
  get_target_property(input ${target} KORVANE_INPUT)
  get_target_property(password_file ${target} KORVANE_PASSWORD_FILE)
  _korvane_runner(runner "korvane_check(${test})")
  add_test(NAME ${test}
           COMMAND ${runner} "$<TARGET_FILE:korvane::korvane-check>" --password-file
                   "${password_file}" --payload "${input}" "${output}")
endfunction()

# Sets `variable` to what runs the programs: nothing, or in a cross build
# with a korvane for the target system, CMAKE_CROSSCOMPILING_EMULATOR;
# `caller` names the call for its message.
function(_korvane_runner variable caller)
  set(runner "")
  if(CMAKE_CROSSCOMPILING AND DEFINED korvane_SYSTEM AND korvane_SYSTEM STREQUAL CMAKE_SYSTEM_NAME
     AND NOT korvane_SYSTEM STREQUAL CMAKE_HOST_SYSTEM_NAME)
    if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
      message(FATAL_ERROR "${caller}: this korvane runs on ${korvane_SYSTEM}, not "
                          "on this ${CMAKE_HOST_SYSTEM_NAME} machine: set "
                          "CMAKE_CROSSCOMPILING_EMULATOR, or find a korvane built for this machine")
    endif()
    set(runner "${CMAKE_CROSSCOMPILING_EMULATOR}")
  endif()
  set(${variable} "${runner}" PARENT_SCOPE)
endfunction()
