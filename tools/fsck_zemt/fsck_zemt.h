// fsck_zemt: options, run sequence and the table of check phases.
#pragma once

#include <cstdint>

#include "dev/dev.h"
#include "nx/nx.h"
#include "tools/fsck_zemt/fsck_tree.h"

struct space_verify_ctx;

struct fsck_options {
    dev_handle_t *device = nullptr;
    const char *device_path = nullptr;
    char *container_path = nullptr;   // owned
    int32_t volume_index = -1;
    int32_t debug = 0;
    int32_t answer = 0;               // 0 ask, 1 no, 2 yes
    int32_t output_format = 1;        // 1 text, 2 GUI, 3 XML
    uint8_t quick = 0;
    uint8_t no_write = 0;
    uint8_t live = 0;
};

// Exit statuses.
enum : int {
    FSCK_EXIT_CLEAN = 0,
    FSCK_EXIT_USAGE = 1,
    FSCK_EXIT_DIRTY = 3,
    FSCK_EXIT_FAILED = 8,
};

// Result of a failed check that is not fatal (exit 0 unless strict).
constexpr int FSCK_SOFT_FAILURE = 75;
// A phase result: stop the run at once with status 0 and no summary.
constexpr int FSCK_PHASE_STOP = -1000;
// Result of a phase not built into this program; always a hard failure.
// Not an error code, so no check result is ever taken for it.
constexpr int FSCK_NOT_BUILT = -1001;

// Record callback of the tree walks: 0 or 92. The value lies in the walk's
// copy of the node: a repair changes it there and sets *changed, and the
// walk writes the node back.
typedef int (*fsck_record_cb)(dev_handle_t *dev, const nx_superblock_t *nx, const void *vsb, const void *key,
                              uint32_t key_len, void *val, uint32_t val_len, void *counts, int *changed);

// The check phases the run sequence calls, in the order it calls them.
// Every phase returns 0 or an error; the sequence decides from the step
// whether a failure is hard or soft.
struct fsck_phase_table {
    // Block 0: a copy of the container superblock, and whether block 0 is
    // damaged while its checkpoint area is usable. Failure: unusable.
    int (*read_nx_sb)(fsck_options *o, nx_superblock_t **sb, int *damaged, int record);
    int (*check_nx_sb)(fsck_options *o, nx_superblock_t *sb);
    // Newest valid checkpoint: its superblock copy.
    int (*find_checkpoint)(fsck_options *o, const nx_superblock_t *sb0, nx_superblock_t **cp);
    int (*read_reaper)(fsck_options *o, const nx_superblock_t *cp, void **reaper);
    int (*check_reaper)(fsck_options *o, const nx_superblock_t *cp, void *reaper);
    int (*read_spaceman)(fsck_options *o, const nx_superblock_t *cp, void **sm);
    int (*check_spaceman)(fsck_options *o, const nx_superblock_t *cp, void *sm);
    // Object map of the container (vsb null) or of a volume.
    int (*check_omap)(fsck_options *o, const nx_superblock_t *cp, const void *vsb);
    int (*tree_walk)(fsck_options *o, const nx_superblock_t *cp, const void *vsb, uint32_t subtype, uint64_t oid,
                     uint64_t xid, uint32_t storage, uint32_t kind, fsck_record_cb cb, tree_key_compare_fn cmp,
                     void *counts, int record);
    int (*check_omap_snapshots)(fsck_options *o, const nx_superblock_t *cp, const void *vsb, void *counts);
    // Volume superblock; sets *repair when a repair was accepted.
    int (*check_zemt_sb)(fsck_options *o, const nx_superblock_t *cp, void *vsb, uint32_t slot, int *repair);
    int (*check_zemt_sb_counts)(fsck_options *o, const nx_superblock_t *cp, void *vsb, const void *counts,
                                int *repair);
    fsck_record_cb record_cb;
    tree_key_compare_fn key_compare;
    int (*snap_names_setup)(fsck_options *o);
    void (*snap_names_teardown)(fsck_options *o);
    // Space verification over the space manager's copy.
    int (*space_verify)(fsck_options *o, const nx_superblock_t *cp, const void *sm);
};

// Order of file-system record keys for the tree walks: the volume layer's
// comparator, with no volume (case-sensitive names).
int fs_key_compare_cb(fsck_search_ctx *ctx, const void *a, uint32_t alen, const void *b, uint32_t blen, int *result);

// The phases of this build.
extern const fsck_phase_table fsck_phase_ops;

// Run-wide settings outside the options record.
struct fsck_settings {
    bool strict = false;
    int check_mode = 0;       // 0 own walk, 1 the core's mount and check
};

// Entry of the program. `phases` null means fsck_phase_ops.
int fsck_main(int argc, char **argv);
int fsck_main_with(int argc, char **argv, const fsck_phase_table *phases);

void usage();
char *get_container_device(const char *device_path, int32_t *volume_index);
int dev_is_mounted(const char *path, int *mounted, int *readonly, int *root);
int fsck_nx_check(fsck_options *o);
int fsck_check_container(fsck_options *o, const fsck_settings *s, const fsck_phase_table *phases);

// Options parsing alone: 0, or 1 after printing the usage.
int fsck_parse_args(int argc, char **argv, fsck_options *o, fsck_settings *s);
// Open flags the sequence asks for: 0x12 read-write with a shared lock.
constexpr int FSCK_OPEN_SHLOCK = 0x10;
int fsck_open_device(const char *path, int flags, dev_handle_t **dev);

// Decrypted view of an encrypted volume: the container device is put aside
// and the mounted volume's special files take its place.
struct fsck_crypto_state {
    dev_handle_t *saved = nullptr;   // the container device while the view is up
    bool up = false;                 // the mount program succeeded
};
// 0, FSCK_SOFT_FAILURE or FSCK_EXIT_FAILED (hard).
int fsck_crypto_mount(fsck_options *o, fsck_crypto_state *cs, uint32_t slot, uint32_t block_size);
void fsck_crypto_unmount(fsck_options *o, fsck_crypto_state *cs);

// Core services of the "nxcheck" path.
struct fsck_core_ops {
    int (*mount)(const char *path, void **nx);   // read-only, no consistency check
    int (*check)(void *nx);
    void (*unmount)(void *nx);
};
extern const fsck_core_ops *fsck_core;
