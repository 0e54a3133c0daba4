// Times pbzfilter against xz and pigz as whole processes on a generated
// corpus (text, binary, zero runs): lzma6 against `xz -T N --block-size=B
// -6 --check=none`, zlib5 against `pigz -5 -p N -b B/1024`. Runs are
// interleaved, the median of the repetitions is reported, and our output
// is verified (untimed) by decoding it again.
//
//   pbzpeers --pbzfilter PATH [--size MiB] [--reps N] [--threads 1,2,4]
//             [--blocks 256k,1m,8m] [--codecs lzma6,zlib5] [--dir DIR]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/common/peer_stats.h"

// Builds one input file, has our program and a peer compress it in turn as child processes, and
// prints speed and size for each codec, block size and thread count. main drives it all:
// make_corpus writes the input, run starts and times a child, same_file checks the round trip, and
// median reduces the samples. The steps hand data on through four files in one directory, which
// are overwritten as the runs go and unlinked at the end, so two instances must not share a
// directory.
extern char **environ;

namespace {

using peer_stats::median;
using peer_stats::load_average;

// Seconds on the monotonic clock, which setting the system time does not move; only differences
// between two calls mean anything.
double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Empty items are dropped: "1,,4" gives "1" and "4", and an empty string gives an empty list.
std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        size_t comma = s.find(',', start);
        if (comma == std::string::npos)
            comma = s.size();
        if (comma > start)
            out.push_back(s.substr(start, comma - start));
        // When no comma is left, comma equals s.size(), so this moves start past the end and stops
        // the loop.
        start = comma + 1;
    }
    return out;
}

// Bytes from a decimal number with an optional lower-case suffix: "256k" is 256 << 10 = 262144,
// "8m" is 8388608.
uint64_t parse_size(const std::string &s)
{
    char *end = nullptr;
    uint64_t v = strtoull(s.c_str(), &end, 10);
    if (*end == 'k')
        v <<= 10;
    else if (*end == 'm')
        v <<= 20;
    return v;
}

// Runs argv with stdin and stdout redirected; returns the wall time, or -1.
double run(const std::vector<std::string> &args, const std::string &in, const std::string &out)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The redirections take effect in the child. If one fails, either the spawn returns an error
    // or the child exits with 127, and both end as -1.
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> argv;
    // The pointers refer to the strings in args, which outlive the child's start; the list must
    // end in a null pointer.
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // The time spans process creation to exit, so start-up cost counts for both programs.
    double t0 = now();
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    double t = now() - t0;
    // A child killed by a signal or leaving a non-zero status has no valid time.
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? t : -1;
}

off_t file_size(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// False as well when either file cannot be opened.
bool same_file(const std::string &a, const std::string &b)
{
    FILE *fa = fopen(a.c_str(), "rb"), *fb = fopen(b.c_str(), "rb");
    bool same = fa && fb;
    std::vector<char> x(1 << 20), y(1 << 20);
    while (same) {
        // Differing lengths show up as n != m, tested first so that memcmp sees only equal counts.
        // Equal files end with both reads returning 0.
        size_t n = fread(x.data(), 1, x.size(), fa), m = fread(y.data(), 1, y.size(), fb);
        if (n != m || memcmp(x.data(), y.data(), n) != 0)
            same = false;
        if (n == 0)
            break;
    }
    if (fa)
        fclose(fa);
    if (fb)
        fclose(fb);
    return same;
}

// The fixed seed makes the corpus identical for a given size. It is a chain of segments of 1 to
// 262144 bytes, text being drawn twice as often as binary or zeros.
void make_corpus(const std::string &path, uint64_t size)
{
    static const char *words[] = {"the ",    "block ",  "stream ", "of ",    "compress ", "data ",  "worker\n",
                                  "archive ", "update ", "volume ", "and ",   "patch ",    "table ", "0x1F8B "};
    std::mt19937_64 rng(2026);
    FILE *f = fopen(path.c_str(), "wb");
    std::vector<uint8_t> buf;
    uint64_t written = 0;
    while (written < size) {
        buf.clear();
        size_t run = 1 + rng() % (1 << 18);
        switch (rng() % 4) {
        case 0:
        case 1:
            while (buf.size() < run) {
                const char *w = words[rng() % (sizeof words / sizeof *words)];
                buf.insert(buf.end(), w, w + strlen(w));
            }
            break;
        case 2: {
            // Binary: records of small integers and noise.
            while (buf.size() < run) {
                uint32_t v = static_cast<uint32_t>(rng() % 5000);
                // v stays below 5000 and fits the two low bytes: 1000 is stored as E8 03 00 00.
                // The fifth byte is the noise.
                uint8_t rec[8] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), 0, 0,
                                  static_cast<uint8_t>(rng()), 0x7f, 0, 0};
                buf.insert(buf.end(), rec, rec + 8);
            }
            break;
        }
        default:
            buf.assign(run, 0);
            break;
        }
        // Text and records can overshoot run by a few bytes, and the last segment is cut here so
        // that the file has exactly size bytes.
        size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - written));
        fwrite(buf.data(), 1, n, f);
        written += n;
    }
    fclose(f);
}

} // namespace

