/* LZVN back end: buffer coder, resumable decoder and streams. */
#ifndef ZEMT_COMPRESSION_LZVN_H
#define ZEMT_COMPRESSION_LZVN_H

#include "compression/compression.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Why lzvnDecode returned. */
typedef enum lzvn_decode_status {
    LZVN_DECODE_END = 0,          /* end-of-stream opcode consumed */
    LZVN_DECODE_NEEDS_INPUT = 1,  /* no complete opcode left in the source */
    LZVN_DECODE_OUTPUT_FULL = 2,  /* destination full; pending L, M, D kept */
    LZVN_DECODE_INVALID = 3       /* undefined opcode or bad distance, not consumed */
} lzvn_decode_status;

/* Resumable decoder state. The caller sets the ranges before each call and
 * keeps the rest between calls; zero-initialise before the first call.
 * dst_begin is the earliest byte a match may reach back to. */
typedef struct lzvn_decoder_state {
    const uint8_t *src;
    const uint8_t *src_end;
    uint8_t *dst;
    uint8_t *dst_begin;
    uint8_t *dst_end;
    size_t d_prev;        /* previous distance, 0 before the first match */
    size_t L;             /* literals of the current opcode still to copy */
    size_t M;             /* match bytes still to copy */
    size_t D;             /* distance of the pending match */
    uint32_t end_of_stream;
} lzvn_decoder_state;

lzvn_decode_status lzvnDecode(lzvn_decoder_state *state);

/* Whole-buffer decode: bytes written, dst_size when the output is cut,
 * 0 when either size is below 8 or on any error. */
size_t lzvn_decode_buffer(uint8_t *dst, size_t dst_size, const uint8_t *src,
                          size_t src_size);

/* Whole-buffer encode: encoded size, 0 unless all input was encoded. The
 * scratch holds lzvn_encode_scratch_size() bytes. */
size_t lzvn_encode_buffer(uint8_t *dst, size_t dst_size, const uint8_t *src,
                          size_t src_size, void *scratch);
/* Encodes as much as fits; *consumed receives the source bytes covered. */
size_t lzvn_encode_partial(uint8_t *dst, size_t dst_size, const uint8_t *src,
                           size_t src_size, size_t *consumed, void *scratch);

size_t lzvn_encode_scratch_size(void);
size_t lzvn_decode_scratch_size(void);

int32_t lzvn_stream_init(compression_stream *stream, int32_t operation);
int32_t lzvn_stream_process(compression_stream *stream, int32_t flags);
int32_t lzvn_stream_end(compression_stream *stream);
int32_t lzvn_stream_identify_algorithm(const uint8_t *first_bytes);

#ifdef __cplusplus
}
#endif

#endif
