/*
 * Runs codecs over byte vectors and returns the output cut to the length produced. run_stream
 * offers slices of input and a fresh output buffer per call, advancing by what the stream
 * consumed, until it gets a nonzero result or reaches the call limit. The two buffer helpers make
 * one call with a null scratch pointer, and a result of 0 gives an empty vector.
 */
#include "tests/codec/lib/stream_driver.h"

#include <algorithm>
#include <vector>

namespace codec_test {

StreamRun run_stream(int32_t operation, int32_t algorithm, const Bytes &input, Pieces pieces,
                     std::mt19937_64 &rng, size_t max_calls)
{
    StreamRun r;
    compression_stream s{};
    if (compression_stream_init(&s, operation, algorithm) != 0) {
        r.status = -1;
        return r;
    }
    size_t in_pos = 0;
    std::vector<uint8_t> buf;
    // Fixed sizes draw nothing from rng. A drawn size needs max_piece above 0, as it is the
    // divisor.
    auto piece = [&](size_t fixed) {
        return fixed ? fixed : 1 + static_cast<size_t>(rng() % pieces.max_piece);
    };
    bool finalized = false;
    while (r.calls < max_calls) {
        // Once finalize has been passed, all remaining input is offered.
        size_t in_n = finalized ? input.size() - in_pos
                                : std::min(piece(pieces.in_piece), input.size() - in_pos);
        size_t out_n = piece(pieces.out_piece);
        buf.assign(out_n, 0);
        s.src_ptr = input.data() + in_pos;
        s.src_size = in_n;
        s.dst_ptr = buf.data();
        s.dst_size = out_n;
        // Set before the call so that the piece reaching the end already carries the flag; empty
        // input is finalized on the first call.
        finalized = finalized || in_pos + in_n == input.size();
        int32_t flags = finalized ? COMPRESSION_STREAM_FINALIZE : 0;
        int rc = compression_stream_process(&s, flags);
        r.calls++;
        size_t used = in_n - s.src_size;
        in_pos += used;
        r.out.insert(r.out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(out_n - s.dst_size));
        r.status = rc;
        if (rc != 0)
            break;
    }
    compression_stream_destroy(&s);
    return r;
}

Bytes encode_buffer(int32_t algorithm, const Bytes &in, size_t cap)
{
    // With cap 0 one byte is still allocated, so the call gets a real pointer along with a
    // capacity of 0.
    Bytes out(cap ? cap : 1);
    uint32_t n = compression_encode_buffer(out.data(), static_cast<uint32_t>(cap), in.data(),
                                           static_cast<uint32_t>(in.size()), nullptr, algorithm);
    out.resize(n);
    return out;
}

Bytes decode_buffer(int32_t algorithm, const Bytes &in, size_t cap)
{
    Bytes out(cap ? cap : 1);
    uint32_t n = compression_decode_buffer(out.data(), static_cast<uint32_t>(cap), in.data(),
                                           static_cast<uint32_t>(in.size()), nullptr, algorithm);
    out.resize(n);
    return out;
}

} // namespace codec_test
