// Stand-in for space verification, which this program carries switched off:
// the reader's extents are accepted and nothing is recorded.
#include "tools/fsck_zemt/fsck_space.h"

int space_verify_add_extent(space_verify_ctx *, uint64_t, uint32_t, uint64_t, uint32_t, uint32_t)
{
    return 0;
}

bool space_verify_enabled()
{
    return false;
}

void space_verify_reset() {}

void space_verify_teardown() {}
