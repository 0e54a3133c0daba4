// The archive view against decoding the same payloads with pbzfilter, in
// one run, medians of the repetitions:
//   reading  every file of a map in turn (100k small files; 4 large ones)
//            against `pbzfilter -d` of the payload as a whole process: MB/s
//            of file bytes against MB/s of the decoded stream;
//   random   4 KiB reads/s at random offsets of the large files, by cache
//            high-water mark and 1 to 8 threads, against 4 KiB preads/s at
//            random offsets of the decoded archive (in the page cache).
// Payloads are newc archives of compressible text, encoded by pbzfilter
// (lzfse, 1 MiB blocks).
//
//   archiveviewbench --pbzfilter PATH [--entries N] [--big-mib M] [--reps N] [--dir DIR]
#include "parallel/archive_fs.h"
#include "parallel/archive_mount_map.h"
#include "parallel/pc_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/peer_stats.h"

namespace {

using peer_stats::load_average;
using peer_stats::median;

// Reads the monotonic clock, so a change of the system time during a run cannot distort an
// interval. Only the difference of two results has a meaning.
double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Waits for the whole shell command, so the time includes starting the shell and the process. A
// nonzero exit or death by a signal gives -1 instead of a time.
double timed(const std::string &command)
{
    double t0 = now();
    int st = system(command.c_str());
    double t = now() - t0;
    return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0 ? t : -1;
}

// Words from a small vocabulary: text that lzfse shrinks about threefold.
void text(std::mt19937 &rng, size_t n, std::string *out)
{
    static const char *words[] = {"alpha ", "beta ", "gamma ", "delta ", "system ", "library ", "frame ",
                                  "kernel ", "update ", "payload ", "\n", "0x7f3a ", "version ", "path "};
    // Whole words are appended until at least n bytes are there, then resize cuts the last one.
    // For n = 10, two six-byte words make 12 bytes and lose two. n = 0 leaves the string empty.
    out->clear();
    while (out->size() < n)
        *out += words[rng() % (sizeof words / sizeof *words)];
    out->resize(n);
}

// newc writer: header of 13 eight-digit hex fields, name, data, 4-byte pads.
struct Newc {
    FILE *f;
    // Goes up with every entry written, so no two entries share an inode number and, with the link
    // count of 1, none reads as a hard link of another.
    uint32_t ino = 1;
    void pad(size_t n)
    {
        // The outer modulo turns a pad of 4 into 0: n = 112 writes nothing, n = 115 writes one
        // zero byte, n = 113 writes three.
        static const char z[4] = {};
        fwrite(z, 1, (4 - n % 4) % 4, f);
    }
    void entry(const std::string &name, unsigned mode, const std::string &data)
    {
        // The magic takes 6 characters and the fields 13 * 8 = 104, which makes 110 plus the
        // terminator that snprintf adds but fwrite leaves out. Eight hex digits hold a size below
        // 4 GiB, so data must stay under that.
        char h[111];
        snprintf(h, sizeof h, "070701%08x%08x%08x%08x%08x%08x%08zx%08x%08x%08x%08x%08zx%08x", ino++, mode, 0u, 0u, 1u,
                 1700000000u, data.size(), 0u, 0u, 0u, 0u, name.size() + 1, 0u);
        fwrite(h, 1, 110, f);
        fwrite(name.c_str(), 1, name.size() + 1, f);
        // Header and name are padded as one unit, and the name counts with its NUL. "./d0" gives
        // 110 + 5 = 115, so one byte follows and the data starts on a multiple of four. That is
        // why the data can then be padded by its own length alone.
        pad(110 + name.size() + 1);
        fwrite(data.data(), 1, data.size(), f);
        pad(data.size());
    }
};

// Writes directories first, so that each parent precedes its files, then the small files spread
// round-robin over them, then the big files directly under the root. dirs must be at least 1 when
// smallFiles is not 0, since it is the divisor for the directory number.
bool write_newc(const std::string &path, int dirs, int smallFiles, int bigFiles, uint64_t bigBytes)
{
    Newc w{fopen(path.c_str(), "wb")};
    if (!w.f)
        return false;
    // The fixed seed makes sizes and contents the same in every run with the same arguments.
    std::mt19937 rng(2026);
    std::string data;
    w.entry(".", 040755, "");
    for (int d = 0; d < dirs; d++)
        w.entry("./d" + std::to_string(d), 040755, "");
    for (int i = 0; i < smallFiles; i++) {
        // Sizes run from 0 to 2047, so some files are empty; files_of leaves those out later.
        text(rng, rng() % 2048, &data);
        w.entry("./d" + std::to_string(i % dirs) + "/f" + std::to_string(i), 0100644, data);
    }
    for (int i = 0; i < bigFiles; i++) {
        text(rng, static_cast<size_t>(bigBytes), &data);
        w.entry("./big" + std::to_string(i), 0100644, data);
    }
    // A newc archive ends with an entry of this name, which tells a reader to stop.
    w.entry("TRAILER!!!", 0, "");
    return fclose(w.f) == 0;
}

// Describes the payload in one line of text, mounted at "/", feeds that line from memory to the
// map builder and streams the resulting map to a file. The builder runs only if both streams could
// be made.
bool build_map(const std::string &payload, const std::string &map)
{
    const std::string list = "file=\"" + payload + "\", path=\"/\"\n";
    IMemStream *in = createIMemStream(list.data(), static_cast<uint32_t>(list.size()));
    OFileStream *out = createOFileStreamWithFilename(map.c_str(), UINT64_MAX);
    MountMapParams p{0, 0, IMemStreamRead, in, OFileStreamWrite, out, nullptr};
    const int rc = in && out ? ParallelArchiveCreateMountMap(&p) : -1;
    destroyOFileStream(out);
    destroyIMemStream(in);
    return rc == 0;
}

// Read callback that drops the data and keeps its length. It stores rather than adds, so callers
// give it a counter set to 0 before each read.
int count_bytes(void *arg, const void *, uint64_t n)
{
    *static_cast<uint64_t *>(arg) = n;
    return 0;
}

// entries[i] and sizes[i] describe the same file, so the two vectors must grow together.
struct FileSet {
    std::vector<uint32_t> entries;
    std::vector<uint64_t> sizes;
    uint64_t total = 0;
};

FileSet files_of(ArchiveFS *fs)
{
    FileSet s;
    struct stat st;
    // Entry numbers are tried upwards from 0, and the first one that cannot be stat'ed ends the
    // list. Directories and empty files are passed over because they have no bytes to read.
    for (uint32_t e = 0; ParallelArchiveFSEntryStat(fs, e, &st) == 0; e++)
        if (S_ISREG(st.st_mode) && st.st_size > 0) {
            s.entries.push_back(e);
            s.sizes.push_back(static_cast<uint64_t>(st.st_size));
            s.total += static_cast<uint64_t>(st.st_size);
        }
    return s;
}

// Every file in turn, whole; the wall time or -1.
double read_all(const std::string &map, uint64_t highWater, uint64_t *bytes)
{
    // The clock starts before the view is created and stops after it is destroyed, so opening the
    // map and listing the entries count here, as process start does for the peer.
    const double t0 = now();
    ArchiveFSParams p{0, map.c_str(), highWater, 0, 0};
    ArchiveFS *fs = ParallelArchiveFSCreate(&p);
    if (!fs)
        return -1;
    const FileSet s = files_of(fs);
    *bytes = 0;
    for (size_t i = 0; i < s.entries.size(); i++) {
        for (uint64_t at = 0; at < s.sizes[i];) {
            uint64_t got = 0;
            // Asks for everything from at onwards but accepts less: if a 1500-byte file yields
            // 1000 bytes, the next call starts at 1000. A read that succeeds with no bytes would
            // repeat forever, so it counts as a failure.
            if (ParallelArchiveFSEntryRead(fs, s.entries[i], at, UINT64_MAX, count_bytes, &got) != 0 || got == 0) {
                ParallelArchiveFSDestroy(fs);
                return -1;
            }
            at += got;
            *bytes += got;
        }
    }
    ParallelArchiveFSDestroy(fs);
    return now() - t0;
}

// Random 4 KiB reads over the large files from `threads` threads: reads/s.
double random_view_reads(const std::string &map, uint64_t highWater, int threads, int perThread)
{
    ArchiveFSParams p{0, map.c_str(), highWater, 0, 0};
    ArchiveFS *fs = ParallelArchiveFSCreate(&p);
    if (!fs)
        return -1;
    FileSet s = files_of(fs);
    // Holds positions in s, not entry numbers. It must not end up empty, because the threads take
    // a random number modulo its size.
    std::vector<size_t> big;
    for (size_t i = 0; i < s.entries.size(); i++)
        if (s.sizes[i] >= (1u << 20))
            big.push_back(i);
    std::atomic<int> failures{0};
    // Unlike in read_all, the clock starts after the view is open and its files are listed, so
    // only the threads and their reads are measured.
    const double t0 = now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            // Each thread has its own generator, seeded 1, 7920, 15839 and so on. The threads
            // therefore read different offsets, while every repetition repeats the same sequence.
            std::mt19937_64 rng(static_cast<uint64_t>(t) * 7919 + 1);
            for (int k = 0; k < perThread; k++) {
                const size_t i = big[rng() % big.size()];
                uint64_t got = 0;
                // The largest offset is size - 4097, so the 4096 bytes lie inside the file. The 1
                // MiB minimum above keeps the divisor positive.
                if (ParallelArchiveFSEntryRead(fs, s.entries[i], rng() % (s.sizes[i] - 4096), 4096, count_bytes,
                                               &got) != 0)
                    failures++;
            }
        });
    // The threads hold references to fs, s, big and failures, so they must end before the view is
    // destroyed.
    for (auto &th : pool)
        th.join();
    const double t = now() - t0;
    ParallelArchiveFSDestroy(fs);
    return failures ? -1 : threads * perThread / t;
}

