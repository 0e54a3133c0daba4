// Times vuktool against GNU cpio and bsdtar as whole processes, runs
// interleaved, median of the repetitions:
//   reading  many small entries (VUK and newc) and one large file (newc) with
//            empty callbacks (`vuktool list -q`) against `cpio -it` and
//            `bsdtar -tf` on the same newc archive;
//   writing  the directory archiver with CKS and SH2 (`vuktool pack`) against
//            `bsdtar --format newc -cf /dev/null` followed by `sha256sum` of
//            every file;
//   extracting the small entries and the large file, newc raw and gzip
//            (`vuktool extract`) against `cpio -idm` and `bsdtar -xpf`, into a
//            fresh directory each run (made and emptied outside the timing);
//   BOM      `vuktool bom` of VUK archives of 100k and 1M entries in one
//            directory against `vuktool list -q` of the same archive.
//
//   archivepeers --vuktool PATH [--entries N] [--big-mib M] [--reps N] [--dir DIR]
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
using peer_stats::load_average;

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// One shell command as a whole process; its wall time, or -1 on failure.
double timed(const std::string &command)
{
    double t0 = now();
    int st = system(command.c_str());
    double t = now() - t0;
    return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0 ? t : -1;
}

off_t file_size(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// Small files of 0 to 2 KiB in 100 directories, deterministic.
bool make_small_tree(const std::string &root, int entries)
{
    std::mt19937 rng(2026);
    std::vector<char> buf(2048);
    for (int d = 0; d < 100; d++)
        if (system(("mkdir -p " + quote(root + "/d" + std::to_string(d))).c_str()) != 0)
            return false;
    for (int i = 0; i < entries; i++) {
        const std::string p = root + "/d" + std::to_string(i % 100) + "/f" + std::to_string(i);
        FILE *f = fopen(p.c_str(), "wb");
        if (!f)
            return false;
        const size_t n = rng() % buf.size();
        for (size_t k = 0; k < n; k++)
            buf[k] = static_cast<char>('a' + rng() % 26);
        fwrite(buf.data(), 1, n, f);
        fclose(f);
    }
    return true;
}

struct Row {
    const char *name;
    std::string command;
    std::vector<double> times;
    bool ours = false;
    std::string prep;  // run before each timing, untimed
};

// VUK entries written field by field (key, storage character, little-endian
// value), as the archive reader takes them.
struct VukOut {
    std::string body;
    void key(const char *k, char storage) { body.append(k, 3), body += storage; }
    void le(uint64_t v, int n)
    {
        for (int i = 0; i < n; i++)
            body += static_cast<char>(v >> (8 * i));
    }
    void uint(const char *k, char storage, uint64_t v, int n) { key(k, storage), le(v, n); }
    void path(const char *k, const std::string &p) { key(k, 'P'), le(p.size(), 2), body += p; }
    void time(const char *k, int64_t sec) { key(k, 'T'), le(static_cast<uint64_t>(sec), 8), le(0, 4); }
    std::string entry() const
    {
        std::string e = "VUK1";
        const size_t n = 6 + body.size();
        e += static_cast<char>(n & 0xFF);
        e += static_cast<char>(n >> 8);
        return e + body;
    }
};

// One directory of `entries` empty files, every field the BOM takes.
bool make_bom_archive(const std::string &path, int entries)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    auto common = [](VukOut &v, char type, const std::string &p, unsigned mode) {
        v.uint("TYP", '1', static_cast<uint8_t>(type), 1);
        v.path("PAT", p);
        v.uint("MOD", '2', mode, 2);
        v.uint("UID", '4', 0, 4);
        v.uint("GID", '4', 0, 4);
        v.time("MTM", 1700000000);
    };
    VukOut d;
    common(d, 'D', "d", 0755);
    bool ok = fwrite(d.entry().data(), 1, d.entry().size(), f) == d.entry().size();
    for (int i = 0; ok && i < entries; i++) {
        VukOut v;
        common(v, 'F', "d/f" + std::to_string(i), 0644);
        v.uint("CKS", 'F', 0x12345678u ^ static_cast<unsigned>(i), 4);
        v.uint("FLG", '4', 0, 4);
        v.uint("SIZ", '8', 0, 8);
        const std::string e = v.entry();
        ok = fwrite(e.data(), 1, e.size(), f) == e.size();
    }
    return fclose(f) == 0 && ok;
}

