/* LZFSE back end: block decoder, encoder (and its second configuration for
 * the pbz codec table) and the stream coder with shared frequency tables. */
#ifndef ZEMT_COMPRESSION_LZFSE_H
#define ZEMT_COMPRESSION_LZFSE_H

#include "compression/compression.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status values of lzfseDecode. */
enum {
    LZFSE_STATUS_OK = 0,           /* "bvx$" consumed */
    LZFSE_STATUS_SRC_EMPTY = -1,   /* more input needed */
    LZFSE_STATUS_DST_FULL = -2,    /* destination full */
    LZFSE_STATUS_ERROR = -3        /* corrupt input */
};

/* Sizes of the shared-table data blocks of stream operations 2, 3 and 4. */
enum {
    LZFSE_STATISTICS_SIZE = 2880,  /* 360 u64 counts */
    LZFSE_SHARED_TABLES_SIZE = 720 /* 360 u16 frequencies */
};

typedef struct lzfse_encoder_state lzfse_encoder_state;
typedef struct lzfse_decoder_state lzfse_decoder_state;

/* One match of the encoder: the bytes [pos, pos + length) repeat those at
 * ref; offsets from the encoder's source base. length 0 queues literals only. */
typedef struct lzfse_match {
    int32_t pos;
    int32_t ref;
    uint32_t length;
} lzfse_match;

/* ---- Buffer calls ---- */

uint32_t lzfse_encode_scratch_size(void);
uint32_t lzfse_decode_scratch_size(void);
uint32_t lzfse_small_blocks_decode_scratch_size(void);

/* Bytes written, 0 on failure. The scratch holds lzfse_encode_scratch_size()
 * bytes. */
uint32_t lzfse_encode_buffer(uint8_t *dst, uint32_t dst_size, const uint8_t *src,
                             uint32_t src_size, void *scratch, int three_byte_hash,
                             int small_blocks);

/* Bytes written when "bvx$" was reached, dst_size when the output is cut, 0
 * for truncated or corrupt input. The scratch holds the decode scratch size
 * of the chosen literal capacity. */
uint32_t lzfse_decode_buffer(uint8_t *dst, uint32_t dst_size, const uint8_t *src,
                             uint32_t src_size, void *scratch, int small_blocks);

/* ---- Resumable decoder ---- */

int lzfseDecode(lzfse_decoder_state *state);

/* ---- Encoder steps (state is the encoder scratch) ---- */

int lzfseEncodeInitState(lzfse_encoder_state *state);
int lzfseEncodeBase(lzfse_encoder_state *state, int three_byte_hash);
int lzfseEncodeTranslateState(lzfse_encoder_state *state, int32_t delta);
int lzfseEncodeFinish(lzfse_encoder_state *state);
int lzfseBackendMatch(lzfse_encoder_state *state, const lzfse_match *match);
int lzfsePushMatch(lzfse_encoder_state *state, const lzfse_match *match);
int lzfseEncodeMatches(lzfse_encoder_state *state);

/* ---- Second configuration for the pbz codec table ---- */

uint32_t pc_lzfse_encode_scratch_size(void);
uint32_t pc_lzfse_encode_buffer(uint8_t *dst, uint32_t dst_size, const uint8_t *src,
                                uint32_t src_size, void *scratch);
int pc_lzfseEncodeInitState(lzfse_encoder_state *state);
int pc_lzfseEncodeTranslateState(lzfse_encoder_state *state, int32_t delta);
int pc_lzfseEncodeBase(lzfse_encoder_state *state);
int pc_lzfseEncodeFinish(lzfse_encoder_state *state);

/* ---- Streams ---- */

int32_t lzfse_stream_init(compression_stream *stream, int32_t operation,
                          int three_byte_hash, int small_blocks);
int32_t lzfse_stream_init_with_options(compression_stream *stream, int32_t operation,
                                       void *options);
int32_t lzfse_stream_process(compression_stream *stream, int32_t flags);
int32_t lzfse_stream_end(compression_stream *stream);
uint32_t lzfse_stream_op_data_size(int32_t operation);
int32_t lzfse_stream_build_shared_dict(void *tables, const void *statistics);
/* 1 when the first four bytes are "bvx$", "bvx-" or "bvx1", else 0. */
int32_t lzfse_stream_identify_algorithm(const uint8_t *first_bytes);
uint32_t lzfse_stream_get_state_size(const compression_stream *stream);

uint32_t lzfseStreamEncodeStateSize(void);
uint32_t lzfseStreamDecodeStateSize(void);

#ifdef __cplusplus
}
#endif

#endif
