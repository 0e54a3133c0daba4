// The compression interface: a switch on the identifier into each back end.
#include "compression/compression.h"
#include "compression/codec_internal.h"
#include "compression/lz4.h"
#include "compression/lzfse.h"
#include "compression/lzma_slot.h"
#include "compression/lzvn.h"
#include "compression/lzx.h"
#include "compression/zlib_backend.h"

#include <string.h>

namespace {

// Runs one whole-buffer encode and returns the bytes written, with 0 standing for failure. The
// LZFSE variants share one back end and differ in its last two arguments: 1, 0 selects three-byte
// hashing and 0, 1 selects small blocks. LZX has no case, so it ends in the default and yields 0.
uint32_t run_encode(uint8_t *dst, uint32_t dst_size, const uint8_t *src, uint32_t src_size,
                    void *scratch, int32_t algorithm)
{
    size_t n = 0;
    switch (algorithm) {
    case COMPRESSION_LZ4: n = lz4_encode_buffer(dst, dst_size, src, src_size, scratch); break;
    case COMPRESSION_LZ4_RAW: n = lz4raw_encode_buffer(dst, dst_size, src, src_size, scratch); break;
    case COMPRESSION_ZLIB: n = zlib_encode_buffer(dst, dst_size, src, src_size, scratch); break;
    case COMPRESSION_LZMA: n = lzma_encode_buffer(dst, dst_size, src, src_size, scratch); break;
    case COMPRESSION_LZFSE: return lzfse_encode_buffer(dst, dst_size, src, src_size, scratch, 0, 0);
    case COMPRESSION_LZFSE_HASH3: return lzfse_encode_buffer(dst, dst_size, src, src_size, scratch, 1, 0);
    case COMPRESSION_LZFSE_SMALL_BLOCKS:
        return lzfse_encode_buffer(dst, dst_size, src, src_size, scratch, 0, 1);
    // The lower bound applies to the input as well as the output: 7 source bytes return 0 however
    // large the destination is.
    case COMPRESSION_LZVN:
        // The buffer coder needs room for its end marker and padding.
        if (dst_size < 8 || src_size < 8)
            return 0;
        n = lzvn_encode_buffer(dst, dst_size, src, src_size, scratch);
        break;
    default: return 0;
    }
    return static_cast<uint32_t>(n);
}

// Mirror of run_encode, with LZX added. Only the LZMA, LZX and LZFSE decoders receive the scratch.
uint32_t run_decode(uint8_t *dst, uint32_t dst_size, const uint8_t *src, uint32_t src_size,
                    void *scratch, int32_t algorithm)
{
    size_t n = 0;
    switch (algorithm) {
    case COMPRESSION_LZ4: n = lz4_decode_buffer(dst, dst_size, src, src_size); break;
    case COMPRESSION_LZ4_RAW: n = lz4raw_decode_buffer(dst, dst_size, src, src_size); break;
    case COMPRESSION_ZLIB: n = zlib_decode_buffer(dst, dst_size, src, src_size); break;
    case COMPRESSION_LZMA: n = lzma_decode_buffer(dst, dst_size, src, src_size, scratch); break;
    case COMPRESSION_LZX: n = lzx_decode_buffer(dst, dst_size, src, src_size, scratch); break;
    case COMPRESSION_LZFSE:
    // Three-byte hashing concerns the encoder alone, so both identifiers decode with the same
    // final argument of 0, while small blocks need 1.
    case COMPRESSION_LZFSE_HASH3:
        return lzfse_decode_buffer(dst, dst_size, src, src_size, scratch, 0);
    case COMPRESSION_LZFSE_SMALL_BLOCKS:
        return lzfse_decode_buffer(dst, dst_size, src, src_size, scratch, 1);
    case COMPRESSION_LZVN: n = lzvn_decode_buffer(dst, dst_size, src, src_size); break;
    default: return 0;
    }
    return static_cast<uint32_t>(n);
}

// Gate for the buffer calls. A new identifier has to be listed here as well as in the switches, or
// the buffer calls return 0 before reaching its back end.
bool known(int32_t a)
{
    switch (a) {
    case COMPRESSION_LZ4: case COMPRESSION_LZ4_RAW: case COMPRESSION_ZLIB: case COMPRESSION_LZMA:
    case COMPRESSION_LZX: case COMPRESSION_LZFSE: case COMPRESSION_LZFSE_HASH3:
    case COMPRESSION_LZFSE_SMALL_BLOCKS: case COMPRESSION_LZVN:
        return true;
    default:
        return false;
    }
}

// Runs a buffer call, providing (and wiping) a scratch when the caller gave
// none.
template <typename F>
uint32_t with_scratch(void *scratch, uint32_t size, F &&call)
{
    // A caller's scratch is used as it stands and is not wiped afterwards. With size 0 the call
    // runs at once and may receive null, so a back end that needs scratch must report a nonzero
    // size.
    if (scratch || size == 0)
        return call(scratch);
    void *mem = compression_scratch_acquire(size);
    // Running out of memory gives the same 0 as a coding failure; callers cannot tell them apart.
    if (!mem)
        return 0;
    uint32_t r = call(mem);
    // The wipe must come before the release, while the block is still owned. explicit_bzero is
    // used because a plain memset just before a release may be optimised away.
    explicit_bzero(mem, size);
    compression_scratch_release(mem, size);
    return r;
}

bool is_lzfse(uint32_t a)
{
    return a == COMPRESSION_LZFSE || a == COMPRESSION_LZFSE_HASH3 ||
           a == COMPRESSION_LZFSE_SMALL_BLOCKS;
}

} // namespace

