# What an install puts where. On Linux, as a distribution lays it out:
# korvane, korvane-check and korvane-prepare in bin, their manual pages, the documents, and a
# CMake package in share/korvane/cmake, where Debian's and RPM-based layouts
# both look (it describes the program, not a library, so any project takes
# it: 32-bit, bare-metal or cross-built). On Windows, one folder: the two
# programs and their documents side by side, as a zip a user unpacks.
# Both have the CMake package, which finds the program relative to itself.
set(package_folder ${CMAKE_INSTALL_DATADIR}/korvane/cmake)
if(WIN32)
  set(program_folder .)
else()
  set(program_folder ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS korvane korvane-check korvane-prepare EXPORT korvaneTargets
        RUNTIME DESTINATION ${program_folder})
install(EXPORT korvaneTargets NAMESPACE korvane:: DESTINATION ${package_folder})
include(CMakePackageConfigHelpers)
configure_package_config_file(cmake/korvaneConfig.cmake.in korvaneConfig.cmake
                              INSTALL_DESTINATION ${package_folder})
write_basic_package_version_file(korvaneConfigVersion.cmake COMPATIBILITY SameMajorVersion
                                 ARCH_INDEPENDENT)
install(FILES "${PROJECT_BINARY_DIR}/korvaneConfig.cmake"
              "${PROJECT_BINARY_DIR}/korvaneConfigVersion.cmake" cmake/KorvanePrepare.cmake
        DESTINATION ${package_folder})
if(WIN32)
  include(cmake/documents.cmake)
  return()
endif()

# A stripped install (cmake --install --strip, the Debian package) also drops
# the compilers' .comment notes, as Debian's own packaging does.
if(CMAKE_OBJCOPY)
  foreach(program korvane korvane-check korvane-prepare)
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\")
    endif()")
  endforeach()
endif()
# The tarball stands alone: the README goes with it.
if(KORVANE_STATIC)
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
include(cmake/documents.cmake)
