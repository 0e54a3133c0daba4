// Version-4 patches on a fixed input, the patch fuzzed. The seeds are
// bsdiff's patch from this input to an edited copy and its BXDIFF40 (xz,
// LZMA-alone) and BXDIFF41 rewrites.
#include "parallel/bx_patch.h"

#include <cstdint>
#include <cstring>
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

// An LZMA-alone header may ask for a 4 GiB dictionary and the decoder has
// no memory limit: such inputs only measure the allocator.
bool huge_dictionary(const uint8_t *p, uint64_t left)
{
    if (left < 5 || (left >= 6 && memcmp(p, "\xFD" "7zXZ", 6) == 0))
        return false;
    uint32_t dict;
    memcpy(&dict, p + 1, 4);
    return dict > (64u << 20);
}

bool acceptable(const uint8_t *data, size_t size)
{
    if (size < 32 || memcmp(data, "BSDIFF40", 8) == 0)
        return true;
    uint64_t header = memcmp(data, "BXDIFF41", 8) == 0 ? 52 : 32;
    int64_t c = bx_load_offset(data + 8), d = bx_load_offset(data + 16);
    if (c < 0 || d < 0 || static_cast<uint64_t>(c) > size || static_cast<uint64_t>(d) > size)
        return true;  // refused by the header checks
    uint64_t at[3] = {header, header + static_cast<uint64_t>(c), header + static_cast<uint64_t>(c) + static_cast<uint64_t>(d)};
    for (uint64_t a : at)
        if (a < size && huge_dictionary(data + a, size - a))
            return false;
    return true;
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
    if (size > (1u << 20) || !acceptable(data, size))
        return 0;
    uint64_t total = 0;
    BXPatch4(input.data(), static_cast<uint32_t>(input.size()), data, static_cast<uint32_t>(size), bounded, &total);
    return 0;
}
