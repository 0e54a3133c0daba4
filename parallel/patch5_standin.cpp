// Stand-ins for the BXDIFF50 engines and the QLDIFF10 cache patch until
// they are written: each refuses, so the patch thread rejects the patch.
#include "parallel/bx_patch.h"
#include "parallel/pc_utils.h"

int BXPatch5(const uint8_t *, uint32_t, const uint8_t *, uint32_t, WriteProc, void *, int)
{
    PC_FAIL("%s: not built yet", __func__);
    return -1;
}

int BXPatch5InPlace(const char *, const uint8_t *, uint32_t, int)
{
    PC_FAIL("%s: not built yet", __func__);
    return -1;
}

int CachePatch(const char *, const char *, const char *, const PatchFileOptions *, int)
{
    PC_FAIL("%s: not built yet", __func__);
    return -1;
}
