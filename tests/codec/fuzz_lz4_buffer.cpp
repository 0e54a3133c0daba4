/*
 * Runs fuzz input through the raw LZ4 buffer decoder and lz4_decode, trapping when their lengths
 * or bytes differ or a buffer call reports more than the capacity.
 */
#include "compression/lz4.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // Low byte first: 0x10 0x27 gives 10000 * 31 % 300000 = 10000.
    size_t cap = (data[0] | data[1] << 8) * 31u % 300000;
    std::vector<uint8_t> out(cap + 1);
    size_t n = lz4raw_decode_buffer(out.data(), cap, data + 2, size - 2);
    if (n > cap)
        __builtin_trap();
    // The careful decoder alone gives the same result and bytes.
    std::vector<uint8_t> careful(cap + 1);
    uint8_t *d = careful.data();
    const uint8_t *s = data + 2;
    int rc = lz4_decode(&d, careful.data(), careful.data() + cap, &s, data + size);
    // A failed decode counts as 0 bytes whatever it wrote, and the buffer decoder must match that.
    size_t c = rc ? 0 : static_cast<size_t>(d - careful.data());
    if (c != n || std::memcmp(careful.data(), out.data(), n) != 0)
        __builtin_trap();
    if (lz4_decode_buffer(out.data(), cap, data + 2, size - 2) > cap)
        __builtin_trap();
    return 0;
}
