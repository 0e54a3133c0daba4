// LZFSE against zlib raw deflate: encode and decode speed and ratio of the
// buffer entries (0x801 and the pbz configuration), zlib -5 and -6 and
// zlib's inflate, and the stream entries in 4 KiB pieces. Ends with a table
// of the figures and the goals (ratio >= 0.95 of zlib -6, encode >= 2x zlib
// -6, decode >= 3x inflate on text, binary and mixed input, >= 2x on runs
// and short periods).
#include "bench/codec/repeat_inputs.h"
#include "compression/lzfse.h"
#include "tests/codec/lzfse_test_util.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The name becomes the first part of each benchmark name and map key, as in text/lzfse/encode.
struct Input {
    std::string name;
    Bytes data;
};

void append_file(Bytes &out, const std::string &path, size_t limit)
{
    // A path that cannot be opened leaves the stream failed; gcount is then 0 and nothing is
    // appended, so absent files are simply skipped.
    std::ifstream f(path, std::ios::binary);
    char buf[65536];
    // The test is on gcount and not on the stream, because the last, short read sets the fail bit
    // although it delivered bytes. A file of 70000 bytes arrives as 65536 and then 4464.
    while (out.size() < limit && f.read(buf, sizeof buf), f.gcount() > 0)
        out.insert(out.end(), buf, buf + f.gcount());
}

// Real text and code from the system when present, an executable, and the
// tests' mixed synthetic data.
std::vector<Input> inputs()
{
    const size_t limit = 8u << 20;
    std::vector<Input> v;
    Bytes text;
    for (const char *p : {"/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/Apache-2.0",
                          "/usr/include/stdlib.h", "/usr/include/unistd.h", "/usr/include/zlib.h",
                          "/usr/include/gtest/gtest.h", "/usr/include/c++/12/bits/stl_algo.h",
                          "/usr/include/c++/12/bits/basic_string.h", "/usr/include/linux/fs.h",
                          "/usr/include/benchmark/benchmark.h"})
        append_file(text, p, limit);
    // With 100000 bytes or less collected, the text input is left out, and with it its rows in the
    // tables.
    if (text.size() > 100000) {
        // Repeat with small edits to reach a few MiB, as a source tree would.
        Bytes base = text;
        // Starting at 1 gives each copy its own edit positions and letters, different from the
        // unedited base.
        for (size_t i = 1; text.size() < (4u << 20); i++) {
            Bytes copy = base;
            // One byte in 4099 is replaced, which breaks up the long matches between copies. For i
            // = 1, in a base longer than that, the first edit is at 7919, where 7920 % 26 = 16
            // gives the letter q.
            for (size_t j = i * 7919 % copy.size(); j < copy.size(); j += 4099)
                copy[j] = static_cast<uint8_t>('a' + (j + i) % 26);
            text.insert(text.end(), copy.begin(), copy.end());
        }
        // The loop ends at or beyond 4 MiB, so this cuts the text to exactly that size.
        text.resize(std::min(text.size(), size_t{4u << 20}));
        v.push_back({"text", text});
    }
    Bytes exe;
    // On Linux this path is the running program itself, so the binary input, and its ratios,
    // change with each build of the benchmark.
    append_file(exe, "/proc/self/exe", limit);
    if (exe.size() > 100000)
        v.push_back({"binary", exe});
    v.push_back({"mixed", lzfse_test::make_input(lzfse_test::Kind::mixed, 4u << 20, 7)});
    for (auto &[name, data] : codec_bench::repeat_inputs())
        v.push_back({name, std::move(data)});
    return v;
}

// Runs and short periods come after the three general inputs; their decode
// goal is 2x inflate, the others' 3x.
double decode_goal(const std::string &input)
{
    // Matched by name: an input under any other name gets the lower goal, so a rename in inputs()
    // has to be repeated here.
    return input == "text" || input == "binary" || input == "mixed" ? 3.0 : 2.0;
}

