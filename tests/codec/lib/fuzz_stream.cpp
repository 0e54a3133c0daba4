/*
 * Decodes one fuzz input through the public stream calls, reusing a single output buffer and
 * counting the bytes instead of keeping them. Each turn offers the input from the last consumed
 * position, until the decoder reports an end or an error or the output limit is passed.
 */
#include "tests/codec/lib/fuzz_stream.h"

#include "compression/compression.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace codec_test {

size_t fuzz_stream_decode(int32_t algorithm, const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // The remainder is taken before adding 1: a byte of 200 gives 7400 % 4099 + 1 = 3302. Output
    // pieces reach at most 255 * 53 + 1 = 13516.
    size_t in_piece = 1 + data[0] * 37u % 4099;
    size_t out_piece = 1 + data[1] * 53u % 70001;
    data += 2;
    size -= 2;
    compression_stream s{};
    if (compression_stream_init(&s, 1, algorithm) != 0)
        std::abort();
    std::vector<uint8_t> out(out_piece);
    size_t pos = 0, total = 0;
    bool finalized = false;
    for (;;) {
        size_t n = finalized ? size - pos : std::min(in_piece, size - pos);
        finalized = finalized || pos + n == size;
        s.src_ptr = data + pos;
        s.src_size = n;
        s.dst_ptr = out.data();
        s.dst_size = out.size();
        int rc = compression_stream_process(&s, finalized ? COMPRESSION_STREAM_FINALIZE : 0);
        size_t used = n - s.src_size, made = out.size() - s.dst_size;
        pos += used;
        total += made;
        if (rc != 0)
            break;
        if (finalized && used == 0 && made == 0) {
            std::fprintf(stderr, "stream decoder returned 0 without progress after finalize\n");
            std::abort();
        }
        // Bounds the time spent on small inputs that expand enormously.
        if (total > (8u << 20))
            break;
    }
    if (compression_stream_destroy(&s) != 0)
        std::abort();
    return total;
}

} // namespace codec_test
