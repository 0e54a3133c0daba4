#!/bin/bash
# zemt_metadump against e2image -Q in one run, on request (make
# bench-metadump; root and loop devices): one host tree of FILES files goes
# into a volume (nxtool put) and into an ext4 image (mkfs.ext4 -d); each
# tool dumps its file system's metadata from a loop device. Figures: metadata
# bytes per second as a ratio to e2image's, stream mode to /dev/null against
# file mode, and fsync calls per GiB written (when strace is there).
# usage: metadump_peers.sh ZEMT_METADUMP NXTOOL WORKDIR [FILES]
set -euo pipefail
md=$1 nxtool=$2 work=$3 files=${4:-300}
[ "$(id -u)" = 0 ] || { echo "needs root for loop devices"; exit 1; }
rm -rf "$work"; mkdir -p "$work/tree" "$work/out"
for i in $(seq 1 "$files"); do
  d="$work/tree/d$((i % 17))"; mkdir -p "$d"
  head -c $(( (i * 7919) % 65536 + 1 )) /dev/urandom > "$d/f$i"
done
zimg="$work/zemt.img" eimg="$work/ext4.img"
"$nxtool" format "$zimg" -s 1G >/dev/null 2>&1
"$nxtool" mkvol "$zimg" >/dev/null 2>&1
for d in "$work"/tree/*; do
  "$nxtool" mkdir "$zimg" "/$(basename "$d")" >/dev/null 2>&1
  for f in "$d"/*; do "$nxtool" put "$zimg" "$f" "/$(basename "$d")/$(basename "$f")" >/dev/null 2>&1; done
done
truncate -s 1G "$eimg"
mkfs.ext4 -q -F -d "$work/tree" "$eimg"
zl=$(losetup -f --show "$zimg"); el=$(losetup -f --show "$eimg")
trap 'losetup -d "$zl" "$el" 2>/dev/null || true' EXIT
now() { date +%s%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'; }

t0=$(now); "$md" -d "$zl" -o "$work/out" 2>/dev/null; t1=$(now)
zt=$(secs "$t0" "$t1")
zb=$(du -sb --apparent-size "$work"/out/*.sparsebundle/bands | cut -f1)
t0=$(now); "$md" -s -d "$zl" 2>/dev/null >/dev/null; t1=$(now)
st=$(secs "$t0" "$t1")
t0=$(now); e2image -Q "$el" "$work/ext4.qcow2"; t1=$(now)
et=$(secs "$t0" "$t1")
eb=$(stat -c %s "$work/ext4.qcow2")
awk -v zb="$zb" -v zt="$zt" -v eb="$eb" -v et="$et" -v st="$st" 'BEGIN {
  printf "zemt_metadump: %d bytes in %.3fs (%.1f MB/s); e2image -Q: %d bytes in %.3fs (%.1f MB/s); ratio %.2f\n",
    zb, zt, zb / zt / 1e6, eb, et, eb / et / 1e6, (zb / zt) / (eb / et)
  printf "stream to /dev/null %.3fs against file mode %.3fs: ratio %.2f\n", st, zt, st / zt }'
if command -v strace >/dev/null 2>&1; then
  rm -rf "$work/out"/*
  n=$(strace -f -c -e trace=fsync "$md" -d "$zl" -o "$work/out" 2>&1 >/dev/null | awk '$NF == "fsync" { print $4 }')
  awk -v n="${n:-0}" -v b="$zb" 'BEGIN { printf "fsync calls per GiB written: %.0f\n", n / (b / 1073741824) }'
fi
rm -rf "$work/tree" "$work/out"
