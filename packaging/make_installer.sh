#!/usr/bin/env bash
# make_installer.sh STUB TREE OUTPUT: the self-contained installer OUTPUT, the
# stub with the digest and size of TREE's payload, then the payload.
set -euo pipefail
stub=$1 tree=$2 out=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Reproducible: sorted names, no owners, one time stamp.
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -C "$tree" -cf - . | gzip -n -9 >"$tmp/payload"
sha=$(sha256sum <"$tmp/payload" | cut -d' ' -f1)
size=$(stat -c %s "$tmp/payload")
sed -e "s/@PAYLOAD_SHA256@/$sha/" -e "s/@PAYLOAD_SIZE@/$size/" "$stub" >"$tmp/installer"
cat "$tmp/payload" >>"$tmp/installer"
chmod 755 "$tmp/installer"
mv "$tmp/installer" "$out"
