#!/bin/bash
# Block-out and resize against dd in one run, on request (make bench-blockout):
#  - a block-out of the top half of an image holding MIB MiB of files, as a
#    ratio to dd copying the same bytes inside one file (at the block size
#    and at 1 MiB);
#  - a resize of a 1 TiB sparse image holding those files, as a ratio to
#    nxtool format of 1 TiB.
# usage: blockout_peers.sh NXTOOL WORKDIR [MIB]
set -euo pipefail
nxtool=$1 work=$2 mib=${3:-1024}
mkdir -p "$work"
img="$work/blockout.img" big="$work/resize.img" ddf="$work/dd.bin"
now() { date +%s%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# The files at the top of an image: a second volume holding a filler takes
# the space below them first and is then deleted.
rm -f "$img"
# At least 1 GiB: smaller containers hold a single volume.
size_mib=$(( mib * 4 > 1024 ? mib * 4 : 1024 ))
"$nxtool" format "$img" -s "${size_mib}M" >/dev/null 2>&1
"$nxtool" mkvol "$img" >/dev/null 2>&1
"$nxtool" mkvol "$img" >/dev/null 2>&1
head -c "$(( (size_mib - mib - mib / 2) * 1048576 ))" /dev/zero > "$work/filler.bin"
"$nxtool" put "$img" "$work/filler.bin" /filler -v 0 >/dev/null 2>&1
parts=8
for i in $(seq 1 $parts); do
  head -c "$((mib * 1048576 / parts))" /dev/urandom > "$work/part.bin"
  "$nxtool" put "$img" "$work/part.bin" "/f$i" -v 1 >/dev/null 2>&1
done
"$nxtool" rmvol "$img" 0 >/dev/null 2>&1
blocks=$(( size_mib * 256 ))
# From just below the files to the end.
start=$(( blocks - (mib + mib / 2) * 256 - 1024 ))
t0=$(now)
"$nxtool" blockout "$img" "$start" max >/dev/null 2>&1
t1=$(now)
bo=$(secs "$t0" "$t1")

head -c "$((mib * 1048576))" /dev/urandom > "$ddf"
sync
t0=$(now); dd if="$ddf" of="$ddf.copy" bs=4096 conv=fsync status=none; t1=$(now)
dd4k=$(secs "$t0" "$t1")
t0=$(now); dd if="$ddf" of="$ddf.copy" bs=1M conv=fsync status=none; t1=$(now)
dd1m=$(secs "$t0" "$t1")
echo "block-out of $mib MiB of files: ${bo}s; dd 4 KiB ${dd4k}s (ratio $(ratio "$bo" "$dd4k")), dd 1 MiB ${dd1m}s (ratio $(ratio "$bo" "$dd1m"))"

rm -f "$big"
t0=$(now); "$nxtool" format "$big" -s 1T >/dev/null 2>&1; t1=$(now)
fmt=$(secs "$t0" "$t1")
"$nxtool" mkvol "$big" >/dev/null 2>&1
for i in $(seq 1 $parts); do
  "$nxtool" put "$big" "$work/part.bin" "/f$i" >/dev/null 2>&1
done
t0=$(now); "$nxtool" resize "$big" 1100G >/dev/null 2>&1; t1=$(now)
grow=$(secs "$t0" "$t1")
t0=$(now); "$nxtool" resize "$big" 1T >/dev/null 2>&1; t1=$(now)
shrink=$(secs "$t0" "$t1")
echo "resize of 1 TiB holding $mib MiB: grow ${grow}s (ratio $(ratio "$grow" "$fmt")), shrink ${shrink}s (ratio $(ratio "$shrink" "$fmt")) to nxtool format of 1 TiB ${fmt}s"
rm -rf "$work"
