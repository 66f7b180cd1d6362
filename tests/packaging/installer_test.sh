#!/usr/bin/env bash
# The per-user installer, run for real in a temporary HOME, on installers
# made by make_installer.sh from small fake programs.
#   installer_test.sh STUB_TEMPLATE UNINSTALLER
# STUB_TEMPLATE: the configured stub (packaging/installer-<version>.sh of a
# build); its version is replaced by each case's own. UNINSTALLER: the
# configured buildloft-uninstall.
set -uo pipefail
template=$1 uninstaller=$2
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
echo "$version \$\$ [\$*]\${QUORLENIX_BUILDLOFT_UPDATED_PROCESS:+ updated=\$QUORLENIX_BUILDLOFT_UPDATED_PROCESS}" >>"\$HOME/started"
[ "$mode" = fail ] && exit 101
[ -n "\${FAKE_ONCE:-}" ] && exit 0
i=0; while [ \$i -lt 120 ]; do sleep 1; i=\$((i + 1)); done
PROGRAM
  chmod 755 "$tree/bin/buildloft"
  printf '[Desktop Entry]\nType=Application\nName=Fake\nExec=@BUILDLOFT_EXEC@\nTryExec=@BUILDLOFT_TRY_EXEC@\nIcon=%s\n' "$id" \
    >"$tree/share/applications/$id.desktop"
  printf 'png %s\n' "$version" >"$tree/share/icons/hicolor/32x32/apps/$id.png"
  printf '<component version="%s"/>\n' "$version" >"$tree/share/metainfo/$id.metainfo.xml"
  cp "$uninstaller" "$tree/bin/buildloft-uninstall"
  # Unpacks to far more than its payload (for the full disk).
  head -c 2000000 /dev/zero >"$tree/bin/data"
  local stub=$root/stub-$version-$mode${TEMPLATE:+-stopping} out=$root/installer-$version-$mode${TEMPLATE:+-stopping}
  sed "s/^version='.*'/version='$version'/" "${TEMPLATE:-$template}" >"$stub"
  bash "$make_installer" "$stub" "$tree" "$out"
  echo "$out"
}

export HOME=$root/home XDG_DATA_HOME=$root/home/.local/share XDG_STATE_HOME=$root/home/.local/state
export BUILDLOFT_INSTALLER_START_GRACE=2
unset QUORLENIX_BUILDLOFT_UPDATED_PROCESS XDG_CONFIG_HOME XDG_CACHE_HOME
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
printf '1.0.1\ncannot unpack the payload\n' >"$XDG_STATE_HOME/quorlenix/buildloft/runtime/update-failure.notice"
check "second install" "$two" --passive
check "which ends an earlier failure's notice" test ! -e "$XDG_STATE_HOME/quorlenix/buildloft/runtime/update-failure.notice"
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
printf '1.0.3\ncannot unpack the payload\n' >"$runtime/update-failure.notice"
check "relaunch" "$four" --passive --relaunch
check "relaunch started it" test "$(started_count 1.0.3)" -eq 1
check "relaunch ends an earlier failure's notice" test ! -e "$runtime/update-failure.notice"
check "with the options left for it" grep -qF "1.0.3 $(grep '^1.0.3 ' "$HOME/started" | cut -d' ' -f2) [--automation --test-services /a file]" "$HOME/started"
check "which are then gone" test ! -e "$runtime/relaunch-args"
# A release's installer passes on no test start option (in a home of its own).
release_stub=$root/release-stub.sh
sed "s/^test_options_pass=.*/test_options_pass='0'/" "$template" >"$release_stub"
four_release=$(TEMPLATE=$release_stub installer_for 1.0.3 run)
release_home=$root/release-home
(
  export HOME=$release_home XDG_DATA_HOME=$release_home/.local/share XDG_STATE_HOME=$release_home/.local/state
  mkdir -p "$HOME" && "$four_release" --passive || exit 1
  printf -- '--automation\n--test-services\n/a file\n--kept\n' >"$XDG_STATE_HOME/quorlenix/buildloft/runtime/relaunch-args"
  FAKE_ONCE=1 "$four_release" --passive --relaunch
)
check "release relaunch" test $? -eq 0
check "started with the other options only" grep -qE '^1\.0\.3 [0-9]+ \[--kept\]$' "$release_home/started"

