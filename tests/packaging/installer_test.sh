#!/usr/bin/env bash
# The per-user installer, run for real in a temporary HOME, on installers
# made by make_installer.sh from small fake programs.
#   installer_test.sh STUB_TEMPLATE
# STUB_TEMPLATE: the configured stub (packaging/installer-<version>.sh of a
# build); its version is replaced by each case's own.
set -uo pipefail
template=$1
here=$(cd "$(dirname "$0")" && pwd)
make_installer=$here/../../packaging/make_installer.sh
root=$(mktemp -d "${BUILDLOFT_TEST_SCRATCH:-$HOME/.cache/buildloft-tests}/installer.XXXXXX" 2>/dev/null || mktemp -d)
trap 'pkill -f "$root/" 2>/dev/null; rm -rf "$root"' EXIT
passed=0 failed=0
id=io.quorlenix.buildloft

check() {  # NAME CONDITION...
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $name" >&2; fi
}

# installer_for VERSION MODE: an installer whose program records its start
# and then runs (MODE run) or exits 101 at once (MODE fail).
installer_for() {
  local version=$1 mode=$2 tree=$root/trees/$1-$2
  mkdir -p "$tree/bin" "$tree/share/applications" "$tree/share/icons/hicolor/32x32/apps" "$tree/share/metainfo"
  cat >"$tree/bin/buildloft" <<PROGRAM
#!/bin/sh
echo "$version \$\$ [\$*]" >>"\$HOME/started"
[ "$mode" = fail ] && exit 101
i=0; while [ \$i -lt 120 ]; do sleep 1; i=\$((i + 1)); done
PROGRAM
  chmod 755 "$tree/bin/buildloft"
  printf '[Desktop Entry]\nType=Application\nName=Fake\nExec=@BUILDLOFT_EXEC@\nTryExec=@BUILDLOFT_TRY_EXEC@\nIcon=%s\n' "$id" \
    >"$tree/share/applications/$id.desktop"
  printf 'png %s\n' "$version" >"$tree/share/icons/hicolor/32x32/apps/$id.png"
  printf '<component/>\n' >"$tree/share/metainfo/$id.metainfo.xml"
  # Unpacks to far more than its payload (for the full disk).
  head -c 2000000 /dev/zero >"$tree/bin/data"
  sed "s/^version='.*'/version='$version'/" "$template" >"$root/stub-$version"
  bash "$make_installer" "$root/stub-$version" "$tree" "$root/installer-$version-$mode"
  echo "$root/installer-$version-$mode"
}

export HOME=$root/home XDG_DATA_HOME=$root/home/.local/share XDG_STATE_HOME=$root/home/.local/state
export BUILDLOFT_INSTALLER_START_GRACE=2
mkdir -p "$HOME"
base=$XDG_DATA_HOME/$id
log=$XDG_STATE_HOME/quorlenix/buildloft/runtime/logs/installer.log
started_count() { local n; n=$(grep -c "^$1 " "$HOME/started" 2>/dev/null); echo "${n:-0}"; }

# A first install, then a second version: current switches, previous stays.
one=$(installer_for 1.0.0 run)
two=$(installer_for 1.0.1 run)
check "first install" "$one" --passive
check "the version's program" test -x "$base/versions/1.0.0/bin/buildloft"
check "current names it" test "$(readlink "$base/current")" = versions/1.0.0
check "the launcher leads to it" test "$(readlink -f "$HOME/.local/bin/buildloft")" = "$(readlink -f "$base/versions/1.0.0/bin/buildloft")"
entry=$XDG_DATA_HOME/applications/$id.desktop
check "the entry's Exec is the launcher" grep -qx "Exec=$HOME/.local/bin/buildloft" "$entry"
check "the icon" test -f "$XDG_DATA_HOME/icons/hicolor/32x32/apps/$id.png"
check "the metainfo" test -f "$XDG_DATA_HOME/metainfo/$id.metainfo.xml"
check "passive prints nothing" test -z "$("$one" --passive 2>&1)"
check "the log file" grep -q "installed 1.0.0" "$log"
check "second install" "$two" --passive
check "current switched" test "$(readlink "$base/current")" = versions/1.0.1
check "previous kept" test "$(readlink "$base/previous")" = versions/1.0.0
check "previous files kept" test -x "$base/versions/1.0.0/bin/buildloft"
check "no temporary left" test -z "$(ls -A "$base/versions" | grep -v '^1\.0\.[01]$')"

