// Slices: which volumes are refused and why, the volume UUID, special files,
// fork streams, the free-block search and the initial allocation bitmap.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "hfs/hfs_btree.h"
#include "hfs/vm.h"
#include "nx/core_errors.h"
#include "tests/common/test_env.h"
#include "tests/hfs/lib/hfs_fixture_file.h"

namespace {

// A fixture written to a temporary file and opened, with the file removed at the end. img must be
// declared before path, because path's initializer fills it. Pass false for open to keep the slice
// closed, for tests that expect open_slice itself to fail.
struct Vol {
    hfs_kit::Image img;
    std::string path;
    hfs_kit::Opened o;
    explicit Vol(const std::string &fixture, bool open = true) : path(hfs_kit::fixture_file(fixture, &img))
    {
        EXPECT_FALSE(path.empty());
        EXPECT_TRUE(hfs_kit::open_device(path, &o));
        if (open)
            EXPECT_EQ(hfs_kit::open_slice(&o), 0);
    }
    ~Vol() { unlink(path.c_str()); }
};

// Sets the global verbosity for one scope. The destructor also clears force, so a test that sets
// it after creating a Quiet can't pass it on to the next test, even when an assertion returns
// early.
struct Quiet {
    Quiet() { g_hfs_settings.verbose = 1; }
    ~Quiet()
    {
        g_hfs_settings.verbose = 0;
        g_hfs_settings.force = 0;
    }
};

// A refusal ends the process with status 1, so each volume is opened in the child process of
// EXPECT_EXIT. The pattern ties the message to the location and error code that follow it.
TEST(HfsVol, RefusedVolumes)
{
    struct Case {
        const char *fixture;
        const char *message;
        int location;
        int error;
    };
    const Case cases[] = {
        {"bad-version", "Invalid HFSPlus version \\(5\\)", 87, HFS_ERR_NOT_HFS},
        {"bad-hfsx-version", "Invalid HFSX version \\(4\\)", 88, HFS_ERR_NOT_HFS},
        {"not-hfs", "Not an HFS volume\\? \\(signature 0x4244\\)", 89, HFS_ERR_NOT_HFS},
        {"inconsistent", "Volume marked inconsistent!  Cannot convert.", 90, HFS_ERR_INCONSISTENT},
        {"unclean", "Volume not cleanly unmounted and not journaled!  Cannot convert.", 91, HFS_ERR_UNCLEAN},
    };
    Quiet q;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        Vol v(c.fixture, false);
        // Anything, line ends included, may stand between the message and the location. The
        // messages are patterns as well, hence the escaped parentheses and question mark.
        std::string re = std::string(c.message) + "(.|\n)*location=" + std::to_string(c.location) +
                         " error=" + std::to_string(c.error);
        EXPECT_EXIT(hfs_kit::open_slice(&v.o), ::testing::ExitedWithCode(1), re);
    }
}

// The two volumes that are refused for their state, not their format, open when force is set, and
// a note on stderr says so.
TEST(HfsVol, ForceConvertsMarkedVolumes)
{
    Quiet q;
    g_hfs_settings.force = 1;
    for (const char *f : {"inconsistent", "unclean"}) {
        SCOPED_TRACE(f);
        Vol v(f, false);
        testing::internal::CaptureStderr();
        EXPECT_EQ(hfs_kit::open_slice(&v.o), 0);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Continuing."), std::string::npos);
    }
}

TEST(HfsVol, BlockSizeAndTotalBlocksMustFit)
{
    struct Case {
        const char *what;
        // The byte offset of a 32-bit field within the volume header.
        size_t field;
        uint32_t value;
    };
    // One case for each bound. 256 and 131072 are powers of two, so only the range check can
    // refuse them, and 2^30 blocks would take 512 GiB even at 512 bytes each.
    const Case cases[] = {
        {"block size no power of two", offsetof(hfsp_volume_header, block_size), 3000},
        {"block size below 512", offsetof(hfsp_volume_header, block_size), 256},
        {"block size above 65536", offsetof(hfsp_volume_header, block_size), 131072},
        {"more blocks than the slice holds", offsetof(hfsp_volume_header, total_blocks), 1u << 30},
        {"no blocks", offsetof(hfsp_volume_header, total_blocks), 0},
    };
    Quiet q;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hfs_kit::Image img;
        std::string err;
        ASSERT_TRUE(hfs_kit::make_fixture("clean", &img, &err));
        // The header is changed in memory before the file is written; its fields are big-endian.
        put_be32(img.bytes.data(), HFSP_VH_OFFSET + c.field, c.value);
        std::string path = hfs_kit::temp_image(img.bytes, "vh");
        {
            hfs_kit::Opened o;
            ASSERT_TRUE(hfs_kit::open_device(path, &o));
            EXPECT_EXIT(hfs_kit::open_slice(&o), ::testing::ExitedWithCode(1), "location=89 error=-120");
        }
        unlink(path.c_str());
    }
}

