#include "compression/lzx.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // Up to 65535 bytes: two chunks and a short third.
    size_t cap = (data[0] | data[1] << 8) ? (data[0] | data[1] << 8) : 1u;
    std::vector<uint8_t> out(cap);
    std::vector<uint8_t> scratch(lzx_decode_scratch_size());
    size_t n = lzx_decode_buffer(out.data(), cap, data + 2, size - 2, scratch.data());
    if (n != 0 && n != cap)
        __builtin_trap();
    return 0;
}
