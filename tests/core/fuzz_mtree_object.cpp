// Hostile multi-level tree objects: the first byte picks the container block
// size and whether the object is that size, the rest is the image. An image
// that passes validation has its level array and saved merge key read in
// full, so every bound the validation promises is exercised.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "nx/core_util.h"
#include "nx/mtree.h"

namespace {

void silent(void *, int, const char *) {}

const uint32_t kBlockSizes[] = {4096, 8192, 16384, 65536};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    core_set_log_sink(silent, nullptr);
    const uint32_t bs = kBlockSizes[data[0] & 3];
    const uint32_t osize = (data[0] & 4) ? bs / 2 : bs;
    // Exactly the object's bytes on the heap, so a read past them is caught.
    std::vector<uint8_t> img(osize, 0);
    std::memcpy(img.data(), data + 1, std::min<size_t>(size - 1, osize));
    auto *p = reinterpret_cast<mtree_phys_t *>(img.data());
    if (mtree_phys_validate(p, osize, bs) != 0)
        return 0;
    uint64_t sum = 0;
    const uint64_t *levels = reinterpret_cast<const uint64_t *>(img.data() + MTREE_HDR_SIZE);
    for (uint32_t i = 0; i < p->mt_max_levels; i++)
        sum += levels[i];
    const uint8_t *key = img.data() + osize - p->mt_merge_key_len;
    for (uint32_t i = 0; i < p->mt_merge_key_len; i++)
        sum += key[i];
    // A merge in progress names level entries 1 to mt_merging, all in use.
    if (p->mt_merging && (p->mt_merging > MTREE_MAX_MERGE || p->mt_merging >= p->mt_level_count))
        __builtin_trap();
    volatile uint64_t keep = sum;
    (void)keep;
    return 0;
}
