// Encoders into outputs of every size: never a write past the output, and
// whatever they return decodes back to the input.
#include "compression/compression.h"

#include <cstring>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    static const int32_t algs[] = {COMPRESSION_LZ4, COMPRESSION_LZ4_RAW, COMPRESSION_ZLIB,
                                   COMPRESSION_LZVN};
    int32_t alg = algs[data[0] % 4];
    const uint8_t *src = data + 3;
    size_t n = size - 3;
    // Output room from a little under to a little over the input size.
    size_t cap = (n * (data[1] % 128)) / 100 + data[2] % 32;
    std::unique_ptr<uint8_t[]> out(new uint8_t[cap ? cap : 1]);
    static std::vector<uint8_t> scratch(0x80000);
    uint32_t got = compression_encode_buffer(out.get(), static_cast<uint32_t>(cap), src,
                                             static_cast<uint32_t>(n), scratch.data(), alg);
    if (got > cap)
        __builtin_trap();
    if (got == 0)
        return 0;
    // LZVN decodes into 8 bytes or more only.
    std::vector<uint8_t> back(n + 8);
    uint32_t dec = compression_decode_buffer(back.data(), static_cast<uint32_t>(n + 8), out.get(), got,
                                             nullptr, alg);
    if (dec != n || std::memcmp(back.data(), src, n) != 0)
        __builtin_trap();
    return 0;
}
