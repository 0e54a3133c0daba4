// zemt_metadump's bundle writer on a handle over an image file (band
// splits, names, repeated bands, the property list, modes, the stream form,
// refusing an existing path), the refusals of the command line, and, as
// root with a loop device, the clean-up after a failing mount program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dev/dev.h"
#include "nx/core_errors.h"
#include "nx/nx_mount.h"
#include "nx/options.h"
#include "platform/mount_args.h"
#include "tools/zemt_metadump/metadump.h"

namespace {

// The Writer tests set the context's block size to this, and the checksum and snapshot tests index
// volume images with it, so it has to equal the block size the fixture formats with.
constexpr uint64_t BS = 4096;

// Reads in binary so that sizes and offsets match the disk. A file that cannot be opened gives an
// empty string, the same as an empty file, so a test that cares about the difference checks the
// path with access.
std::string read_file(const std::string &p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Uses lstat, so a symbolic link reports its own mode and not that of its target. A missing path
// gives 0, which matches none of the modes expected here.
mode_t mode_of(const std::string &p)
{
    struct stat st{};
    return lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array and not a string literal.
        char t[] = "/tmp/metadump_test_XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// A context over an image file whose block b holds the byte b % 251 + 1
// throughout, as the bundle writer sees one.
struct Writer {
    // Declared first because img is built from its path. Members are destroyed in reverse order,
    // so the directory is removed only after the destructor body has closed the device on the
    // image inside it.
    TempDir dir;
    std::string img = dir.path + "/disk.img";
    metadump_ctx ctx{};
    metadump_services svc = metadump_default_services();

    explicit Writer(uint64_t blocks)
    {
        int fd = open(img.c_str(), O_RDWR | O_CREAT, 0600);
        std::vector<uint8_t> b(BS);
        for (uint64_t i = 0; i < blocks; i++) {
            // The added 1 keeps every fill nonzero, so a zero byte in a band means a hole. As 251
            // does not divide the 2048 blocks of a band, matching positions in neighbouring bands
            // differ: block 0 holds 1, block 2048 holds 41.
            std::memset(b.data(), int(i % 251 + 1), BS);
            EXPECT_EQ(pwrite(fd, b.data(), BS, off_t(i * BS)), ssize_t(BS));
        }
        close(fd);
        EXPECT_EQ(dev_init(img.c_str(), O_RDONLY, &ctx.dev), 0);
        ctx.block_size = BS;
        ctx.block_count = blocks;
        ctx.buf = static_cast<uint8_t *>(std::malloc(METADUMP_BUF_SIZE));
        // The value-initialised context would hold 0 here, which is a valid descriptor, so both
        // are marked as not open.
        ctx.bundle_fd = ctx.bands_fd = -1;
        ctx.svc = &svc;
    }
    ~Writer()
    {
        // The files of the bundle need no separate removal here: they lie below dir and go with
        // it.
        ctx.bundle_made = 0;
        remove_sparse_bundle(&ctx);
        dev_close(ctx.dev);
        std::free(ctx.buf);
    }
    // Matches a bundle created in the out directory with the name zemt_metadump and the number 42.
    // The tests make that directory themselves before they create the bundle.
    std::string bundle() const { return dir.path + "/out/zemt_metadump-42.sparsebundle"; }
    // Band files are named in lower-case hexadecimal without leading zeros, so band 10 is a.
    std::string band(uint64_t n) const
    {
        char name[32];
        std::snprintf(name, sizeof name, "/bands/%llx", (unsigned long long)n);
        return bundle() + name;
    }
};

TEST(MetadumpBundle, BandsSplitAtTheirBoundariesAndKeepEveryPiece)
{
    // 25 MiB: bands 0 to 3.
    Writer w(6400);
    // The image size is no multiple of the band size: 25 MiB is three full bands of 8 MiB and 1
    // MiB in band 3.
    ASSERT_EQ(mkdir((w.dir.path + "/out").c_str(), 0755), 0);
    ASSERT_EQ(create_sparse_bundle(&w.ctx, (w.dir.path + "/out").c_str(), "zemt_metadump", 42), 1);
    const uint64_t per_band = SB_BAND_SIZE / BS; // 2048 blocks
    // A run ending exactly at the first boundary: one part in band 0.
    ASSERT_EQ(write_meta_extent_to_sparsebundle(&w.ctx, per_band - 4, 4, nullptr), 0);
    // 1 MiB starting 512 KiB before the next boundary: half in each band.
    ASSERT_EQ(write_meta_extent_to_sparsebundle(&w.ctx, 2 * per_band - 128, 256, nullptr), 0);
    // Band 0 again, elsewhere: both pieces stay.
    ASSERT_EQ(write_meta_extent_to_sparsebundle(&w.ctx, 1, 1, nullptr), 0);
    // A run of no blocks counts as success.
    EXPECT_EQ(write_meta_extent_to_sparsebundle(&w.ctx, 5, 0, nullptr), 0);

    const std::string b0 = read_file(w.band(0)), b1 = read_file(w.band(1)), b2 = read_file(w.band(2));
    // The first write covered blocks 2044 to 2047, so the file already had its full length. The
    // later write of block 1 must neither truncate it nor lose that tail, which the check of block
    // 2047 confirms with the value 40.
    ASSERT_EQ(b0.size(), SB_BAND_SIZE);
    EXPECT_EQ(uint8_t(b0[BS]), 2);                         // block 1
    EXPECT_EQ(uint8_t(b0[0]), 0);                          // block 0 never written
    EXPECT_EQ(uint8_t(b0[(per_band - 1) * BS]), (per_band - 1) % 251 + 1);
    EXPECT_EQ(b1.size(), SB_BAND_SIZE);
    EXPECT_EQ(uint8_t(b1[SB_BAND_SIZE - 1]), (2 * per_band - 1) % 251 + 1);
    // A band file reaches only as far as its last written byte and is not padded. The second run
    // covers blocks 3968 to 4223, so 128 blocks fall in band 1 and the other 128 start at offset 0
    // of band 2.
    EXPECT_EQ(b2.size(), 512u * 1024);
    EXPECT_EQ(uint8_t(b2[0]), (2 * per_band) % 251 + 1);
    EXPECT_EQ(access(w.band(3).c_str(), F_OK), -1) << "a band without data does not exist";

    // Two missing files would compare equal too; the searches below show that the list has
    // content, and so its copy has as well.
    EXPECT_EQ(read_file(w.bundle() + "/Info.plist"), read_file(w.bundle() + "/Info.bckup"));
    const std::string plist = read_file(w.bundle() + "/Info.plist");
    EXPECT_NE(plist.find("<integer>8388608</integer>"), std::string::npos);
    // The size is that of the whole device, 6400 blocks of 4096 bytes, and not the amount of data
    // written.
    EXPECT_NE(plist.find("<integer>26214400</integer>"), std::string::npos) << plist;
    // The empty suffix stands for the bundle directory itself.
    for (const char *p : {"", "/bands"})
        EXPECT_EQ(mode_of(w.bundle() + p), 0700u) << p;
    for (const char *p : {"/Info.plist", "/Info.bckup", "/token", "/bands/0", "/bands/1", "/bands/2"})
        EXPECT_EQ(mode_of(w.bundle() + p), 0600u) << p;
}

TEST(MetadumpBundle, BandTenIsNamedA)
{
    // 22544 blocks: band 10 covers blocks 20480 to 22527, so the image holds all of it and 16
    // blocks more.
    Writer w(22 * 2048 / 2 + 16);
    ASSERT_EQ(mkdir((w.dir.path + "/out").c_str(), 0755), 0);
    ASSERT_EQ(create_sparse_bundle(&w.ctx, (w.dir.path + "/out").c_str(), "zemt_metadump", 42), 1);
    ASSERT_EQ(write_meta_extent_to_sparsebundle(&w.ctx, 10 * 2048, 1, nullptr), 0);
    EXPECT_EQ(read_file(w.bundle() + "/bands/a").size(), BS);
}

// create_sparse_bundle returns 1 when it made the bundle and 0 when it refused, unlike the write
// calls, where 0 is success.
TEST(MetadumpBundle, AnExistingPathIsRefusedAndLeftAlone)
{
    Writer w(16);
    const std::string out = w.dir.path + "/out";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    // A directory already there, with something in it.
    ASSERT_EQ(mkdir(w.bundle().c_str(), 0755), 0);
    std::ofstream(w.bundle() + "/keep") << "mine";
    EXPECT_EQ(create_sparse_bundle(&w.ctx, out.c_str(), "zemt_metadump", 42), 0);
    EXPECT_EQ(read_file(w.bundle() + "/keep"), "mine");
    // No bands directory means the refusal came before anything was added to the directory found
    // there.
    EXPECT_EQ(access((w.bundle() + "/bands").c_str(), F_OK), -1);
    // A link to a directory elsewhere.
    std::system(("rm -rf '" + w.bundle() + "'").c_str());
    const std::string target = w.dir.path + "/target";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(symlink(target.c_str(), w.bundle().c_str()), 0);
    EXPECT_EQ(create_sparse_bundle(&w.ctx, out.c_str(), "zemt_metadump", 42), 0);
    // Following the link would have put the property list in the target.
    EXPECT_EQ(access((target + "/Info.plist").c_str(), F_OK), -1);
    // Linux gives a link the mode 0777. A bundle directory made in its place would show 0700, and
    // a removed link 0.
    EXPECT_EQ(mode_of(w.bundle()) & 0777, 0777u) << "the link is still there";
}

TEST(MetadumpBundle, TheStreamFormCreatesNothing)
{
    Writer w(3000);
    const std::string out_file = w.dir.path + "/stream";
    // Text already buffered has to reach the real standard output before descriptor 1 is
    // redirected, or it would end up at the head of the captured stream.
    fflush(stdout);
    int saved = dup(1);
    int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, 1);
    close(fd);
    int made = create_sparse_bundle(&w.ctx, METADUMP_STREAM, "zemt_metadump", 42);
    int err = write_meta_extent_to_sparsebundle(&w.ctx, 2048 - 2, 4, nullptr);
    // Flushed while descriptor 1 still points at the file, so that buffered output lands there.
    // The results are asserted only after the descriptor is restored, because a failing ASSERT
    // leaves the function at once and would keep the output redirected.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    ASSERT_EQ(made, 1);
    ASSERT_EQ(err, 0);
    const std::string s = read_file(out_file);
    // rfind with position 0 matches only at the start, so this header must be the first output.
    // The size is 3000 blocks of 4096 bytes.
    EXPECT_EQ(s.rfind("> create_sparse_bundle name=\"<DIR>/zemt_metadump-42.sparsebundle\" band-size=8388608 "
                      "size=12288000\n",
                      0),
              0u)
        << s.substr(0, 200);
    // The run covers blocks 2046 to 2049 and is split at block 2048: two blocks at offset 2046 *
    // 4096 = 8380416 of band 0, then two at offset 0 of band 1.
    EXPECT_NE(s.find("> write_band bundle=\"<DIR>/zemt_metadump-42.sparsebundle\" band_num=0 offset=8380416 "
                     "size=8192\n> data binary 8192\n"),
              std::string::npos);
    EXPECT_NE(s.find("band_num=1 offset=0 size=8192\n> data binary 8192\n"), std::string::npos);
    EXPECT_EQ(access((w.dir.path + "/<DIR>").c_str(), F_OK), -1);
}

TEST(MetadumpRun, RefusalsPrintTheUsage)
{
    TempDir d;
    const std::string file = d.path + "/regular";
    std::ofstream(file) << "x";
    metadump_services svc = metadump_default_services();
    // A fixed number makes the name of the default mount directory known, so the last check can
    // show that no refused command line created it.
    svc.pid = 4242;
    // In turn: no disk at all, a regular file, a character device given by its full path, and the
    // same device by its bare name.
    const std::vector<std::vector<std::string>> rows = {
        {"zemt_metadump"},
        {"zemt_metadump", "-d", file},
        {"zemt_metadump", "-d", "/dev/null"},
        {"zemt_metadump", "-d", "null"},
    };
    for (const auto &row : rows) {
        std::vector<char *> argv;
        for (const std::string &a : row)
            argv.push_back(const_cast<char *>(a.c_str()));
        // Ends the array with a null pointer as main would receive it; the count passed on does
        // not include it.
        argv.push_back(nullptr);
        testing::internal::CaptureStderr();
        int rc = zemt_metadump_run(int(row.size()), argv.data(), &svc);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, ZE_EINVAL) << row.size();
        EXPECT_NE(err.find("Usage : zemt_metadump -d <disk>"), std::string::npos) << err;
    }
    EXPECT_EQ(access("/tmp/zemt_metadump_4242_mnt", F_OK), -1);
}

// As root with a loop device: a mount program that fails leaves the given
// mount directory and its contents alone and unmounts nothing.
int g_unmounts = 0;
// Reports success without unmounting anything. The callback has no argument for caller state, so
// the count is kept in a global that the test resets before its run.
int count_unmount(const char *, int)
{
    g_unmounts++;
    return 0;
}

TEST(MetadumpRun, AFailingMountProgramLeavesTheMountDirectoryAlone)
{
    if (geteuid() != 0 || std::system("command -v losetup >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root and losetup";
    TempDir d;
    const std::string img = d.path + "/c.img";
    {
        // The scope closes the new empty file before truncate extends it to 64 MiB.
        std::ofstream f(img);
    }
    ASSERT_EQ(truncate(img.c_str(), 64 << 20), 0);
    nx_format_options_t fo;
    nx_format_options_parse(nullptr, &fo);
    nx_t *nx = nullptr;
    testing::internal::CaptureStdout();
    ASSERT_EQ(nx_format(img.c_str(), nullptr, &fo, nullptr, &nx), 0);
    testing::internal::GetCapturedStdout();
    // The container is closed before a loop device is attached to the same image.
    nx_unmount(nx);
    FILE *p = popen(("losetup -f --show '" + img + "' 2>/dev/null").c_str(), "r");
    char loop[128] = {};
    bool got = p && std::fgets(loop, sizeof loop, p);
    if (p)
        pclose(p);
    // With its error output discarded, a failing losetup prints no line, and the test is skipped
    // rather than failed.
    if (!got)
        GTEST_SKIP() << "no loop device";
    // The newline has to go because the name is used both in a shell command and as the disk
    // argument.
    loop[std::strcspn(loop, "\n")] = 0;
    // Detaches on every way out, a failing ASSERT included. Being declared after the temporary
    // directory, it runs before the image behind the loop device is deleted.
    struct detach {
        std::string dev;
        ~detach() { std::system(("losetup -d " + dev).c_str()); }
    } guard{loop};
    const std::string mnt = d.path + "/mnt", out = d.path + "/out";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    std::ofstream(mnt + "/canary") << "here";
    metadump_services svc = metadump_default_services();
    // Exits with a failure status and mounts nothing, so any unmount counted below would be one
    // for a mount that never happened.
    svc.mount_program = "/bin/false";
    svc.unmount = count_unmount;
    svc.pid = 4343;
    g_unmounts = 0;
    std::vector<std::string> args = {"zemt_metadump", "-d", loop, "-m", mnt, "-o", out};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    int rc = zemt_metadump_run(int(args.size()), argv.data(), &svc);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, ZE_EIO) << "the context could not be built";
    EXPECT_EQ(g_unmounts, 0);
    // The mount directory was given with -m and is not the tool's own, so its contents must
    // survive the clean-up.
    EXPECT_EQ(read_file(mnt + "/canary"), "here");
    EXPECT_EQ(access((out + "/zemt_metadump-4343.sparsebundle").c_str(), F_OK), -1);
}

} // namespace

#include "nx/omap.h"
#include "nx/zemt.h"
#include "tests/support/volume_fixture.h"

namespace {

std::vector<std::vector<uint8_t>> g_ctx_calls;
// Copies the 64-byte argument of each context switch, since the tests compare it after the call
// has returned. Other commands succeed without being recorded.
int capture_ffsctl(int, uint32_t command, void *data, uint32_t)
{
    if (command == ZEMTIOC_SET_CONV_CTX)
        g_ctx_calls.emplace_back(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + 64);
    return 0;
}

// An encrypted volume: one conversion-context switch naming it (UUID at 16,
// mode 2 at 56, zeros elsewhere), its mapped objects read through the crypto
// path and written before the rest; an unencrypted one makes no switch.
TEST(MetadumpRun, EncryptedVolumesSwitchTheConversionContextOnce)
{
    for (bool encrypted : {true, false}) {
        zemt_test::VolumeOptions o;
        o.encrypted = encrypted;
        zemt_test::VolumeFixture v(o, 8192);
        ASSERT_EQ(v.setup_error, 0);
        // Taken while the volume is open, because the superblock is reached through v.fs and v is
        // closed before the image is made.
        uint8_t uuid[16];
        std::memcpy(uuid, zemt_sb(v.fs)->zemt_vol_uuid, 16);
        v.close();
        nx_t *nx = nullptr;
        auto img = v.dev->crash_image(v.dev->barriers(), {});
        ASSERT_EQ(load_nx_and_oc_dev(nullptr, img->handle(), &nx), 0);
        metadump_services svc = metadump_default_services();
        svc.ffsctl = capture_ffsctl;
        metadump_ctx ctx{};
        ctx.svc = &svc;
        ctx.bundle_fd = ctx.bands_fd = -1;
        ctx.dev = img->handle();
        ctx.block_size = nx_block_size(nx);
        ctx.block_count = nx->nx_raw->nx_block_count;
        ctx.bitmap_blocks = 1;
        // One block of bits: 512 words for a block size of 4096, enough for 32768 blocks.
        ctx.bitmap_words = (ctx.block_size + 7) / 8;
        // A set bit means the block is to be dumped. The map starts full, and the clearing passes
        // take out file data and free space, leaving the metadata.
        std::vector<uint64_t> bm(ctx.bitmap_words, ~0ull);
        ctx.bitmap = bm.data();
        ctx.buf = static_cast<uint8_t *>(std::malloc(METADUMP_BUF_SIZE));
        TempDir d;
        ASSERT_EQ(create_sparse_bundle(&ctx, d.path.c_str(), "zemt_metadump", 7), 1);
        ASSERT_EQ(clear_data_extents(nx, &ctx), 0);
        ASSERT_EQ(clear_free_extents(nx, &ctx), 0);
        ASSERT_EQ(annotate_crypto_meta_extents(nx, &ctx), 0);
        // Both records are emptied just before the write pass, so the reads made while loading the
        // container and building the bitmaps do not count.
        g_ctx_calls.clear();
        img->clear_log();
        ASSERT_EQ(write_meta_bitmaps_extents(&ctx), 0);
        if (encrypted) {
            ASSERT_EQ(g_ctx_calls.size(), 1u);
            std::vector<uint8_t> want(64, 0);
            std::memcpy(want.data() + 16, uuid, 16);
            want[56] = 2;
            EXPECT_EQ(g_ctx_calls[0], want);
            // The first reads are the volume's objects, through a crypto state.
            ASSERT_FALSE(img->log().empty());
            // Looking at the first entry is what checks the order: had the unencrypted blocks been
            // written first, it would carry no crypto state.
            EXPECT_TRUE(img->log().front().crypto);
            size_t crypto_reads = 0;
            for (const auto &r : img->log())
                crypto_reads += r.op == zemt_test::DevOp::Read && r.crypto;
            EXPECT_GT(crypto_reads, 0u);
        } else {
            EXPECT_TRUE(g_ctx_calls.empty());
            for (const auto &r : img->log())
                EXPECT_FALSE(r.crypto);
        }
        // Iterates by reference so that the pointers in the context itself are reset. Entries
        // never allocated are null, which free accepts. The main bitmap is not freed, as it
        // belongs to the vector.
        for (uint64_t *&vb : ctx.vol_bitmap) {
            std::free(vb);
            vb = nullptr;
        }
        std::free(ctx.buf);
        ctx.bundle_made = 0;
        remove_sparse_bundle(&ctx);
        ctx.dev = nullptr;
        unload_nx_and_oc(nx);
    }
}

} // namespace

namespace {

// An extent-reference node whose checksum fails is still walked, and its
// block is dumped as it is on the disk.
TEST(MetadumpRun, ANodeFailingItsChecksumIsDumpedAsItIs)
{
    zemt_test::VolumeFixture v({}, 8192);
    ASSERT_EQ(v.setup_error, 0);
    // This object identifier is used directly as a block number below, so it has to be read before
    // the volume is closed.
    const uint64_t node = zemt_sb(v.fs)->zemt_extentref_tree_oid;
    v.close();
    auto img = v.dev->crash_image(v.dev->barriers(), {});
    std::vector<uint8_t> blk(BS);
    img->read_bytes(node * BS, blk.data(), BS);
    blk[BS - 1] ^= 0x5a; // the checksum no longer holds
    img->write_bytes(node * BS, blk.data(), BS);
    nx_t *nx = nullptr;
    ASSERT_EQ(load_nx_and_oc_dev(nullptr, img->handle(), &nx), 0);
    metadump_services svc = metadump_default_services();
    metadump_ctx ctx{};
    ctx.svc = &svc;
    ctx.bundle_fd = ctx.bands_fd = -1;
    ctx.dev = img->handle();
    ctx.block_size = BS;
    ctx.block_count = nx->nx_raw->nx_block_count;
    ctx.bitmap_words = (BS + 7) / 8;
    std::vector<uint64_t> bm(ctx.bitmap_words, ~0ull);
    ctx.bitmap = bm.data();
    ctx.buf = static_cast<uint8_t *>(std::malloc(METADUMP_BUF_SIZE));
    TempDir d;
    ASSERT_EQ(create_sparse_bundle(&ctx, d.path.c_str(), "zemt_metadump", 8), 1);
    EXPECT_EQ(clear_data_extents(nx, &ctx), 0) << "the damaged node is walked";
    EXPECT_EQ(clear_free_extents(nx, &ctx), 0);
    EXPECT_EQ(write_meta_bitmaps_extents(&ctx), 0);
    const std::string band = read_file(std::string(ctx.bundle_path) + "/bands/0");
    // Band 0 holds only the first 2048 blocks, so the node must lie among them; this stops the
    // comparison from reading past the end of the string.
    ASSERT_GE(band.size(), (node + 1) * BS);
    // Compared with the altered bytes, so a block left out, zeroed or given a new checksum would
    // fail.
    EXPECT_EQ(std::memcmp(band.data() + node * BS, blk.data(), BS), 0);
    std::free(ctx.buf);
    ctx.bundle_made = 0;
    remove_sparse_bundle(&ctx);
    ctx.dev = nullptr;
    unload_nx_and_oc(nx);
}

} // namespace

#include "nx/fs_data.h"
#include "nx/fs_inode.h"
#include "nx/fs_snap.h"
#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/tx.h"
#include "tests/support/file_data.h"
#include "tests/support/fs_objects.h"

namespace {

// Collects each file extent as a first block and a block count, and answers 1 at a record of
// another kind.
int extent_cb(jobj_t *j, void *arg)
{
    if (j->kind != JOBJ_FILE_EXTENT)
        return 1;
    auto *e = reinterpret_cast<jobj_file_extent_t *>(j);
    // The length is in bytes and is rounded up to whole blocks: 131072 gives 32, and 5000 would
    // give 2.
    static_cast<std::vector<std::pair<uint64_t, uint64_t>> *>(arg)->emplace_back(e->phys_block_num,
                                                                               (e->length + BS - 1) / BS);
    return 0;
}

// File data written before a snapshot is named only by the snapshot's own
// extent-reference tree: it is left out of the dump all the same.
TEST(MetadumpRun, FileDataBehindASnapshotIsLeftOut)
{
    zemt_test::VolumeFixture v(zemt_test::with_root_dirs(), 8192);
    ASSERT_EQ(v.setup_error, 0);
    int err = 0;
    jobj_inode_t *ino = zemt_test::create_object(v.fs, nullptr, "f", 0100644, &err);
    ASSERT_NE(ino, nullptr);
    std::vector<uint8_t> bytes = zemt_test::pattern(32 * BS, 3);
    uint64_t n = bytes.size();
    ASSERT_EQ(fs_write_file(v.fs, ino, 0, bytes.data(), &n), 0);
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    // A search key for the file's records, starting from its first possible extent. It is needed
    // only for the walk and is released right after it.
    auto *m = reinterpret_cast<jobj_file_extent_t *>(jobj_alloc(JOBJ_FILE_EXTENT, 0, ino->private_id));
    m->logical_addr = FEXT_OFFSET_FIRST;
    iterate_jobjs(v.fs, FS_TREE_ROOT, 0, &m->hdr, extent_cb, &runs);
    jobj_release(&m->hdr);
    inode_release(ino);
    // Without any runs the loop at the end would check nothing and the test would pass.
    ASSERT_FALSE(runs.empty());
    // The file data is committed before the snapshot is taken, so its extents belong to the state
    // the snapshot keeps.
    ASSERT_EQ(tx_finish(v.nx, TXF_WAIT), 0);
    jobj_snap_metadata_t *snap = clone_fs(v.fs, reinterpret_cast<const uint8_t *>("s1"), 2, &err);
    ASSERT_NE(snap, nullptr) << err;
    jobj_release(&snap->hdr);
    v.close();
    auto img = v.dev->crash_image(v.dev->barriers(), {});
    nx_t *nx = nullptr;
    ASSERT_EQ(load_nx_and_oc_dev(nullptr, img->handle(), &nx), 0);
    metadump_services svc = metadump_default_services();
    metadump_ctx ctx{};
    // No buffer or bundle is set up, because this test only inspects the bitmap and writes no
    // dump.
    ctx.svc = &svc;
    ctx.block_size = BS;
    ctx.block_count = nx->nx_raw->nx_block_count;
    ctx.bitmap_words = (BS + 7) / 8;
    std::vector<uint64_t> bm(ctx.bitmap_words, ~0ull);
    ctx.bitmap = bm.data();
    // The pass for free space is left out on purpose, so a cleared bit can only come from the pass
    // for file data.
    ASSERT_EQ(clear_data_extents(nx, &ctx), 0);
    // Each word holds 64 blocks, lowest bit first: block 130 is bit 2 of word 2.
    for (auto [start, count] : runs)
        for (uint64_t b = start; b < start + count; b++)
            EXPECT_FALSE(bm[b / 64] >> (b % 64) & 1) << "file block " << b << " would be dumped";
    unload_nx_and_oc(nx);
}

} // namespace
