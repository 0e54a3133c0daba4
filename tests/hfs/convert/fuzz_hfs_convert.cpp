// The whole conversion over hostile B-tree nodes. A kit volume (byte 0 picks
// it) has one node of its catalog, extents or attributes file (byte 1, bits
// 4-5; bytes 2-3 the node number, little-endian, modulo the file's nodes)
// overwritten by the rest of the input, and hfs2zemt converts it (byte 1
// bit 0: a dry run, bit 1: -i, bit 2: --force). The converter must end
// with status 0 or 1: never a sanitizer report, a signal or a hang, and a
// failed run leaves no container claiming the device.
//
// The converter ends a failed run by exit(), as the program must, so each
// input runs in a child process. Under libFuzzer the child's coverage
// counters are handed back to this process through shared memory, so the
// search stays guided by what the conversion reached.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hfs/hfs2zemt.h"
#include "hfs/hfs_format.h"
#include "tests/hfs/lib/hfs_kit.h"

extern "C" {
// Bounds of the inline 8-bit coverage counters (linker-made; absent without
// coverage instrumentation).
extern uint8_t __start___sancov_cntrs[] __attribute__((weak));
extern uint8_t __stop___sancov_cntrs[] __attribute__((weak));
// Sanitizer runtime calls (absent in builds without sanitizers).
void __sanitizer_set_death_callback(void (*)(void)) __attribute__((weak));
void __sanitizer_set_report_fd(void *) __attribute__((weak));
}