# A new version that fails to start: back to the previous one, started again.
five=$(installer_for 1.0.4 fail)
"$five" --passive --relaunch; rc=$?
check "failed start: non-zero" test "$rc" -ne 0
check "failed start: tried once" test "$(started_count 1.0.4)" -eq 1
check "failed start: current back" test "$(readlink "$base/current")" = versions/1.0.3
check "failed start: previous started" test "$(started_count 1.0.3)" -eq 2
check "failed start: logged" grep -q "1.0.4 did not start" "$log"

# The failed start keeps the previous version as it was, and the desktop
# files are those of the version switched back to.
check "failed start: previous as before" test "$(readlink "$base/previous")" = versions/1.0.2
check "failed start: the version before stays" test -x "$base/versions/1.0.2/bin/buildloft"
check "failed start: the failed version goes" test ! -e "$base/versions/1.0.4"
check "failed start: the icon is the current one's" grep -qx "png 1.0.3" "$XDG_DATA_HOME/icons/hicolor/32x32/apps/$id.png"
check "failed start: the metainfo too" grep -q 'version="1.0.3"' "$XDG_DATA_HOME/metainfo/$id.metainfo.xml"
check "failed start: left for the next start" test "$(sed -n 2p "$runtime/update-failure")" = "1.0.4 did not start (exit 101); back to 1.0.3"
rm -f "$runtime/update-failure"

# A full disk with --relaunch: the unchanged current version starts again
# and learns why.
six=$(installer_for 1.0.5 run)
before=$(started_count 1.0.3)
bash -c 'trap "" XFSZ; ulimit -f 256; exec "$0" --passive --relaunch' "$six" 2>/dev/null; rc=$?
check "relaunch, full disk: non-zero" test "$rc" -ne 0
check "relaunch, full disk: current unchanged" test "$(readlink "$base/current")" = versions/1.0.3
check "relaunch, full disk: the current version started" test "$(started_count 1.0.3)" -eq $((before + 1))
check "relaunch, full disk: the version named" test "$(sed -n 1p "$runtime/update-failure")" = 1.0.5
check "relaunch, full disk: and why" test "$(sed -n 2p "$runtime/update-failure")" = "cannot unpack the payload (disk full?)"
check "relaunch, full disk: nothing half-made" test -z "$(ls -A "$base/versions" | grep -v '^1\.0\.[23]$')"
rm -f "$runtime/update-failure"

# The new version starts once the application that started the installer
# has ended (by process number and start time), without being told of it.
seven=$(installer_for 1.0.6 run)
sleep 300 & holder=$!
holder_start=$(sed 's/.*) //' "/proc/$holder/stat" | cut -d' ' -f20)
QUORLENIX_BUILDLOFT_UPDATED_PROCESS="$holder $holder_start" "$seven" --passive --relaunch & waiting=$!
for _ in $(seq 300); do grep -q "installer 1.0.6: starting 1.0.6" "$log" && break; sleep 0.1; done
sleep 1
check "hand-over: not started while the updated process runs" test "$(started_count 1.0.6)" -eq 0
kill "$holder"; wait "$holder" 2>/dev/null
wait "$waiting"; rc=$?
check "hand-over: then started" test "$rc" -eq 0 -a "$(started_count 1.0.6)" -eq 1
check "hand-over: the variable not passed on" bash -c "! grep '^1.0.6 ' '$HOME/started' | grep -q updated="
# A process of that number started at another time is not the one.
eight=$(installer_for 1.0.7 run)
QUORLENIX_BUILDLOFT_UPDATED_PROCESS="$$ 1" "$eight" --passive --relaunch
check "hand-over: another process of that number is not waited for" test "$(started_count 1.0.7)" -eq 1

