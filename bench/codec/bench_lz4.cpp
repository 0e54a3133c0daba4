// LZ4: our raw coder (0x101) against liblz4's LZ4_compress_default and
// LZ4_decompress_safe, and our framed form (0x100).
#include "bench/codec/bench_common.h"
#include "compression/compression.h"
#include "compression/lz4.h"

#include <lz4.h>

#include <memory>

using namespace codec_bench;

// Encodes each input once up front for the ratios and the decode benchmarks, then registers
// encoders that compress the original again and decoders that read the prepared buffers. Nothing
// is timed until run_and_summarise.
int main(int argc, char **argv)
{
    init(&argc, argv);
    for (const Input &in : inputs()) {
        // The pointer leads into the list that inputs() keeps for the whole process, so the
        // lambdas can copy it without owning the data.
        const Bytes *src = &in.data;
        size_t n = src->size();
        // liblz4's bound is n + n/255 + 16. For a 4 MiB input that is 4210768 bytes, and the extra
        // 1024 make cap 4211792. liblz4 therefore has its worst case covered and can't fail for
        // lack of space.
        size_t cap = static_cast<size_t>(LZ4_compressBound(static_cast<int>(n))) + 1024;
        auto ours = std::make_shared<Bytes>(cap);
        std::vector<uint8_t> scratch(lz4_encode_scratch_size());
        // The buffer is cut to the returned length. This block serves only for the ratio, as the
        // decode benchmarks of the raw form read the liblz4 block.
        ours->resize(lz4raw_encode_buffer(ours->data(), cap, src->data(), n, scratch.data()));
        auto peer = std::make_shared<Bytes>(cap);
        peer->resize(static_cast<size_t>(LZ4_compress_default(reinterpret_cast<const char *>(src->data()),
                                                              reinterpret_cast<char *>(peer->data()),
                                                              static_cast<int>(n), static_cast<int>(cap))));
        // The framed form gets a larger allowance of its own: for 4 MiB it is 4194304 + 262144 +
        // 1024 = 4457472 bytes. The result is used for the ratio and as input to the framed
        // decoder.
        auto framed = std::make_shared<Bytes>(n + n / 16 + 1024);
        framed->resize(compression_encode_buffer(framed->data(), static_cast<uint32_t>(framed->size()),
                                                 src->data(), static_cast<uint32_t>(n), nullptr,
                                                 COMPRESSION_LZ4));
        // Ratios are noted under the encode group only, so the decode rows of the closing table
        // show none.
        note_ratio("lz4 encode", in.name, "ours", double(ours->size()) / double(n));
        note_ratio("lz4 encode", in.name, "liblz4", double(peer->size()) / double(n));
        note_ratio("lz4 encode", in.name, "framed", double(framed->size()) / double(n));

        add("lz4 encode", in.name, "ours", [src, cap](benchmark::State &st) {
            // Output and scratch memory are set up once for each run of the benchmark and reused,
            // so the loop times the coder and not the allocator.
            Bytes out(cap);
            std::vector<uint8_t> sc(lz4_encode_scratch_size());
            for (auto _ : st)
                benchmark::DoNotOptimize(lz4raw_encode_buffer(out.data(), cap, src->data(), src->size(), sc.data()));
            set_bytes(st, src->size());
        });
        add("lz4 encode", in.name, "liblz4", [src, cap](benchmark::State &st) {
            Bytes out(cap);
            // Passing the result to DoNotOptimize keeps the call from being dropped, since nothing
            // else reads it.
            for (auto _ : st)
                benchmark::DoNotOptimize(LZ4_compress_default(reinterpret_cast<const char *>(src->data()),
                                                              reinterpret_cast<char *>(out.data()),
                                                              static_cast<int>(src->size()), static_cast<int>(cap)));
            // Rates count uncompressed bytes, so coders with different ratios can be compared
            // directly.
            set_bytes(st, src->size());
        });
        add("lz4 encode", in.name, "framed", [src, cap](benchmark::State &st) {
            Bytes out(cap);
            std::vector<uint8_t> sc(lz4_encode_scratch_size());
            for (auto _ : st)
                benchmark::DoNotOptimize(compression_encode_buffer(out.data(), static_cast<uint32_t>(cap), src->data(),
                                                                   static_cast<uint32_t>(src->size()), sc.data(),
                                                                   COMPRESSION_LZ4));
            set_bytes(st, src->size());
        });
        // Decoders on the same liblz4 block, and the framed form on ours.
        add("lz4 decode", in.name, "ours", [peer, n](benchmark::State &st) {
            Bytes out(n);
            for (auto _ : st)
                if (lz4raw_decode_buffer(out.data(), n, peer->data(), peer->size()) != n)
                    st.SkipWithError("decode failed");
            set_bytes(st, n);
        });
        add("lz4 decode", in.name, "liblz4", [peer, n](benchmark::State &st) {
            Bytes out(n);
            // LZ4_decompress_safe returns a negative number for a malformed block, so the
            // comparison is made as int.
            for (auto _ : st)
                if (LZ4_decompress_safe(reinterpret_cast<const char *>(peer->data()), reinterpret_cast<char *>(out.data()),
                                        static_cast<int>(peer->size()), static_cast<int>(n)) != static_cast<int>(n))
                    st.SkipWithError("decode failed");
            set_bytes(st, n);
        });
        add("lz4 decode", in.name, "framed", [framed, n](benchmark::State &st) {
            Bytes out(n);
            // This one reads different compressed bytes from the other two decoders, so its row
            // against liblz4 reflects the framed encoder's output as well as decoding speed.
            for (auto _ : st)
                if (compression_decode_buffer(out.data(), static_cast<uint32_t>(n), framed->data(),
                                              static_cast<uint32_t>(framed->size()), nullptr, COMPRESSION_LZ4) != n)
                    st.SkipWithError("decode failed");
            set_bytes(st, n);
        });
    }
    // In each row the second name is the numerator of the speed quotient; liblz4 is the base
    // throughout.
    return run_and_summarise(argc, argv,
                             {{"lz4 encode", "ours", "liblz4"},
                              {"lz4 encode", "framed", "liblz4"},
                              {"lz4 decode", "ours", "liblz4"},
                              {"lz4 decode", "framed", "liblz4"}});
}
