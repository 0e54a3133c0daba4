/* The LZMA slot of the compression interface: every call fails. LZMA data
 * is coded through liblzma directly elsewhere. */
#ifndef ZEMT_COMPRESSION_LZMA_SLOT_H
#define ZEMT_COMPRESSION_LZMA_SLOT_H

#include "compression/compression.h"

#ifdef __cplusplus
extern "C" {
#endif

size_t lzma_encode_buffer(uint8_t *dst, size_t dst_size, const uint8_t *src,
                          size_t src_size, void *scratch);
size_t lzma_decode_buffer(uint8_t *dst, size_t dst_size, const uint8_t *src,
                          size_t src_size, void *scratch);
size_t lzma_encode_scratch_size(void);
size_t lzma_decode_scratch_size(void);
int32_t lzma_stream_init(compression_stream *stream, int32_t operation);
int32_t lzma_stream_process(compression_stream *stream, int32_t flags);
int32_t lzma_stream_end(compression_stream *stream);
int32_t lzma_stream_identify_algorithm(const uint8_t *first_bytes);

#ifdef __cplusplus
}
#endif

#endif
