/* Compiled as C: the public header must serve C callers, and its entries
 * must link without C++ name mangling. */
#include "compression/compression.h"
#include "tests/codec/lib/c_interface.h"

#include <string.h>

int codec_c_round_trip(const uint8_t *in, uint32_t size)
{
    uint8_t enc[4096], dec[4096];
    compression_stream s;
    uint32_t n, m;
    /* Up to 2048 bytes, both 4096-byte arrays have ample room to spare. */
    if (size > 2048)
        return -1;
    n = compression_encode_buffer(enc, sizeof enc, in, size, NULL, COMPRESSION_LZ4);
    if (n == 0)
        return -1;
    if (compression_stream_init(&s, COMPRESSION_STREAM_DECODE, COMPRESSION_LZ4) != COMPRESSION_STATUS_OK)
        return -1;
    s.src_ptr = enc;
    s.src_size = n;
    s.dst_ptr = dec;
    s.dst_size = sizeof dec;
    /* All input and room are offered at once, so a stream that asks for another call counts as
       failed. */
    if (compression_stream_process(&s, COMPRESSION_STREAM_FINALIZE) != COMPRESSION_STATUS_END) {
        compression_stream_destroy(&s);
        return -1;
    }
    m = (uint32_t)(sizeof dec - s.dst_size);
    if (compression_stream_destroy(&s) != 0)
        return -1;
    /* Returning the struct's size lets a caller compare it with the size its own compiler sees. */
    return m == size && memcmp(dec, in, size) == 0 ? (int)sizeof(compression_stream) : -1;
}