double random_preads(const std::string &path, int threads, int perThread)
{
    // One descriptor serves all threads, since pread takes its own offset and does not move the
    // shared file position.
    int fd = open(path.c_str(), O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return -1;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const double t0 = now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            std::mt19937_64 rng(static_cast<uint64_t>(t) * 7919 + 1);
            char buf[4096];
            for (int k = 0; k < perThread; k++)
                if (pread(fd, buf, sizeof buf, static_cast<off_t>(rng() % (size - sizeof buf))) < 0)
                    break;
        });
    for (auto &th : pool)
        th.join();
    const double t = now() - t0;
    close(fd);
    return threads * perThread / t;
}

// Makes one shell word. An inner quote closes the string, adds an escaped quote and reopens it:
// it's becomes 'it'\''s'.
std::string quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

} // namespace

int main(int argc, char **argv)
{
    std::string pbz, dir = "/tmp/archive_view_bench";
    int entries = 100000, reps = 3;
    uint64_t bigMiB = 1024;
    // Options come in pairs. A last option without a value is ignored, and so is a pair with an
    // unknown name.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--pbzfilter")
            pbz = v;
        else if (k == "--entries")
            entries = atoi(v.c_str());
        else if (k == "--big-mib")
            bigMiB = strtoull(v.c_str(), nullptr, 10);
        else if (k == "--reps")
            reps = atoi(v.c_str());
        else if (k == "--dir")
            dir = v;
    }
    // Four MiB is the least that gives each of the four large files 1 MiB, the size
    // random_view_reads looks for: (4 << 20) / 4 = 1 << 20.
    if (pbz.empty() || entries < 1 || reps < 1 || bigMiB < 4) {
        fprintf(stderr, "usage: archiveviewbench --pbzfilter PATH [--entries N] [--big-mib M>=4] [--reps N] [--dir DIR]\n");
        return 64;
    }
    // q is for shell commands, while dir stays unquoted for fopen and the other direct calls. The
    // directory is deleted here and again at the end, so --dir must not name one whose contents
    // matter.
    const std::string q = quote(dir);
    if (system(("rm -rf " + q + " && mkdir -p " + q).c_str()) != 0)
        return 1;
    struct Set {
        std::string name, newc, payload, map;
    } sets[] = {
        {std::to_string(entries) + " small files", dir + "/small.newc", dir + "/small.pbz", dir + "/small.map"},
        {"4 large files", dir + "/big.newc", dir + "/big.pbz", dir + "/big.map"},
    };
    // With the default of 1024 MiB, each large file gets 256 MiB.
    if (!write_newc(sets[0].newc, 100, entries, 0, 0) || !write_newc(sets[1].newc, 1, 0, 4, (bigMiB << 20) / 4)) {
        fprintf(stderr, "cannot write the archives in %s\n", dir.c_str());
        return 1;
    }
    for (const Set &s : sets) {
        if (system((quote(pbz) + " -e -a lzfse -b 1m < " + quote(s.newc) + " > " + quote(s.payload)).c_str()) != 0 ||
            !build_map(s.payload, s.map)) {
            fprintf(stderr, "cannot make the payload and map of %s\n", s.name.c_str());
            return 1;
        }
    }
    printf("archive view: %d small files, %llu MiB in 4 large files, %d repetitions, load %s\n", entries,
           static_cast<unsigned long long>(bigMiB), reps, load_average().c_str());

    // Files in map order (by path): the small files of one directory lie
    // far apart in the payload, so a cache smaller than the payload decodes
    // a block for nearly every file; one that holds it decodes each once.
    for (const Set &s : sets) {
        // The first mark is 64 MiB; the second exceeds the large files' data by 64 MiB, which
        // leaves room for headers and padding. The default gives 1088 MiB.
        for (uint64_t hw : {uint64_t{64} << 20, (bigMiB + 64) << 20}) {
            std::vector<double> ours, peer;
            uint64_t bytes = 0;
            struct stat st;
            stat(s.newc.c_str(), &st);
            for (int k = 0; k < reps; k++) {
                // View and peer alternate within a repetition, so a slow change in machine load
                // touches both medians.
                ours.push_back(read_all(s.map, hw, &bytes));
                peer.push_back(timed(quote(pbz) + " -d < " + quote(s.payload) + " > /dev/null"));
            }
            const double o = median(ours), p = median(peer);
            // The view is credited with file bytes only, the peer with the full archive size
            // including headers, names and padding. The two rates thus differ in what they count,
            // most visibly for small files.
            const double oMBs = bytes / o / 1e6, pMBs = static_cast<double>(st.st_size) / p / 1e6;
            printf("\nreading every file in turn, %s, high-water %llu MiB\n", s.name.c_str(),
                   static_cast<unsigned long long>(hw >> 20));
            printf("  %-34s %8.3f s  %10.1f MB/s of file bytes\n", "view, file by file", o, oMBs);
            printf("  %-34s %8.3f s  %10.1f MB/s of the decoded stream\n", "pbzfilter -d", p, pMBs);
            printf("  MB/s ours/peer %.3f\n", oMBs / pMBs);
        }
    }

    printf("\nrandom 4 KiB reads of the large files (reads/s)\n");
    const int perThread = 2000;
    for (uint64_t hw : {uint64_t{4} << 20, uint64_t{64} << 20, bigMiB << 20}) {
        for (int threads : {1, 2, 4, 8}) {
            std::vector<double> ours, peer;
            for (int k = 0; k < reps; k++) {
                ours.push_back(random_view_reads(sets[1].map, hw, threads, perThread));
                // The peer makes ten times as many reads, 20000 per thread. Both functions return
                // a rate, so the ratio holds with unequal counts.
                peer.push_back(random_preads(sets[1].newc, threads, perThread * 10));
            }
            const double o = median(ours), p = median(peer);
            printf("  high-water %5llu MiB, %d threads: view %10.0f  pread %10.0f  ours/peer %.4f\n",
                   static_cast<unsigned long long>(hw >> 20), threads, o, p, p > 0 ? o / p : 0.0);
        }
    }
    // The error exits above leave the directory behind; the next run with the same --dir empties
    // it first.
    system(("rm -rf " + q).c_str());
    return 0;
}
