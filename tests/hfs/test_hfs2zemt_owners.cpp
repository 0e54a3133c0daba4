// Blocks with two owners: a fork recorded in place, a symbolic link's forks
// (freed once block 0 is written) and the HFS Plus metadata (freed then too)
// must each own their blocks alone, and in use in the HFS bitmap. A volume
// where they do not fails before block 0, its allocated blocks unchanged;
// converted, the second owner's data would be freed while in use.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hfs/hfs2zemt.h"
#include "hfs/hfs_format.h"
#include "tests/hfs/lib/hfs_format_into.h"
#include "tests/hfs/lib/hfs_kit.h"

namespace {

// Each case copies the kit's clean image, points one file record's first extent at a chosen block,
// saves the copy and runs the converter on it in a child process. The exit status and the bytes
// left in the file then tell whether the volume was refused in time. The helpers read big-endian
// structures straight from the image held here, and they scale block numbers by bs, so bs must be
// set from the volume header before the first lookup.
struct Volume {
    std::vector<uint8_t> bytes;
    uint32_t bs = 0;
    uint8_t *vh() { return bytes.data() + HFSP_VH_OFFSET; }
};

// Byte offset of the file record of catalog node id `id` (a raw walk of the
// kit's contiguous catalog leaves).
size_t file_record(Volume &v, uint32_t id)
{
    const uint8_t *fork = v.vh() + offsetof(hfsp_volume_header, catalog_file);
    const uint64_t start = uint64_t(be32(fork, offsetof(hfsp_fork_data, extents))) * v.bs;
    const uint32_t ns = be16(v.bytes.data() + start, HFSP_HDR_AT + offsetof(hfsp_btree_header, node_size));
    const uint64_t nodes = be64(fork, 0) / ns;
    // Node 0 is the tree's header node, so leaves are looked for from node 1 on.
    for (uint64_t n = 1; n < nodes; n++) {
        const uint8_t *node = v.bytes.data() + start + n * ns;
        // The kind is a signed byte and a leaf's is -1; without the cast, 255 would not match it.
        if (int8_t(node[8]) != HFSP_NODE_LEAF)
            continue;
        for (uint16_t i = 0; i < be16(node, 10); i++) {
            // Record offsets are stored backwards from the node's end: record 0 in the last two
            // bytes, record 1 in the two before.
            uint16_t off = be16(node, ns - 2 * (i + 1));
            uint16_t klen = be16(node, off);
            size_t rec = size_t(start + n * ns + off + 2 + klen);
            if (be16(v.bytes.data(), rec) == HFSP_FILE_RECORD && be32(v.bytes.data(), rec + 8) == id)
                return rec;
        }
    }
    return 0;
}

// The first extent of a record's data fork.
void set_extent(Volume &v, size_t rec, uint32_t start, uint32_t count)
{
    // The data fork starts at byte 88 of a file record and its extents 16 bytes later, hence 104;
    // the fork's size is left alone.
    put_be32(v.bytes.data(), rec + 104, start);
    put_be32(v.bytes.data(), rec + 108, count);
}

bool in_use(Volume &v, uint64_t block)
{
    const uint8_t *fork = v.vh() + offsetof(hfsp_volume_header, allocation_file);
    const uint64_t at = uint64_t(be32(fork, offsetof(hfsp_fork_data, extents))) * v.bs + block / 8;
    // The highest bit comes first: block 10 is bit 5 of byte 1.
    return (v.bytes[at] >> (7 - block % 8)) & 1;
}

int convert(const std::string &path)
{
    // A child process keeps an exit or a crash inside the converter from ending the test run.
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        // A hanging conversion is killed by SIGALRM and comes back as 128 plus the signal number,
        // which matches no expected status.
        alarm(60);
        hfs2zemt_settings_reset();
        char a0[] = "hfs2zemt", a1[] = "--no-warning";
        std::string p = path;
        char *argv[] = {a0, a1, p.data(), nullptr};
        int rc = hfs2zemt_main(3, argv);
        // _exit does not flush stdio, so it is done by hand.
        std::fflush(nullptr);
        _exit(rc);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

} // namespace

TEST(Hfs2zemtOwners, BlocksOwnedTwiceOrFreeFailBeforeBlockZero)
{
    hfs_kit::Image img;
    std::string err;
    ASSERT_TRUE(hfs_kit::make_fixture("clean", &img, &err)) << err;
    Volume base{img.bytes};
    base.bs = be32(base.vh(), offsetof(hfsp_volume_header, block_size));
    const uint32_t total = be32(base.vh(), offsetof(hfsp_volume_header, total_blocks));
    const size_t hello = file_record(base, img.ids.at("hello.txt"));
    const size_t link = file_record(base, img.ids.at("docs/link"));
    const size_t tagged = file_record(base, img.ids.at("tagged"));
    ASSERT_TRUE(hello && link && tagged);
    const uint32_t hello_block = be32(base.bytes.data(), hello + 104);
    const uint32_t catalog_block =
        be32(base.vh(), offsetof(hfsp_volume_header, catalog_file) + offsetof(hfsp_fork_data, extents));
    uint32_t free_block = 0;
    // Zero doubles as "none found yet", which the assertion after the loop relies on.
    for (uint32_t b = total / 2; b < total && !free_block; b++)
        if (!in_use(base, b))
            free_block = b;
    ASSERT_NE(free_block, 0u);

    struct Case {
        const char *what;
        size_t rec;
        uint32_t start;
        int status;
    } cases[] = {
        {"as it is", 0, 0, 0},
        {"a symbolic link over a file's block", link, hello_block, 1},
        {"a symbolic link over a block free in the bitmap", link, free_block, 1},
        {"a file over another file's block", tagged, hello_block, 1},
        {"a file over a catalog block", hello, catalog_block, 1},
        {"a file over the alternate volume header's block", hello, total - 1, 1},
    };
    const std::string path = ::testing::TempDir() + "hfs2zemt_owners" + std::to_string(getpid()) + ".img";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Volume v = base;
        if (c.rec)
            set_extent(v, c.rec, c.start, 1);
        hfs_kit::Image out;
        out.bytes = v.bytes;
        ASSERT_TRUE(out.save(path));
        EXPECT_EQ(convert(path), c.status);
        std::vector<uint8_t> now = hfs_kit::read_file(path);
        ASSERT_EQ(now.size(), v.bytes.size());
        if (c.status == 0) {
            EXPECT_EQ(std::memcmp(now.data() + 32, "NXSB", 4), 0);
            continue;
        }
        for (uint64_t b = 0; b < total; b++) {
            if (in_use(v, b)) {
                // Use is judged by the bitmap before the conversion; blocks free there may have
                // been written.
                ASSERT_EQ(std::memcmp(now.data() + b * v.bs, v.bytes.data() + b * v.bs, v.bs), 0) << "block " << b;
            }
        }
    }
    unlink(path.c_str());
}
