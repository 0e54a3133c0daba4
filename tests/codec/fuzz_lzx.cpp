// LZX chunks: never a fault, and for a single compressed chunk, where both
// we and wimlib decode it, the bytes agree.
#include "compression/lzx.h"

#include <wimlib.h>

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // Up to 65535 bytes: two chunks and a short third.
    size_t cap = (data[0] | data[1] << 8) ? (data[0] | data[1] << 8) : 1u;
    static std::vector<uint8_t> scratch(lzx_decode_scratch_size());
    std::vector<uint8_t> out(cap);
    size_t n = lzx_decode_buffer(out.data(), cap, data + 2, size - 2, scratch.data());
    if (n != 0 && n != cap)
        __builtin_trap();
    if (n == cap && cap <= 32768 && size - 2 != cap) {
        static wimlib_decompressor *d = [] {
            wimlib_decompressor *p = nullptr;
            wimlib_create_decompressor(WIMLIB_COMPRESSION_TYPE_LZX, 32768, &p);
            return p;
        }();
        std::vector<uint8_t> theirs(cap);
        if (d && wimlib_decompress(data + 2, size - 2, theirs.data(), cap, d) == 0 &&
            std::memcmp(theirs.data(), out.data(), cap) != 0)
            __builtin_trap();
    }
    return 0;
}
