#!/usr/bin/env bash
# Prints the time of list_directory (limit 500, answer serialised as JSON) on
# a folder of 100,000 entries beside `ls -f | head -n 500` on the same folder
# (which stops after the first entries) and `ls -f` reading the whole folder.
# Figures only, no pass/fail.
#   FS_BENCH_ENTRIES (100000)  entries in the folder   FS_BENCH_RUNS (5)  runs; the median is printed
#   BENCH_NO_BUILD=1  use build/libbuildloft_app.a as it is
set -euo pipefail
cd "$(dirname "$0")/.."
entries=${FS_BENCH_ENTRIES:-100000}
runs=${FS_BENCH_RUNS:-5}

# shellcheck source=lib.sh
source bench/lib.sh
build_bench_target buildloft_fs_bench
mkdir -p build/bench

# One folder of files and folders with mixed-case names, made once per size.
folder=build/bench/fs-$entries
if [ ! -f "$folder/.complete" ]; then
  rm -rf "$folder"
  mkdir -p "$folder"
  folders=$((entries / 100))
  (cd "$folder" &&
    seq -f 'Dir-%07g' 1 "$folders" | xargs mkdir &&
    seq -f 'file-%07g.txt' 1 $((entries - folders)) | awk 'NR % 2 { print toupper(substr($0,1,1)) substr($0,2); next } 1' |
    xargs touch)
  touch "$folder/.complete"
fi
listed=$(find "$folder" -mindepth 1 -maxdepth 1 ! -name '.*' | wc -l)

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

ours=$(for _ in $(seq "$runs"); do build/bench/buildloft_fs_bench "$folder" 500 1; done | awk '{ print $1 }' | median)
floor=$(for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  (cd "$folder" && ls -f | head -n 500 >/dev/null)
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.2f\n", ns / 1e6 }'
done | median)

whole=$(for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  (cd "$folder" && ls -f >/dev/null)
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.2f\n", ns / 1e6 }'
done | median)

echo "folder: $folder ($listed entries, median of $runs runs)"
printf '%-40s %10s ms\n' "list_directory (limit 500, JSON answer)" "$ours"
printf '%-40s %10s ms\n' "ls -f | head -n 500" "$floor"
printf '%-40s %10s ms\n' "ls -f (the whole folder)" "$whole"