extern "C" {

// These sizes serve callers that bring their own scratch and also set what
// compression_encode_buffer allocates, so they must cover what each back end uses. A 0 can mean
// either that no scratch is needed or that the identifier has no encoder.
uint32_t compression_encode_scratch_buffer_size(int32_t algorithm)
{
    switch (algorithm) {
    case COMPRESSION_LZ4:
    case COMPRESSION_LZ4_RAW: return 32768;
    case COMPRESSION_ZLIB: return 0x42000;
    case COMPRESSION_LZFSE:
    case COMPRESSION_LZFSE_HASH3:
    case COMPRESSION_LZFSE_SMALL_BLOCKS: return lzfse_encode_scratch_size();
    case COMPRESSION_LZVN: return 0x80000;
    default: return 0;
    }
}

uint32_t compression_decode_scratch_buffer_size(int32_t algorithm)
{
    switch (algorithm) {
    case COMPRESSION_ZLIB: return 0x20000;
    case COMPRESSION_LZX: return static_cast<uint32_t>(lzx_decode_scratch_size());
    case COMPRESSION_LZFSE:
    case COMPRESSION_LZFSE_HASH3: return lzfse_decode_scratch_size();
    case COMPRESSION_LZFSE_SMALL_BLOCKS: return lzfse_small_blocks_decode_scratch_size();
    default: return 0;
    }
}

uint32_t compression_encode_buffer(uint8_t *dst, uint32_t dst_size, const uint8_t *src,
                                   uint32_t src_size, void *scratch, int32_t algorithm)
{
    // LZX is a known identifier but decode only, so encoding has to refuse it separately.
    if (!known(algorithm) || algorithm == COMPRESSION_LZX)
        return 0;
    return with_scratch(scratch, compression_encode_scratch_buffer_size(algorithm), [&](void *s) {
        return run_encode(dst, dst_size, src, src_size, s, algorithm);
    });
}

uint32_t compression_decode_buffer(uint8_t *dst, uint32_t dst_size, const uint8_t *src,
                                   uint32_t src_size, void *scratch, int32_t algorithm)
{
    if (!known(algorithm))
        return 0;
    // The deflate decoder keeps its working memory itself.
    uint32_t need = algorithm == COMPRESSION_ZLIB ? 0 : compression_decode_scratch_buffer_size(algorithm);
    // For deflate with a null scratch, need is 0, so nothing is allocated and the decoder runs
    // directly, although the size query reports 0x20000 (131072) bytes.
    return with_scratch(scratch, need, [&](void *s) {
        return run_decode(dst, dst_size, src, src_size, s, algorithm);
    });
}

// Sets stream->state on success and leaves it null on failure, so that later process and destroy
// calls return -1. The old pointer is overwritten without being freed, so a stream in use must be
// destroyed before it is initialised again. Raw LZ4, LZX and small-block LZFSE reach the default
// and are refused.
int32_t compression_stream_init(compression_stream *stream, int32_t operation, int32_t algorithm)
{
    stream->state = nullptr;
    if (operation != COMPRESSION_STREAM_ENCODE && operation != COMPRESSION_STREAM_DECODE)
        return -1;
    int32_t r;
    switch (algorithm) {
    case COMPRESSION_LZ4: r = lz4_stream_init(stream, operation); break;
    case COMPRESSION_ZLIB: r = zlib_stream_init(stream, operation); break;
    case COMPRESSION_LZMA: r = lzma_stream_init(stream, operation); break;
    case COMPRESSION_LZFSE: r = lzfse_stream_init(stream, operation, 0, 0); break;
    case COMPRESSION_LZFSE_HASH3: r = lzfse_stream_init(stream, operation, 1, 0); break;
    case COMPRESSION_LZVN: r = lzvn_stream_init(stream, operation); break;
    default: return -1;
    }
    // Success without a state counts as failure too. The pointer is dropped without being freed,
    // so a back end that fails must release its own allocation.
    if (r != 0 || !stream->state) {
        stream->state = nullptr;
        return -1;
    }
    return 0;
}

int32_t compression_stream_init_with_options(compression_stream *stream, int32_t operation,
                                             int32_t algorithm, void *options)
{
    // Encode or decode without options is the plain init. With options, both operations fall
    // through to the final -1.
    if ((operation == COMPRESSION_STREAM_ENCODE || operation == COMPRESSION_STREAM_DECODE) && !options)
        return compression_stream_init(stream, operation, algorithm);
    stream->state = nullptr;
    // Operations 2 to 4 are gathering statistics and encoding or decoding with shared tables. Only
    // the plain LZFSE identifier is accepted, not its variants.
    if (operation >= 2 && operation <= 4 && algorithm == COMPRESSION_LZFSE) {
        if (lzfse_stream_init_with_options(stream, operation, options) != 0 || !stream->state) {
            stream->state = nullptr;
            return -1;
        }
        return 0;
    }
    return -1;
}

int32_t compression_stream_process(compression_stream *stream, int32_t flags)
{
    // The caller does not name the algorithm again: each state begins with the common header, so
    // its algorithm field picks the back end.
    auto *h = static_cast<const compression_state_header *>(stream->state);
    if (!h)
        return -1;
    switch (h->algorithm) {
    case COMPRESSION_LZ4: return lz4_stream_process(stream, flags);
    case COMPRESSION_ZLIB: return zlib_stream_process(stream, flags);
    case COMPRESSION_LZMA: return lzma_stream_process(stream, flags);
    case COMPRESSION_LZFSE:
    case COMPRESSION_LZFSE_HASH3:
    case COMPRESSION_LZFSE_SMALL_BLOCKS: return lzfse_stream_process(stream, flags);
    case COMPRESSION_LZVN: return lzvn_stream_process(stream, flags);
    default: return -1;
    }
}

int32_t compression_stream_destroy(compression_stream *stream)
{
    // The header has to be read before the back end's end call, which frees the memory it lies in.
    auto *h = static_cast<const compression_state_header *>(stream->state);
    if (!h)
        return -1;
    int32_t r;
    switch (h->algorithm) {
    case COMPRESSION_LZ4: r = lz4_stream_end(stream); break;
    case COMPRESSION_ZLIB: r = zlib_stream_end(stream); break;
    case COMPRESSION_LZMA: r = lzma_stream_end(stream); break;
    case COMPRESSION_LZFSE:
    case COMPRESSION_LZFSE_HASH3:
    case COMPRESSION_LZFSE_SMALL_BLOCKS: r = lzfse_stream_end(stream); break;
    case COMPRESSION_LZVN: r = lzvn_stream_end(stream); break;
    // An unrecognised algorithm leaves stream->state as it was, since no back end has released it.
    default: return -1;
    }
    // The state is gone: a second destroy must not free it again.
    stream->state = nullptr;
    return r;
}

uint32_t compression_stream_op_data_size(int32_t operation, int32_t algorithm)
{
    return is_lzfse(static_cast<uint32_t>(algorithm)) ? lzfse_stream_op_data_size(operation) : 0;
}

int32_t compression_stream_build_shared_dict(int32_t algorithm, void *tables, const void *statistics)
{
    if (algorithm != COMPRESSION_LZFSE)
        return -1;
    return lzfse_stream_build_shared_dict(tables, statistics);
}

// The first match wins, so the order of the tests matters. The deflate test takes no bytes, as raw
// deflate has no header to recognise; were it to return nonzero, the tests after it would not be
// reached.
int32_t compression_stream_identify_algorithm(const uint8_t *first_bytes)
{
    if (lzfse_stream_identify_algorithm(first_bytes))
        return COMPRESSION_LZFSE;
    if (zlib_stream_identify_algorithm())
        return COMPRESSION_ZLIB;
    if (lzma_stream_identify_algorithm(first_bytes))
        return COMPRESSION_LZMA;
    if (lz4_stream_identify_algorithm(first_bytes))
        return COMPRESSION_LZ4;
    if (lzvn_stream_identify_algorithm(first_bytes))
        return COMPRESSION_LZVN;
    return -1;
}

// Returns 0 for a null state and also for LZMA and LZVN, so 0 does not prove that the stream has
// no state.
uint32_t compression_stream_get_state_size(const compression_stream *stream)
{
    auto *h = static_cast<const compression_state_header *>(stream->state);
    if (!h)
        return 0;
    switch (h->algorithm) {
    case COMPRESSION_LZ4: return lz4_stream_get_state_size();
    case COMPRESSION_ZLIB: return zlib_stream_get_state_size(stream);
    case COMPRESSION_LZFSE:
    case COMPRESSION_LZFSE_HASH3:
    case COMPRESSION_LZFSE_SMALL_BLOCKS: return lzfse_stream_get_state_size(stream);
    default: return 0;
    }
}

// Tests the operation and the tag but not the algorithm: a header with operation 1, algorithm
// 0x999 and the right tag gives 1, yet compression_stream_process would return -1 for it. A
// non-null pointer must lead to a readable header.
int32_t compression_stream_is_state_valid(const void *state)
{
    auto *h = static_cast<const compression_state_header *>(state);
    if (!h)
        return 0;
    return (h->operation == 0 || h->operation == 1) && h->tag == COMPRESSION_STATE_TAG;
}

} // extern "C"
