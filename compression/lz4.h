/* LZ4 back end: block coder, raw (0x101) and framed (0x100) buffers, and
 * framed streams. */
#ifndef ZEMT_COMPRESSION_LZ4_H
#define ZEMT_COMPRESSION_LZ4_H

#include "compression/compression.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Encoder hash table entry; an empty entry has position 0x80000000. */
typedef struct lz4_hash_entry {
    uint32_t pos; /* relative to the encoder's base */
    uint32_t value;
} lz4_hash_entry;

#define LZ4_HASH_ENTRIES 4096
#define LZ4_EMPTY_POSITION 0x80000000u

/* Empties an encoder hash table. */
void lz4_reset_table(lz4_hash_entry *table);

/* Encoder core: codes from *src_pos, advancing *src_pos and *dst_pos;
 * table positions are relative to src_base. */
void lz4_encode_2gb(uint8_t **dst_pos, size_t dst_size, const uint8_t **src_pos,
                    const uint8_t *src_base, size_t src_size, lz4_hash_entry *table,
                    int no_final_literals);

/* Fast decoder: 0, non-zero on corrupt input; stops before either limit. */
int lz4_decode_asm(uint8_t **dst_pos, const uint8_t *dst_begin, const uint8_t *dst_limit,
                   const uint8_t **src_pos, const uint8_t *src_limit);
/* Careful decoder: 0 done (output possibly cut at dst_end), 1 corrupt. */
int lz4_decode(uint8_t **dst_pos, const uint8_t *dst_begin, const uint8_t *dst_end,
               const uint8_t **src_pos, const uint8_t *src_end);

size_t lz4raw_encode_buffer(uint8_t *dst, size_t dst_size, const uint8_t *src,
                            size_t src_size, void *scratch);
size_t lz4raw_decode_buffer(uint8_t *dst, size_t dst_size, const uint8_t *src,
                            size_t src_size);
size_t lz4_encode_buffer(uint8_t *dst, size_t dst_size, const uint8_t *src,
                         size_t src_size, void *scratch);
size_t lz4_decode_buffer(uint8_t *dst, size_t dst_size, const uint8_t *src,
                         size_t src_size);
size_t lz4_encode_scratch_size(void);
size_t lz4_decode_scratch_size(void);

int32_t lz4_stream_init(compression_stream *stream, int32_t operation);
int32_t lz4_stream_process(compression_stream *stream, int32_t flags);
int32_t lz4_stream_end(compression_stream *stream);
int32_t lz4_stream_identify_algorithm(const uint8_t *first_bytes);
uint32_t lz4_stream_get_state_size(void);

#ifdef __cplusplus
}
#endif

#endif
