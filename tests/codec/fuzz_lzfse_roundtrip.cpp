// Encode then decode through every encoder variant: the buffer entries of
// 0x801, 0x881 and 0x891, the pbz configuration, the stream encoder in
// pieces and the shared-table operations.
#include "compression/lzfse.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Runs one whole stream operation and returns all it wrote. A non-null options goes to the init
// call that takes one: the counters for op 2, the tables for ops 3 and 4. Any result other than 0
// (go on) or 1 (end) aborts.
std::vector<uint8_t> stream_code(int op, void *options, const uint8_t *in, size_t n, size_t piece)
{
    compression_stream s{};
    int rc = options ? lzfse_stream_init_with_options(&s, op, options) : lzfse_stream_init(&s, op, 0, 0);
    if (rc != 0)
        std::abort();
    std::vector<uint8_t> out, buf(piece);
    size_t pos = 0;
    for (;;) {
        size_t k = n - pos < piece ? n - pos : piece;
        s.src_ptr = in + pos;
        s.src_size = k;
        s.dst_ptr = buf.data();
        s.dst_size = piece;
        // Finalize is set once the offered piece reaches the end of the input, so an empty input
        // gets it on the first call.
        rc = lzfse_stream_process(&s, pos + k == n);
        // src_size now holds what was left unread; only consumed bytes move pos, and the rest is
        // offered again.
        pos += k - s.src_size;
        out.insert(out.end(), buf.data(), s.dst_ptr);
        if (rc == 1)
            break;
        if (rc != 0)
            std::abort();
    }
    lzfse_stream_end(&s);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int variant = data[0] % 6;
    // From 1 to 1148 bytes: a first byte of 16 gives variant 4 and pieces of 1 + 2 * 37 = 75.
    const size_t piece = 1 + (data[0] >> 3) * 37;
    data++;
    size--;
    static std::vector<uint8_t> scratch(lzfse_encode_scratch_size());
    static std::vector<uint8_t> dscratch(lzfse_decode_scratch_size());
    std::vector<uint8_t> enc;
    uint16_t tables[360];
    // The decoder must be told the same literal capacity the encoder used.
    bool small = variant == 2;
    if (variant < 4) {
        enc.resize(size + size / 8 + 4096);
        uint32_t n = variant == 3
                         ? pc_lzfse_encode_buffer(enc.data(), static_cast<uint32_t>(enc.size()), data,
                                                  static_cast<uint32_t>(size), scratch.data())
                         : lzfse_encode_buffer(enc.data(), static_cast<uint32_t>(enc.size()), data,
                                               static_cast<uint32_t>(size), scratch.data(), variant == 1,
                                               variant == 2);
        if (n == 0)
            std::abort();
        enc.resize(n);
    } else if (variant == 4) {
        enc = stream_code(0, nullptr, data, size, piece);
    } else {
        std::vector<uint64_t> stats(360, 0);
        // The first pass is run for its counters and its output is dropped. The tables built from
        // them must then serve both the encoder and the decoder.
        stream_code(2, stats.data(), data, size, piece);
        lzfse_stream_build_shared_dict(tables, stats.data());
        enc = stream_code(3, tables, data, size, piece);
        std::vector<uint8_t> dec = stream_code(4, tables, enc.data(), enc.size(), piece);
        if (dec.size() != size || (size && std::memcmp(dec.data(), data, size) != 0))
            std::abort();
        return 0;
    }
    // The spare byte lets a result that is one byte too long show up as a wrong size.
    std::vector<uint8_t> out(size + 1);
    uint32_t r = lzfse_decode_buffer(out.data(), static_cast<uint32_t>(out.size()), enc.data(),
                                     static_cast<uint32_t>(enc.size()), dscratch.data(), small);
    if (r != size || (size && std::memcmp(out.data(), data, size) != 0))
        std::abort();
    return 0;
}
