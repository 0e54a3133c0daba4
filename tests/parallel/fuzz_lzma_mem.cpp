// The xz/pbzx memory stream over any bytes.
#include "parallel/pc_streams.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ILZMAMemStream *s = createILZMAMemStream(data, size);
    if (!s)
        return 0;
    static uint8_t out[1 << 16];
    for (int i = 0; i < 1024; i++)
        if (ILZMAMemStreamRead(s, out, 1 + (i * 7919) % sizeof out) <= 0)
            break;
    destroyILZMAMemStream(s);
    return 0;
}
