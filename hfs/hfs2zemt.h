// The converter context: one per run, zero-filled, and also the device handle
// the core formats and mounts the new container through (its dev_handle_t
// comes first). Program-wide settings and the fatal-exit routine live here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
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

constexpr int HFS_ERR_WATCHDOG = -2;
constexpr int HFS_ERR_USAGE = -4;
constexpr int HFS_ERR_DECLINED = -5;
constexpr int HFS_ERR_MOUNT_SIGNAL = -8;
constexpr int HFS_ERR_MOUNT_STATUS = -9;
constexpr int HFS_ERR_INODE_TYPE = -102;
constexpr int HFS_ERR_CPROTECT_NOT_INLINE = -103;
constexpr int HFS_ERR_CPROTECT_VERSION = -104;
constexpr int HFS_ERR_CPROTECT_SHORT = -106;
constexpr int HFS_ERR_CPROTECT_DIRTY = -107;
constexpr int HFS_ERR_ATTR_TYPE = -108;

// Phases of a conversion (the "fp" statistic).
constexpr int HFS_PHASE_START = 1;
constexpr int HFS_PHASE_CONTAINER = 2;
constexpr int HFS_PHASE_DIR_HARD_LINKS = 3;
constexpr int HFS_PHASE_VOLUME = 4;
constexpr int HFS_PHASE_JOURNAL = 5;
constexpr int HFS_PHASE_CATALOG = 7;
constexpr int HFS_PHASE_ATTRIBUTES = 8;
constexpr int HFS_PHASE_EXTENTS = 9;
constexpr int HFS_PHASE_SLICE_DONE = 11;
constexpr int HFS_PHASE_FREE_METADATA = 12;
constexpr int HFS_PHASE_FINALIZE = 13;

constexpr char HFS2ZEMT_VERSION[] = "zemt-318.42.1";

// Verbose-level bits beyond "on".
constexpr int32_t HFS_VERBOSE_DREC = 0x4;
constexpr int32_t HFS_VERBOSE_HARDLINK = 0x8;
constexpr int32_t HFS_VERBOSE_EA = 0x10;
constexpr int32_t HFS_VERBOSE_EXTENT = 0x20;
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
struct msg_ctx;
struct hfs2zemt_settings {
    int32_t verbose;
    uint8_t force;
    uint8_t finalize;
    uint8_t estimate;
    uint8_t case_insensitive;
    uint8_t stats;
    uint8_t no_warning;
    uint8_t watchdog_given;
    int32_t watchdog;          // seconds; 0 or less: no limit
    uint32_t fixed_mask;       // bit n: slice n gets a fixed-size volume
    FILE *stats_stream;        // null: none
    const char *mount_path;    // -M
    msg_ctx *report;           // -x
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

// ---- Entry, statistics and watchdog ------------------------------------------------------
// The whole program: options, prompt, conversion; the exit status.
int hfs2zemt_main(int argc, char **argv);
// Options into g_hfs_settings; the one operand. Usage errors end the process.
const char *hfs2zemt_parse_options(int argc, char **argv);
// Back to the settings of a fresh start (tests).
void hfs2zemt_settings_reset(void);
void usage(void);
// The exit-time statistics (one line per registration).
void print_conversion_stats(void);
// The pre-conversion line (or message 1003) of every slice together.
void hfs_print_pre_stats(hfs2zemt_ctx *ctx);
// MiB rounded half away from zero; counts to the nearest hundred.
int64_t hfs_round_mib(int64_t bytes);
int64_t hfs_round_hundred(int64_t count);
// Leeway of the watchdog for a period in seconds (milliseconds).
uint64_t watchdog_leeway_ms(int64_t seconds);
// Arms the watchdog for g_hfs_settings.watchdog seconds (no-op when 0 or less).
void watchdog_arm(void);
// Stops it for good (finalization must not be cut short).
void watchdog_disarm(void);
// The timer's firing: asks the main thread to stop; after 10 s of no answer
// it prints the message and ends the process with status 2 itself.
void watchdog_fired(void);
// Called by the main thread at record and phase boundaries: honours a fired
// watchdog (status 2 with the exit handlers).
void hfs_watchdog_check(void);
// Sets the phase (the "fp" statistic) at a boundary.
void hfs_set_phase(hfs2zemt_ctx *ctx, int phase);

// ---- Driver ----------------------------------------------------------------------------------
int convert_device(const char *path);
int open_device(const char *path, int *fd, int *crypto_fd, vm_ops **ops);
void conversion_cleanup(void);
struct hfs_record;
int detect_dir_hard_link(void *arg, const hfs_record *rec, int *stop);
struct vm_metadata_range;
int free_vm_metadata_cb(vm_metadata_range *range, void *arg, uint64_t offset, uint64_t length, uint32_t kind);
struct zemt;
struct hfs_stream;
int free_hfs_extent(hfs_vol *vol, zemt *fs, uint64_t first, uint64_t count, uint64_t xid);
int free_hfs_stream_extents(hfs_stream *s, zemt *fs, uint64_t xid);
// The journal step of a slice (phase 5).
int hfs_check_journal(hfs2zemt_ctx *ctx, hfs_vol *vol);