# A failure after the switch (the desktop entry cannot be written) switches
# back: current, previous and the desktop files as they were.
nine=$(installer_for 1.0.8 run)
rm -f "$runtime/update-failure"
mkdir "$XDG_DATA_HOME/applications/$id.desktop.blocked" && mv "$XDG_DATA_HOME/applications/$id.desktop" "$root/entry-1.0.7" \
  && mv "$XDG_DATA_HOME/applications/$id.desktop.blocked" "$XDG_DATA_HOME/applications/$id.desktop"
"$nine" --passive --relaunch 2>/dev/null; rc=$?
check "late failure: non-zero" test "$rc" -ne 0
check "late failure: current switched back" test "$(readlink "$base/current")" = versions/1.0.7
check "late failure: previous as before" test "$(readlink "$base/previous")" = versions/1.0.6
check "late failure: the icon is the current one's" grep -qx "png 1.0.7" "$XDG_DATA_HOME/icons/hicolor/32x32/apps/$id.png"
check "late failure: the current version started" test "$(started_count 1.0.7)" -eq 2
check "late failure: and why" test "$(sed -n 2p "$runtime/update-failure")" = "cannot install the launcher and the desktop files"
rmdir "$XDG_DATA_HOME/applications/$id.desktop" && mv "$root/entry-1.0.7" "$XDG_DATA_HOME/applications/$id.desktop"
rm -f "$runtime/update-failure"

# What dead installers left, the next one sweeps.
mkdir -p "$base/versions/.install-9.9.9.AbCdEf/tree/bin"
touch "$HOME/.local/bin/buildloft.new.99999" "$base/current.new.99999" "$base/entry.new.99999" \
  "$XDG_DATA_HOME/applications/$id.desktop.new.99999" "$XDG_DATA_HOME/icons/hicolor/32x32/apps/$id.png.new.99999"
leftovers() { find "$HOME" \( -name '*.new.*' -o -name '.install-*' \) -print; }
check "sweep: installs" "$one" --passive
check "sweep: nothing left" test -z "$(leftovers)"

# Killed (or terminated) at every step of an install, of a new version or of
# the current one again: the current version still starts, and the next
# install works and leaves nothing behind.
sed 's/^step() { :; }$/step() { [ "$1" != "$STOP_AT" ] || kill -"$STOP_WITH" $$; }/' "$template" >"$root/stopping-template"
check "the stub has its steps" grep -q 'STOP_AT' "$root/stopping-template"
a=$(installer_for 3.0.0 run) b=$(installer_for 3.0.1 run)
stop_a=$(TEMPLATE=$root/stopping-template installer_for 3.0.0 run)
stop_b=$(TEMPLATE=$root/stopping-template installer_for 3.0.1 run)
for kind in new again; do
  for signal in KILL TERM; do
    for at in unpack unpacked swapped placed previous switched desktop; do
      [ "$kind" = new ] && [ "$at" = swapped ] && continue
      name="$kind, $signal at $at"
      "$a" --passive || echo "FAILED to prepare $name" >&2
      if [ "$kind" = new ]; then stopping=$stop_b next=$b; else stopping=$stop_a next=$a; fi
      STOP_AT=$at STOP_WITH=$signal "$stopping" --passive 2>/dev/null; rc=$?
      check "$name: stopped" test "$rc" -ne 0
      check "$name: the current version starts" env FAKE_ONCE=1 "$HOME/.local/bin/buildloft"
      check "$name: the next install works" "$next" --passive
      check "$name: and leaves nothing behind" test -z "$(leftovers)"
    done
  done
done

