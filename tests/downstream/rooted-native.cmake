# Where arm-none-eabi-gcc is missing: the host's compiler, with packages kept
# to a root of its own as a cross toolchain keeps them (naming the system
# makes it a cross build to CMake).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_FIND_ROOT_PATH /nonexistent)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
