# What the packaging tests share. Sourced after `set -uo pipefail`.

# scratch NAME: a fresh folder for this test in $root, removed when it exits.
scratch() {
  root=$(mktemp -d "${BUILDLOFT_TEST_SCRATCH:-$HOME/.cache/buildloft-tests}/$1.XXXXXX" 2>/dev/null || mktemp -d)
  trap 'rm -rf "$root"' EXIT
}

passed=0 failed=0
check() {  # NAME CONDITION...
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $name" >&2; fi
}
# The counts; the exit status says whether every check held.
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# Whether a program has the test builds' facilities.

# has_test_facility PROGRAM: its bytes name the test start option.
has_test_facility() {
  grep -qaF -- '--test-services' "$1"
}
has_no_test_facility() { ! has_test_facility "$@"; }

# reads_test_services PROGRAM HOME: true when PROGRAM, started without a
# display with "--test-services FILE", opens FILE.
reads_test_services() {
  local program=$1 home=$2 file
  mkdir -p "$home/run" && chmod 700 "$home/run"
  file=$home/services.json
  printf '{}\n' >"$file"
  env -i HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_STATE_HOME="$home/state" XDG_CACHE_HOME="$home/cache" PATH=/usr/bin:/bin \
    timeout 60 strace -f -qq -e trace=open,openat,openat2 -o "$home/trace" "$program" --test-services "$file" \
    >/dev/null 2>&1
  grep -qF "\"$file\"" "$home/trace"
}
# The opposite, from a trace that shows the program did run.
not_reading_test_services() {
  ! reads_test_services "$@" && grep -q 'open' "$2/trace"
}
