// zemt_metadump: copies every metadata block of a container, and nothing
// else, into a sparse bundle (or a stream of its writes on standard output),
// so that its structure can be studied without its file data. The container
// is loaded read-only to learn which blocks hold file data or are free; the
// volume is mounted read-only through the mount program so that blocks are
// read through its special files, encrypted volumes' objects through the
// crypto file after a switch of the conversion context. Statuses are
// errno-style.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "dev/dev.h"
#include "nx/nx.h"
#include "nx/tree.h"

// What a run needs of the platform; tests replace any of them.
struct metadump_services {
    const char *mount_program;  // null: the crypto mount's configured program
    int (*ffsctl)(int fd, uint32_t command, void *data, uint32_t options);  // 0, or -1 and errno
    int (*unmount)(const char *dir, int flags);                             // 0 or an errno
    pid_t pid;                  // 0: the process's own
};
metadump_services metadump_default_services();

constexpr uint32_t METADUMP_MAX_VOLUMES = 100;
constexpr uint64_t METADUMP_BUF_SIZE = 0x100000;
constexpr uint64_t SB_BAND_SIZE = 0x800000;
constexpr uint32_t SB_BAND_SHIFT = 23;
// The output directory that means "a stream on standard output".
extern const char *const METADUMP_STREAM;

typedef struct metadump_ctx {
    uint64_t *bitmap;                             // set: the block is written
    uint64_t *vol_bitmap[METADUMP_MAX_VOLUMES];   // encrypted volumes' mapped objects
    uint8_t vol_uuid[METADUMP_MAX_VOLUMES][16];
    char mount_path[1024];
    dev_handle_t *dev;                            // over the mount's special files
    uint64_t block_size;
    uint64_t block_count;
    uint64_t bitmap_words;
    uint64_t bitmap_blocks;
    char *bundle_path;
    uint8_t *buf;                                 // METADUMP_BUF_SIZE bytes
    uint8_t stream;
    // What this run made, so that clean-up removes only its own.
    uint8_t mounted;
    uint8_t bundle_made;
    int bundle_fd;                                // the bundle directory, O_DIRECTORY
    int bands_fd;                                 // its "bands"
    const metadump_services *svc;
} metadump_ctx;

// ---- The run -------------------------------------------------------------------------------
int zemt_metadump_run(int argc, char **argv, const metadump_services *svc);
void usage(const char *prog);

// ---- Steps ---------------------------------------------------------------------------------
int load_nx_and_oc(const char *disk, nx_t **out);
// The same over an open handle (disk null), which the unload closes.
int load_nx_and_oc_dev(const char *disk, dev_handle_t *handle, nx_t **out);
void unload_nx_and_oc(nx_t *nx);
int mount_for_slurper(const metadump_services *svc, const char *disk, const char *dir);
// out_dir: a directory or METADUMP_STREAM. Null on failure (partial work undone).
metadump_ctx *create_metadump_ctx(const metadump_services *svc, const char *disk, const char *mount_dir,
                                  const char *out_dir, const char *prog, pid_t pid, nx_t *nx);
void destroy_metadump_ctx(metadump_ctx *ctx, int failed);
int clear_data_extents(nx_t *nx, metadump_ctx *ctx);
int clear_fs_data_extents(tree_t *extentref, metadump_ctx *ctx);
int clear_free_extents(nx_t *nx, metadump_ctx *ctx);
void clear_free_extent_cb(void *ctx, uint64_t start, uint64_t count);
int annotate_crypto_meta_extents(nx_t *nx, metadump_ctx *ctx);
int annotate_fs_omap_extents(uint32_t index, tree_t *omap_tree, metadump_ctx *ctx);
int write_meta_bitmaps_extents(metadump_ctx *ctx);

// ---- The bundle ----------------------------------------------------------------------------
// 1 when made (or, streaming, announced), 0 when not (nothing left behind).
int create_sparse_bundle(metadump_ctx *ctx, const char *out_dir, const char *prog, pid_t pid);
void remove_sparse_bundle(metadump_ctx *ctx);
int write_meta_extent_to_sparsebundle(metadump_ctx *ctx, uint64_t first, uint64_t count, crypto_state_t *cs);
// Marks [start, start + count) in a bitmap of `blocks` bits, clamped to it;
// false (and nothing marked) for a range starting past the end.
bool metadump_mark(uint64_t *bm, uint64_t blocks, uint64_t start, uint64_t count, bool set);
