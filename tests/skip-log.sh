# Sourced by the test scripts. skipped NAME REASON: says on standard output
# that NAME (the script, or a part of it) was skipped and why, and writes it
# to the log that ctest prints once the run ends (KORVANE_SKIP_LOG, set by
# tests/CMakeLists.txt), where the reason is seen without -V.
skipped() {
  echo "$1: skipped: $2"
  if [ -n "${KORVANE_SKIP_LOG:-}" ]; then
    printf '%s\t%s\n' "$1" "$2" >>"$KORVANE_SKIP_LOG"
  fi
}