# Home folders with characters the shell, sha256sum or a desktop entry treat
# specially: the installer checks its payload, the entry validates, and
# GLib's reading of its Exec starts the launcher.
wait_for_line() {  # FILE PATTERN: up to 30 s
  local i
  for ((i = 0; i < 300; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
homes=("a space" "50% home" 'back\slash' $'a\ttab' "it's" 'say "so"' 'cost $HOME' 'café ünï')
for name in "${homes[@]}"; do
  odd="$root/homes/$name"
  mkdir -p "$odd"
  label="home '$(printf '%q' "$name")'"
  out=$(env HOME="$odd" XDG_DATA_HOME="$odd/.local/share" XDG_STATE_HOME="$odd/.local/state" "$one" --passive 2>&1)
  check "$label: installs" test $? -eq 0
  check "$label: no complaint ($out)" test -z "$out"
  odd_entry=$odd/.local/share/applications/$id.desktop
  check "$label: the entry validates" desktop-file-validate "$odd_entry"
  if [ "$name" = "50% home" ]; then
    check "percent: Exec doubles it, through env" grep -qxF "Exec=/usr/bin/env \"${odd//%/%%}/.local/bin/buildloft\"" "$odd_entry"
  fi
  check "$label: GLib starts the launcher" bash -c 'cd / && HOME="$1" FAKE_ONCE=1 gio launch "$2" </dev/null >/dev/null 2>&1' _ "$odd" "$odd_entry"
  check "$label: which ran" wait_for_line "$odd/started" "^1\.0\.0 "
  check "$label: uninstalls" env HOME="$odd" XDG_DATA_HOME="$odd/.local/share" XDG_STATE_HOME="$odd/.local/state" \
    "$odd/.local/share/$id/current/bin/buildloft-uninstall" >/dev/null
  check "$label: nothing of the program left" test ! -e "$odd/.local/bin/buildloft" -a ! -e "$odd_entry" \
    -a ! -e "$odd/.local/share/$id/versions"
done

# Uninstalling removes the program's files and keeps the user's data; the
# data's removal is a step of its own.
export XDG_CONFIG_HOME=$root/home/.config XDG_CACHE_HOME=$root/home/.cache
mkdir -p "$XDG_CONFIG_HOME/$id" "$base/webview" "$XDG_CACHE_HOME/$id" "$runtime/updates"
echo '{}' >"$XDG_CONFIG_HOME/$id/settings.json"
echo '[]' >"$base/conversations.json"
echo x >"$base/webview/storage"
echo x >"$XDG_CACHE_HOME/$id/cache"
cp "$base/current/bin/buildloft-uninstall" "$root/uninstall-copy"
out=$("$base/current/bin/buildloft-uninstall" 2>&1); rc=$?
check "uninstall: runs" test "$rc" -eq 0
for gone in "$base/versions" "$base/current" "$base/previous" "$base/.install.lock" "$HOME/.local/bin/buildloft" \
    "$XDG_DATA_HOME/applications/$id.desktop" "$XDG_DATA_HOME/icons/hicolor/32x32/apps/$id.png" \
    "$XDG_DATA_HOME/metainfo/$id.metainfo.xml"; do
  check "uninstall: removes ${gone#"$root"/}" test ! -e "$gone" -a ! -L "$gone"
done
for kept in "$XDG_CONFIG_HOME/$id/settings.json" "$base/conversations.json" "$base/webview/storage" \
    "$XDG_CACHE_HOME/$id/cache" "$runtime/logs/installer.log"; do
  check "uninstall: keeps ${kept#"$root"/}" test -f "$kept"
done
check "uninstall: says how to remove the data" grep -qF "rm -rf '$base'" <<<"$out"
shared="$HOME/.config/quorlenix/config.yaml"
mkdir -p "$(dirname "$shared")" && printf 'model: m\n' >"$shared"
out=$("$root/uninstall-copy" --remove-user-data 2>&1); rc=$?
check "data removal: keeps the agent runtime's shared config.yaml" test -f "$shared"
check "data removal: says it kept config.yaml" grep -qxF "kept $shared: the Quorlenix agent runtime reads it too (remove it yourself when nothing else uses it)" <<<"$out"
check "data removal: runs" test "$rc" -eq 0
for dir in "$XDG_CONFIG_HOME/$id" "$base/conversations.json" "$base/webview" "$XDG_STATE_HOME/quorlenix/buildloft" \
    "$XDG_CACHE_HOME/$id"; do
  check "data removal: names and removes ${dir#"$root"/}" grep -qxF "removed $dir" <<<"$out"
  check "data removal: ${dir#"$root"/} is gone" test ! -e "$dir"
done
check "data removal: the folder goes once empty" test ! -e "$base"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
