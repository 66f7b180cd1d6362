# What the packaging tests share. Sourced after `set -uo pipefail`.

# scratch NAME: a fresh folder for this test in $root, removed when it exits.
# Outside the shared temporary folders: the program keeps no runtime root there.
scratch() {
  local parent=${BUILDLOFT_TEST_SCRATCH:-$HOME/.cache/buildloft-tests}
  mkdir -p "$parent" 2>/dev/null
  root=$(mktemp -d "$parent/$1.XXXXXX" 2>/dev/null || mktemp -d)
  trap 'rm -rf "$root"' EXIT
}

passed=0 failed=0
check() {  # NAME CONDITION...
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $name" >&2; fi
}
# not CONDITION...: the condition does not hold.
not() { ! "$@"; }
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

# refuses_option PROGRAM HOME OPTION ARG...: PROGRAM started with the ARGs, a
# first start without a display, refuses OPTION as any unknown one: exit 2
# and one line.
refuses_option() {
  local program=$1 home=$2 option=$3 rc=0
  shift 3
  mkdir -p "$home/run" && chmod 700 "$home/run"
  env -i HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_STATE_HOME="$home/state" XDG_CACHE_HOME="$home/cache" PATH=/usr/bin:/bin \
    timeout 60 "$program" "$@" >"$home/out" 2>"$home/err" || rc=$?
  [ "$rc" -eq 2 ] && [ "$(cat "$home/err")" = "unknown option $option (see --help)" ] && [ ! -s "$home/out" ] ||
    { echo "$program $*: exit $rc, $(head -c 300 "$home/err")" >&2; return 1; }
}
# refuses_test_options PROGRAM HOME: each test start option, alone or beside
# an option the program knows, is refused.
refuses_test_options() {
  local program=$1 home=$2 n=0 args
  mkdir -p "$home" && printf '{}\n' >"$home/services.json"
  for args in "--automation" "--test-services $home/services.json" "--automation --test-services $home/services.json"; do
    n=$((n + 1))
    # shellcheck disable=SC2086
    refuses_option "$program" "$home/$n" ${args%% *} $args || return 1
  done
}

# The test builds' start options, by name: the release program neither
# accepts nor names them.
test_options=(--automation --test-services)
# Bytes only the test facilities bring into a program: their options, the
# WebDriver hook's calls into WebKit and the test services' texts.
test_facility_strings=("${test_options[@]}" webkit_web_context_set_automation_allowed automation-started
  webkit_automation_session "Test services" "not a test server")

# names_test_option FILE: the text in FILE names a test build's start option.
names_test_option() {
  local option
  for option in "${test_options[@]}"; do
    grep -qF -- "$option" "$1" && return 0
    # A manual page writes its hyphens as \-.
    grep -qF -- "${option//-/\\-}" "$1" && return 0
  done
  return 1
}

# has_test_strings PROGRAM: PROGRAM's bytes hold one of those strings.
has_test_strings() {
  local s
  for s in "${test_facility_strings[@]}"; do
    if grep -qaF -- "$s" "$1"; then echo "$1 holds \"$s\"" >&2; return 0; fi
  done
  return 1
}

# A free TCP port on 127.0.0.1.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# webdriver_reaches_page PROGRAM HOME: true when a WebKitWebDriver session,
# which starts PROGRAM with --automation and its inspector server variable,
# reaches the program's main page. Needs a display (DISPLAY).
webdriver_reaches_page() {
  local program=$1 home=$2 port body answer session url reached=1 driver
  mkdir -p "$home/run" && chmod 700 "$home/run"
  port=$(free_port)
  # A process group of its own (job control), for the driver and what it starts.
  set -m
  env -i HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_STATE_HOME="$home/state" XDG_CACHE_HOME="$home/cache" PATH=/usr/bin:/bin DISPLAY="$DISPLAY" \
    WebKitWebDriver --host=127.0.0.1 --port="$port" >"$home/driver.log" 2>&1 &
  driver=$!
  set +m
  for _ in $(seq 150); do
    curl -sf "http://127.0.0.1:$port/status" >/dev/null && break
    sleep 0.1
  done
  body=$(jq -cn --arg binary "$program" \
    '{capabilities: {alwaysMatch: {"webkitgtk:browserOptions": {binary: $binary, args: ["--automation"]}}}}')
  # A program that lets WebDriver in does so within seconds; the driver
  # waits for one that does not.
  answer=$(curl -s --max-time 90 -H 'Content-Type: application/json' -d "$body" "http://127.0.0.1:$port/session")
  echo "session: $answer" >>"$home/driver.log"
  session=$(jq -r '.value.sessionId // empty' <<<"$answer" 2>/dev/null)
  if [ -n "$session" ]; then
    # The session may come before the page has loaded.
    for _ in $(seq 300); do
      url=$(curl -s --max-time 30 "http://127.0.0.1:$port/session/$session/url" | jq -r '.value // empty' 2>/dev/null)
      case $url in buildloft://*) reached=0; break ;; esac
      sleep 0.1
    done
    curl -s --max-time 30 -X DELETE "http://127.0.0.1:$port/session/$session" >/dev/null
  fi
  # The driver, and the program it started, are one process group.
  kill -- -"$driver" 2>/dev/null
  wait "$driver" 2>/dev/null
  return "$reached"
}
# webdriver_kept_out PROGRAM HOME: no session reached the page of PROGRAM,
# which the driver did start: its log says it ran, or it refused the option
# (on the standard error stream it shares with the driver).
webdriver_kept_out() {
  ! webdriver_reaches_page "$@" && { grep -rqsF 'run() start' "$2/state" || grep -qF -- "'--automation'" "$2/driver.log"; }
}

# inspector_listens PROGRAM HOME: true when PROGRAM, started with both of the
# web inspector's server variables, listens on either port once its page has
# answered its first call. Needs a display (DISPLAY).
inspector_listens() {
  local program=$1 home=$2 port http pid listening=1
  mkdir -p "$home/run" && chmod 700 "$home/run"
  port=$(free_port) http=$(free_port)
  set -m
  env -i HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_STATE_HOME="$home/state" XDG_CACHE_HOME="$home/cache" PATH=/usr/bin:/bin DISPLAY="$DISPLAY" \
    WEBKIT_INSPECTOR_SERVER="127.0.0.1:$port" WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$http" \
    QUORLENIX_BUILDLOFT_STARTUP_MARK=1 "$program" >"$home/out" 2>&1 &
  pid=$!
  set +m
  for _ in $(seq 1200); do
    grep -q 'first page call answered' "$home/out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if grep -q 'first page call answered' "$home/out"; then
    for p in "$port" "$http"; do
      if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then listening=0; fi
    done
  else
    echo "$program did not open its page: $(tail -3 "$home/out")" >&2
    listening=2
  fi
  kill -- -"$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return "$listening"
}
# The opposite, from a program that did open its page.
inspector_silent() {
  inspector_listens "$@"
  test $? -eq 1
}
