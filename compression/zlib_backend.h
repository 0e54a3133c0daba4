/* zlib back end: raw deflate encoding over zlib, and our own resumable
 * raw-deflate decoder. */
#ifndef ZEMT_COMPRESSION_ZLIB_BACKEND_H
#define ZEMT_COMPRESSION_ZLIB_BACKEND_H

#include "compression/compression.h"

#ifdef __cplusplus
extern "C" {
#endif

size_t zlib_encode_buffer(uint8_t *dst, size_t dst_size, const uint8_t *src,
                          size_t src_size, void *scratch);
size_t zlib_decode_buffer(uint8_t *dst, size_t dst_size, const uint8_t *src,
                          size_t src_size);
size_t zlib_encode_scratch_size(void);
size_t zlib_decode_scratch_size(void);

/* Bump allocator over the encode scratch. The arena begins with its own
 * bookkeeping record; blocks are 16-byte aligned. */
void *zlib_malloc(void *arena, unsigned count, unsigned size);
void zlib_free(void *arena, void *block);

int32_t zlib_stream_init(compression_stream *stream, int32_t operation);
int32_t zlib_stream_process(compression_stream *stream, int32_t flags);
int32_t zlib_stream_end(compression_stream *stream);
int32_t zlib_stream_identify_algorithm(void);
uint32_t zlib_stream_get_state_size(const compression_stream *stream);

#ifdef __cplusplus
}
#endif

#endif
