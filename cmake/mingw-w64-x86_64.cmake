# Cross-build for 64-bit Windows with MinGW-w64 (Debian g++-mingw-w64-x86-64-posix).
#   cmake -S . -B build-windows --toolchain cmake/mingw-w64-x86_64.cmake -DBUILD_TESTING=OFF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${triplet}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: no MinGW runtime DLLs to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The triplet's own strip and objcopy, named here, as cmake/linux-cross.cmake
# does: never the host's, whatever an earlier configure cached.
foreach(tool strip objcopy)
  find_program(korvane_cross_${tool} ${triplet}-${tool} NO_CACHE)
  if(NOT korvane_cross_${tool})
    message(FATAL_ERROR "${triplet}-${tool} not found: install binutils-mingw-w64-x86-64 "
                        "(g++-mingw-w64-x86-64-posix brings it)")
  endif()
  string(TOUPPER "${tool}" name)
  set(CMAKE_${name} "${korvane_cross_${tool}}" CACHE FILEPATH "The ${triplet} ${tool}" FORCE)
endforeach()
