// Our raw-deflate decoder against zlib: where zlib decodes the input, we
// must give the same bytes.
#include "compression/inflate_core.h"
#include "compression/zlib_backend.h"

#include <zlib.h>

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr size_t kCap = 1 << 18;
    static std::vector<uint8_t> ours(kCap), theirs(kCap);
    size_t n = zlib_decode_buffer(ours.data(), kCap, data, size);
    if (n > kCap)
        __builtin_trap();
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK)
        return 0;
    zs.next_in = const_cast<Bytef *>(data);
    zs.avail_in = static_cast<uInt>(size);
    zs.next_out = theirs.data();
    zs.avail_out = static_cast<uInt>(kCap - 1); // a full output is not a success for zlib
    int rc = inflate(&zs, Z_FINISH);
    size_t m = zs.total_out;
    inflateEnd(&zs);
    if (rc == Z_STREAM_END) {
        if (n != m || std::memcmp(ours.data(), theirs.data(), m) != 0)
            __builtin_trap();
    }
    // The careful loop alone agrees with the fast one, result and bytes.
    {
        static std::vector<uint8_t> careful(kCap);
        static zemt_codec::Inflater z;
        zemt_codec::zlibDecodeStateInit(z);
        z.in = data;
        z.in_end = data + size;
        z.out_begin = z.out = careful.data();
        z.out_end = careful.data() + kCap;
        zemt_codec::InflateResult r = zemt_codec::zlibDecodeBufferSafe(z);
        size_t c = r == zemt_codec::INFLATE_DONE ? static_cast<size_t>(z.out - careful.data())
                   : r == zemt_codec::INFLATE_OUTPUT_FULL ? kCap
                                                          : 0;
        if (c != n || std::memcmp(careful.data(), ours.data(), n) != 0)
            __builtin_trap();
    }
    // A cut output gives exactly the first bytes.
    if (n > 1) {
        std::vector<uint8_t> cut(n - 1);
        if (zlib_decode_buffer(cut.data(), n - 1, data, size) != n - 1 ||
            std::memcmp(cut.data(), ours.data(), n - 1) != 0)
            __builtin_trap();
    }
    return 0;
}
