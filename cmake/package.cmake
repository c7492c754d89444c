# The Debian package (cpack -G DEB) and the source package (cpack
# --config CPackSourceConfig.cmake), for a top-level build only.
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VENDOR "The korvane developers")
set(CPACK_PACKAGE_CONTACT "${KORVANE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
"korvane writes a prepared copy of a file: an 8-byte password field (the
password cut or filled with spaces to 8 bytes), the CRC-16/XMODEM of the
file's contents, high byte first, and then the contents unchanged.
.
It streams the input twice in fixed memory, whatever its size, replaces an
existing output only once the new file is complete, and refuses an input
that changed between its two passes. Each failure has its own message and
exit status, for build scripts.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Time stamps in the package come from the source itself, the date of the
# newest changelog entry (as Debian's tools take it from debian/changelog), so
# that any copy of one source, with or without its history, gives the same
# bytes; SOURCE_DATE_EPOCH set by the caller still wins.
file(STRINGS packaging/changelog.in signature REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- .*  " "" changelog_date "${signature}")
execute_process(COMMAND date -u -d "${changelog_date}" +%s
                OUTPUT_VARIABLE KORVANE_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE failed)
if(failed OR NOT KORVANE_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "packaging/changelog.in: no date in the newest entry's signature line")
endif()
configure_file(cmake/cpack-options.cmake.in cpack-options.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/cpack-options.cmake")
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/\\\\.cache/" "~$")
include(CPack)
