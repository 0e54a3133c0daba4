#!/bin/bash
# make demo: create a sparse container image and run the main job on it.
set -euo pipefail
build=${1:-build}
mkdir -p "$build/demo"
img="$build/demo/zemt.img"
rm -f "$img"
truncate -s 1G "$img"
echo "image: $img (1 GiB, sparse)"
ran=0
if [ -x "$build/tests/tools/devprobe" ]; then
  "$build/tests/tools/devprobe" "$img"
  ran=1
fi
if [ "$ran" = 0 ]; then
  echo "nothing to run yet"
fi
