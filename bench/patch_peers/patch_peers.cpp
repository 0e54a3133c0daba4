// Times `patchtool apply old out p` against `bspatch old out p` as whole
// processes on generated binary-like pairs and their bsdiff patches, the
// files in the page cache. Runs are interleaved, the median wall time of
// the repetitions and the peak RSS are reported; our output is compared
// with the new file (untimed). Then the paged file's I/O, rehearsed in its
// dry form on each patch's own control triples, by cache size.
//
//   patchpeers --patchtool PATH [--sizes 10,100] [--reps 3] [--dir DIR]
#include "parallel/bx_patch.h"
#include "parallel/paged_file.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "bench/common/peer_stats.h"

namespace {

using peer_stats::median;

// The monotonic clock is used because a change of the system time during a run must not alter the
// difference of two readings.
double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A negative wall time is the failure mark: run() fills both fields only for a child that exited
// with status 0, and callers test wall < 0.
struct Timing {
    double wall = -1;
    long rssKiB = 0;
};

// fork, not posix_spawn: a vfork child would report this process's peak
// as its own.
Timing run(const std::vector<std::string> &args)
{
    // The pointers borrow the strings in args, which outlive the call. The closing null is
    // required by execvp.
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    Timing t;
    double t0 = now();
    pid_t pid = fork();
    if (pid < 0)
        return t;
    if (pid == 0) {
        // Searches PATH, so bsdiff, bspatch and cmp can be given by bare name. It returns only on
        // failure, and _exit then leaves without flushing the stdio buffers inherited from the
        // parent, which would print their text twice.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    struct rusage ru {};
    // wait4 returns the usage of this one child, where getrusage for children would give the
    // largest of all those waited for so far.
    wait4(pid, &st, 0, &ru);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
        t.wall = now() - t0;
        t.rssKiB = ru.ru_maxrss;
    }
    return t;
}

// An empty vector stands for a file that cannot be opened or is read short, as well as for an
// empty one.
std::vector<uint8_t> read_all(const std::string &p)
{
    std::vector<uint8_t> v;
    FILE *f = fopen(p.c_str(), "rb");
    if (!f)
        return v;
    struct stat st;
    fstat(fileno(f), &st);
    v.resize(static_cast<size_t>(st.st_size));
    if (fread(v.data(), 1, v.size(), f) != v.size())
        v.clear();
    fclose(f);
    return v;
}

void write_all(const std::string &p, const std::vector<uint8_t> &v)
{
    FILE *f = fopen(p.c_str(), "wb");
    fwrite(v.data(), 1, v.size(), f);
    fclose(f);
}

// Code-like records with addresses; the new build shifts the addresses
// of calls after each inserted run, as a rebuilt binary does.
void make_pair(uint64_t size, std::vector<uint8_t> *old, std::vector<uint8_t> *neu)
{
    // Seeded by the size, so the same size gives the same pair in each run.
    std::mt19937_64 rng(size);
    old->clear();
    std::vector<uint8_t> ops;
    for (int i = 0; i < 64; i++)
        ops.push_back(static_cast<uint8_t>(rng()));
    while (old->size() < size) {
        // Addresses grow slowly with the position, plus a little noise: at offset 1600 the value
        // lies between 100 and 163. The random filler added below is 24 bytes, three records long,
        // so the eight-byte grid of the old file holds.
        uint32_t addr = static_cast<uint32_t>(old->size() / 16 + rng() % 64);
        uint8_t rec[8] = {ops[rng() % ops.size()], ops[rng() % 8], static_cast<uint8_t>(addr), static_cast<uint8_t>(addr >> 8),
                          static_cast<uint8_t>(addr >> 16), 0, ops[rng() % 4], static_cast<uint8_t>(rng() % 3)};
        old->insert(old->end(), rec, rec + 8);
        if (rng() % 64 == 0)
            for (int k = 0; k < 24; k++)
                old->push_back(static_cast<uint8_t>(rng()));
    }
    old->resize(size);
    *neu = *old;
    uint32_t shift = 0;
    for (size_t at = 0; at + 8 <= neu->size(); at += 8) {
        // One step in 20000 on average inserts a run, which is about one per 160000 bytes, or some
        // 65 in a 10 MiB file.
        if (rng() % 20000 == 0) {
            // The shift adds up and is never reset: calls after the first run move by 3, those
            // after the second by 6.
            shift += 3;
            std::vector<uint8_t> run(64 + rng() % 512);
            for (auto &b : run)
                b = static_cast<uint8_t>(rng());
            neu->insert(neu->begin() + static_cast<long>(at), run.begin(), run.end());
            at += run.size() & ~size_t{7};
            continue;
        }
        // Only calls (about one record in sixteen) carry an address that moves.
        if ((*neu)[at] % 16 != 0)
            continue;
        // The address is 24 bits, low byte first, and only three bytes are written back, so it
        // wraps at 2^24. With a shift of 3, the bytes ff ff 00 become 02 00 01.
        uint32_t a = (*neu)[at + 2] | (*neu)[at + 3] << 8 | (*neu)[at + 4] << 16;
        a += shift;
        (*neu)[at + 2] = static_cast<uint8_t>(a);
        (*neu)[at + 3] = static_cast<uint8_t>(a >> 8);
        (*neu)[at + 4] = static_cast<uint8_t>(a >> 16);
    }
}

// The patch's control triples, decoded from its bzip2 control block.
std::vector<int64_t> control_triples(const std::vector<uint8_t> &patch)
{
    // A flat list with three numbers per triple: bytes to add onto old data, extra bytes to copy,
    // and a signed jump in the old file. A decoder that cannot start leaves it empty.
    std::vector<int64_t> out;
    int64_t clen = bx_load_offset(patch.data() + 8);
    BufferDecoder d;
    if (BufferDecoderInit(&d, kBufferDecoderBzip2, patch.data() + 32, static_cast<uint64_t>(clen)) != 0)
        return out;
    std::vector<uint8_t> raw;
    uint8_t buf[65536];
    for (;;) {
        int64_t n = BufferDecoderRead(&d, buf, sizeof buf);
        // The end of the stream and a read error both stop the loop, and whatever was decoded up
        // to then is kept.
        if (n <= 0)
            break;
        raw.insert(raw.end(), buf, buf + n);
    }
    BufferDecoderDestroy(&d);
    for (size_t i = 0; i + 8 <= raw.size(); i += 8)
        out.push_back(bx_load_offset(raw.data() + i));
    return out;
}

// Rehearses the in-place application of the patch's triples: the add
// ranges retained, the input released, the add bytes read and written in
// output order, then the extra bytes. Bytes moved per output byte.
double amplification(const std::vector<int64_t> &t, uint64_t inSize, uint64_t outSize, uint32_t cache)
{
    PagedFile *pf = PagedFileCreateDry(inSize, outSize, cache);
    if (!pf)
        return -1;
    int64_t ipos = 0;
    // All add ranges are retained before the blanket release, so that input still needed is
    // already marked when it comes. A triple of 100, 20, -30 retains bytes 0 to 99 and moves the
    // input position to 70, so ranges may overlap.
    for (size_t i = 0; i + 3 <= t.size(); i += 3) {
        PagedFileRetainIn(pf, static_cast<uint64_t>(ipos), static_cast<uint64_t>(t[i]));
        ipos += t[i] + t[i + 2];
    }
    PagedFileReleaseAllIn(pf);
    int64_t opos = 0;
    ipos = 0;
    std::vector<uint8_t> buf(4096);
    bool ok = true;
    for (size_t i = 0; ok && i + 3 <= t.size(); i += 3) {
        // Each piece of input is read before the output piece made from it is written. The first
        // failing call clears ok, which ends all the loops.
        for (int64_t done = 0; ok && done < t[i];) {
            int64_t n = std::min<int64_t>(4096, t[i] - done);
            ok = PagedFileReadAndReleaseIn(pf, static_cast<uint64_t>(ipos + done), static_cast<uint64_t>(n),
                                           buf.data()) == 0 &&
                 PagedFileRetainAndWriteOut(pf, static_cast<uint64_t>(opos + done), static_cast<uint64_t>(n),
                                            buf.data()) == 0;
            done += n;
        }
        opos += t[i] + t[i + 1];
        ipos += t[i] + t[i + 2];
    }
    // The second pass restarts the output position and steps over the add bytes. For a first
    // triple of 100, 20, -30 it writes at 100 to 119 and goes on from 120, filling the gaps the
    // first pass left.
    opos = 0;
    for (size_t i = 0; ok && i + 3 <= t.size(); i += 3) {
        opos += t[i];
        for (int64_t done = 0; ok && done < t[i + 1];) {
            int64_t n = std::min<int64_t>(4096, t[i + 1] - done);
            ok = PagedFileRetainAndWriteOut(pf, static_cast<uint64_t>(opos + done), static_cast<uint64_t>(n),
                                            buf.data()) == 0;
            done += n;
        }
        opos += t[i + 1];
    }
    PagedFileCounts c;
    // Read before the destroy, which ends the handle. A failing destroy still turns the result
    // into -1.
    PagedFileGetCounts(pf, &c);
    ok = ok && PagedFileDestroy(pf) == 0;
    return ok ? static_cast<double>(c.bytesRead + c.bytesWritten) / static_cast<double>(outSize) : -1;
}

} // namespace

