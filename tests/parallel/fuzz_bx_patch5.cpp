// BXDIFF50 patches on a fixed input, the patch fuzzed, in memory. The
// seeds are bx50.py's rewrites of bsdiff's patch from this input to an
// edited copy (xz and pbzx streams, one and two variants) and a full
// replacement.
#include "parallel/bx_patch.h"

#include <cstdint>
#include <vector>

namespace {

// The seeds' old file: byte i is (i * 131 + (i >> 5) * 7) mod 256.
std::vector<uint8_t> fixed_input()
{
    std::vector<uint8_t> v(4096);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = static_cast<uint8_t>(i * 131 + (i >> 5) * 7);
    return v;
}

// Stops patches that decode to far more than any seed makes.
int64_t bounded(void *arg, const void *, uint64_t n)
{
    auto *total = static_cast<uint64_t *>(arg);
    *total += n;
    return *total > (16u << 20) ? -1 : static_cast<int64_t>(n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::vector<uint8_t> input = fixed_input();
    if (size > (1u << 20))
        return 0;
    uint64_t total = 0;
    BXPatch5(input.data(), static_cast<uint32_t>(input.size()), data, static_cast<uint32_t>(size), bounded, &total, 0);
    return 0;
}
