// Buffer decoder on arbitrary bytes, with both literal capacities and an
// output size taken from the input.
#include "compression/lzfse.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // Output room: 0 to 256 KiB, chosen by the first two bytes.
    size_t cap = (size_t{data[0]} << 10 | size_t{data[1]} << 2) % (256 * 1024 + 1);
    data += 2;
    size -= 2;
    static std::vector<uint8_t> scratch(lzfse_decode_scratch_size());
    std::vector<uint8_t> out(cap + 1), again(cap + 1);
    uint32_t first = 0;
    for (int small = 0; small < 2; small++) {
        uint32_t n = lzfse_decode_buffer(out.data(), static_cast<uint32_t>(cap), data,
                                         static_cast<uint32_t>(size), scratch.data(), small);
        if (n > cap)
            std::abort();
        if (small == 0) {
            first = n;
            again = out;
        } else if (n != 0 && first != 0 && (n != first || std::memcmp(out.data(), again.data(), n) != 0)) {
            // Blocks small enough for both capacities decode alike.
            std::abort();
        }
    }
    return 0;
}
