# The manual page, the changelog and the copyright file, installed as Debian
# lays them out: compressed with gzip -9n (no name, no time stamp, so that two
# builds give the same bytes) where gzip is found, plain elsewhere.
find_program(GZIP_PROGRAM gzip)

file(READ "${PROJECT_SOURCE_DIR}/LICENSE" licence)
# The copyright format wants the licence text indented, with " ." for blank lines.
string(REGEX REPLACE "^MIT License\n\nCopyright[^\n]*\n\n" "" licence "${licence}")
string(REGEX REPLACE "\n$" "" licence "${licence}")
string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REGEX REPLACE "\n" "\n " KORVANE_LICENSE_TEXT " ${licence}")
configure_file(packaging/copyright.in copyright @ONLY)
configure_file(packaging/changelog.in changelog @ONLY)
# The manual names the version it documents.
configure_file(docs/korvane.1.in korvane.1 @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/copyright" DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(GZIP_PROGRAM)
  set(compressed)
  foreach(document "${PROJECT_BINARY_DIR}/korvane.1" "${PROJECT_BINARY_DIR}/changelog")
    get_filename_component(name "${document}" NAME)
    set(copy "${PROJECT_BINARY_DIR}/compressed/${name}")
    add_custom_command(OUTPUT "${copy}.gz"
      COMMAND ${CMAKE_COMMAND} -E copy "${document}" "${copy}"
      COMMAND ${GZIP_PROGRAM} -9nf "${copy}"
      DEPENDS "${document}"
      VERBATIM)
    list(APPEND compressed "${copy}.gz")
  endforeach()
  add_custom_target(korvane-documents ALL DEPENDS ${compressed})
  install(FILES "${PROJECT_BINARY_DIR}/compressed/korvane.1.gz"
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES "${PROJECT_BINARY_DIR}/compressed/changelog.gz"
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES "${PROJECT_BINARY_DIR}/korvane.1" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES "${PROJECT_BINARY_DIR}/changelog" DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
