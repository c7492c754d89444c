# The manual pages, the changelog, the copyright or licence and the README,
# as each system lays them out. On Linux, Debian's way: man pages, changelog
# and copyright compressed with gzip -9n (no name, no time stamp, so that two
# builds give the same bytes) where gzip is found, plain elsewhere. On
# Windows, a folder a user opens: the README and the licence as .txt and the
# manual pages as HTML, all with CRLF line ends.
include(cmake/changelog.cmake)
korvane_changelog_date("${PROJECT_SOURCE_DIR}/packaging/changelog.in" KORVANE_DATE unused)
set(manual_pages korvane korvane-check korvane-prepare)
# Each manual names the version and the date it documents.
foreach(page IN LISTS manual_pages)
  configure_file(docs/${page}.1.in ${page}.1 @ONLY)
endforeach()

if(WIN32)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               "${PROJECT_SOURCE_DIR}/packaging/README-windows.md" "${PROJECT_SOURCE_DIR}/LICENSE")
  # The README is the one for Windows users, not the developers' own.
  foreach(text packaging/README-windows.md LICENSE)
    file(READ "${PROJECT_SOURCE_DIR}/${text}" content)
    string(REPLACE "\r\n" "\n" content "${content}")
    string(REPLACE "\n" "\r\n" content "${content}")
    get_filename_component(name "${text}" NAME_WE)
    string(REPLACE "-windows" "" name "${name}")
    file(WRITE "${PROJECT_BINARY_DIR}/windows/${name}.txt" "${content}")
    install(FILES "${PROJECT_BINARY_DIR}/windows/${name}.txt" DESTINATION .)
  endforeach()
  find_program(MANDOC_PROGRAM mandoc)
  if(NOT MANDOC_PROGRAM)
    message(WARNING "mandoc not found (Debian package mandoc): the manual pages stay out of the "
                    "Windows folder")
    return()
  endif()
  set(html)
  foreach(page IN LISTS manual_pages)
    add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/windows/${page}.html"
      COMMAND "${CMAKE_COMMAND}" "-DMANDOC=${MANDOC_PROGRAM}" "-DPAGE=${PROJECT_BINARY_DIR}/${page}.1"
              "-DHTML=${PROJECT_BINARY_DIR}/windows/${page}.html"
              -P "${PROJECT_SOURCE_DIR}/cmake/manual-html.cmake"
      DEPENDS "${PROJECT_BINARY_DIR}/${page}.1" "${PROJECT_SOURCE_DIR}/cmake/manual-html.cmake"
      VERBATIM)
    list(APPEND html "${PROJECT_BINARY_DIR}/windows/${page}.html")
  endforeach()
  add_custom_target(korvane-documents ALL DEPENDS ${html})
  install(FILES ${html} DESTINATION .)
  return()
endif()

find_program(GZIP_PROGRAM gzip)
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" licence)
# The copyright format wants the licence text indented, with " ." for blank lines.
string(REGEX REPLACE "^MIT License\n\nCopyright[^\n]*\n\n" "" licence "${licence}")
string(REGEX REPLACE "\n$" "" licence "${licence}")
string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REGEX REPLACE "\n" "\n " KORVANE_LICENSE_TEXT " ${licence}")
configure_file(packaging/copyright.in copyright @ONLY)
configure_file(packaging/changelog.in changelog @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/copyright" DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(documents changelog)
foreach(page IN LISTS manual_pages)
  list(APPEND documents ${page}.1)
endforeach()
if(GZIP_PROGRAM)
  set(compressed)
  foreach(document IN LISTS documents)
    set(copy "${PROJECT_BINARY_DIR}/compressed/${document}")
    add_custom_command(OUTPUT "${copy}.gz"
      COMMAND ${CMAKE_COMMAND} -E copy "${PROJECT_BINARY_DIR}/${document}" "${copy}"
      COMMAND ${GZIP_PROGRAM} -9nf "${copy}"
      DEPENDS "${PROJECT_BINARY_DIR}/${document}"
      VERBATIM)
    list(APPEND compressed "${copy}.gz")
  endforeach()
  add_custom_target(korvane-documents ALL DEPENDS ${compressed})
  set(suffix .gz)
  set(folder "${PROJECT_BINARY_DIR}/compressed")
else()
  set(suffix "")
  set(folder "${PROJECT_BINARY_DIR}")
endif()
foreach(page IN LISTS manual_pages)
  install(FILES "${folder}/${page}.1${suffix}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(FILES "${folder}/changelog${suffix}" DESTINATION ${CMAKE_INSTALL_DOCDIR})
