# Writes manual page PAGE as HTML with CRLF line ends to HTML, by mandoc:
#   cmake -DMANDOC=mandoc -DPAGE=korvane.1 -DHTML=korvane.html -P manual-html.cmake
execute_process(COMMAND "${MANDOC}" -Thtml "${PAGE}" OUTPUT_VARIABLE html RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "mandoc could not read ${PAGE}")
endif()
string(REPLACE "\n" "\r\n" html "${html}")
file(WRITE "${HTML}" "${html}")
