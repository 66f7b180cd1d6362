#!/usr/bin/env bash
# The release artifacts that scripts/package writes: the Debian package and
# the per-user installer, neither with a test facility.
#   release_test.sh OUTPUT
set -uo pipefail
out=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"
scratch release

debs=("$out"/*.deb)
installers=("$out"/buildloft-*-linux-*-portable)
check "one Debian package" test "${#debs[@]}" -eq 1 -a -f "${debs[0]}"
check "one per-user installer" test "${#installers[@]}" -eq 1 -a -x "${installers[0]}"
check "no test-only installer" test -z "$(ls "$out" | grep test-only)"
deb=${debs[0]} installer=${installers[0]}

dpkg-deb -x "$deb" "$root/deb"
program=$root/deb/usr/bin/buildloft
check "the package's run guard in its helpers' folder" test -x "$root/deb/usr/libexec/buildloft/buildloft-guard"
check "the package's dependencies come from the program" bash -c "dpkg-deb -f '$deb' Depends | grep -q libwebkit2gtk-4.1"
check "it needs a libcurl with CURLOPT_PROTOCOLS_STR" bash -c "dpkg-deb -f '$deb' Depends | grep -qF 'libcurl4 (>= 7.85.0)'"
# Its file times are all the source's date: the last commit's, or given
# (a package made before later commits has an earlier commit's).
times=$(dpkg-deb --fsys-tarfile "$deb" | python3 -c 'import sys, tarfile; print(*sorted({m.mtime for m in tarfile.open(fileobj=sys.stdin.buffer, mode="r|")}))')
check "its file times are one time" test "$(wc -w <<<"$times")" -eq 1
epochs=${SOURCE_DATE_EPOCH:-$(git -C "$here/../.." log --format=%ct)}
check "the source's date" grep -qxF -- "$times" <<<"$epochs"
check "it recommends the fonts" bash -c "dpkg-deb -f '$deb' Recommends | grep -q 'fonts-inter.*fonts-jetbrains-mono'"
check "the package's program has no test facility" has_no_test_facility "$program"
check "nor reads a --test-services file" not_reading_test_services "$program" "$root/home-deb"
check "nor holds the test facilities' strings" not has_test_strings "$program"
check "and refuses the test start options" refuses_test_options "$program" "$root/home-options-deb"
"$program" --help >"$root/help" 2>&1
check "its --help answers" grep -q -- '--version' "$root/help"
check "and names no test option" not names_test_option "$root/help"
check "its manual page" test -f "$root/deb/usr/share/man/man1/buildloft.1.gz"
zcat "$root/deb/usr/share/man/man1/buildloft.1.gz" >"$root/manual"
check "which names no test option" not names_test_option "$root/manual"
check "and no file the package lacks" not grep -qi readme "$root/manual"
check "the hicolor icons" test -f "$root/deb/usr/share/icons/hicolor/48x48/apps/io.quorlenix.buildloft.png" \
  -a -f "$root/deb/usr/share/icons/hicolor/scalable/apps/io.quorlenix.buildloft.svg"
check "bound at start-up" bash -c "readelf -d '$program' | grep -q 'BIND_NOW\|FLAGS.*NOW'"
check "fortified" bash -c "readelf -s --wide '$program' | grep -q '__[a-z]*_chk@'"
lintian --fail-on error,warning --suppress-tags no-copyright-file "$deb" >"$root/lintian" 2>&1
check "lintian finds no error or warning" test $? -eq 0
cat "$root/lintian"

# The installer's program, as it would be installed.
export HOME=$root/home XDG_DATA_HOME=$root/home/.local/share XDG_STATE_HOME=$root/home/.local/state
mkdir -p "$HOME"
check "the installer installs" "$installer" --passive
installed=$(readlink -f "$XDG_DATA_HOME/io.quorlenix.buildloft/current/bin/buildloft")
check "the installer's program has no test facility" has_no_test_facility "$installed"
check "nor reads a --test-services file" not_reading_test_services "$installed" "$root/home-installed"
check "nor holds the test facilities' strings" not has_test_strings "$installed"
check "and refuses the test start options" refuses_test_options "$installed" "$root/home-options-installed"

# Neither program is driven by WebDriver, --automation and the inspector
# server's variable given, nor opens the inspector's servers.
display_started=
if [ -z "${DISPLAY:-}" ]; then
  # shellcheck source=../e2e/display.sh
  source "$here/../e2e/display.sh"
  start_xvfb "$root/xvfb.log" && display_started=1
fi
check "a WebDriver session does not reach the package's program" \
  webdriver_kept_out "$program" "$root/home-driven-deb"
check "nor the installer's" webdriver_kept_out "$installed" "$root/home-driven-installed"
check "the package's program opens no inspector server" inspector_silent "$program" "$root/home-inspected-deb"
check "nor the installer's" inspector_silent "$installed" "$root/home-inspected-installed"
[ -z "$display_started" ] || stop_xvfb

finish
