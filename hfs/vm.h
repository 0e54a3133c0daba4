// Volume managers: one record of operations maps a slice's HFS Plus offsets
// to device offsets and back, reports the slices and the space outside them,
// prepares the device for the container and finalizes the manager's own
// metadata. Probes allocate the record; the converter context owns it.
#pragma once

#include <cstdint>

#include "hfs/hfs2zemt.h"

// Device offset of a phys_to_slice run outside every slice, and the offset
// that neither manager produces (reported as in use).
constexpr uint64_t VM_NO_OFFSET = ~0ull;
constexpr uint64_t VM_RESERVED_OFFSET = ~0ull - 1;

struct vm_metadata_range;
typedef int (*vm_metadata_cb)(vm_metadata_range *range, void *arg, uint64_t offset, uint64_t length,
                              uint32_t kind);

struct vm_ops {
    uint32_t kind;
    int (*hfs_to_phys)(vm_ops *vm, uint32_t slice, uint64_t offset, uint64_t length, uint64_t *dev_offset,
                       uint64_t *contig);
    void (*phys_to_slice_offset)(vm_ops *vm, uint32_t slice, uint64_t limit, uint64_t dev_offset,
                                 uint64_t length, uint64_t *slice_offset, uint64_t *contig);
    void (*phys_to_slice)(vm_ops *vm, uint64_t ignored, uint64_t dev_offset, uint64_t length, int32_t *slice,
                          uint64_t *slice_offset, uint64_t *run);
    int (*iterate_vm_metadata)(vm_ops *vm, vm_metadata_cb cb, void *arg);
    void (*mark_reserved)(vm_ops *vm, uint8_t *bitmap, uint64_t first_bit, uint64_t start, uint64_t length,
                          uint32_t block_size);
    uint32_t (*slice_count)(vm_ops *vm);
    void (*slice_info)(vm_ops *vm, uint32_t slice, uint64_t *size);
    uint64_t (*free_bytes)(vm_ops *vm);
    int (*prepare)(vm_ops *vm, hfs2zemt_ctx *ctx);
    int (*finish_finalize)(vm_ops *vm);
    int (*cleanup)(vm_ops *vm, int32_t error, int32_t finalize);
};

// Free extents of a manager (device offsets before prepare, container-relative after).
struct vm_free_extent {
    uint64_t offset;
    uint64_t length;
};

// The raw probe: always selects a manager of one slice over the whole device.
void raw_init(int fd, uint64_t dev_size, uint32_t sector_size, uint64_t container_offset, vm_ops **out);

// The Dazu probe (hfs/dazu.h has the rest).
void dazu_open(int fd, uint64_t dev_size, uint32_t sector_size, uint64_t container_offset, vm_ops **out);

// Frees a record a probe made (null is fine).
void vm_release(vm_ops *vm);

// The manager's free extents, for hfs_find_free_blocks: null and 0 for raw.
vm_free_extent *vm_free_extents(vm_ops *vm, uint64_t *count);

// Removes the key locker named by a four-character tag (low 32 bits) from
// effaceable storage: 0, 2 (no such key), 6 (no service) or 22.
int clear_DazuKey_effaceable_storage(uint64_t tag);

constexpr uint64_t vm_tag(const char (&s)[5])
{
    return static_cast<uint64_t>(static_cast<uint8_t>(s[0])) << 24 |
           static_cast<uint64_t>(static_cast<uint8_t>(s[1])) << 16 |
           static_cast<uint64_t>(static_cast<uint8_t>(s[2])) << 8 | static_cast<uint8_t>(s[3]);
}