TEST(HfsVol, UuidIsTheNameBasedMd5OfTheVolumeId)
{
    if (std::system("python3 -c 'pass' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3 is not available";
    Vol v("clean");
    // A second build of the same fixture must get the same UUID, so nothing random or time-based
    // may go into it.
    Vol again("clean");
    EXPECT_EQ(std::memcmp(v.o.vol.uuid, again.o.vol.uuid, 16), 0);
    // The high half of byte 6 is the version, 3 for MD5 of a name, and the top two bits of byte 8
    // are the variant, binary 10.
    EXPECT_EQ(v.o.vol.uuid[6] >> 4, 3);
    EXPECT_EQ(v.o.vol.uuid[8] & 0xC0, 0x80);
    // Python computes the value independently: MD5 over a 16-byte namespace and the volume id as 8
    // big-endian bytes, with version and variant then forced. A digest byte 6 of 0xAB becomes 0x0B
    // | 0x30 = 0x3B.
    std::string cmd =
        "python3 -c \"import hashlib;d=bytearray(hashlib.md5(bytes.fromhex('b3e20f39f29211d697a400306543ecac')"
        "+(0x0123456789abcdef).to_bytes(8,'big')).digest());d[6]=(d[6]&15)|48;d[8]=(d[8]&63)|128;print(d.hex())\"";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[64] = {};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    pclose(p);
    char ours[40];
    // Each call writes two digits and a NUL that the next one overwrites; the last NUL lands at
    // index 32, inside the 40 bytes.
    for (int i = 0; i < 16; i++)
        std::snprintf(ours + 2 * i, 3, "%02x", v.o.vol.uuid[i]);
    EXPECT_EQ(std::string(ours), std::string(line, 32));
}

TEST(HfsVol, SpecialFilesAndPrivateDirectories)
{
    Vol j("journal-empty");
    EXPECT_EQ(j.o.vol.journal_id, j.img.ids.at(".journal"));
    EXPECT_EQ(j.o.vol.journal_info_id, j.img.ids.at(".journal_info_block"));
    ASSERT_NE(j.o.vol.journal_info, nullptr);
    uint64_t off;
    // The journal info block must be a single extent, and its place found through the catalog must
    // agree with the offset the volume holds.
    EXPECT_EQ(hfs_stream_contiguous(j.o.vol.journal_info, &off), 1);
    EXPECT_EQ(off, j.o.vol.jib_offset);
    EXPECT_EQ(j.o.vol.hotfiles, nullptr);
    Vol d("dir-hardlink");
    EXPECT_EQ(d.o.vol.dir_private_dir_id, d.img.ids.at(".HFS+ Private Directory Data\r"));
    // A special file or directory the volume does not have shows as id 0 or a null stream, not as
    // an error.
    EXPECT_EQ(d.o.vol.private_dir_id, 0u);
    EXPECT_EQ(d.o.vol.journal, nullptr);
}

// The data fork of a file of the catalog.
hfs_stream *data_stream(hfs_vol *vol, const char *name, uint64_t *size)
{
    // Works for files in the root directory only, since the key's parent is fixed. The caller owns
    // the returned stream and has to dispose of it.
    hfsp_catalog_key key;
    hfs_catalog_key_init(HFSP_ROOT_FOLDER_ID, name, &key);
    hfs_btree_iter *it;
    EXPECT_EQ(hfs_btree_iter_create(vol->catalog, &it), 0);
    hfs_record r;
    EXPECT_EQ(hfs_btree_search(it, reinterpret_cast<uint8_t *>(&key), hfs_catalog_key_bytes(&key), &r), 0);
    // The record holds the first eight extents; the file id read below lets the stream find
    // further ones in the extents overflow file.
    hfsp_extent_desc ext[8];
    std::memcpy(ext, r.data + offsetof(hfsp_file, data_fork) + offsetof(hfsp_fork_data, extents), sizeof ext);
    *size = be64(r.data, offsetof(hfsp_file, data_fork));
    uint32_t id = be32(r.data, offsetof(hfsp_file, file_id));
    hfs_btree_iter_free(it);
    hfs_stream *s = nullptr;
    EXPECT_EQ(hfs_stream_create(vol, ext, id, &s), 0);
    return s;
}

TEST(HfsVol, FragmentedForksReadWhole)
{
    Vol v("fragmented");
    uint64_t size;
    hfs_stream *s = data_stream(&v.o.vol, "frag.bin", &size);
    ASSERT_NE(s, nullptr);
    // Twelve extents are more than the eight a catalog record holds, so four must have come from
    // overflow records.
    EXPECT_EQ(s->extent_count, 12u);
    EXPECT_EQ(s->total_blocks * 4096, hfs_stream_alloc_bytes(s));
    std::vector<uint8_t> got(size);
    ASSERT_EQ(hfs_read(s, 0, static_cast<uint32_t>(size), got.data()), 0);
    // The kit writes the same bytes as the fixture's pattern; compare with a second build.
    hfs_kit::Image again;
    std::string err;
    ASSERT_TRUE(hfs_kit::make_fixture("fragmented", &again, &err));
    std::vector<uint8_t> want;
    // The expected bytes are cut straight out of a fresh image, extent by extent in blocks of
    // 4096, without the stream code. The unused end of the last block is then cut off by the
    // resize.
    for (uint32_t i = 0; i < s->extent_count; i++)
        want.insert(want.end(), again.bytes.begin() + static_cast<size_t>(s->extents[i].start_block) * 4096,
                    again.bytes.begin() + static_cast<size_t>(s->extents[i].start_block + s->extents[i].block_count) * 4096);
    want.resize(size);
    EXPECT_EQ(got, want);
    uint64_t at, n;
    // The first byte of the second extent. Mapping 10 bytes beyond it must land 10 bytes into that
    // extent, and the length of 2^30 asked for must shrink to what is left of it.
    const uint64_t second = static_cast<uint64_t>(s->extents[0].block_count) * 4096;
    hfs_stream_map(s, second + 10, 1u << 30, &at, &n);
    EXPECT_EQ(at, static_cast<uint64_t>(s->extents[1].start_block) * 4096 + 10);
    EXPECT_EQ(n, static_cast<uint64_t>(s->extents[1].block_count) * 4096 - 10) << "clipped to the extent";
    // The first offset behind the last extent has no place on the device, and mapping it ends the
    // process.
    uint64_t end = hfs_stream_alloc_bytes(s);
    Quiet q;
    EXPECT_EXIT(hfs_stream_map(s, end, 1, &at, &n), ::testing::ExitedWithCode(1), "location=86 error=-123");
    hfs_stream_dispose(s);
}

// The boundary case: eight blocks in eight extents fill the catalog record exactly, so the stream
// must be complete without any overflow record.
TEST(HfsVol, EightExtentsNeedNoOverflowRecord)
{
    hfs_kit::Spec spec;
    hfs_kit::Entry e;
    e.path = "eight";
    e.data.assign(8 * 4096, 'e');
    e.extents = 8;
    spec.entries.push_back(e);
    hfs_kit::Image img;
    std::string err;
    ASSERT_TRUE(hfs_kit::build(spec, &img, &err));
    std::string path = hfs_kit::temp_image(img.bytes, "eight");
    {
        hfs_kit::Opened o;
        ASSERT_TRUE(hfs_kit::open_device(path, &o));
        ASSERT_EQ(hfs_kit::open_slice(&o), 0);
        uint64_t size;
        hfs_stream *s = data_stream(&o.vol, "eight", &size);
        EXPECT_EQ(s->extent_count, 8u);
        std::vector<uint8_t> b(size);
        EXPECT_EQ(hfs_read(s, 0, static_cast<uint32_t>(size), b.data()), 0);
        EXPECT_EQ(b, std::vector<uint8_t>(size, 'e'));
        hfs_stream_dispose(s);
    }
    unlink(path.c_str());
}

// The allocation file's bit of HFS block b (1 = in use).
bool hfs_bit(hfs_vol *vol, uint64_t b)
{
    // HFS counts bits from the most significant one: block 8 is bit 7 of byte 1, the mask 0x80.
    uint8_t byte;
    EXPECT_EQ(hfs_read(vol->allocation, b / 8, 1, &byte), 0);
    return (byte >> (7 - b % 8)) & 1;
}

// The first and last block count as in use whatever the bitmap says. Of 1000 blocks these are 0
// and 999; numbers past the end give true as well.
bool reserved(hfs_vol *vol, uint64_t b)
{
    return b == 0 || b + 1 >= vol->total_blocks;
}

// The container counts bits from the least significant one, the reverse of HFS, so each byte comes
// back mirrored. Reserved blocks and blocks past the end of the volume must read as in use.
TEST(HfsVol, AllocationBitmapAsTheContainerSeesIt)
{
    Vol v("empty");
    hfs2zemt_ctx &ctx = v.o.ctx;
    hfs_vol *vol = &v.o.vol;
    std::mt19937 rng(static_cast<uint32_t>(zemt_test::seed()));
    // Random in-use bits over the free part of the volume.
    std::vector<uint8_t> bm(static_cast<size_t>(hfs_stream_alloc_bytes(vol->allocation)));
    ASSERT_EQ(hfs_read(vol->allocation, 0, static_cast<uint32_t>(bm.size()), bm.data()), 0);
    // The first two bytes and the end of the bitmap are left out of the random filling; byte 1
    // gets a known value below for the check of the bit order.
    for (size_t i = 2; i < (vol->total_blocks - 8) / 8; i++)
        bm[i] = static_cast<uint8_t>(rng());
    bm[1] = 0x80;
    ASSERT_EQ(hfs_write(vol->allocation, 0, static_cast<uint32_t>(bm.size()), bm.data()), 0);

    // A raw byte 0x80 (block 8 in use) reads as 0x01.
    uint8_t one;
    ASSERT_EQ(hfs_read_alloc_bitmap(&ctx, 1, 1, &one), 0);
    EXPECT_EQ(one, 0x01);
    for (int round = 0; round < 20; round++) {
        // The window may start or run past the end of the volume, so the filling with ones behind
        // the last block is tested too.
        uint64_t byte = rng() % ((vol->total_blocks + 64) / 8);
        uint32_t len = 1 + rng() % 64;
        std::vector<uint8_t> got(len);
        ASSERT_EQ(hfs_read_alloc_bitmap(&ctx, byte, len, got.data()), 0);
        for (uint64_t k = 0; k < 8ull * len; k++) {
            uint64_t b = byte * 8 + k;
            bool want = b >= vol->total_blocks || reserved(vol, b) || hfs_bit(vol, b);
            ASSERT_EQ((got[k / 8] >> (k % 8)) & 1, want ? 1 : 0) << "block " << b;
        }
    }
}

TEST(HfsVol, FreeBlocksComeFromHfsFreeSpaceMovingForward)
{
    Vol v("empty");
    hfs2zemt_ctx &ctx = v.o.ctx;
    hfs_vol *vol = &v.o.vol;
    std::mt19937 rng(static_cast<uint32_t>(zemt_test::seed()) + 1);
    std::vector<uint8_t> bm(static_cast<size_t>(hfs_stream_alloc_bytes(vol->allocation)));
    ASSERT_EQ(hfs_read(vol->allocation, 0, static_cast<uint32_t>(bm.size()), bm.data()), 0);
    // The AND of two random values sets a bit with a chance of one in four, so runs of one to
    // three free blocks are common but have gaps between them.
    for (size_t i = 2; i < vol->total_blocks / 8; i++)
        bm[i] = static_cast<uint8_t>(rng() & rng());
    ASSERT_EQ(hfs_write(vol->allocation, 0, static_cast<uint32_t>(bm.size()), bm.data()), 0);
    auto used = [&](uint64_t b) { return b >= vol->total_blocks || reserved(vol, b) || hfs_bit(vol, b); };
    uint64_t prev_hint = vol->alloc_hint;
    for (int round = 0; round < 30; round++) {
        uint64_t want = 1 + rng() % 3;
        uint64_t hint = vol->alloc_hint, first;
        // Whether a run of `want` free blocks is left at or after the hint.
        uint64_t expect = ~0ull;
        // A plain count of consecutive free blocks as the model: with want = 3, a run that is
        // complete at b = 12 starts at 12 + 1 - 3 = 10.
        for (uint64_t b = hint, run = 0; b < vol->total_blocks; b++) {
            run = used(b) ? 0 : run + 1;
            if (run == want) {
                expect = b + 1 - want;
                break;
            }
        }
        // With no run left the search ends the process. That happens in a child, and there is
        // nothing more to find afterwards, so the rounds stop.
        if (expect == ~0ull) {
            EXPECT_EXIT(hfs_find_free_blocks(&ctx, want, &first), ::testing::ExitedWithCode(1), "");
            break;
        }
        ASSERT_EQ(hfs_find_free_blocks(&ctx, want, &first), 0);
        EXPECT_EQ(first, expect) << "the first fitting run at or after the hint";
        for (uint64_t b = first; b < first + want; b++)
            EXPECT_FALSE(used(b)) << "block " << b << " is in use";
        // The hint must not go back, or blocks handed out before could be found again: the search
        // does not rely on the bitmap to mark them.
        EXPECT_GE(vol->alloc_hint, prev_hint);
        prev_hint = vol->alloc_hint;
    }
}

TEST(HfsVol, LargerHfsBlocksGiveRoundedUpRuns)
{
    Vol v("bs8192");
    // Set by hand to half the volume's block size, so that two container blocks lie in each HFS
    // block.
    v.o.ctx.block_size = 4096;
    uint64_t first;
    uint32_t hint = v.o.vol.alloc_hint;
    ASSERT_EQ(hfs_find_free_blocks(&v.o.ctx, 3, &first), 0);
    EXPECT_EQ(first % 2, 0u) << "container blocks of an HFS block start on its boundary";
    EXPECT_GE(v.o.vol.alloc_hint, hint + 2) << "3 container blocks of 4096 are 2 HFS blocks of 8192";
    // Two container blocks share one HFS bit.
    std::vector<uint8_t> got(2);
    ASSERT_EQ(hfs_read_alloc_bitmap(&v.o.ctx, 0, 2, got.data()), 0);
    // Bits 0 and 1, 2 and 3, and so on belong to the same HFS block and must be equal.
    for (int k = 0; k < 16; k += 2)
        EXPECT_EQ((got[k / 8] >> (k % 8)) & 1, (got[(k + 1) / 8] >> ((k + 1) % 8)) & 1);
}

TEST(HfsVol, OffsetsOutsideTheContainer)
{
    Vol v("clean");
    uint64_t z, n;
    ASSERT_EQ(hfs_to_zemt(&v.o.vol, 8192, 4096, &z, &n), 0);
    EXPECT_EQ(z, 8192u);
    EXPECT_EQ(n, 4096u);
    // With the container starting at byte 16384, an HFS offset of 8192 lies before it and has no
    // container address.
    v.o.ctx.container_offset = 16384;
    EXPECT_EQ(hfs_to_zemt_checked(&v.o.vol, 8192, 4096, &z, &n), HFS_ERR_OUTSIDE_CONTAINER);
    // These 4096 bytes end exactly at the container's end and are accepted; starting one byte
    // later, the range sticks out by one byte and is refused.
    EXPECT_EQ(hfs_to_zemt_checked(&v.o.vol, 16384 + v.o.ctx.device_size - 4096, 4096, &z, &n), 0);
    EXPECT_EQ(hfs_to_zemt_checked(&v.o.vol, 16384 + v.o.ctx.device_size - 4095, 4096, &z, &n), HFS_ERR_OUTSIDE_CONTAINER);
    Quiet q;
    // The checked variant returns the error to its caller, while this one ends the process for the
    // same range.
    EXPECT_EXIT(hfs_to_zemt(&v.o.vol, 8192, 4096, &z, &n), ::testing::ExitedWithCode(1),
                "hfs_offset=8192 is outside the ZEMT space(.|\n)*location=113 error=-125");
}

// The raw manager maps a slice onto the device one to one, so the test needs no device and passes
// -1 as descriptor.
TEST(HfsVol, RawManager)
{
    vm_ops *raw = nullptr;
    raw_init(-1, 0, 0, 0, &raw);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->kind, VM_KIND_RAW);
    uint64_t d, n;
    EXPECT_EQ(raw->hfs_to_phys(raw, 0, 12345, 678, &d, &n), 0);
    EXPECT_EQ(d, 12345u);
    EXPECT_EQ(n, 678u);
    EXPECT_EQ(raw->slice_count(raw), 1u);
    EXPECT_EQ(raw->free_bytes(raw), 0u);
    uint64_t size = 0;
    raw->slice_info(raw, 0, &size);
    EXPECT_EQ(size, 0u);
    // There is just slice 0, and asking for slice 1 ends the process.
    EXPECT_DEATH(raw->hfs_to_phys(raw, 1, 0, 1, &d, &n), "");
    vm_release(raw);
}

} // namespace
