#!/bin/bash
# make demo: create a sparse container image and run the main job on it.
set -euo pipefail
build=${1:-build}
mkdir -p "$build/demo"
img="$build/demo/zemt.img"
rm -f "$img"
truncate -s 1G "$img"
echo "image: $img (1 GiB, sparse)"
tools="$build/tests/tools"

echo "== the device layer's view of the image"
"$tools/devprobe" "$img"

echo "== format a container, mount it writable and commit three checkpoints"
"$tools/nxtool" format "$img"
"$tools/nxtool" mount "$img" --commit 3

echo "== mount read-only at the newest checkpoint"
"$tools/nxtool" mount "$img" -o ro
"$tools/nxtool" info "$img"

echo "== check the container with fsck_zemt (verify only)"
FSCK_ZEMT_LOG="$build/demo/fsck_zemt.log" "$build/tools/fsck_zemt/fsck_zemt" -n "$img"

echo "== newfs_zemt: a container with a volume, a second volume added, both probed, then fsck_zemt"
vimg="$build/demo/volumes.img"
rm -f "$vimg"
truncate -s 1G "$vimg"
"$build/tools/newfs_zemt/newfs_zemt" -v Demo "$vimg" < /dev/null
"$build/tools/newfs_zemt/newfs_zemt" -A -v Second "$vimg" < /dev/null
for n in 1 2; do
  # The probe answers through its status: 255 when it printed the name.
  printf '%s: ' "${vimg}s$n"
  s=0; "$build/tools/zemt_util/zemt_util" -p "${vimg}s$n" 2>/dev/null || s=$?
  [ "$s" = 255 ] || { echo "zemt_util -p: status $s"; exit 1; }
  echo
done
FSCK_ZEMT_LOG="$build/demo/fsck_zemt.log" "$build/tools/fsck_zemt/fsck_zemt" -n "$vimg"

echo "== a volume through nxtool: create it, make a directory, put a file in and get it back, list, snapshot it, delete it, and the free count comes back"
limg="$build/demo/volume.img"
rm -f "$limg"
truncate -s 1G "$limg"
"$tools/nxtool" format "$limg" > /dev/null 2>&1
out=$("$tools/nxtool" mkvol "$limg" -o volname=Demo 2>/dev/null)
echo "$out"
free_before=$(echo "$out" | awk '/^free blocks/ { print $3; exit }')
"$tools/nxtool" mkdir "$limg" /docs 2>/dev/null
"$tools/nxtool" ls "$limg" 2>/dev/null
echo "== a 3 MiB file into the volume and back out, byte for byte"
head -c 3145728 /dev/urandom > "$build/demo/put.bin"
"$tools/nxtool" put "$limg" "$build/demo/put.bin" /docs/put.bin 2>/dev/null
"$tools/nxtool" get "$limg" /docs/put.bin "$build/demo/got.bin" 2>/dev/null
cmp "$build/demo/put.bin" "$build/demo/got.bin" && echo "the file came back identical"
"$tools/nxtool" ls "$limg" /docs 2>/dev/null
echo "== grow the container by a tenth and shrink it back; the file survives each"
lsize=$(stat -c %s "$limg")
for size in $((lsize + lsize / 10)) "$lsize"; do
  "$tools/nxtool" resize "$limg" "$size" 2>/dev/null | grep '^resized'
  "$tools/nxtool" get "$limg" /docs/put.bin "$build/demo/got.bin" >/dev/null 2>&1
  cmp "$build/demo/put.bin" "$build/demo/got.bin" && echo "the file is still identical at $(stat -c %s "$limg") bytes"
done
echo "== a snapshot, the file written over, the snapshot still reading the old bytes, and the snapshot deleted"
"$tools/nxtool" snap "$limg" before-overwrite 2>/dev/null | grep '^snapshot'
head -c 3145728 /dev/urandom > "$build/demo/put2.bin"
"$tools/nxtool" put "$limg" "$build/demo/put2.bin" /docs/put.bin --over 2>/dev/null | grep '^put'
"$tools/nxtool" snaps "$limg" 2>/dev/null | grep -v '^free blocks'
"$tools/nxtool" get "$limg" /docs/put.bin "$build/demo/got2.bin" 2>/dev/null | grep '^got'
cmp "$build/demo/put2.bin" "$build/demo/got2.bin" && echo "the volume has the new bytes"
"$tools/nxtool" get "$limg" /docs/put.bin "$build/demo/got-snap.bin" --snap before-overwrite 2>/dev/null | grep '^got'
cmp "$build/demo/put.bin" "$build/demo/got-snap.bin" && echo "the snapshot has the old bytes"
"$tools/nxtool" rmsnap "$limg" before-overwrite 2>/dev/null | grep -v '^free blocks'
out=$("$tools/nxtool" rmvol "$limg" 0 2>/dev/null)
echo "$out"
free_after=$(echo "$out" | awk '/^free blocks/ { n = $3 } END { print n }')
echo "free blocks before the volume: $free_before, after deleting it: $free_after"
[ "$free_before" = "$free_after" ] || { echo "the deleted volume's blocks did not all come back"; exit 1; }

echo "== the archive library: pack a small tree as a VUK archive and list it back"
tree="$build/demo/tree"
rm -rf "$tree" && mkdir -p "$tree/sub"
echo hello > "$tree/a.txt"
seq 1 1000 > "$tree/sub/n.txt"
ln -s a.txt "$tree/link"
"$build/tests/parallel/vuktool" pack "$tree" | "$build/tests/parallel/vuktool" list |
  awk -F'\t' '{ line = ""; for (i = 1; i <= NF; i++) if ($i ~ /^(TYP|PAT|LNK|SIZ|SH2)=/) line = line " " $i; print line }'

echo "== the HFS Plus readers: write a kit HFS Plus image and scan its catalog"
hfs_img="$build/demo/hfs.img"
rm -f "$hfs_img"
"$build/tests/hfs/hfs_fixture" clean "$hfs_img"
"$build/tests/hfs/hfsdump" "$hfs_img" | grep '^scan' | grep -v thread

echo "== hfs2zemt: convert a kit HFS Plus image in place, check the container, read a file back"
conv="$build/demo/converted.img"
rm -f "$conv"
"$build/tests/hfs/hfs_fixture" clean "$conv"
"$build/tools/hfs2zemt/hfs2zemt" --no-warning -v "$conv" |
  grep -E ': (Converting|Creating|Writing|Freeing|Done)| (files|folders|symlinks)$'
FSCK_ZEMT_LOG="$build/demo/fsck_converted.log" "$build/tools/fsck_zemt/fsck_zemt" -n "$conv"
printf 'hello, world\n' > "$build/demo/hello.expected"
"$tools/nxtool" get "$conv" /hello.txt "$build/demo/hello.got"
cmp "$build/demo/hello.expected" "$build/demo/hello.got" && echo "hello.txt reads back from the container as it was written"

echo "== the patch library: a bsdiff patch applied by patchtool, checked against the new file"
old="$build/demo/old.bin" new="$build/demo/new.bin" patch="$build/demo/old-new.patch"
seq 1 200000 > "$old"
seq 1 200000 | sed 's/^1234/abcd/' > "$new"
bsdiff "$old" "$new" "$patch"
"$build/tests/parallel/patchtool" apply "$old" "$build/demo/patched.bin" "$patch" -q
cmp "$new" "$build/demo/patched.bin" && echo "patched file equals the new file ($(stat -c %s "$patch") byte patch)"