void report(const char *title, std::vector<Row> &rows, double units, const char *unitName)
{
    printf("\n%s\n", title);
    // Wall-time ratios of our first row to each peer.
    const double ours = median(rows[0].times);
    for (Row &r : rows) {
        const double t = median(r.times);
        char ratio[32] = "-";
        if (!r.ours)
            snprintf(ratio, sizeof ratio, "%.3f", t > 0 ? ours / t : 0.0);
        printf("  %-34s %8.3f s  %12.0f %s  wall ours/peer %s\n", r.name, t, t > 0 ? units / t : 0, unitName, ratio);
    }
}

void run_interleaved(std::vector<Row> &rows, int reps)
{
    for (int k = 0; k < reps; k++)
        for (Row &r : rows) {
            if (!r.prep.empty() && system(r.prep.c_str()) != 0)
                fprintf(stderr, "failed: %s\n", r.prep.c_str());
            double t = timed(r.command);
            if (t < 0)
                fprintf(stderr, "failed: %s\n", r.command.c_str());
            r.times.push_back(t);
        }
}

} // namespace

int main(int argc, char **argv)
{
    std::string vuk, dir = "/tmp/archive_peers";
    int entries = 100000, reps = 3;
    uint64_t bigMiB = 1024;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--vuktool")
            vuk = v;
        else if (k == "--entries")
            entries = atoi(v.c_str());
        else if (k == "--big-mib")
            bigMiB = strtoull(v.c_str(), nullptr, 10);
        else if (k == "--reps")
            reps = atoi(v.c_str());
        else if (k == "--dir")
            dir = v;
    }
    if (vuk.empty() || entries < 1 || reps < 1) {
        fprintf(stderr, "usage: archivepeers --vuktool PATH [--entries N] [--big-mib M] [--reps N] [--dir DIR]\n");
        return 64;
    }
    const std::string q = quote(dir), v = quote(vuk);
    if (system(("rm -rf " + q + " && mkdir -p " + q + "/small " + q + "/big").c_str()) != 0 ||
        !make_small_tree(dir + "/small", entries) ||
        system(("head -c " + std::to_string(bigMiB << 20) + " /dev/urandom > " + q + "/big/file").c_str()) != 0) {
        fprintf(stderr, "cannot build the input trees in %s\n", dir.c_str());
        return 1;
    }
    const std::string smallNewc = q + "/small.newc", smallVuk = q + "/small.vuk", bigNewc = q + "/big.newc";
    if (system(("cd " + q + "/small && find . | cpio -o -H newc --quiet > " + smallNewc).c_str()) != 0 ||
        system((v + " pack " + q + "/small > " + smallVuk).c_str()) != 0 ||
        system(("cd " + q + "/big && find . | cpio -o -H newc --quiet > " + bigNewc).c_str()) != 0) {
        fprintf(stderr, "cannot build the archives\n");
        return 1;
    }
    printf("archive peers: %d small entries, %llu MiB file, %d repetitions, load %s\n", entries,
           static_cast<unsigned long long>(bigMiB), reps, load_average().c_str());

    std::vector<Row> small = {
        {"vuktool list -q (newc)", v + " list -q < " + smallNewc, {}, true},
        {"vuktool list -q (VUK)", v + " list -q < " + smallVuk, {}, true},
        {"cpio -it (newc)", "cpio -it --quiet < " + smallNewc + " > /dev/null", {}},
        {"bsdtar -tf (newc)", "bsdtar -tf " + smallNewc + " > /dev/null", {}},
    };
    run_interleaved(small, reps);
    report("reading small entries (entries/s)", small, entries + 101.0, "entries/s");

    std::vector<Row> big = {
        {"vuktool list -q", v + " list -q < " + bigNewc, {}, true},
        {"cpio -it", "cpio -it --quiet < " + bigNewc + " > /dev/null", {}},
        {"bsdtar -tf", "bsdtar -tf " + bigNewc + " > /dev/null", {}},
    };
    run_interleaved(big, reps);
    report("reading one large file (MB/s)", big, static_cast<double>(file_size(dir + "/big.newc")) / 1e6, "MB/s");

    std::vector<Row> pack = {
        {"vuktool pack -f ...,CKS,SH2", v + " pack " + q + "/small -f TYP,UID,GID,MOD,MTM,PAT,LNK,CKS,SH2 > /dev/null", {},
         true},
        {"bsdtar -cf /dev/null + sha256sum", "bsdtar --format newc -cf /dev/null -C " + q + "/small . && find " + q +
                                                 "/small -type f -print0 | xargs -0 sha256sum > /dev/null",
         {}},
    };
    run_interleaved(pack, reps);
    report("directory archiver (entries/s)", pack, entries + 101.0, "entries/s");

    // Extraction: the same archive, raw and gzip, each run into an empty
    // directory.
    const std::string target = q + "/x", fresh = "rm -rf " + q + "/x && mkdir " + q + "/x";
    if (system(("pigz -c " + smallNewc + " > " + smallNewc + ".gz && pigz -c " + bigNewc + " > " + bigNewc + ".gz")
                   .c_str()) != 0) {
        fprintf(stderr, "cannot compress the archives\n");
        return 1;
    }
    const struct {
        const char *title;
        std::string archive;
        bool gzip;
        double units;
        const char *unit;
    } extracts[] = {
        {"extracting small entries, newc (entries/s)", smallNewc, false, entries + 101.0, "entries/s"},
        {"extracting small entries, newc.gz (entries/s)", smallNewc + ".gz", true, entries + 101.0, "entries/s"},
        {"extracting the large file, newc (MB/s)", bigNewc, false, static_cast<double>(file_size(dir + "/big.newc")) / 1e6,
         "MB/s"},
        {"extracting the large file, newc.gz (MB/s)", bigNewc + ".gz", true,
         static_cast<double>(file_size(dir + "/big.newc")) / 1e6, "MB/s"},
    };
    for (const auto &x : extracts) {
        const std::string cpioIn = x.gzip ? "pigz -dc " + x.archive + " | " : "";
        std::vector<Row> rows = {
            {"vuktool extract", v + " extract " + target + " < " + x.archive, {}, true, fresh},
            {"cpio -idm", "cd " + target + " && " + cpioIn + "cpio -idm --quiet" + (x.gzip ? "" : " < " + x.archive),
             {}, false, fresh},
            {"bsdtar -xpf", "bsdtar -xpf " + x.archive + " -C " + target, {}, false, fresh},
        };
        run_interleaved(rows, reps);
        report(x.title, rows, x.units, x.unit);
    }
    system(("rm -rf " + target + " " + smallNewc + ".gz " + bigNewc + ".gz").c_str());

    // BOM stores against reading the same archive with empty callbacks.
    for (int n : {100000, 1000000}) {
        const std::string a = q + "/bom" + std::to_string(n) + ".vuk", out = q + "/out.bom";
        if (!make_bom_archive(dir + "/bom" + std::to_string(n) + ".vuk", n)) {
            fprintf(stderr, "cannot write %s\n", a.c_str());
            return 1;
        }
        std::vector<Row> rows = {
            {"vuktool bom", v + " bom " + out + " < " + a, {}, true},
            {"vuktool list -q", v + " list -q < " + a, {}, false},
        };
        run_interleaved(rows, reps);
        const std::string title = "BOM of " + std::to_string(n) + " entries in one directory (entries/s)";
        report(title.c_str(), rows, n + 1.0, "entries/s");
        system(("rm -f " + a + " " + out).c_str());
    }
    system(("rm -rf " + q).c_str());
    return 0;
}
