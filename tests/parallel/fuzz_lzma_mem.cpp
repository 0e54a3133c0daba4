// The xz/pbzx memory stream over any bytes.
#include "parallel/pbz_codec.h"
#include "parallel/pc_streams.h"

#include <cstdint>
#include <cstring>

namespace {

// The automatic decoder also takes the old .lzma format, whose header may
// ask for a dictionary of up to 4 GiB; the decoder runs without a memory
// limit, so such inputs only measure the allocator. Skip them.
bool huge_dictionary(const uint8_t *p, size_t n)
{
    static const uint8_t xz[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
    if (n < 5 || (n >= 6 && memcmp(p, xz, 6) == 0))
        return false;
    uint32_t dict;
    memcpy(&dict, p + 1, 4);
    return dict > (256u << 20);
}

bool acceptable(const uint8_t *data, size_t size)
{
    if (size < 4 || memcmp(data, "pbzx", 4) != 0)
        return !huge_dictionary(data, size);
    for (size_t pos = 12; pos + 16 <= size;) {
        uint64_t raw = pbz_load_be64(data + pos), stored = pbz_load_be64(data + pos + 8);
        pos += 16;
        if (stored > size - pos)
            break;
        if (raw != stored && huge_dictionary(data + pos, static_cast<size_t>(stored)))
            return false;
        pos += static_cast<size_t>(stored);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!acceptable(data, size))
        return 0;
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
