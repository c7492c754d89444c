# The hardening a distribution builds its tools with, for the ELF builds that
# are installed and packaged: stack protector, stack-clash protection,
# control-flow protection where the processor has it, fortified C library
# calls in optimised builds, and read-only relocations bound at start-up.
# Position-independent code is the compiler's default on Debian. Cross-built
# static test binaries and Windows builds take none of it; the static-pie
# tarball builds, cross-built or not, take all of it.
if(WIN32 OR (CMAKE_CROSSCOMPILING AND NOT KORVANE_STATIC) OR
   NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
set(hardening_flags)
foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "KORVANE_HAS${flag}" supported)
  check_cxx_compiler_flag(${flag} ${supported})
  if(${supported})
    list(APPEND hardening_flags ${flag})
  endif()
endforeach()
# Fortification needs the optimiser; unoptimised builds would only warn.
list(APPEND hardening_flags $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE$<SEMICOLON>-D_FORTIFY_SOURCE=2>)
foreach(target IN LISTS korvane_shipped_code)
  target_compile_options(${target} PRIVATE ${hardening_flags})
endforeach()
check_linker_flag(CXX "LINKER:-z,relro,-z,now" KORVANE_HAS_BIND_NOW)
if(KORVANE_HAS_BIND_NOW)
  foreach(program IN LISTS korvane_programs)
    target_link_options(${program} PRIVATE "LINKER:-z,relro,-z,now")
  endforeach()
endif()
