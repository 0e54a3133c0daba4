// The single-thread decoder over memory: recognition and decoding of any
// bytes, read in requests whose sizes the first byte varies.
#include "parallel/pc_streams.h"
#include "tests/parallel/lib/fuzz_util.h"

#include <algorithm>
#include <cstring>

namespace {

struct Mem {
    const uint8_t *p;
    size_t n, pos, chunk;
};

int64_t mem_read(void *s, void *buf, uint64_t n)
{
    Mem *m = static_cast<Mem *>(s);
    uint64_t k = std::min<uint64_t>({n, m->n - m->pos, m->chunk});
    if (k)
        memcpy(buf, m->p + m->pos, k);
    m->pos += k;
    return static_cast<int64_t>(k);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t knobs = data[0];
    std::vector<uint8_t> v = pbzfuzz::tame_block_size(data + 1, size - 1);
    Mem m{v.data(), v.size(), 0, (knobs & 1) ? 7u : 100000u};
    ISingleThreadDecoderStream *s = createISingleThreadDecoderStream(mem_read, &m, 4096);
    if (!s)
        return 0;
    static uint8_t out[1 << 16];
    const uint64_t want = 1 + (knobs >> 1) * 257;
    // Bounded: the decoded size of hostile input can be huge.
    for (int i = 0; i < 4096; i++)
        if (ISingleThreadDecoderStreamRead(s, out, std::min<uint64_t>(want, sizeof out)) <= 0)
            break;
    destroyISingleThreadDecoderStream(s);
    return 0;
}
