#!/bin/sh
# zemt_metadump on a loop device over a container image: the bundle's files
# and modes, its flattened image mounting with its check, the stream form
# flattening to the same bytes, the disk named without /dev/, free blocks
# left out, nothing left mounted or in /tmp. Exits 77 (skipped) without root
# or losetup.
# usage: metadump_loop.sh ZEMT_METADUMP NXTOOL BUNDLE_FLATTEN FSCK_ZEMT WORKDIR
set -u
md=$1 nxtool=$2 flatten=$3 fsck=$4 work=$5
[ "$(id -u)" = 0 ] && command -v losetup >/dev/null 2>&1 || { echo "skipped: needs root and losetup"; exit 77; }
rm -rf "$work"
mkdir -p "$work/out"
img="$work/c.img"
loop=""
fail() { echo "FAIL: $*"; [ -n "$loop" ] && losetup -d "$loop"; exit 1; }
"$nxtool" format "$img" -s 64M >/dev/null 2>&1 || fail "format"
"$nxtool" mount "$img" --commit 3 >/dev/null 2>&1 || fail "commits"
"$nxtool" mkvol "$img" >/dev/null 2>&1 || fail "mkvol"
head -c 1048576 /dev/urandom > "$work/data.bin"
"$nxtool" put "$img" "$work/data.bin" /data.bin >/dev/null 2>&1 || fail "put"
loop=$(losetup -f --show "$img" 2>/dev/null) || { echo "skipped: no loop device"; exit 77; }

"$md" -d "$loop" -o "$work/out" 2>"$work/err" &
pid=$!
wait $pid || { cat "$work/err"; fail "dump"; }
[ -e "/tmp/zemt_metadump_${pid}_mnt" ] && fail "the default mount directory was left in /tmp"
b=$(ls -d "$work"/out/zemt_metadump-*.sparsebundle) || fail "no bundle"
cmp "$b/Info.plist" "$b/Info.bckup" || fail "Info.bckup differs"
xmllint --noout "$b/Info.plist" || fail "Info.plist is not XML"
python3 -c 'import plistlib,sys; d=plistlib.load(open(sys.argv[1],"rb")); assert d["band-size"]==8388608 and d["size"]==67108864, d' \
    "$b/Info.plist" || fail "Info.plist values"
[ "$(stat -c %a "$b")" = 700 ] && [ "$(stat -c %a "$b/bands")" = 700 ] || fail "directory modes"
for f in "$b/Info.plist" "$b/Info.bckup" "$b/token" "$b"/bands/*; do
    [ "$(stat -c %a "$f")" = 600 ] || fail "mode of $f"
done
python3 "$flatten" "$b" "$work/flat.img" || fail "flatten"
"$nxtool" mount "$work/flat.img" -o ro >"$work/out.txt" 2>&1 || { cat "$work/out.txt"; fail "the flat image does not mount"; }
# Free space reads as zeros: the image is mostly sparse and far smaller.
used=$(du -k "$work/flat.img" | cut -f1)
[ "$used" -lt 4096 ] || fail "flat image holds $used KiB"
# Every block is the original's or zeros; the file's data is all zeros.
python3 - "$img" "$work/flat.img" <<'PY' || fail "a block differs from the original"
import sys
a, b = open(sys.argv[1], "rb"), open(sys.argv[2], "rb")
zero = bytes(4096)
while True:
    x, y = a.read(4096), b.read(4096)
    if not x and not y:
        break
    if y != zero and y != x:
        sys.exit(1)
PY
"$nxtool" get "$work/flat.img" /data.bin "$work/got.bin" >/dev/null 2>&1 || fail "get from the flat image"
head -c 1048576 /dev/zero | cmp - "$work/got.bin" || fail "file data was dumped"
"$fsck" -n "$work/flat.img" >"$work/fsck.txt" 2>&1 || { cat "$work/fsck.txt"; fail "fsck_zemt -n of the flat image"; }

name=${loop#/dev/}
"$md" -s -d "$name" 2>"$work/err" >"$work/stream" &
pid=$!
wait $pid || { cat "$work/err"; fail "stream"; }
[ -e "/tmp/zemt_metadump_${pid}_mnt" ] && fail "the stream run left its mount directory"
python3 "$flatten" - "$work/flat2.img" <"$work/stream" || fail "flatten the stream"
cmp "$work/flat.img" "$work/flat2.img" || fail "the stream flattens to other bytes"

grep -q "$work" /proc/self/mounts && fail "left mounted"
"$md" -d "$img" >/dev/null 2>"$work/err"
[ $? = 22 ] || fail "a regular file was accepted"
grep -q "Usage : " "$work/err" || fail "no usage for a regular file"
losetup -d "$loop"
rm -rf "$work"
echo ok
