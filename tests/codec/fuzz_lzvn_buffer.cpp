#include "compression/lzvn.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t cap = 1 + (data[0] | data[1] << 8) * 31u % 300000;
    std::vector<uint8_t> out(cap);
    size_t n = lzvn_decode_buffer(out.data(), cap, data + 2, size - 2);
    if (n > cap)
        __builtin_trap();
    return 0;
}
