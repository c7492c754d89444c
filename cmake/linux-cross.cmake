# Cross-build for another Linux with one of Debian's cross compilers
# (g++-i686-linux-gnu, g++-s390x-linux-gnu, ...). The binary is static, so it
# runs with no libraries of the target installed: an i686 one on an x86-64
# kernel, an s390x one under qemu-s390x-static.
#   cmake -S . -B build-i686 --toolchain cmake/linux-cross.cmake \
#         -DCROSS_TRIPLET=i686-linux-gnu -DBUILD_TESTING=OFF
if(NOT CROSS_TRIPLET)
  message(FATAL_ERROR "set CROSS_TRIPLET, for instance -DCROSS_TRIPLET=i686-linux-gnu")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CROSS_TRIPLET KORVANE_STATIC)

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${CROSS_TRIPLET}")
set(CMAKE_C_COMPILER ${CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A static test build; a KORVANE_STATIC one links static-pie itself.
if(NOT KORVANE_STATIC)
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
endif()

# The triplet's own strip and objcopy, named here: left to CMake's search,
# a configure run before the cross compiler was installed keeps the host's
# in its cache, which can't strip these programs.
foreach(tool strip objcopy)
  find_program(korvane_cross_${tool} ${CROSS_TRIPLET}-${tool} NO_CACHE)
  if(NOT korvane_cross_${tool})
    message(FATAL_ERROR "${CROSS_TRIPLET}-${tool} not found: install binutils-${CROSS_TRIPLET} "
                        "(g++-${CROSS_TRIPLET} brings it)")
  endif()
  string(TOUPPER "${tool}" name)
  set(CMAKE_${name} "${korvane_cross_${tool}}" CACHE FILEPATH "The ${CROSS_TRIPLET} ${tool}" FORCE)
endforeach()