namespace {

// Status of a child the sanitizers stopped (their own default, 1, is the
// converter's failure status).
constexpr int kSanitizerStatus = 86;
constexpr unsigned kChildSeconds = 60;

constexpr const char *kBases[] = {"clean",        "hfsx",      "fragmented", "fork-attr", "dir-hardlink",
                                  "protected",    "freed-leaf", "journal-empty", "many"};
constexpr size_t kForkAt[3] = {offsetof(hfsp_volume_header, catalog_file), offsetof(hfsp_volume_header, extents_file),
                               offsetof(hfsp_volume_header, attributes_file)};

struct Tree {
    uint32_t node_size = 0;
    std::vector<uint64_t> node_at;   // byte offset of each node in the image
};

struct Base {
    std::vector<uint8_t> bytes;
    Tree trees[3];
};

struct State {
    std::vector<Base> bases;
    int fd = -1;
    int report_fd = -1;
    int null_fd = -1;
    uint8_t *shared_counters = nullptr;
    size_t counters_len = 0;
};

// The nodes of a B-tree file through the fork's extents in the volume
// header (the kit's special files need no overflow records).
Tree locate_tree(const std::vector<uint8_t> &img, size_t fork_at)
{
    Tree t;
    const uint8_t *vh = img.data() + HFSP_VH_OFFSET;
    const uint32_t bs = be32(vh, offsetof(hfsp_volume_header, block_size));
    const uint8_t *fork = vh + fork_at;
    const uint64_t logical = be64(fork, offsetof(hfsp_fork_data, logical_size));
    std::vector<uint64_t> bytes_at;   // byte offset of each fork byte run, per block
    for (unsigned i = 0; i < HFSP_FORK_EXTENTS; i++) {
        const uint8_t *e = fork + offsetof(hfsp_fork_data, extents) + i * sizeof(hfsp_extent_desc);
        uint32_t start = be32(e, 0), count = be32(e, 4);
        for (uint32_t b = 0; b < count; b++)
            bytes_at.push_back((uint64_t(start) + b) * bs);
    }
    if (logical == 0 || bytes_at.empty() || bytes_at[0] + 34 > img.size())
        return t;
    t.node_size = be16(img.data() + bytes_at[0], HFSP_HDR_AT + offsetof(hfsp_btree_header, node_size));
    if (t.node_size < 512 || t.node_size > 32768)
        return Tree{};
    for (uint64_t off = 0; off + t.node_size <= logical; off += t.node_size) {
        // A node lies inside one block or spans whole contiguous blocks.
        uint64_t blk = off / bs;
        if (blk >= bytes_at.size())
            break;
        uint64_t at = bytes_at[blk] + off % bs;
        uint64_t last = (off + t.node_size - 1) / bs;
        if (at + t.node_size > img.size() || last >= bytes_at.size() ||
            bytes_at[last] != bytes_at[blk] + (last - blk) * bs)
            break;
        t.node_at.push_back(at);
    }
    return t;
}

uint8_t *counters_begin() { return __start___sancov_cntrs; }
size_t counters_size()
{
    return __start___sancov_cntrs && __stop___sancov_cntrs ? size_t(__stop___sancov_cntrs - __start___sancov_cntrs) : 0;
}

State &state()
{
    static State *s = [] {
        auto *st = new State();
        for (const char *name : kBases) {
            hfs_kit::Image img;
            std::string err;
            if (!hfs_kit::make_fixture(name, &img, &err)) {
                std::fprintf(stderr, "hfs_convert: fixture %s: %s\n", name, err.c_str());
                std::abort();
            }
            Base b;
            b.bytes = std::move(img.bytes);
            for (int t = 0; t < 3; t++)
                b.trees[t] = locate_tree(b.bytes, kForkAt[t]);
            st->bases.push_back(std::move(b));
        }
        st->fd = memfd_create("hfs_convert", 0);
        st->report_fd = dup(2);
        st->null_fd = open("/dev/null", O_WRONLY);
        if (st->fd < 0 || st->report_fd < 0 || st->null_fd < 0)
            std::abort();
        st->counters_len = counters_size();
        if (st->counters_len) {
            void *p = mmap(nullptr, st->counters_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED)
                std::abort();
            st->shared_counters = static_cast<uint8_t *>(p);
        }
        return st;
    }();
    return *s;
}

// The child's last exit handler (registered before the converter's own, so
// run after them): hands the coverage back and ends the child without the
// fuzzing engine's or the leak checker's exit handlers, which belong to the
// parent.
void child_exit(int status, void *)
{
    State &s = state();
    std::fflush(nullptr);
    if (s.shared_counters)
        std::memcpy(s.shared_counters, counters_begin(), s.counters_len);
    _exit(status);
}

void child_died() { _exit(kSanitizerStatus); }

[[noreturn]] void run_child(const std::vector<std::string> &words)
{
    State &s = state();
    alarm(kChildSeconds);
    if (__sanitizer_set_report_fd)
        __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(s.report_fd)));
    if (__sanitizer_set_death_callback)
        __sanitizer_set_death_callback(child_died);
    dup2(s.null_fd, 1);
    dup2(s.null_fd, 2);
    on_exit(child_exit, nullptr);
    std::vector<char *> argv;
    for (const std::string &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    std::exit(hfs2zemt_main(int(words.size()), argv.data()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    State &s = state();
    const Base &b = s.bases[data[0] % s.bases.size()];
    const int which = (data[1] >> 4) & 3;
    const Tree &t = b.trees[which == 3 ? 0 : which];
    if (t.node_at.empty())
        return 0;
    const uint32_t node = (data[2] | uint32_t(data[3]) << 8) % t.node_at.size();

    // The base, then the node over it (no copy of the image: a large heap
    // would make every fork slower).
    const size_t n = size - 4 < t.node_size ? size - 4 : t.node_size;
    if (ftruncate(s.fd, 0) != 0 || pwrite(s.fd, b.bytes.data(), b.bytes.size(), 0) != ssize_t(b.bytes.size()) ||
        pwrite(s.fd, data + 4, n, off_t(t.node_at[node])) != ssize_t(n))
        std::abort();

    std::vector<std::string> words{"hfs2zemt", "--no-warning"};
    if (data[1] & 1)
        words.push_back("-n");
    if (data[1] & 2)
        words.push_back("-i");
    if (data[1] & 4)
        words.push_back("--force");
    words.push_back("/proc/self/fd/" + std::to_string(s.fd));

    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        std::abort();
    if (pid == 0)
        run_child(words);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
        ;
    if (s.shared_counters)
        std::memcpy(counters_begin(), s.shared_counters, s.counters_len);

    if (WIFSIGNALED(st)) {
        std::fprintf(stderr, "hfs_convert: the conversion ended by signal %d%s\n", WTERMSIG(st),
                     WTERMSIG(st) == SIGALRM ? " (it hung)" : "");
        __builtin_trap();
    }
    const int status = WEXITSTATUS(st);
    if (status != 0 && status != 1) {
        std::fprintf(stderr, "hfs_convert: the conversion ended with status %d\n", status);
        __builtin_trap();
    }
    if (status == 1) {
        char magic[4] = {};
        if (pread(s.fd, magic, 4, 32) != 4)
            std::abort();
        if (std::memcmp(magic, "NXSB", 4) == 0) {
            std::fprintf(stderr, "hfs_convert: a failed conversion left block 0 of a container\n");
            __builtin_trap();
        }
    }
    return 0;
}
