// Shared pieces of the codec benchmarks: the inputs and a reporter that
// ends the run with a table of MB/s, ratios and ours/peer figures.
#pragma once

#include "tests/codec/lib/corpus.h"

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace codec_bench {

using codec_test::Bytes;

struct Input {
    std::string name;
    Bytes data;
};

// Parses the benchmark library's flags; what is left on the command line
// names extra input files. Call first.
void init(int *argc, char **argv);

// The seeded corpus at 4 to 16 MiB, the runs and short periods of
// repeat_inputs.h, plus any files named on the command line (after the
// benchmark library's own flags). On a shared machine, run with
// --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true:
// the closing table then takes each benchmark's median.
const std::vector<Input> &inputs();

// Reports throughput of the uncompressed size and records the run under
// (group, input, coder) for the closing table.
void set_bytes(benchmark::State &state, size_t uncompressed);

// One row of the closing table: an input, our coder and a peer, both
// measured in benchmarks named "<group>/<input>/<coder>".
struct Comparison {
    std::string group;   // e.g. "inflate zlib-6"
    std::string ours;    // coder name of ours
    std::string peer;    // coder name of the peer
};

// Parses flags, runs every registered benchmark, then prints one table
// per comparison: input, ours MB/s, peer MB/s, ours/peer and any ratios
// recorded with note_ratio.
int run_and_summarise(int argc, char **argv, const std::vector<Comparison> &rows);

// Compressed size / original size for (group, input, coder).
void note_ratio(const std::string &group, const std::string &input, const std::string &coder,
                double ratio);

// Registers fn as benchmark "<group>/<input>/<coder>".
template <typename F>
void add(const std::string &group, const std::string &input, const std::string &coder, F fn)
{
    benchmark::RegisterBenchmark((group + "/" + input + "/" + coder).c_str(), fn)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.3);
}

} // namespace codec_bench
