// The archive parser fed from memory in chunks the first byte chooses, every
// named blob decoded as inline pbz when the second byte says so, and the end
// signal at the end.
#include "parallel/archive_read.h"

#include <algorithm>
#include <cstring>

namespace {

struct Knobs {
    bool decode;
    uint64_t bytes = 0;
};

void on_blob(void *arg, ParallelArchiveBlob *b, uint64_t)
{
    if (static_cast<Knobs *>(arg)->decode)
        b->decode = 1;
}

void on_bytes(void *arg, const void *data, uint64_t n)
{
    // Touch every byte handed out.
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint64_t s = 0;
    for (uint64_t i = 0; i < n; i++)
        s += p[i];
    static_cast<Knobs *>(arg)->bytes += s;
}

void on_begin(void *arg, const VukHeader *h, const VukHeaderField *f, uint32_t n, const uint8_t *raw,
              uint64_t rawSize)
{
    on_bytes(arg, raw, rawSize);
    for (uint32_t i = 0; i < n; i++)
        static_cast<Knobs *>(arg)->bytes += f[i].valueType;
    static_cast<Knobs *>(arg)->bytes += strlen(h->path) + strlen(h->link);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t chunk = 1 + data[0] * 37u;
    Knobs k{(data[1] & 1) != 0};
    data += 2;
    size -= 2;
    ParallelArchiveReadParams p{};
    p.begin = on_begin;
    p.blob = on_blob;
    p.payload = on_bytes;
    p.padding = on_bytes;
    p.trailer = on_bytes;
    p.arg = &k;
    ArchiveParser *parser = createArchiveParser(&p);
    if (!parser)
        return 0;
    // Hostile block sizes would only reserve memory; keep them cheap.
    setArchiveParserMaxBlockSize(parser, 1 << 20);
    for (size_t pos = 0; pos < size;) {
        const size_t n = std::min(chunk, size - pos);
        if (readProcessData(parser, data + pos, n) < 0)
            break;
        pos += n;
    }
    readProcessData(parser, nullptr, 0);
    destroyArchiveParser(parser);
    return 0;
}