int main(int argc, char **argv)
{
    std::string pbz, dir = "/tmp/pbz_peers";
    uint64_t sizeMiB = 64;
    int reps = 3;
    std::string threadsArg = "1,2,4,8,15", blocksArg = "256k,1m,8m", codecsArg = "lzma6,zlib5";
    // Arguments are read in pairs; an unknown key is skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--pbzfilter")
            pbz = v;
        else if (k == "--size")
            sizeMiB = strtoull(v.c_str(), nullptr, 10);
        else if (k == "--reps")
            reps = atoi(v.c_str());
        else if (k == "--threads")
            threadsArg = v;
        else if (k == "--blocks")
            blocksArg = v;
        else if (k == "--codecs")
            codecsArg = v;
        else if (k == "--dir")
            dir = v;
    }
    if (pbz.empty()) {
        fprintf(stderr, "usage: pbzpeers --pbzfilter PATH [--size MiB] [--reps N] [--threads list] "
                        "[--blocks list] [--codecs list] [--dir DIR]\n");
        return 64;
    }
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    std::vector<int> threads;
    for (const auto &t : split(threadsArg)) {
        // Counts above the CPU count are capped to it, so both programs
        // never get more threads than there are processors.
        int n = static_cast<int>(std::min<long>(atoi(t.c_str()), cpus));
        // Capping can create duplicates: on 4 CPUs "1,2,4,8,15" becomes 1, 2, 4. The list's order
        // is kept, because its first entry is the base of the speed-up columns.
        if (n >= 1 && std::find(threads.begin(), threads.end(), n) == threads.end())
            threads.push_back(n);
    }
    if (threads.empty()) {
        fprintf(stderr, "pbzpeers: no usable thread count\n");
        return 64;
    }
    mkdir(dir.c_str(), 0755);
    const std::string corpus = dir + "/corpus", ours = dir + "/ours", peer = dir + "/peer", back = dir + "/back";
    const uint64_t size = sizeMiB << 20;
    make_corpus(corpus, size);
    // Speeds are in decimal megabytes: 64 MiB count as 67.1 MB.
    const double mb = static_cast<double>(size) / 1e6;
    printf("corpus: %llu MiB, %ld CPUs, median of %d, interleaved; speed-up over N=%d; load average %s\n",
           static_cast<unsigned long long>(sizeMiB), cpus, reps, threads.front(), load_average().c_str());
    printf("%-6s %6s %3s %10s %10s %12s %12s %7s %9s %9s\n", "codec", "block", "N", "ours MB/s", "peer MB/s",
           "ours bytes", "peer bytes", "ratio", "ours x1", "peer x1");
    for (const auto &codec : split(codecsArg)) {
        for (const auto &b : split(blocksArg)) {
            const uint64_t bs = parse_size(b);
            std::map<int, std::pair<double, double>> base;
            for (int n : threads) {
                const std::string N = std::to_string(n);
                std::vector<std::string> o = {pbz, "-e", "-a", codec, "-b", b, "-t", N};
                std::vector<std::string> p;
                // xz takes the block size in bytes, pigz in KiB: for "1m" they get 1048576 and
                // 1024.
                if (codec == "lzma6")
                    p = {"xz", "-T", N, "--block-size=" + std::to_string(bs), "-6", "--check=none", "-c"};
                else
                    p = {"pigz", "-5", "-p", N, "-b", std::to_string(bs / 1024), "-c"};
                std::vector<double> to, tp;
                for (int r = 0; r < reps; r++) {
                    to.push_back(run(o, corpus, ours));
                    tp.push_back(run(p, corpus, peer));
                }
                // Verification, untimed.
                bool ok = run({pbz, "-d", "-t", N}, ours, back) >= 0 && same_file(back, corpus);
                double mo = median(to), mp = median(tp);
                // The first pass of the thread loop fills the base that later rows divide by.
                if (n == threads.front())
                    base[0] = {mo, mp};
                // With 64 MiB, mo = 2.0 s and mp = 1.6 s, the row shows 33.6 and 41.9 MB/s and a
                // ratio of 1.25; above 1 our program is the slower one. A base of 6.0 s gives
                // "ours x1" 3.00.
                printf("%-6s %6s %3d %10.1f %10.1f %12lld %12lld %7.3f %9.2f %9.2f%s\n", codec.c_str(), b.c_str(), n,
                       mb / mo, mb / mp, static_cast<long long>(file_size(ours)),
                       static_cast<long long>(file_size(peer)), mo / mp, base[0].first / mo, base[0].second / mp,
                       ok ? "" : "  OUTPUT MISMATCH");
                // Shows each row as soon as it is measured, even through a pipe.
                fflush(stdout);
            }
        }
    }
    printf("load average at the end %s\n", load_average().c_str());
    unlink(ours.c_str());
    unlink(peer.c_str());
    unlink(back.c_str());
    unlink(corpus.c_str());
    return 0;
}
