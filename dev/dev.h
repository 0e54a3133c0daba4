// Device interface: every container I/O of the core goes through a handle
// carrying a table of 15 operations. Block numbers are in units of the
// handle's current block size; every transfer is a whole number of blocks.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "nx/crypto_transform.h"

typedef struct dev_handle dev_handle_t;

// Request flag of read and write: a caching layer passes the transfer through.
constexpr uint32_t DEV_REQ_NOCACHE = 0x10000;
// Request flag of read and write: file data (dev_read_data, dev_write_data)
// rather than a metadata object; the plain device ignores it.
constexpr uint32_t DEV_REQ_DATA = 0x20000;
// Features word: the device supports write barriers.
constexpr uint32_t DEV_FEATURE_BARRIER = 0x2;

// The 15 slots, in this order; slot 7 is always null.
typedef struct dev_ops {
    uint32_t (*block_size)(dev_handle_t *dev);                                     // 0
    uint64_t (*block_count)(dev_handle_t *dev);                                    // 1
    int (*get_features)(dev_handle_t *dev, uint32_t *features, uint32_t *writable,
                        uint32_t *external);                                       // 2
    int (*read)(dev_handle_t *dev, uint64_t blkno, uint32_t count, void *buf,
                crypto_state_t *cs, uint32_t req_flags);                           // 3
    int (*write)(dev_handle_t *dev, uint64_t blkno, uint32_t count, const void *buf,
                 crypto_state_t *cs, uint32_t req_flags);                          // 4
    int (*barrier)(dev_handle_t *dev, uint32_t full_sync);                         // 5
    int (*unmap)(dev_handle_t *dev, uint64_t blkno, uint64_t len_bytes);           // 6
    void (*empty)(void);                                                           // 7
    int (*unmap_sync)(dev_handle_t *dev);                                          // 8
    int (*close)(dev_handle_t *dev);                                               // 9
    uint32_t (*phys_block_size)(dev_handle_t *dev);                                // 10
    int (*set_block_size)(dev_handle_t *dev, uint32_t block_size);                 // 11
    int (*is_writable)(dev_handle_t *dev);                                         // 12
    int (*is_external)(dev_handle_t *dev);                                         // 13
    uint32_t (*query_flags)(dev_handle_t *dev);                                    // 14
} dev_ops_t;

static_assert(sizeof(dev_ops_t) == 15 * sizeof(void *), "dev_ops has 15 slots");

struct dev_handle {
    int32_t dh_fd;              // the device, image file or "nx" special file
    int32_t dh_crypto_fd;       // the "zemt" special file, or -1
    void *dh_private;           // owned by the implementation (null in the plain device)
    const dev_ops_t *dh_ops;
    uint32_t dh_phys_block_size;
    uint32_t dh_block_size;
    uint32_t dh_features;
    uint32_t dh_writable;
    uint32_t dh_external;
    uint32_t dh_flags;
    uint64_t dh_block_count;
};

// The plain implementation's table (for wrappers that delegate to it).
extern const dev_ops_t dev_plain_ops;

// ---- Entry points (dispatch through the handle's table) --------------------------
uint32_t dev_block_size(dev_handle_t *dev);
uint64_t dev_block_count(dev_handle_t *dev);
int dev_get_features(dev_handle_t *dev, uint32_t *features, uint32_t *writable, uint32_t *external);
int dev_read(dev_handle_t *dev, uint64_t blkno, uint32_t count, void *buf, crypto_state_t *cs);
int dev_read_data(dev_handle_t *dev, uint64_t blkno, uint32_t count, void *buf, crypto_state_t *cs);
int dev_write(dev_handle_t *dev, uint64_t blkno, uint32_t count, const void *buf, crypto_state_t *cs);
int dev_write_data(dev_handle_t *dev, uint64_t blkno, uint32_t count, const void *buf, crypto_state_t *cs);
int dev_barrier(dev_handle_t *dev, uint32_t full_sync);
int dev_unmap(dev_handle_t *dev, uint64_t blkno, uint64_t len_bytes);
int dev_unmap_sync(dev_handle_t *dev);
int dev_close(dev_handle_t *dev);
uint32_t dev_phys_block_size(dev_handle_t *dev);
int dev_set_block_size(dev_handle_t *dev, uint32_t block_size);
int dev_is_writable(dev_handle_t *dev);
int dev_is_external(dev_handle_t *dev);
// 0 for a null handle.
uint32_t dev_query_flags(dev_handle_t *dev);

// Open a device node, an image file, or a directory holding a mounted
// volume's "nx" and "zemt" special files. open_flags are open(2) flags.
// *out is null unless the result is 0.
int dev_init(const char *path, int open_flags, dev_handle_t **out);

// ---- Queries of an open descriptor -----------------------------------------------
uint32_t io_get_device_block_size(int fd);
uint64_t io_get_num_device_blocks(int fd);
// Always 0; the outputs must not be null.
int io_get_device_features(int fd, uint32_t *features, uint32_t *writable, uint32_t *external);
// 1 when the block device maj:min is removable or sits behind a usb,
// firewire or thunderbolt bus, walking up from <sysfs_root>/dev/block/MAJ:MIN.
int is_external(const char *sysfs_root, unsigned maj, unsigned min);
