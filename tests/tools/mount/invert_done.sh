#!/bin/sh
# zemt_invert from the command line on newfs_zemt images filled by nxtool:
# the outer volume lists and holds what the inner one did, and the checker
# passes it.
# usage: invert_done.sh ZEMT_INVERT NXTOOL NEWFS_ZEMT FSCK_ZEMT WORKDIR
set -u
inv=$1 nxtool=$2 newfs=$3 fsck=$4 work=$5
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }
quiet() { "$@" >"$work/out" 2>&1 || { cat "$work/out"; fail "$*"; }; }
outer="$work/outer.img" inner="$work/inner.img"
truncate -s 512M "$outer" && truncate -s 64M "$inner" || fail truncate
quiet "$newfs" -v Outer "$outer" </dev/null
quiet "$newfs" -v Inner "$inner" </dev/null
head -c 100 /dev/urandom >"$work/small"
head -c 3000000 /dev/urandom >"$work/big"
quiet "$nxtool" put "$inner" "$work/small" /small
quiet "$nxtool" mkdir "$inner" /dir
quiet "$nxtool" put "$inner" "$work/big" /dir/big
# The entries; the containers' free-space lines differ by design.
listing() { "$nxtool" ls "$@" 2>/dev/null | grep -v '^free blocks '; }
listing "$inner" / >"$work/ls.inner" || fail "ls inner"
listing "$inner" /dir >"$work/ls.inner.dir" || fail "ls inner /dir"
quiet "$nxtool" put "$outer" "$work/small" /before
quiet "$nxtool" put "$outer" "$inner" /inner.img
quiet "$nxtool" put "$outer" "$work/big" /after

"$inv" -d "$outer" -s 1 -n inner.img >"$work/out" 2>&1 || { cat "$work/out"; fail "zemt_invert exited $?"; }
grep -q '^\*\*\* Success!$' "$work/out" || { cat "$work/out"; fail "no success line"; }
listing "$outer" / >"$work/ls.outer" || fail "ls outer"
listing "$outer" /dir >"$work/ls.outer.dir" || fail "ls outer /dir"
grep -q "^small	file	100$" "$work/ls.outer" || fail "no small in $(cat "$work/ls.outer")"
cmp -s "$work/ls.inner" "$work/ls.outer" || { diff "$work/ls.inner" "$work/ls.outer"; fail "root listings differ"; }
cmp -s "$work/ls.inner.dir" "$work/ls.outer.dir" || fail "/dir listings differ"
quiet "$nxtool" get "$outer" /small "$work/small.out"
quiet "$nxtool" get "$outer" /dir/big "$work/big.out"
cmp "$work/small" "$work/small.out" && cmp "$work/big" "$work/big.out" || fail "bytes differ"
quiet "$fsck" -n "$outer"
rm -rf "$work"
echo ok
