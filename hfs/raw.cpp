// The raw volume manager: one HFS Plus slice fills the whole device and maps
// onto it one to one.
#include <cassert>
#include <cstdlib>

#include "hfs/vm.h"
#include "platform/effaceable.h"

namespace {

// The slice starts at device offset 0, so an offset maps to itself and the run is the full length.
// Offset 4096 with length 8192 comes back unchanged, and a caller that loops over runs finishes in
// one step.
int raw_hfs_to_phys(vm_ops *, uint32_t vol_index, uint64_t offset, uint64_t length, uint64_t *dev_offset,
                    uint64_t *contig)
{
    assert(vol_index == 0);
    // The assert vanishes when NDEBUG is defined, so this second test still stops a nonzero slice
    // index.
    if (vol_index != 0)
        std::abort();
    *dev_offset = offset;
    *contig = length;
    return 0;
}

void raw_phys_to_slice_offset(vm_ops *, uint32_t, uint64_t, uint64_t dev_offset, uint64_t length,
                              uint64_t *slice_offset, uint64_t *contig)
{
    *slice_offset = dev_offset;
    *contig = length;
}

void raw_phys_to_slice(vm_ops *, uint64_t, uint64_t dev_offset, uint64_t length, int32_t *slice,
                       uint64_t *slice_offset, uint64_t *run)
{
    *slice = 0;
    *slice_offset = dev_offset;
    *run = length;
}

// Returns success without calling the callback: the slice fills the device, so there is no manager
// metadata to visit.
int raw_iterate_vm_metadata(vm_ops *, vm_metadata_cb, void *) { return 0; }
void raw_mark_reserved(vm_ops *, uint8_t *, uint64_t, uint64_t, uint64_t, uint32_t) {}
uint32_t raw_slice_count(vm_ops *) { return 1; }
// The size stays 0: the slice opener takes the device size.
void raw_slice_info(vm_ops *, uint32_t, uint64_t *) {}
uint64_t raw_free_bytes(vm_ops *) { return 0; }
int raw_prepare(vm_ops *, hfs2zemt_ctx *) { return 0; }
int raw_finish_finalize(vm_ops *) { return 0; }
int raw_cleanup(vm_ops *, int32_t, int32_t) { return 0; }

} // namespace

void raw_init(int, uint64_t, uint32_t, uint64_t, vm_ops **out)
{
    // Zeroed memory that passes to the caller through out. Each callback the record declares is
    // assigned below, so none stays null.
    vm_ops *raw = static_cast<vm_ops *>(std::calloc(1, sizeof(vm_ops)));
    assert(raw != NULL);
    if (!raw)
        std::abort();
    raw->kind = VM_KIND_RAW;
    raw->hfs_to_phys = raw_hfs_to_phys;
    raw->phys_to_slice_offset = raw_phys_to_slice_offset;
    raw->phys_to_slice = raw_phys_to_slice;
    raw->iterate_vm_metadata = raw_iterate_vm_metadata;
    raw->mark_reserved = raw_mark_reserved;
    raw->slice_count = raw_slice_count;
    raw->slice_info = raw_slice_info;
    raw->free_bytes = raw_free_bytes;
    raw->prepare = raw_prepare;
    raw->finish_finalize = raw_finish_finalize;
    raw->cleanup = raw_cleanup;
    *out = raw;
}

int clear_DazuKey_effaceable_storage(uint64_t tag)
{
    // The mask keeps the four characters that vm_tag packs into the low 32 bits. The results equal
    // the errno values ENOENT, ENXIO and EINVAL.
    switch (pf_effaceable_delete_key(tag & 0xffffffffu)) {
    case PF_EFFACEABLE_OK:
        return 0;
    case PF_EFFACEABLE_NO_SUCH_KEY:
        return 2;
    case PF_EFFACEABLE_NO_SERVICE:
        return 6;
    default:
        return 22;
    }
}