Bytes deflate_raw(const Bytes &in, int level)
{
    z_stream zs{};
    // Negative window bits select raw deflate, with a 32 KiB window and neither header nor
    // checksum. inflate_raw has to pass the same -15.
    deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // Asked after deflateInit2 because the bound depends on the stream's settings. With that much
    // room a single Z_FINISH call completes the stream.
    Bytes out(deflateBound(&zs, in.size()));
    zs.next_in = const_cast<Bytef *>(in.data());
    // zlib counts in uInt, 32 bits wide on the usual platforms, so an input has to stay below 4
    // GiB.
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// The caller sizes out to the original length beforehand, since raw deflate does not carry it. The
// result is true only if the end of the stream was reached within that room.
bool inflate_raw(const Bytes &in, Bytes &out)
{
    z_stream zs{};
    inflateInit2(&zs, -15);
    zs.next_in = const_cast<Bytef *>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    bool ok = inflate(&zs, Z_FINISH) == Z_STREAM_END;
    inflateEnd(&zs);
    return ok;
}

Bytes lzfse_encode(const Bytes &in, bool pbz, void *scratch)
{
    // Leaves room for input that grows when encoded: 4 MiB gets 4194304 + 524288 + 4096 = 4722688
    // bytes. The vector is cut to the returned length afterwards.
    Bytes out(in.size() + in.size() / 8 + 4096);
    uint32_t n = pbz ? pc_lzfse_encode_buffer(out.data(), static_cast<uint32_t>(out.size()), in.data(),
                                              static_cast<uint32_t>(in.size()), scratch)
                     : lzfse_encode_buffer(out.data(), static_cast<uint32_t>(out.size()), in.data(),
                                           static_cast<uint32_t>(in.size()), scratch, 0, 0);
    out.resize(n);
    return out;
}

// Streams the input through an LZFSE stream in 4 KiB pieces.
size_t stream_pieces(int op, const Bytes &in, Bytes &out)
{
    // The callers pass op 0 to encode and 1 to decode. out has to be sized in advance, as its size
    // is the limit on what may be produced.
    compression_stream s{};
    lzfse_stream_init(&s, op, 0, 0);
    size_t pos = 0, produced = 0;
    for (;;) {
        // Once the input is used up n is 0, and the loop goes on with empty pieces to collect the
        // remaining output.
        size_t n = std::min<size_t>(4096, in.size() - pos);
        s.src_ptr = in.data() + pos;
        s.src_size = n;
        size_t room = std::min<size_t>(4096, out.size() - produced);
        s.dst_ptr = out.data() + produced;
        s.dst_size = room;
        // The second argument is true from the piece that reaches the end of the input, and stays
        // true while output is still being drained.
        int rc = lzfse_stream_process(&s, pos + n == in.size());
        // After the call the two sizes hold what is left over. If 1000 of 4096 bytes were not
        // taken, pos moves on by 3096 and those 1000 are offered again.
        pos += n - s.src_size;
        produced += room - s.dst_size;
        // Any nonzero code ends the loop, and the caller learns only the number of bytes produced.
        if (rc != 0)
            break;
    }
    lzfse_stream_end(&s);
    return produced;
}

// name -> bytes per second; name -> ratio (original / compressed)
std::map<std::string, double> g_speed;
// Keys here are input/coder, while those of g_speed have /encode or /decode added.
std::map<std::string, double> g_ratio;

// Prints as the console reporter does and also keeps each rate in g_speed, from which main builds
// its tables after the run.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // With --benchmark_repetitions the median stands for the run; the
        // other aggregates are not rates.
        for (const Run &r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")
                continue;
            // The key is function_name because the full run name would also carry settings such as
            // the minimum time, and would not match the name given to add.
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end())
                g_speed[r.run_name.function_name] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void add(const std::string &name, size_t n, std::function<void()> body)
{
    // n and body are captured by value because the lambda runs later, from RunSpecifiedBenchmarks.
    // Whatever body points to has to live until then.
    benchmark::RegisterBenchmark(name.c_str(), [n, body](benchmark::State &st) {
        for (auto _ : st)
            body();
        // n is the uncompressed size for decoding as well, so all rates count original bytes and
        // can be compared between coders.
        st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(n));
    })->Unit(benchmark::kMillisecond)->MinTime(0.5);
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Static storage lets the benchmark lambdas use the buffers without capturing them. All
    // encoders share one scratch area and all decoders another, which holds because the benchmarks
    // run one at a time.
    static std::vector<uint8_t> scratch(lzfse_encode_scratch_size());
    static std::vector<uint8_t> dscratch(lzfse_decode_scratch_size());
    static std::vector<Input> ins = inputs();
    // The decode benchmarks keep pointers to values in this map. std::map does not move its
    // elements, so they stay valid while later inputs are added.
    static std::map<std::string, Bytes> encoded;

    for (const Input &in : ins) {
        const size_t n = in.data.size();
        const Bytes *src = &in.data;
        Bytes l801 = lzfse_encode(in.data, false, scratch.data());
        Bytes lpbz = lzfse_encode(in.data, true, scratch.data());
        Bytes z5 = deflate_raw(in.data, 5), z6 = deflate_raw(in.data, 6);
        Bytes check(n);
        // Checks the length and then the content; a failure ends the program before anything is
        // timed.
        if (lzfse_decode_buffer(check.data(), static_cast<uint32_t>(n), l801.data(),
                                static_cast<uint32_t>(l801.size()), dscratch.data(), 0) != n ||
            check != in.data) {
            std::fprintf(stderr, "round trip failed on %s\n", in.name.c_str());
            return 1;
        }
        g_ratio[in.name + "/lzfse"] = double(n) / double(l801.size());
        g_ratio[in.name + "/pbz"] = double(n) / double(lpbz.size());
        g_ratio[in.name + "/zlib5"] = double(n) / double(z5.size());
        g_ratio[in.name + "/zlib6"] = double(n) / double(z6.size());
        encoded[in.name + "/lzfse"] = l801;
        encoded[in.name + "/pbz"] = lpbz;
        encoded[in.name + "/zlib6"] = z6;
        encoded[in.name + "/zlib5"] = z5;

        const std::string p = in.name + "/";
        add(p + "lzfse/encode", n, [src] { benchmark::DoNotOptimize(lzfse_encode(*src, false, scratch.data())); });
        add(p + "pbz/encode", n, [src] { benchmark::DoNotOptimize(lzfse_encode(*src, true, scratch.data())); });
        add(p + "zlib5/encode", n, [src] { benchmark::DoNotOptimize(deflate_raw(*src, 5)); });
        add(p + "zlib6/encode", n, [src] { benchmark::DoNotOptimize(deflate_raw(*src, 6)); });
        for (const char *c : {"lzfse", "pbz"}) {
            const Bytes *e = &encoded[p + c];
            add(p + c + "/decode", n, [e, n] {
                // Kept between iterations, so after the first one resize allocates nothing and the
                // time is that of decoding.
                static thread_local Bytes out;
                out.resize(n);
                lzfse_decode_buffer(out.data(), static_cast<uint32_t>(n), e->data(),
                                    static_cast<uint32_t>(e->size()), dscratch.data(), 0);
                benchmark::DoNotOptimize(out.data());
            });
        }
        for (const char *c : {"zlib5", "zlib6"}) {
            const Bytes *e = &encoded[p + c];
            add(p + c + "/decode", n, [e, n] {
                static thread_local Bytes out;
                out.resize(n);
                inflate_raw(*e, out);
                benchmark::DoNotOptimize(out.data());
            });
        }
        // The stream decoder is fed the output of the buffer encoder, the same bytes as
        // lzfse/decode, so the two rates differ only by the way of calling.
        const Bytes *e = &encoded[p + "lzfse"];
        add(p + "stream4k/encode", n, [src] {
            static thread_local Bytes out;
            // The same allowance for growth as in lzfse_encode.
            out.resize(src->size() + src->size() / 8 + 4096);
            benchmark::DoNotOptimize(stream_pieces(0, *src, out));
        });
        add(p + "stream4k/decode", n, [e, n] {
            static thread_local Bytes out;
            out.resize(n);
            benchmark::DoNotOptimize(stream_pieces(1, *e, out));
        });
    }

    Collector rep;
    // Fills g_speed through the collector; everything printed below depends on it.
    benchmark::RunSpecifiedBenchmarks(&rep);

    // Looks the key up before using operator[], which would insert an empty entry. A benchmark
    // left out by a filter shows as 0. MB here means 10^6 bytes.
    auto mbs = [](const std::string &k) { return g_speed.count(k) ? g_speed[k] / 1e6 : 0.0; };
    std::printf("\n%-11s %-9s %10s %10s %8s\n", "input", "coder", "enc MB/s", "dec MB/s", "ratio");
    for (const Input &in : ins) {
        for (const char *c : {"lzfse", "pbz", "zlib5", "zlib6", "stream4k"}) {
            std::string k = in.name + "/" + c;
            // stream4k has no ratio of its own, so its row repeats that of lzfse.
            double r = g_ratio.count(k) ? g_ratio[k] : g_ratio[in.name + "/lzfse"];
            std::printf("%-11s %-9s %10.1f %10.1f %8.3f\n", in.name.c_str(), c, mbs(k + "/encode"),
                        mbs(k + "/decode"), r);
        }
    }
    std::printf("\n%-11s %-9s %22s %22s %22s\n", "input", "coder", "ratio/zlib6 (>=0.95)",
                "enc/zlib6 (>=2x)", "dec/inflate6 (3x|2x)");
    for (const Input &in : ins) {
        for (const char *c : {"lzfse", "pbz"}) {
            std::string k = in.name + "/" + c, z = in.name + "/zlib6";
            // A quotient of two compression ratios: 2.9 against 3.0 for zlib -6 gives 0.967, which
            // meets the goal of 0.95.
            double rr = g_ratio[k] / g_ratio[z];
            // The lower bound on the divisor prevents a division by zero when a filter left out
            // the zlib benchmark.
            double er = mbs(k + "/encode") / std::max(1e-9, mbs(z + "/encode"));
            double dr = mbs(k + "/decode") / std::max(1e-9, mbs(z + "/decode"));
            std::printf("%-11s %-9s %16.3f %-5s %16.2fx %-5s %16.2fx %-5s\n", in.name.c_str(), c, rr,
                        rr >= 0.95 ? "met" : "MISS", er, er >= 2 ? "met" : "MISS", dr,
                        dr >= decode_goal(in.name) ? "met" : "MISS");
        }
    }
    // The machine may be shared: the table above times each coder in its
    // own stretch. Here the two sides of each goal alternate, a run of each
    // per round, and the median of the per-round ratios is reported.
    const int rounds = 11;
    auto seconds = [](const std::function<void()> &f) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    // Takes its own copy, as sorting must not reorder the caller's samples. v must not be empty;
    // 11 rounds give element 5, the true middle.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("\nalternating, median of %d rounds:\n%-11s %-9s %16s %16s\n", rounds, "input", "coder",
                "enc/zlib6", "dec/inflate6");
    for (const Input &in : ins) {
        const size_t n = in.data.size();
        const Bytes &z6 = encoded[in.name + "/zlib6"];
        Bytes out(n);
        for (bool pbz : {false, true}) {
            const Bytes &e = encoded[in.name + (pbz ? "/pbz" : "/lzfse")];
            std::vector<double> enc, dec;
            for (int r = 0; r < rounds; r++) {
                double tz = seconds([&] { benchmark::DoNotOptimize(deflate_raw(in.data, 6)); });
                double tl = seconds([&] { benchmark::DoNotOptimize(lzfse_encode(in.data, pbz, scratch.data())); });
                // zlib's time is on top, so a value above 1 means LZFSE is faster: 40 ms against
                // 20 ms gives 2.
                enc.push_back(tz / tl);
                double ti = seconds([&] { inflate_raw(z6, out); });
                double td = seconds([&] {
                    lzfse_decode_buffer(out.data(), static_cast<uint32_t>(n), e.data(), static_cast<uint32_t>(e.size()),
                                        dscratch.data(), 0);
                });
                dec.push_back(ti / td);
            }
            double dr = median(dec);
            // Only decoding gets a verdict in this table; the encode ratio is printed without one.
            std::printf("%-11s %-9s %15.2fx %15.2fx %-5s\n", in.name.c_str(), pbz ? "pbz" : "lzfse", median(enc), dr,
                        dr >= decode_goal(in.name) ? "met" : "MISS");
        }
    }
    benchmark::Shutdown();
    return 0;
}
