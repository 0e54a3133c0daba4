// QLDIFF10 cache patch.
#include "parallel/bx_patch.h"
#include "parallel/pc_utils.h"

int CachePatch(const char *, const char *, const char *, const PatchFileOptions *, int)
{
    PC_FAIL("%s: not built yet", __func__);
    return -1;
}
