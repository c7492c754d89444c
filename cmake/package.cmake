# The packages, for a top-level build only: on Linux the Debian package (cpack
# -G DEB) and the RPM (cpack -G RPM), on Windows the zip a user unpacks
# (cpack, or cpack -G ZIP); the source package (cpack --config
# CPackSourceConfig.cmake) everywhere.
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

# The RPM, rpmlint-clean: what rpmlint asks of every package, and only the
# folders the package makes its own (not /usr/bin or the man folders).
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Development/Tools")
set(CPACK_RPM_PACKAGE_URL "https://example.org/korvane")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/man /usr/share/man/man1 /usr/share/doc /usr/share/licenses)
# Its changelog in RPM's form, from the one changelog there is.
file(STRINGS packaging/changelog.in lines)
set(rpm_changelog "")
set(items "")
foreach(line IN LISTS lines)
  string(CONFIGURE "${line}" line @ONLY)
  if(line MATCHES "^korvane \\(([^)]+)\\)")
    set(entry_version "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  \\* (.*)")
    string(APPEND items "\n- ${CMAKE_MATCH_1}")
  elseif(line MATCHES "^    (.*)")
    string(APPEND items " ${CMAKE_MATCH_1}")
  elseif(line MATCHES "^ -- (.*)  ([A-Z][a-z][a-z]), ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+)")
    string(APPEND rpm_changelog "* ${CMAKE_MATCH_2} ${CMAKE_MATCH_4} ${CMAKE_MATCH_3} "
                                "${CMAKE_MATCH_5} ${CMAKE_MATCH_1} - ${entry_version}-1${items}\n\n")
    set(items "")
  endif()
endforeach()
file(WRITE "${PROJECT_BINARY_DIR}/rpm-changelog" "${rpm_changelog}")
set(CPACK_RPM_CHANGELOG_FILE "${PROJECT_BINARY_DIR}/rpm-changelog")

# The Linux tarball of the static-pie build: korvane-VERSION-linux-PROCESSOR,
# one folder of that name inside, laid out as a prefix.
if(KORVANE_STATIC)
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME
      "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
endif()

# The zip: korvane-VERSION-windows-x86_64.zip, one folder of that name inside.
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME
      "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR}")
endif()

# Time stamps in the packages come from the source itself, the date of the
# newest changelog entry (as Debian's tools take it from debian/changelog),
# worked out when cpack runs, so that any copy of one source, with or without
# its history, gives the same bytes; SOURCE_DATE_EPOCH set by the caller
# still wins.
configure_file(cmake/cpack-options.cmake.in cpack-options.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/cpack-options.cmake")
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/\\\\.cache/" "~$")
include(CPack)
