#!/bin/sh
# As root with loop devices: the stand-in makes block nodes of the loop
# device's number, and a read-only loop device mounts with the warning.
# Exits 77 (skipped) without root or losetup.
# usage: mount_loop.sh MOUNT_ZEMT NXTOOL WORKDIR
set -u
mz=$1 nxtool=$2 work=$3
[ "$(id -u)" = 0 ] && command -v losetup >/dev/null 2>&1 || { echo "skipped: needs root and losetup"; exit 77; }
rm -rf "$work"
mkdir -p "$work/mnt"
img="$work/loop.img"
fail() { echo "FAIL: $*"; cleanup; exit 1; }
loop=""
cleanup() {
    "$nxtool" unmount "$work/mnt" >/dev/null 2>&1
    [ -n "$loop" ] && losetup -d "$loop"
    loop=""
}
"$nxtool" format "$img" -s 64M >/dev/null 2>&1 || fail "format"
loop=$(losetup -f --show "$img" 2>/dev/null) || { echo "skipped: no loop device"; exit 77; }

"$mz" "$loop" "$work/mnt" >"$work/out" 2>&1 || { cat "$work/out"; fail "mount of $loop"; }
[ -b "$work/mnt/nx" ] && [ -b "$work/mnt/zemt" ] || fail "no block nodes"
[ "$(stat -c %t:%T "$work/mnt/nx")" = "$(stat -c %t:%T "$loop")" ] || fail "nx is not $loop's number"
[ "$(stat -c %a "$work/mnt/zemt")" = 600 ] || fail "mode $(stat -c %a "$work/mnt/zemt")"
grep -q "implicitly mounted readonly" "$work/out" && fail "warned on a writable device"
"$nxtool" info "$work/mnt" >"$work/out" 2>&1 || { cat "$work/out"; fail "info through the nodes"; }
"$nxtool" unmount "$work/mnt" >/dev/null || fail "unmount"
[ -z "$(ls -A "$work/mnt")" ] || fail "left behind"
losetup -d "$loop"

loop=$(losetup -r -f --show "$img") || fail "read-only loop"
"$mz" "$loop" "$work/mnt" >"$work/out" 2>&1 || { cat "$work/out"; fail "read-only mount"; }
grep -q "^mount_zemt: implicitly mounted readonly$" "$work/out" || { cat "$work/out"; fail "no read-only warning"; }
cleanup
rm -rf "$work"
echo ok
