# Entry points for people and CI. Every target first installs the Debian
# packages the build needs, so a fresh machine works with one command.

PACKAGES := build-essential cmake ninja-build pkg-config \
	libgtest-dev libgmock-dev libbenchmark-dev \
	zlib1g-dev liblzma-dev libbz2-dev libssl-dev liblz4-dev libdeflate-dev libwim-dev \
	xz-utils bzip2 pigz unicode-data python3 python3-crcmod libxml2-utils \
	liblmdb-dev libicu-dev libext2fs-dev bsdiff cpio libarchive-tools attr libunistring-dev \
	libfdisk-dev user-mode-linux kmod mount libblkid-dev e2fsprogs fdisk diffutils btrfs-progs
FUZZ_PACKAGES := clang-14 libclang-rt-14-dev

# Sanitizer builds of the larger tests take over a GiB per compiler: keep the
# job count within memory as well as cores.
JOBS ?= $(shell c=$$(nproc); m=$$(awk '/MemAvailable/ {print int($$2 / 2097152)}' /proc/meminfo); \
	[ "$$m" -lt 1 ] && m=1; [ "$$m" -lt "$$c" ] && c=$$m; echo $$c)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
ZEMT_TEST_SCALE ?= 1
export ZEMT_TEST_SCALE

.PHONY: all deps fuzz-deps build demo test test-asan test-tsan fuzz bench bench-pbz bench-patch bench-archive bench-newfs bench-blockout bench-metadump bench-hfs clean

all: build

