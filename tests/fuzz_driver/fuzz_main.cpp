// Replay driver for libFuzzer-style targets under gcc: runs every seed file
// given on the command line (files or directories), then random inputs and
// mutations of the seeds. The sanitizers turn any fault into a failure.
#include "tests/common/test_env.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

// Loads the whole seed list into memory, replays it in order, then feeds generated inputs to the
// same target. Seeds reach main through collect() and read_file(), and seeds and generated inputs
// alike pass through run(). One random generator drives both the choice of seed and the edits in
// mutate(), so the same starting value and seed list give the same inputs again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Weak, so a target that defines no initializer still links; the address is then null, which main
// tests before the call.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

namespace {

using Bytes = std::vector<uint8_t>;

bool read_file(const std::string &path, Bytes &out)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return true;
}

// Recurses into directories and skips names starting with a dot, which also keeps "." and ".."
// from recursing forever. A path that cannot be examined or opened adds nothing, while an empty
// file adds an empty seed.
void collect(const std::string &path, std::vector<Bytes> &seeds)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        DIR *d = opendir(path.c_str());
        if (!d)
            return;
        std::vector<std::string> names;
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        closedir(d);
        // readdir gives no fixed order, and later random picks are by index, so sorting keeps them
        // repeatable.
        std::sort(names.begin(), names.end());
        for (auto &n : names)
            collect(path + "/" + n, seeds);
        return;
    }
    Bytes b;
    if (read_file(path, b))
        seeds.push_back(std::move(b));
}

void run(const Bytes &b)
{
    // Copy into an exact-size heap block so reads past the end are caught.
    uint8_t *p = new uint8_t[b.size() ? b.size() : 1];
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!b.empty())
        std::memcpy(p, b.data(), b.size());
    LLVMFuzzerTestOneInput(p, b.size());
    delete[] p;
}

// Stacks 1 to 8 edits on a copy of the input. The emptiness tests prevent a modulo by zero; once
// the buffer is empty, only the insert case can make it grow again.
Bytes mutate(const Bytes &in, std::mt19937_64 &rng, const std::vector<Bytes> &seeds)
{
    Bytes b = in;
    int rounds = 1 + static_cast<int>(rng() % 8);
    for (int r = 0; r < rounds; r++) {
        switch (rng() % 6) {
        case 0: // flip a bit
            if (!b.empty())
                b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
        case 1: // random byte
            if (!b.empty())
                b[rng() % b.size()] = static_cast<uint8_t>(rng());
            break;
        case 2: // truncate
            if (!b.empty())
                b.resize(rng() % b.size());
            break;
        case 3: // insert random bytes
        {
            // The + 1 allows an insert after the last byte.
            size_t at = b.empty() ? 0 : rng() % (b.size() + 1);
            size_t n = 1 + rng() % 16;
            Bytes ins(n);
            for (auto &c : ins)
                c = static_cast<uint8_t>(rng());
            b.insert(b.begin() + static_cast<long>(at), ins.begin(), ins.end());
            break;
        }
        case 4: // interesting values
            if (b.size() >= 4) {
                static const uint32_t vals[] = {0, 1, 0x7f, 0x80, 0xff, 0x7fff, 0xffff,
                                                0x7fffffff, 0xffffffff, 0x10000, 4096};
                uint32_t v = vals[rng() % (sizeof vals / sizeof vals[0])];
                // With 4 bytes the only offset is 0; with 10 it is 0 to 6, and 6 + 4 ends exactly
                // at the buffer's end.
                size_t at = rng() % (b.size() - 3);
                std::memcpy(&b[at], &v, 4);
            }
            break;
        case 5: // splice with another seed
            if (!seeds.empty()) {
                const Bytes &o = seeds[rng() % seeds.size()];
                if (!o.empty() && !b.empty()) {
                    // Keeps the first cut bytes and appends the other seed's tail: cut 4 and from
                    // 2 with a 6-byte seed give 4 + 4 = 8 bytes.
                    size_t cut = rng() % b.size();
                    size_t from = rng() % o.size();
                    b.resize(cut);
                    b.insert(b.end(), o.begin() + static_cast<long>(from), o.end());
                }
            }
            break;
        }
    }
    return b;
}

} // namespace

int main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    std::vector<Bytes> seeds;
    for (int i = 1; i < argc; i++)
        collect(argv[i], seeds);
    for (const auto &s : seeds)
        run(s);

    std::mt19937_64 rng(zemt_test::seed());
    unsigned iterations = 2000 * zemt_test::scale();
    for (unsigned i = 0; i < iterations; i++) {
        Bytes b;
        // With seeds, three inputs in four are mutations and every fourth is purely random;
        // without seeds all are random.
        if (!seeds.empty() && (i % 4) != 0) {
            b = mutate(seeds[rng() % seeds.size()], rng, seeds);
        } else {
            size_t n = rng() % 4096;
            b.resize(n);
            for (auto &c : b)
                c = static_cast<uint8_t>(rng());
        }
        run(b);
    }
    std::printf("fuzz replay: %zu seeds, %u generated inputs, no fault\n", seeds.size(), iterations);
    return 0;
}