int main(int argc, char **argv)
{
    std::string tool, dir = "/tmp";
    std::vector<uint64_t> sizes = {10, 100};
    int reps = 3;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--patchtool" && i + 1 < argc)
            tool = argv[++i];
        else if (a == "--reps" && i + 1 < argc)
            reps = std::max(1, atoi(argv[++i]));
        else if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--sizes" && i + 1 < argc) {
            // The first value replaces the defaults instead of adding to them; strtok cuts the
            // argument in place. Sizes are in MiB.
            sizes.clear();
            for (char *s = strtok(argv[++i], ","); s; s = strtok(nullptr, ","))
                sizes.push_back(strtoull(s, nullptr, 10));
        } else {
            // An option given last without its value also ends up here, because each branch asks
            // for a following argument.
            fprintf(stderr, "usage: patchpeers --patchtool PATH [--sizes 10,100] [--reps 3] [--dir DIR]\n");
            return 64;
        }
    }
    if (tool.empty()) {
        fprintf(stderr, "patchpeers: --patchtool is required\n");
        return 64;
    }
    char tmpl[4096];
    // mkdtemp replaces the six X in place, so each run works in a directory of its own.
    snprintf(tmpl, sizeof tmpl, "%s/patchpeers.XXXXXX", dir.c_str());
    if (!mkdtemp(tmpl))
        return 1;
    std::string work = tmpl;
    printf("patchtool apply against bspatch, median of %d, interleaved, files in the page cache\n", reps);
    printf("%8s %10s %10s %8s %12s %12s\n", "MiB", "ours s", "bspatch s", "ratio", "ours RSS", "peer RSS");
    int status = 0;
    for (uint64_t mib : sizes) {
        std::vector<uint8_t> old, neu;
        make_pair(mib << 20, &old, &neu);
        std::string o = work + "/old", n = work + "/new", p = work + "/p";
        write_all(o, old);
        write_all(n, neu);
        // The sizes are saved first because the vectors are emptied next. Swapping with an empty
        // temporary gives the memory back, which clear() would not.
        uint64_t oldSize = old.size(), newSize = neu.size();
        // The children's peak RSS must not carry this process's copies.
        std::vector<uint8_t>().swap(old);
        std::vector<uint8_t>().swap(neu);
        if (run({"bsdiff", o, n, p}).wall < 0) {
            fprintf(stderr, "bsdiff failed\n");
            status = 1;
            continue;
        }
        std::vector<double> ours, peer;
        long ourRss = 0, peerRss = 0;
        for (int r = 0; r < reps; r++) {
            Timing a = run({tool, "apply", o, work + "/out", p});
            Timing b = run({"bspatch", o, work + "/peer", p});
            // cmp exits with a nonzero status when the files differ, which run() reports as a
            // negative wall time, so a wrong output counts as a failed run.
            if (a.wall < 0 || b.wall < 0 || run({"cmp", "-s", work + "/out", n}).wall < 0) {
                fprintf(stderr, "a run failed or gave the wrong output\n");
                status = 1;
                break;
            }
            ours.push_back(a.wall);
            peer.push_back(b.wall);
            ourRss = std::max(ourRss, a.rssKiB);
            peerRss = std::max(peerRss, b.rssKiB);
        }
        // Empty when the first repetition already failed; there is no median to print then.
        if (ours.empty())
            continue;
        double mo = median(ours), mp = median(peer);
        printf("%8llu %10.3f %10.3f %8.2f %9ld KiB %9ld KiB\n", static_cast<unsigned long long>(mib), mo, mp,
               mo / mp, ourRss, peerRss);
        std::vector<int64_t> triples = control_triples(read_all(p));
        printf("  paged file I/O per output byte (dry rehearsal of %zu triples):", triples.size() / 3);
        // The cache size goes from MiB to bytes by the shift. A rehearsal that fails shows up as
        // -1.00.
        for (uint32_t cacheMiB : {1u, 4u, 10u, 40u})
            printf("  %u MiB cache %.2f", cacheMiB, amplification(triples, oldSize, newSize, cacheMiB << 20));
        printf("\n");
        fflush(stdout);
    }
    // Failures in the loop above use continue or break, not return, so the working directory is
    // removed on those paths as well.
    std::string rm = "rm -rf '" + work + "'";
    if (system(rm.c_str()) != 0)
        status = 1;
    return status;
}
