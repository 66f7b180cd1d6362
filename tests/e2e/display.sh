# Sourced by scripts/test and bench/run.
#   start_xvfb [LOGFILE]  starts one Xvfb on the first free display from :99,
#                         exports DISPLAY and XVFB_PID
#   stop_xvfb             ends it
#   in_session CMD...     (inside dbus-run-session) runs CMD with an unlocked
#                         throwaway Secret Service keyring

start_xvfb() {
  local log=${1:-/dev/null} n
  for n in $(seq 99 199); do
    if [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; then continue; fi
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$log" 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 100); do
      if [ -S "/tmp/.X11-unix/X$n" ]; then
        export DISPLAY=":$n" XVFB_PID
        return 0
      fi
      kill -0 "$XVFB_PID" 2>/dev/null || break
      sleep 0.1
    done
    stop_xvfb
  done
  echo "could not start Xvfb" >&2
  return 1
}

stop_xvfb() {
  if [ -n "${XVFB_PID:-}" ]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=""
  fi
}

in_session() {
  local keyring_home
  keyring_home=$(mktemp -d)
  printf 'buildloft-tests' | env HOME="$keyring_home" XDG_DATA_HOME="$keyring_home/data" \
    gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
  local rc=0
  "$@" || rc=$?
  rm -rf "$keyring_home"
  return "$rc"
}
export -f in_session