# A truncated download: nothing installed, a clear line, non-zero.
three=$(installer_for 1.0.2 run)
head -c -1000 "$three" >"$root/truncated" && chmod 755 "$root/truncated"
out=$("$root/truncated" 2>&1); rc=$?
check "truncated: non-zero" test "$rc" -ne 0
check "truncated: says why" grep -q "does not match" <<<"$out"
check "truncated: nothing installed" test ! -e "$base/versions/1.0.2"
check "truncated: current unchanged" test "$(readlink "$base/current")" = versions/1.0.1

# A full disk while unpacking (files over 256 KiB fail): the current
# version stays whole.
out=$(bash -c 'trap "" XFSZ; ulimit -f 256; exec "$0" --passive' "$three" 2>&1); rc=$?
check "full disk: non-zero" test "$rc" -ne 0
check "full disk: current unchanged" test "$(readlink "$base/current")" = versions/1.0.1
check "full disk: current whole" cmp -s "$base/versions/1.0.1/bin/buildloft" "$root/trees/1.0.1-run/bin/buildloft"
check "full disk: nothing half-made" test -z "$(ls -A "$base/versions" | grep -v '^1\.0\.[01]$')"

# Two at once: the second waits for the first's lock.
exec 8>>"$base/.install.lock"
flock 8
"$three" --passive & waiting=$!
sleep 1
check "second waits on the lock" kill -0 "$waiting"
check "nothing installed while it waits" test ! -e "$base/versions/1.0.2"
flock -u 8
exec 8>&-
wait "$waiting"; rc=$?
check "then installs" test "$rc" -eq 0 -a "$(readlink "$base/current")" = versions/1.0.2

# An installation folder that is a link to elsewhere is refused.
other=$root/other-home
mkdir -p "$other/.local/share" "$root/elsewhere"
ln -s "$root/elsewhere" "$other/.local/share/$id"
out=$(HOME=$other XDG_DATA_HOME=$other/.local/share "$three" 2>&1); rc=$?
check "link: refused" test "$rc" -ne 0
check "link: says why" grep -q "is a link" <<<"$out"
check "link: nothing written there" test -z "$(ls -A "$root/elsewhere")"

# --relaunch starts the new version once its files are in place.
four=$(installer_for 1.0.3 run)
runtime=$XDG_STATE_HOME/quorlenix/buildloft/runtime
printf -- '--automation\n--test-services\n/a file\n' >"$runtime/relaunch-args"
check "relaunch" "$four" --passive --relaunch
check "relaunch started it" test "$(started_count 1.0.3)" -eq 1
check "with the options left for it" grep -qF "1.0.3 $(grep '^1.0.3 ' "$HOME/started" | cut -d' ' -f2) [--automation --test-services /a file]" "$HOME/started"
check "which are then gone" test ! -e "$runtime/relaunch-args"

# A new version that fails to start: back to the previous one, started again.
five=$(installer_for 1.0.4 fail)
"$five" --passive --relaunch; rc=$?
check "failed start: non-zero" test "$rc" -ne 0
check "failed start: tried once" test "$(started_count 1.0.4)" -eq 1
check "failed start: current back" test "$(readlink "$base/current")" = versions/1.0.3
check "failed start: previous started" test "$(started_count 1.0.3)" -eq 2
check "failed start: logged" grep -q "1.0.4 did not start" "$log"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
