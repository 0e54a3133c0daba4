/*
 * Fills the LZMA entry points with fixed results: sizes and identification come back as 0, stream
 * calls as -1, and no argument is read or written.
 */
#include "compression/lzma_slot.h"

extern "C" {

size_t lzma_encode_buffer(uint8_t *, size_t, const uint8_t *, size_t, void *) { return 0; }
size_t lzma_decode_buffer(uint8_t *, size_t, const uint8_t *, size_t, void *) { return 0; }
size_t lzma_encode_scratch_size(void) { return 0; }
size_t lzma_decode_scratch_size(void) { return 0; }
int32_t lzma_stream_init(compression_stream *, int32_t) { return -1; }
int32_t lzma_stream_process(compression_stream *, int32_t) { return -1; }
int32_t lzma_stream_end(compression_stream *) { return -1; }
int32_t lzma_stream_identify_algorithm(const uint8_t *) { return 0; }

} // extern "C"
