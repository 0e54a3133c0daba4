// Stream encoders fed and drained in pieces taken from the data: the
// output decodes back to the input.
#include "compression/compression.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    static const int32_t algs[] = {COMPRESSION_LZ4, COMPRESSION_ZLIB, COMPRESSION_LZVN};
    int32_t alg = algs[data[0] % 3];
    // Input pieces are 1 to 4336 bytes and output pieces 1 to 3316, so either side can be the one
    // that runs out first.
    size_t in_piece = 1 + data[1] * 17u;
    size_t out_piece = 1 + data[2] * 13u;
    const uint8_t *src = data + 3;
    size_t n = size - 3;
    compression_stream s{};
    if (compression_stream_init(&s, COMPRESSION_STREAM_ENCODE, alg) != 0)
        __builtin_trap();
    std::vector<uint8_t> enc, buf(out_piece);
    size_t pos = 0;
    bool fin = false;
    int rc = 0;
    // An encoder that stops making progress leaves the loop with rc still 0, which the check for 1
    // below turns into a trap.
    for (size_t calls = 0; calls < 1000000; calls++) {
        // Once finalize has been passed it stays set, so from then on all remaining input is
        // offered with it.
        size_t k = fin ? n - pos : std::min(in_piece, n - pos);
        fin = fin || pos + k == n;
        s.src_ptr = src + pos;
        s.src_size = k;
        s.dst_ptr = buf.data();
        s.dst_size = buf.size();
        rc = compression_stream_process(&s, fin ? COMPRESSION_STREAM_FINALIZE : 0);
        pos += k - s.src_size;
        enc.insert(enc.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(buf.size() - s.dst_size));
        if (rc != 0)
            break;
    }
    compression_stream_destroy(&s);
    // LZVN is expected to refuse inputs under 4 bytes with -1, which leaves nothing to decode.
    if (alg == COMPRESSION_LZVN && n < 4) {
        if (rc != -1)
            __builtin_trap();
        return 0;
    }
    if (rc != 1)
        __builtin_trap();
    // LZVN decodes into 8 bytes or more only.
    std::vector<uint8_t> back(n + 8);
    uint32_t got = compression_decode_buffer(back.data(), static_cast<uint32_t>(n + 8), enc.data(),
                                             static_cast<uint32_t>(enc.size()), nullptr, alg);
    if (got != n || std::memcmp(back.data(), src, n) != 0)
        __builtin_trap();
    return 0;
}
