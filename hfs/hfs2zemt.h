// The converter context: one per run, zero-filled, and also the device handle
// the core formats and mounts the new container through (its dev_handle_t
// comes first). Program-wide settings and the fatal-exit routine live here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "dev/dev.h"

struct vm_ops;
struct hfs_vol;
struct nx;

// Negative errors of the converter's own checks.
constexpr int HFS_ERR_UNSPECIFIED = -1;
constexpr int HFS_ERR_SHORT_READ = -6;
constexpr int HFS_ERR_SHORT_WRITE = -7;
constexpr int HFS_ERR_BLOCK_SIZE = -10;
constexpr int HFS_ERR_NO_FREE_BLOCKS = -11;
constexpr int HFS_ERR_PARTITION_MAP = -12;
constexpr int HFS_ERR_BTREE = -100;
constexpr int HFS_ERR_NOT_HFS = -120;
constexpr int HFS_ERR_INCONSISTENT = -121;
constexpr int HFS_ERR_UNCLEAN = -122;
constexpr int HFS_ERR_STREAM_OFFSET = -123;
constexpr int HFS_ERR_NO_EXTENT = -124;
constexpr int HFS_ERR_OUTSIDE_CONTAINER = -125;

// Phases of a conversion (the "fp" statistic).
constexpr int HFS_PHASE_START = 1;
constexpr int HFS_PHASE_CONTAINER = 2;

// Verbose-level bits beyond "on".
constexpr int32_t HFS_VERBOSE_DAZU_MAP = 0x80;
constexpr int32_t HFS_VERBOSE_IO = 0x100;
constexpr int32_t HFS_VERBOSE_FREE_SEARCH = 0x200;

// vm_ops kinds.
constexpr uint32_t VM_KIND_DAZU = 1;
constexpr uint32_t VM_KIND_RAW = 2;

// Probe of a volume manager: sets *out or leaves it null.
typedef void (*vm_probe_fn)(int fd, uint64_t dev_size, uint32_t sector_size, uint64_t container_offset,
                            vm_ops **out);
typedef int (*vm_open_fn)(const char *path, int *fd, int *crypto_fd, vm_ops **ops);

constexpr size_t HFS_FAIL_TEXT_MAX = 256;
constexpr uint32_t HFS_WRITE_CACHE_SIZE = 0x100000;
constexpr uint64_t HFS_CACHE_NO_RUN = 0x7fffffffffffffffull;

struct hfs_failure {
    int32_t error;
    int32_t slice;
    int32_t phase;
    int32_t location;
    char text[HFS_FAIL_TEXT_MAX];
};

struct hfs2zemt_ctx {
    dev_handle_t dh;                 // the core's handle; the ops are the converter's
    char device_path[1024];
    char *mount_path;
    vm_ops *vm;
    vm_probe_fn probes[3];
    vm_open_fn opens[3];
    nx *container;
    hfs_vol *slices;
    uint32_t slice_count;
    // Write cache of the device layer.
    uint8_t *cache;
    uint32_t cached_bytes;
    uint64_t cached_offset;
    uint8_t cached_encrypted;
    uint64_t container_offset;
    uint64_t device_size;
    uint64_t sector_count;
    uint64_t block_count;
    uint64_t device_size_stat;
    uint32_t sector_size;
    uint32_t block_size;
    uint32_t features;
    int32_t plain_fd;
    int32_t crypto_fd;
    time_t start_time;
    time_t done_time;
    uint64_t free_before;
    uint64_t free_after;
    int64_t bytes_container;
    int64_t bytes_conversion;
    uint64_t bytes_hfs_allocated;
    uint64_t bytes_hfs_used;
    uint64_t leaf_records;
    uint64_t records_converted;
    hfs_failure failure;
    uint8_t pre_stats_written;
    uint8_t mount_dir_created;
};

// Program-wide settings (set once by option parsing).
struct hfs2zemt_settings {
    int32_t verbose;
    uint8_t force;
    uint8_t finalize;
    uint8_t estimate;
};
extern hfs2zemt_settings g_hfs_settings;

// The run's context, the one convert_fail reports on.
extern hfs2zemt_ctx *g_hfs_ctx;

// Zero-fills the context with its initial failure record, closed descriptors
// and no cached run, and makes it the run's context.
void hfs2zemt_ctx_init(hfs2zemt_ctx *ctx);

// Prints (when verbose) where the conversion stopped, records it, lets the
// volume manager clean up and exits with status 1.
[[noreturn]] void convert_fail(const char *module, int line, int location, int error);
#define HFS_FAIL(location, error) convert_fail(kModule, __LINE__, (location), (error))

// Appends to the failure text (printf form).
void hfs_fail_text_append(hfs2zemt_ctx *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// "verbose:" lines: the current time in ctime form goes first by the caller's format.
const char *hfs_now_text(void);
