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
