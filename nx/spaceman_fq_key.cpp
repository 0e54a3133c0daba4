// Key order of the space manager's free queues: transaction, then block.
#include <cstring>

#include "nx/tree.h"

int spaceman_fq_key_compare(void *, const void *a, uint32_t alen, const void *b, uint32_t blen, int *result)
{
    if (alen != 16 || blen != 16)
        return ZE_EINVAL;
    uint64_t x[2], y[2];
    std::memcpy(x, a, 16);
    std::memcpy(y, b, 16);
    if (x[0] != y[0])
        *result = x[0] < y[0] ? -1 : 1;
    else
        *result = x[1] < y[1] ? -1 : (x[1] > y[1] ? 1 : 0);
    return 0;
}
