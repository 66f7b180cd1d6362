#!/usr/bin/env bash
# What `cmake --install` and the per-user installer put on disk, validated
# as the desktop's tools read it.
#   install_tree_test.sh BUILD_DIR INSTALLER
set -uo pipefail
build=$1 installer=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"
id=io.quorlenix.buildloft
scratch install-tree
# glib_launches ENTRY PROGRAM: GLib loads the desktop entry and its launch
# starts PROGRAM (first replaced by a script that records its own path).
glib_launches() {
  local entry=$1 program=$2 ran=$root/ran
  rm -f "$ran"
  printf '#!/bin/sh\nprintf "%%s\\n" "$0" >"$RAN_RECORD"\n' >"$program" && chmod 755 "$program" || return 1
  RAN_RECORD=$ran gio launch "$entry" || return 1
  for _ in $(seq 100); do [ -s "$ran" ] && break; sleep 0.1; done
  [ "$(cat "$ran" 2>/dev/null)" = "$program" ]
}

# WIDTHxHEIGHT of a PNG file, from its header.
png_size() {
  od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%dx%d", (($1*256+$2)*256+$3)*256+$4, (($5*256+$6)*256+$7)*256+$8 }'
}

# cmake --install (of the one component, as the tests' own: the build's
# install manifest stays the user's) into a prefix whose name needs quoting
# and a doubled "%" in Exec.
manifest_before=$(cat "$build/install_manifest.txt" 2>/dev/null)
prefix="$root/a 100% prefix"
check "cmake --install" env BUILDLOFT_TEST_INSTALL=1 cmake --install "$build" --prefix "$prefix" --component buildloft
check "the build's install manifest is untouched" test "$(cat "$build/install_manifest.txt" 2>/dev/null)" = "$manifest_before"
check "the program" test -x "$prefix/bin/buildloft"
check "its run guard in its helpers' folder" test -x "$prefix/libexec/buildloft/buildloft-guard"
entry=$prefix/share/applications/$id.desktop
check "the entry validates" desktop-file-validate "$entry"
check "its TryExec is the installed program" grep -qxF "TryExec=$prefix/bin/buildloft" "$entry"
check "the name" grep -qx "Name=Quorlenix Buildloft" "$entry"
check "the icon name" grep -qx "Icon=$id" "$entry"
check "the window class" grep -qx "StartupWMClass=$id" "$entry"
for size in 32x32 48x48 128x128 256x256; do
  check "icon $size" test "$(png_size "$prefix/share/icons/hicolor/$size/apps/$id.png")" = "$size"
done
check "the scalable icon" grep -q '<svg' "$prefix/share/icons/hicolor/scalable/apps/$id.svg"
check "the manual page" bash -c "gzip -dc '$prefix/share/man/man1/buildloft.1.gz' | grep -q '^.TH BUILDLOFT 1'"
metainfo=$prefix/share/metainfo/$id.metainfo.xml
check "the metainfo validates" appstreamcli validate --no-net --pedantic "$metainfo"
check "the metainfo's release" grep -q '<release version="2.2.2"' "$metainfo"
check "with its notes" bash -c "sed -n '/<release /,/<\/release>/p' '$metainfo' | grep -q '<description>'"
check "a short summary" test "$(sed -n 's:.*<summary>\(.*\)</summary>.*:\1:p' "$metainfo" | head -1 | wc -m)" -le 36
check "the developer" grep -q '<developer id="io.quorlenix">' "$metainfo"
check "the branding colours" grep -q '<color type="primary" scheme_preference="dark">' "$metainfo"
check "the content rating" grep -q '<content_attribute id="social-info">' "$metainfo"
check "the metainfo's launchable" grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo"
check "GLib starts the installed program from the entry" glib_launches "$entry" "$prefix/bin/buildloft"

# The release installer into a temporary HOME, whose path also needs quoting
# and a doubled "%".
export HOME="$root/a 100% home"
export XDG_DATA_HOME=$HOME/.local/share XDG_STATE_HOME=$HOME/.local/state
mkdir -p "$HOME"
check "the installer runs" "$installer" --passive
base=$XDG_DATA_HOME/$id
check "versions/2.2.2" test -x "$base/versions/2.2.2/bin/buildloft"
check "stripped" bash -c "! readelf -S '$base/versions/2.2.2/bin/buildloft' | grep -q '\\.debug_info'"
check "the run guard beside it, stripped" bash -c "test -x '$base/versions/2.2.2/bin/buildloft-guard' && ! readelf -S '$base/versions/2.2.2/bin/buildloft-guard' | grep -q '\\.debug_info'"
entry=$XDG_DATA_HOME/applications/$id.desktop
check "the installed entry validates" desktop-file-validate "$entry"
check "the launcher resolves to the version" test "$(readlink -f "$HOME/.local/bin/buildloft")" = "$(readlink -f "$base/versions/2.2.2/bin/buildloft")"
check "the installed metainfo validates" appstreamcli validate --no-net "$XDG_DATA_HOME/metainfo/$id.metainfo.xml"
check "the theme finds the icon" test -f "$XDG_DATA_HOME/icons/hicolor/256x256/apps/$id.png"
check "and the scalable one" test -f "$XDG_DATA_HOME/icons/hicolor/scalable/apps/$id.svg"
check "the uninstaller" test -x "$base/current/bin/buildloft-uninstall"
check "GLib starts the launcher from the entry" glib_launches "$entry" "$HOME/.local/bin/buildloft"

finish
