// LZVN against our LZ4 (raw, 0x101): speed and ratio on the same inputs.
#include "bench/codec/bench_common.h"
#include "compression/compression.h"
#include "compression/lz4.h"
#include "compression/lzvn.h"

#include <memory>

using namespace codec_bench;

// Compresses each input with both coders, then registers encoding and decoding for each of them
// under group names shared by the two.
int main(int argc, char **argv)
{
    init(&argc, argv);
    for (const Input &in : inputs()) {
        const Bytes *src = &in.data;
        size_t n = src->size();
        // One capacity serves both encoders: for 4 MiB it is 4194304 + 524288 + 4096 = 4722688
        // bytes.
        size_t cap = n + n / 8 + 4096;
        std::vector<uint8_t> sc(lzvn_encode_scratch_size());
        auto vn = std::make_shared<Bytes>(cap);
        vn->resize(lzvn_encode_buffer(vn->data(), cap, src->data(), n, sc.data()));
        auto l4 = std::make_shared<Bytes>(cap);
        l4->resize(lz4raw_encode_buffer(l4->data(), cap, src->data(), n, sc.data()));
        // The ratios are noted for both groups, so they appear in the encode and the decode rows
        // alike.
        for (const char *g : {"lzvn-vs-lz4 encode", "lzvn-vs-lz4 decode"}) {
            note_ratio(g, in.name, "lzvn", double(vn->size()) / double(n));
            note_ratio(g, in.name, "lz4", double(l4->size()) / double(n));
        }
        add("lzvn-vs-lz4 encode", in.name, "lzvn", [src, cap](benchmark::State &st) {
            Bytes out(cap);
            // Each encoder gets scratch memory of the size it asks for, allocated outside the
            // timed loop.
            std::vector<uint8_t> s(lzvn_encode_scratch_size());
            for (auto _ : st)
                benchmark::DoNotOptimize(lzvn_encode_buffer(out.data(), cap, src->data(), src->size(), s.data()));
            set_bytes(st, src->size());
        });
        add("lzvn-vs-lz4 encode", in.name, "lz4", [src, cap](benchmark::State &st) {
            Bytes out(cap);
            std::vector<uint8_t> s(lz4_encode_scratch_size());
            for (auto _ : st)
                benchmark::DoNotOptimize(lz4raw_encode_buffer(out.data(), cap, src->data(), src->size(), s.data()));
            set_bytes(st, src->size());
        });
        // The formats differ, so each decoder reads the stream of its own encoder. Rates are still
        // comparable, because both count the n uncompressed bytes.
        add("lzvn-vs-lz4 decode", in.name, "lzvn", [vn, n](benchmark::State &st) {
            Bytes out(n);
            for (auto _ : st)
                if (lzvn_decode_buffer(out.data(), n, vn->data(), vn->size()) != n)
                    st.SkipWithError("decode failed");
            set_bytes(st, n);
        });
        add("lzvn-vs-lz4 decode", in.name, "lz4", [l4, n](benchmark::State &st) {
            Bytes out(n);
            for (auto _ : st)
                if (lz4raw_decode_buffer(out.data(), n, l4->data(), l4->size()) != n)
                    st.SkipWithError("decode failed");
            set_bytes(st, n);
        });
    }
    // LZ4 fills the peer column here, so a quotient above 1 means that LZVN was faster.
    return run_and_summarise(argc, argv,
                             {{"lzvn-vs-lz4 encode", "lzvn", "lz4"}, {"lzvn-vs-lz4 decode", "lzvn", "lz4"}});
}
