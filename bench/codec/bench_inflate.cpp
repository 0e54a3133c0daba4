// Inflate: our raw-deflate decoder against zlib's inflate and libdeflate on
// the same zlib -6 and libdeflate -6 streams.
#include "bench/codec/bench_common.h"
#include "compression/compression.h"

#include <libdeflate.h>
#include <zlib.h>

#include <memory>

using namespace codec_bench;

namespace {

// Makes a raw deflate stream: the negative window size of -15 leaves out the zlib header and
// trailer, and the decoders below expect exactly that.
Bytes zlib6(const Bytes &in)
{
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // With room for the worst case, one deflate call with Z_FINISH can complete the stream, so no
    // output loop is needed.
    Bytes out(deflateBound(&zs, in.size()));
    zs.next_in = const_cast<Bytef *>(in.data());
    // zlib's counters are 32 bits wide on common platforms, so an input has to stay below 4 GiB.
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

Bytes libdeflate6(const Bytes &in)
{
    libdeflate_compressor *c = libdeflate_alloc_compressor(6);
    // The compressor returns 0 when its output doesn't fit; a buffer of the bound's size rules
    // that out.
    Bytes out(libdeflate_deflate_compress_bound(c, in.size()));
    out.resize(libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}

// Registers three decoders on one compressed stream. The benchmarks run long after this function
// has returned, so each lambda holds a shared_ptr that keeps the stream alive.
void register_for(const std::string &group, const Input &in, std::shared_ptr<Bytes> enc)
{
    size_t n = in.data.size();
    double ratio = static_cast<double>(enc->size()) / static_cast<double>(n);
    // The ratio belongs to the stream and not to a decoder, so all three names get the same value
    // and each table row can find it.
    for (const char *c : {"ours", "zlib", "libdeflate"})
        note_ratio(group, in.name, c, ratio);
    add(group, in.name, "ours", [enc, n](benchmark::State &st) {
        // The output buffer is allocated ahead of the loop, which keeps its allocation and first
        // clearing out of the timing.
        Bytes out(n);
        for (auto _ : st) {
            uint32_t r = compression_decode_buffer(out.data(), static_cast<uint32_t>(n), enc->data(),
                                                   static_cast<uint32_t>(enc->size()), nullptr,
                                                   COMPRESSION_ZLIB);
            // The decoder's return value is the number of bytes produced; anything but the full
            // original size fails the benchmark.
            if (r != n)
                st.SkipWithError("decode failed");
            benchmark::DoNotOptimize(out.data());
        }
        set_bytes(st, n);
    });
    add(group, in.name, "zlib", [enc, n](benchmark::State &st) {
        Bytes out(n);
        for (auto _ : st) {
            z_stream zs{};
            // A finished stream can't be decoded again without a new set-up, so the zlib figure
            // includes inflateInit2 and inflateEnd in each iteration. The window size must match
            // the -15 used by the encoder.
            inflateInit2(&zs, -15);
            zs.next_in = enc->data();
            zs.avail_in = static_cast<uInt>(enc->size());
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(n);
            // The output buffer has exactly the original size, so a stream that decodes to more
            // than n bytes can't reach Z_STREAM_END and is reported as failed.
            if (inflate(&zs, Z_FINISH) != Z_STREAM_END)
                st.SkipWithError("zlib failed");
            inflateEnd(&zs);
            benchmark::DoNotOptimize(out.data());
        }
        set_bytes(st, n);
    });
    add(group, in.name, "libdeflate", [enc, n](benchmark::State &st) {
        Bytes out(n);
        // One decompressor serves all iterations and is freed after the loop, so its allocation is
        // not timed.
        libdeflate_decompressor *d = libdeflate_alloc_decompressor();
        for (auto _ : st) {
            size_t got = 0;
            if (libdeflate_deflate_decompress(d, enc->data(), enc->size(), out.data(), n, &got) !=
                LIBDEFLATE_SUCCESS)
                st.SkipWithError("libdeflate failed");
            benchmark::DoNotOptimize(out.data());
        }
        libdeflate_free_decompressor(d);
        set_bytes(st, n);
    });
}

} // namespace

int main(int argc, char **argv)
{
    init(&argc, argv);
    // Both compressions happen here, during registration, and so are in no measurement. Using
    // streams from two encoders shows whether a decoder's standing depends on who made the stream.
    for (const Input &in : inputs()) {
        register_for("inflate zlib-6", in, std::make_shared<Bytes>(zlib6(in.data)));
        register_for("inflate libdeflate-6", in, std::make_shared<Bytes>(libdeflate6(in.data)));
    }
    // These strings must equal the group and coder names used in register_for, or the row is
    // silently missing from the table.
    return run_and_summarise(argc, argv,
                             {{"inflate zlib-6", "ours", "zlib"},
                              {"inflate zlib-6", "ours", "libdeflate"},
                              {"inflate libdeflate-6", "ours", "zlib"},
                              {"inflate libdeflate-6", "ours", "libdeflate"}});
}
