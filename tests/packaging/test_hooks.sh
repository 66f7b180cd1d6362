# Whether a program has the test builds' facilities. Sourced.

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
not_reading_test_services() { ! reads_test_services "$@"; }
