#!/bin/sh
# zemt_metadump on a loop device over a container image: the bundle's files
# and modes, its flattened image mounting with its check, the stream form
# flattening to the same bytes, the disk named without /dev/, free blocks
# left out, nothing left mounted or in /tmp. Exits 77 (skipped) without root
# or losetup.
# usage: metadump_loop.sh ZEMT_METADUMP NXTOOL BUNDLE_FLATTEN WORKDIR
set -u
md=$1 nxtool=$2 flatten=$3 work=$4
[ "$(id -u)" = 0 ] && command -v losetup >/dev/null 2>&1 || { echo "skipped: needs root and losetup"; exit 77; }
rm -rf "$work"
mkdir -p "$work/out"
img="$work/c.img"
loop=""
fail() { echo "FAIL: $*"; [ -n "$loop" ] && losetup -d "$loop"; exit 1; }
"$nxtool" format "$img" -s 64M >/dev/null 2>&1 || fail "format"
"$nxtool" mount "$img" --commit 3 >/dev/null 2>&1 || fail "commits"
loop=$(losetup -f --show "$img" 2>/dev/null) || { echo "skipped: no loop device"; exit 77; }
before=$(ls /tmp | grep -c '^zemt_metadump_.*_mnt$')

"$md" -d "$loop" -o "$work/out" 2>"$work/err" || { cat "$work/err"; fail "dump"; }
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

name=${loop#/dev/}
"$md" -s -d "$name" 2>"$work/err" | python3 "$flatten" - "$work/flat2.img" || { cat "$work/err"; fail "stream"; }
cmp "$work/flat.img" "$work/flat2.img" || fail "the stream flattens to other bytes"

after=$(ls /tmp | grep -c '^zemt_metadump_.*_mnt$')
[ "$before" = "$after" ] || fail "a mount directory was left in /tmp"
grep -q "$work" /proc/self/mounts && fail "left mounted"
"$md" -d "$img" >/dev/null 2>"$work/err"
[ $? = 22 ] || fail "a regular file was accepted"
grep -q "Usage : " "$work/err" || fail "no usage for a regular file"
losetup -d "$loop"
rm -rf "$work"
echo ok
