/* Buffer and stream compression interface of the codec library.
 *
 * One identifier selects the back end; buffer calls code a whole buffer in
 * one call, stream calls drive an incremental coder through init, process
 * and destroy. Every call is reentrant and keeps no global state. */
#ifndef ZEMT_COMPRESSION_H
#define ZEMT_COMPRESSION_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Algorithm identifiers. */
enum {
    COMPRESSION_LZ4 = 0x100,             /* LZ4 framed in "bv41"/"bv4-"/"bv4$" */
    COMPRESSION_LZ4_RAW = 0x101,         /* one raw LZ4 sequence stream */
    COMPRESSION_ZLIB = 0x205,            /* raw deflate, no header or checksum */
    COMPRESSION_LZMA = 0x306,            /* slot that always fails */
    COMPRESSION_LZX = 0x407,             /* LZX in 32 KiB chunks, decode only */
    COMPRESSION_LZFSE = 0x801,
    COMPRESSION_LZFSE_HASH3 = 0x881,     /* encoder hashes three bytes */
    COMPRESSION_LZFSE_SMALL_BLOCKS = 0x891,
    COMPRESSION_LZVN = 0x900
};

/* Stream operations. */
enum {
    COMPRESSION_STREAM_ENCODE = 0,
    COMPRESSION_STREAM_DECODE = 1,
    COMPRESSION_STREAM_LZFSE_GATHER_STATISTICS = 2,
    COMPRESSION_STREAM_LZFSE_ENCODE_SHARED = 3,
    COMPRESSION_STREAM_LZFSE_DECODE_SHARED = 4
};

/* Flags of compression_stream_process. */
enum { COMPRESSION_STREAM_FINALIZE = 1 };

/* Results of the stream calls. */
enum {
    COMPRESSION_STATUS_OK = 0,
    COMPRESSION_STATUS_END = 1,
    COMPRESSION_STATUS_ERROR = -1
};

/* Caller-owned stream record: five machine words. Sizes above UINT32_MAX
 * are taken as UINT32_MAX by the back ends. */
typedef struct compression_stream {
    uint8_t *dst_ptr;
    size_t dst_size;
    const uint8_t *src_ptr;
    size_t src_size;
    void *state;
} compression_stream;

/* Every back-end state begins with this header. */
typedef struct compression_state_header {
    uint32_t operation;  /* 0 encode, 1 decode */
    uint32_t algorithm;
    uint32_t tag;        /* COMPRESSION_STATE_TAG while valid */
} compression_state_header;

#define COMPRESSION_STATE_TAG 0xABCD0003u

/* Buffer calls: bytes written, 0 on failure. A null scratch makes the call
 * allocate (and wipe before freeing) a scratch of the reported size. */
uint32_t compression_encode_buffer(uint8_t *dst, uint32_t dst_size,
                                   const uint8_t *src, uint32_t src_size,
                                   void *scratch, int32_t algorithm);
uint32_t compression_decode_buffer(uint8_t *dst, uint32_t dst_size,
                                   const uint8_t *src, uint32_t src_size,
                                   void *scratch, int32_t algorithm);
uint32_t compression_encode_scratch_buffer_size(int32_t algorithm);
uint32_t compression_decode_scratch_buffer_size(int32_t algorithm);

/* Stream calls: 0 more to do, 1 end reached, -1 error. */
int32_t compression_stream_init(compression_stream *stream, int32_t operation,
                                int32_t algorithm);
int32_t compression_stream_init_with_options(compression_stream *stream,
                                             int32_t operation, int32_t algorithm,
                                             void *options);
int32_t compression_stream_process(compression_stream *stream, int32_t flags);
/* Frees the state and clears stream->state; a second call returns -1. */
int32_t compression_stream_destroy(compression_stream *stream);

uint32_t compression_stream_op_data_size(int32_t operation, int32_t algorithm);
int32_t compression_stream_build_shared_dict(int32_t algorithm, void *tables,
                                             const void *statistics);
/* Looks at the first four bytes; -1 when nothing matches. */
int32_t compression_stream_identify_algorithm(const uint8_t *first_bytes);
uint32_t compression_stream_get_state_size(const compression_stream *stream);
int32_t compression_stream_is_state_valid(const void *state);

#ifdef __cplusplus
}
#endif

#endif
