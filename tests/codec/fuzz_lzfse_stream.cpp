// Stream decoder over arbitrary bytes in pieces whose sizes come from the
// input; it must end (1 or -1) once all input is offered with finalize, and
// agree with the buffer decoder.
#include "compression/lzfse.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t in_piece = 1 + data[0] % 64 * (data[0] & 0x80 ? 97 : 1);
    const size_t out_piece = 1 + data[1] % 64 * (data[1] & 0x80 ? 1031 : 1);
    data += 2;
    size -= 2;

    compression_stream s{};
    if (lzfse_stream_init(&s, 1, 0, 0) != 0)
        std::abort();
    std::vector<uint8_t> out, piece(out_piece);
    size_t pos = 0;
    int rc = 0;
    for (;;) {
        size_t n = size - pos < in_piece ? size - pos : in_piece;
        s.src_ptr = data + pos;
        s.src_size = n;
        s.dst_ptr = piece.data();
        s.dst_size = out_piece;
        int fin = pos + n == size;
        rc = lzfse_stream_process(&s, fin);
        size_t used = n - s.src_size, made = out_piece - s.dst_size;
        pos += used;
        out.insert(out.end(), piece.data(), piece.data() + made);
        if (rc != 0)
            break;
        if (fin && used == 0 && made == 0)
            std::abort();  // a truncated stream must fail, not wait
        if (out.size() > (64u << 20))
            break;
    }
    lzfse_stream_end(&s);

    if (rc == 1) {
        static std::vector<uint8_t> scratch(lzfse_decode_scratch_size());
        std::vector<uint8_t> ref(out.size() + 1);
        uint32_t r = lzfse_decode_buffer(ref.data(), static_cast<uint32_t>(ref.size()), data,
                                         static_cast<uint32_t>(size), scratch.data(), 0);
        if (r != out.size() || (r && std::memcmp(ref.data(), out.data(), r) != 0))
            std::abort();
    }
    return 0;
}
