// PCompressFilter decoding a pbz stream held in memory. The first byte
// picks the worker and writer counts; the rest is the stream.
#include "parallel/pbz_filter.h"
#include "tests/parallel/lib/fuzz_util.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace {

// A read cursor over the stream; pos never passes n, so the subtraction in mem_read cannot wrap.
struct Mem {
    const uint8_t *p;
    size_t n, pos;
};

int64_t mem_read(void *s, void *buf, uint64_t n)
{
    Mem *m = static_cast<Mem *>(s);
    uint64_t k = std::min<uint64_t>(n, m->n - m->pos);
    // At the end k is 0, which is returned as end of input; the copy is skipped because an empty
    // vector may have a null data pointer.
    if (k)
        memcpy(buf, m->p + m->pos, k);
    m->pos += k;
    return static_cast<int64_t>(k);
}

int64_t discard(void *, const void *, uint64_t n)
{
    return static_cast<int64_t>(n);
}

int64_t discard_at(void *, const void *, uint64_t n, uint64_t)
{
    return static_cast<int64_t>(n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t knobs = data[0];
    std::vector<uint8_t> v = pbzfuzz::tame_block_size(data + 1, size - 1);
    // Mem only borrows the bytes, so v must outlive the filter call.
    Mem m{v.data(), v.size(), 0};
    PCompressParameters p{};
    p.decode = 1;
    // For example, 6 gives three workers and two writers, with only the positioned write callback
    // set.
    p.nWorkerThreads = 1 + (knobs & 3);
    p.nReaderThreads = 1;
    p.nWriterThreads = (knobs & 4) ? 2 : 1;
    PCompressCallbacks cb{mem_read, nullptr, &m, (knobs & 4) ? nullptr : discard, discard_at, nullptr};
    PCompressFilter(&p, &cb, nullptr);
    return 0;
}
