#!/usr/bin/env bash
# The per-user installer: its size beside the stripped program's, and an
# install into a fresh HOME beside `tar -x` of the same payload.
#   BENCH_INSTALL_RUNS (5)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build_bench_target installer
installer=$(ls build/buildloft-*-linux-*-portable | grep -v 2.2.3 | head -1)
# buildloft[-test-only]-VERSION-linux-ARCH-portable
version=$(basename "$installer" | sed -E 's/^buildloft-(test-only-)?([^-]+)-linux-.*/\2/')
[[ $installer == *test-only* ]] && version="$version, the test build's"
runs=${BENCH_INSTALL_RUNS:-5}
work=$(mktemp -d "$HOME/.cache/buildloft-bench-install.XXXXXX" 2>/dev/null || { mkdir -p "$HOME/.cache" && mktemp -d "$HOME/.cache/buildloft-bench-install.XXXXXX"; })
trap 'rm -rf "$work"' EXIT

stripped=$work/stripped
strip --strip-unneeded -o "$stripped" build/buildloft
size_of() { stat -c %s "$1"; }
payload_size=$(sed -n "s/^payload_size='\(.*\)'$/\1/p" "$installer")
tail -c "$payload_size" "$installer" >"$work/payload.tar.gz"

now_ms() { date +%s%3N; }
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
install_times=() tar_times=()
for i in $(seq "$runs"); do
  home=$work/home-$i
  mkdir -p "$home"
  sync
  t0=$(now_ms)
  HOME=$home XDG_DATA_HOME=$home/.local/share XDG_STATE_HOME=$home/.local/state "$installer" --passive
  t1=$(now_ms)
  install_times+=($((t1 - t0)))
  mkdir -p "$work/tar-$i"
  sync
  t0=$(now_ms)
  tar -xzf "$work/payload.tar.gz" -C "$work/tar-$i"
  t1=$(now_ms)
  tar_times+=($((t1 - t0)))
  rm -rf "$home" "$work/tar-$i"
done
install_ms=$(printf '%s\n' "${install_times[@]}" | median)
tar_ms=$(printf '%s\n' "${tar_times[@]}" | median)

echo "== installer ($version)"
printf '  %-34s %10s bytes   beside the stripped program %10s bytes (%.2fx)\n' "installer size" \
  "$(size_of "$installer")" "$(size_of "$stripped")" "$(echo "$(size_of "$installer") $(size_of "$stripped")" | awk '{ print $1 / $2 }')"
printf '  %-34s %10s ms      beside tar -x of the payload %9s ms (%.2fx), median of %d\n' "install into a fresh HOME" \
  "$install_ms" "$tar_ms" "$(echo "$install_ms $tar_ms" | awk '{ print ($2 > 0 ? $1 / $2 : 0) }')" "$runs"
