#!/bin/sh
# Containers made by newfs_zemt check clean: 16 KiB blocks, a multi-level
# object-map tree, and three volumes added one by one with roles, quotas and
# reserves. Every run must end with the OK line and 0, standard error with
# neither an error nor a warning about the image (the note that an image
# file is no disk name is about the path, not the container).
# usage: check_newfs.sh NEWFS_ZEMT FSCK_ZEMT
set -u
newfs=$1
fsck=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0

check() {
    img=$1
    out=$("$fsck" -n "$img" 2>"$dir/err")
    st=$?
    if [ $st -ne 0 ]; then
        echo "FAIL $img: fsck_zemt -n status $st"; fail=1
    fi
    case "$out" in
        *"** The volume $img appears to be OK.") ;;
        *) echo "FAIL $img: no OK line"; echo "$out"; fail=1 ;;
    esac
    if grep -v "^warning: $img: not a valid disk name/path\$" "$dir/err" | grep -q "error:\|warning:"; then
        echo "FAIL $img: stderr:"; cat "$dir/err"; fail=1
    fi
}

mk() {
    img=$1; size=$2; shift 2
    truncate -s "$size" "$img" || exit 1
    if ! "$newfs" "$@" "$img" >"$dir/newfs.out" 2>&1; then
        echo "FAIL newfs_zemt $* $img"; cat "$dir/newfs.out"; fail=1
    fi
}

mk "$dir/b16k.img" 1G -b 16384 -v Sixteen
check "$dir/b16k.img"

mk "$dir/mtree.img" 1G -o omap=mtree -v Tree
check "$dir/mtree.img"

three=$dir/three.img
mk "$three" 2G -v One
"$newfs" -A -v Two -R u -q 1G "$three" >"$dir/newfs.out" 2>&1 || { echo "FAIL -A Two"; cat "$dir/newfs.out"; fail=1; }
"$newfs" -A -v Three -R r -s 64M "$three" >"$dir/newfs.out" 2>&1 || { echo "FAIL -A Three"; cat "$dir/newfs.out"; fail=1; }
check "$three"

mk "$dir/both.img" 2G -b 16384 -o omap=mtree -v Both
"$newfs" -A -v Data -R u -r 8M "$dir/both.img" >"$dir/newfs.out" 2>&1 || { echo "FAIL -A Data"; cat "$dir/newfs.out"; fail=1; }
check "$dir/both.img"

exit $fail
