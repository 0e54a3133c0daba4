// Key order of object-map trees: (oid, xid), and of their snapshot trees: xid.
#include <cstring>

#include "nx/tree.h"

namespace {

// memcpy lets the key bytes sit at any alignment.
uint64_t u64_at(const void *p, size_t off)
{
    uint64_t v;
    std::memcpy(&v, static_cast<const uint8_t *>(p) + off, 8);
    return v;
}

int order(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

} // namespace

// The transaction decides when identifiers tie, so the versions of one object lie next to each
// other, oldest first: (5, 9) sorts before (6, 1). A key that is not 16 bytes long fails and
// leaves *result untouched.
int omap_key_compare(void *, const void *a, uint32_t alen, const void *b, uint32_t blen, int *result)
{
    if (alen != 16 || blen != 16)
        return ZE_EINVAL;
    int r = order(u64_at(a, 0), u64_at(b, 0));
    *result = r ? r : order(u64_at(a, 8), u64_at(b, 8));
    return 0;
}

int omap_snapshot_key_compare(void *, const void *a, uint32_t alen, const void *b, uint32_t blen, int *result)
{
    if (alen != 8 || blen != 8)
        return ZE_EINVAL;
    *result = order(u64_at(a, 0), u64_at(b, 0));
    return 0;
}
