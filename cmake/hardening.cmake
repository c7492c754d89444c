# The hardening a distribution builds its tools with, for the ELF builds that
# are installed and packaged: stack protector, stack-clash protection,
# control-flow protection where the processor has it, fortified C library
# calls in optimised builds, and read-only relocations bound at start-up.
# Position-independent code is the compiler's default on Debian. Cross-built
# static test binaries and Windows builds take none of it.
if(WIN32 OR CMAKE_CROSSCOMPILING OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "KORVANE_HAS${flag}" supported)
  check_cxx_compiler_flag(${flag} ${supported})
  if(${supported})
    target_compile_options(korvane PRIVATE ${flag})
  endif()
endforeach()
# Fortification needs the optimiser; unoptimised builds would only warn.
target_compile_options(korvane PRIVATE
  $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
check_linker_flag(CXX "LINKER:-z,relro,-z,now" KORVANE_HAS_BIND_NOW)
if(KORVANE_HAS_BIND_NOW)
  target_link_options(korvane PRIVATE "LINKER:-z,relro,-z,now")
endif()
