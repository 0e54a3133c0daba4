// Stand-in for space verification, which this program carries switched off:
// the reader's extents are accepted and nothing is recorded.
#include "tools/fsck_zemt/fsck_space.h"

int space_verify_add_extent(space_verify_ctx *, uint64_t, uint64_t, uint64_t, uint32_t, uint32_t)
{
    return 0;
}

bool space_verify_enabled()
{
    return false;
}

void space_verify_init() {}

void space_verify_free() {}

int space_verify_run(dev_handle_t *, const nx_superblock_t *, const void *)
{
    return 0;
}

int space_verify_overallocation(dev_handle_t *, const nx_superblock_t *, const void *)
{
    return 0;
}
