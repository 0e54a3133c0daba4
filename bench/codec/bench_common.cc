/*
 * Supplies the codec benchmarks with one shared list of inputs and joins their results into a
 * closing table. Rates arrive from the reporter while the benchmarks run, ratios arrive from
 * note_ratio, and both are stored in maps under the same "group/input/coder" string, which the
 * table code rebuilds for each row. The command line has to be parsed before the input list is
 * first used, because that list is built once and then kept.
 */
#include "bench/codec/bench_common.h"
#include "bench/codec/repeat_inputs.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace codec_bench {

namespace {

// Filled by init and read once, while the input list is being built; names added after that have
// no effect.
std::vector<std::string> g_files;
std::map<std::string, double> g_mbps;   // "group/input/coder" -> MB/s
std::map<std::string, double> g_ratio;  // same key -> compressed/original

// Extends the console reporter, so the usual output still appears while the rates are picked up on
// the side.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // With --benchmark_repetitions the median stands for the run: the
        // machine may be shared, and one slow repetition should not decide
        // a ratio. Other aggregates (mean, stddev, cv) are not rates.
        for (const Run &r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")
                continue;
            auto it = r.counters.find("bytes_per_second");
            // The bare function name is the key, because the full run name also carries settings
            // such as the minimum time and would not match the table's keys. When repetitions are
            // on, the median is reported after the single runs and overwrites their value. The
            // unit is 10^6 bytes: 250000000 bytes a second is stored as 250.
            if (it != r.counters.end())
                g_mbps[r.run_name.function_name] = it->second.value / 1e6;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

const std::vector<Input> &inputs()
{
    // Built on the first call and kept until the process ends, so benchmarks may hold pointers to
    // the elements and use them long after registration.
    static const std::vector<Input> all = [] {
        using codec_test::CorpusKind;
        std::vector<Input> v;
        v.push_back({"text-8M", codec_test::make_corpus(CorpusKind::text, 8 << 20, 1)});
        v.push_back({"binary-8M", codec_test::make_corpus(CorpusKind::binary, 8 << 20, 1)});
        v.push_back({"mixed-16M", codec_test::make_corpus(CorpusKind::mixed, 16 << 20, 1)});
        v.push_back({"random-4M", codec_test::make_corpus(CorpusKind::random, 4 << 20, 1)});
        for (auto &[name, data] : repeat_inputs())
            v.push_back({name, std::move(data)});
        for (const std::string &f : g_files) {
            std::ifstream in(f, std::ios::binary);
            // An unreadable file is reported and left out; the other inputs are still used.
            if (!in) {
                std::fprintf(stderr, "cannot read %s\n", f.c_str());
                continue;
            }
            Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // For a name without a slash find_last_of gives npos, and adding 1 wraps to 0, so the
            // whole name is kept. "/tmp/a.bin" becomes "a.bin".
            std::string name = f.substr(f.find_last_of('/') + 1);
            v.push_back({name, std::move(b)});
        }
        return v;
    }();
    return all;
}

void set_bytes(benchmark::State &state, size_t uncompressed)
{
    // The library divides this total by the measured time. The count is widened to 64 bits before
    // the multiplication.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(uncompressed));
}

void note_ratio(const std::string &group, const std::string &input, const std::string &coder,
                double ratio)
{
    g_ratio[group + "/" + input + "/" + coder] = ratio;
}

int run_and_summarise(int argc, char **argv, const std::vector<Comparison> &rows)
{
    Collector rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    std::printf("\n%-22s %-12s %10s %10s %9s %9s %9s\n", "comparison", "input", "ours MB/s",
                "peer MB/s", "ours/peer", "ratio us", "ratio peer");
    for (const Comparison &c : rows)
        for (const Input &in : inputs()) {
            std::string k1 = c.group + "/" + in.name + "/" + c.ours;
            std::string k2 = c.group + "/" + in.name + "/" + c.peer;
            // A row needs both rates, so a filter that leaves out either benchmark drops the row
            // without a message.
            if (!g_mbps.count(k1) || !g_mbps.count(k2))
                continue;
            double a = g_mbps[k1], b = g_mbps[k2];
            auto ratio = [](const std::string &k) {
                auto it = g_ratio.find(k);
                // Real ratios are not negative, so -1 can mark one that was never noted.
                return it == g_ratio.end() ? -1.0 : it->second;
            };
            std::printf("%-22s %-12s %10.1f %10.1f %9.2f", (c.group + " " + c.ours + "/" + c.peer).c_str(),
                        in.name.c_str(), a, b, a / b);
            double r1 = ratio(k1), r2 = ratio(k2);
            if (r1 >= 0)
                std::printf(" %9.4f", r1);
            else
                std::printf(" %9s", "-");
            if (r2 >= 0)
                std::printf(" %9.4f", r2);
            std::printf("\n");
        }
    benchmark::Shutdown();
    return 0;
}

void init(int *argc, char **argv)
{
    // The library removes the flags it knows and lowers argc, so the loop sees only what is left.
    // With one benchmark flag and "a.bin", only "a.bin" is added.
    benchmark::Initialize(argc, argv);
    for (int i = 1; i < *argc; i++)
        g_files.push_back(argv[i]);
}

} // namespace codec_bench
