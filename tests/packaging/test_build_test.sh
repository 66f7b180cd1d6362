#!/usr/bin/env bash
# A build with the test hooks is the tests' own: `cmake --install` and cpack
# refuse it, its per-user installers are named "buildloft-test-only-...",
# and its program reads the file --test-services names.
#   test_build_test.sh BUILD_DIR PROGRAM INSTALLER...
set -uo pipefail
build=$1 program=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"
scratch test-build

manifest_before=$(cat "$build/install_manifest.txt" 2>/dev/null)
out=$(env -u BUILDLOFT_TEST_INSTALL cmake --install "$build" --prefix "$root/prefix" 2>&1); rc=$?
check "cmake --install refuses" test "$rc" -ne 0
check "and says why" grep -q "has the test hooks" <<<"$out"
check "installing nothing" test ! -e "$root/prefix/bin/buildloft"
out=$(env -u BUILDLOFT_TEST_INSTALL cpack -G DEB -B "$root/deb" --config "$build/CPackConfig.cmake" 2>&1); rc=$?
check "cpack refuses" test "$rc" -ne 0
check "making no package" test -z "$(find "$root/deb" -name '*.deb' 2>/dev/null)"
check "the build's install manifest is untouched" test "$(cat "$build/install_manifest.txt" 2>/dev/null)" = "$manifest_before"

for installer in "$@"; do
  check "$(basename "$installer") is there" test -x "$installer"
  check "$(basename "$installer") is named as the tests' own" test "${installer##*/buildloft-test-only-}" != "$installer"
done
check "its program has the test facility" has_test_facility "$program"
check "and reads the --test-services file" reads_test_services "$program" "$root/home"
"$program" --help >"$root/help" 2>&1
check "its --help names the test options" names_test_option "$root/help"
check "it holds the test facilities' strings" has_test_strings "$program" 2>/dev/null
# What the release check looks for: WebDriver reaches this program's page.
display_started=
if [ -z "${DISPLAY:-}" ]; then
  # shellcheck source=../e2e/display.sh
  source "$here/../e2e/display.sh"
  start_xvfb "$root/xvfb.log" && display_started=1
fi
check "a WebDriver session reaches its page" webdriver_reaches_page "$program" "$root/home-driven"
check "it opens the inspector's server" inspector_listens "$program" "$root/home-inspected"
[ -z "$display_started" ] || stop_xvfb

finish