deps:
	@missing=""; for p in $(PACKAGES) $(EXTRA_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

fuzz-deps:
	@$(MAKE) --no-print-directory deps EXTRA_PACKAGES="$(FUZZ_PACKAGES)"

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

demo: build
	@bash tests/demo.sh build

test: test-asan test-tsan

test-asan: deps
	cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEMT_SANITIZE=ON
	cmake --build build-test -j $(JOBS)
	cd build-test && ctest --output-on-failure -j $(JOBS)

# Threaded code of the parallel library also runs under ThreadSanitizer.
test-tsan: deps
	@if [ -d parallel ] && ls parallel/*.cpp >/dev/null 2>&1; then \
	  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEMT_TSAN=ON \
	    -DZEMT_AREAS="platform;compression;parallel;tests/fuzz_driver;tests/parallel" && \
	  cmake --build build-tsan -j $(JOBS) && \
	  cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L parallel; \
	fi

# Each libFuzzer target for 60 seconds under clang.
FUZZ_SECONDS ?= 60
fuzz: fuzz-deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZEMT_FUZZ=ON -DZEMT_TESTS=ON
	cmake --build build-fuzz -j $(JOBS)
	@set -e; for t in build-fuzz/fuzz/*; do \
	  [ -x "$$t" ] || continue; echo "== $$t"; \
	  name=$$(basename $$t); label=$${name%%_fuzz_*}; short=$${name#*_fuzz_}; \
	  seeds=""; [ -d tests/$$label/seeds/$$short ] && seeds=tests/$$label/seeds/$$short; \
	  mkdir -p build-fuzz/corpus/$$name; \
	  $$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 build-fuzz/corpus/$$name $$seeds; \
	done

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEMT_BENCH=ON -DZEMT_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/bench_*; do [ -x "$$b" ] && echo "== $$b" && $$b; done; true

# pbzfilter against xz and pigz, whole processes on a generated corpus.
bench-pbz: deps
	cmake -S . -B build-bench-pbz -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEMT_BENCH=ON
	cmake --build build-bench-pbz -j $(JOBS) --target pbzfilter pbzpeers
	build-bench-pbz/bench/pbzpeers --pbzfilter build-bench-pbz/tests/parallel/pbzfilter $(PBZ_PEERS_ARGS)

# newfs_zemt -C against mkfs.ext4 on sparse files of 1 GiB, 100 GiB and 4 TiB.
bench-newfs: deps
	cmake -S . -B build-bench-newfs -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEMT_BENCH=ON
	cmake --build build-bench-newfs -j $(JOBS) --target newfs_zemt newfspeers
	build-bench-newfs/bench/newfspeers --newfs build-bench-newfs/tools/newfs_zemt/newfs_zemt --dir build-bench-newfs/images

# hfs2zemt against btrfs-convert (default and -d) on one seeded tree of
# 100,000 files in 20,000 directories, as HFS Plus and ext4 images of one size.
bench-hfs: deps
	cmake -S . -B build-bench-hfs -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEMT_BENCH=ON
	cmake --build build-bench-hfs -j $(JOBS) --target hfs2zemt fsck_zemt hfs2zemtpeers
	build-bench-hfs/bench/hfs2zemtpeers --hfs2zemt build-bench-hfs/tools/hfs2zemt/hfs2zemt \
	  --fsck build-bench-hfs/tools/fsck_zemt/fsck_zemt --dir build-bench-hfs/work $(HFS_PEERS_ARGS)

# patchtool apply against bspatch, whole processes on generated pairs.
# Block-out and resize of images holding files, against dd and nxtool format.
bench-blockout: deps
	cmake -S . -B build-bench-blockout -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench-blockout -j $(JOBS) --target nxtool
	bash bench/blockout/blockout_peers.sh build-bench-blockout/tests/tools/nxtool build-bench-blockout/work $(BLOCKOUT_MIB)

# fsck_zemt -n on populated volumes (records/s, read calls per node, peak
# RSS) against one pread of each block of the same image, and against the
# core's check; FSCK_BENCH_ARGS e.g. --benchmark_filter=Records.
.PHONY: bench-fsck
bench-fsck: deps
	cmake -S . -B build-bench-fsck -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEMT_BENCH=ON -DZEMT_TESTS=OFF
	cmake --build build-bench-fsck -j $(JOBS) --target bench_fsck_check fsck_zemt
	build-bench-fsck/bench/bench_fsck_check $(FSCK_BENCH_ARGS)

# The simulated layer's vnode operations over a container volume (vnode_get,
# new_vnode, namei per component, 4 KiB reads and writes, a depth-8 open),
# each against the same work on the volume layer in the same run.
.PHONY: bench-vnode
bench-vnode: deps
	cmake -S . -B build-bench-vnode -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEMT_BENCH=ON -DZEMT_TESTS=OFF
	cmake --build build-bench-vnode -j $(JOBS) --target bench_vnode
	build-bench-vnode/bench/bench_vnode

# zemt_metadump against e2image -Q, as root on loop devices.
bench-metadump: deps
	cmake -S . -B build-bench-metadump -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench-metadump -j $(JOBS) --target zemt_metadump nxtool mount_zemt
	bash bench/metadump/metadump_peers.sh build-bench-metadump/tools/zemt_metadump/zemt_metadump build-bench-metadump/tests/tools/nxtool build-bench-metadump/work $(METADUMP_FILES)

bench-patch: deps
	cmake -S . -B build-bench-patch -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEMT_BENCH=ON
	cmake --build build-bench-patch -j $(JOBS) --target patchtool patchpeers
	build-bench-patch/bench/patchpeers --patchtool build-bench-patch/tests/parallel/patchtool $(PATCH_PEERS_ARGS)

# vuktool's reading and directory archiving against GNU cpio and bsdtar,
# whole processes on generated trees.
bench-archive: deps
	cmake -S . -B build-bench-archive -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEMT_BENCH=ON
	cmake --build build-bench-archive -j $(JOBS) --target vuktool archivepeers pbzfilter archiveviewbench
	build-bench-archive/bench/archivepeers --vuktool build-bench-archive/tests/parallel/vuktool $(ARCHIVE_PEERS_ARGS)
	build-bench-archive/bench/archiveviewbench --pbzfilter build-bench-archive/tests/parallel/pbzfilter $(ARCHIVE_VIEW_ARGS)

clean:
	rm -rf build build-test build-tsan build-fuzz build-bench build-bench-patch build-bench-archive build-bench-hfs
