#!/bin/sh
# mount_zemt and nxtool unmount on a container image through the stand-in
# mounter: the special files, nxtool reading through them, the refusals and
# their statuses, and an unmount that leaves the directory as it was.
# usage: mount_standin.sh MOUNT_ZEMT NXTOOL NEWFS_ZEMT WORKDIR
set -u
mz=$1 nxtool=$2 newfs=$3 work=$4
rm -rf "$work"
mkdir -p "$work/mnt" "$work/other"
img="$work/vol.img"
fail() { echo "FAIL: $*"; exit 1; }
expect() {   # expect STATUS COMMAND...: run, compare the exit status
    want=$1; shift
    "$@" >"$work/out" 2>&1
    got=$?
    [ "$got" = "$want" ] || { cat "$work/out"; fail "$* exited $got, not $want"; }
}

truncate -s 256M "$img" || fail truncate
expect 0 "$newfs" -v First "$img" </dev/null
echo canary >"$work/mnt/canary"

# Mount, read the geometry through the special files, unmount.
expect 0 "$mz" "$img" "$work/mnt"
[ -L "$work/mnt/nx" ] && [ -L "$work/mnt/zemt" ] || fail "no special files"
[ "$(readlink "$work/mnt/nx")" = "$(realpath "$img")" ] || fail "nx names $(readlink "$work/mnt/nx")"
expect 0 "$nxtool" info "$work/mnt"
grep -q "^block size 4096" "$work/out" || { cat "$work/out"; fail "no geometry"; }

# Refusals while it is mounted: the same directory, the same container.
expect 73 "$mz" "$img" "$work/mnt"
grep -q "mount_zemt: mount: Resource busy" "$work/out" || fail "busy text: $(cat "$work/out")"
expect 73 "$mz" -c "$img" "$work/other"
# An update changes the recorded flags of the mount.
expect 0 "$mz" -o update,rdonly "$img" "$work/mnt"
expect 0 "$nxtool" unmount "$work/mnt"
[ "$(ls -A "$work/mnt")" = "canary" ] || fail "left behind: $(ls -A "$work/mnt")"
expect 1 "$nxtool" unmount "$work/mnt"
expect 73 "$mz" -o update "$img" "$work/mnt"         # no mount to update

# A volume name mounts its container; the context switch is served on the
# mounted directory, and names no volume when the name is not one.
expect 0 "$mz" -c "${img}s1" "$work/mnt"
[ "$(readlink "$work/mnt/zemt")" = "$(realpath "$img")" ] || fail "zemt names $(readlink "$work/mnt/zemt")"
expect 0 "$mz" -c -o update "${img}s1" "$work/mnt"
expect 66 "$mz" -c -o update "$img" "$work/mnt"
grep -q "switch crypto context: Invalid argument" "$work/out" || fail "class text: $(cat "$work/out")"
expect 0 "$nxtool" unmount "$work/mnt"
expect 73 "$mz" "${img}s2" "$work/mnt"               # no such volume

# The usage refusals, and what the stand-in cannot serve.
expect 64 "$mz" -c -C "$img" "$work/mnt"
grep -q "conflicting crypto mount options" "$work/out" || fail "no conflict line"
grep -q "<volume | device>  <directory>" "$work/out" || fail "no usage line"
expect 73 "$mz" -s snap "$img" "$work/mnt"
grep -q "mount: Operation not supported" "$work/out" || fail "snapshot text: $(cat "$work/out")"
echo x >"$work/plain"
expect 73 "$mz" "$work/plain" "$work/mnt"            # not a container
ln -s "$img" "$work/mnt/zemt"
expect 73 "$mz" "$img" "$work/mnt"                   # a name in the way stays
[ -L "$work/mnt/zemt" ] && [ ! -e "$work/mnt/nx" ] || fail "directory changed"
rm "$work/mnt/zemt"
expect 73 "$mz" "$img" /
rm -rf "$work"
echo ok
