// The Dazu manager: geometry, header types and checks, chunk maps turned
// into slice extents, offset mapping both ways, free space, and the GUID
// partition map laid over the device when a conversion is finalized.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "hfs/dazu.h"
#include "hfs/hfs_btree.h"
#include "nx/core_errors.h"
#include "tests/hfs/lib/hfs_fixture_file.h"

namespace {

// The tests first call the pure functions on headers built in memory: geometry, type and checksum,
// then validation against the device. Later ones write whole devices to temporary files, open them
// with dazu_open and use the manager it returns to map offsets, list free space and finalize. A
// null manager means the device was not accepted as Dazu. The finalize and verbose settings are
// global, so tests that switch them for a special run set them back at the end.
TEST(Dazu, Geometry)
{
    struct Case {
        uint64_t size;
        uint32_t sector;
        int result;
        uint64_t chunk;
        uint32_t chunks;
    };
    // The chunk size is the smallest power of two that covers the device in at most 1024 chunks.
    // 100 MiB / 1024 is 100 KiB, rounded up to 128 KiB, which gives 800 chunks. 4 TiB in chunks of
    // 4 GiB is the largest device accepted; one byte more is refused.
    const Case cases[] = {
        {16ull << 30, 4096, 0, 16ull << 20, 1024},
        {4ull << 40, 4096, 0, 4ull << 30, 1024},   // a 32-bit chunk size would be 0 here
        {(4ull << 40) + 1, 4096, ZE_EINVAL, 0, 0},
        {0, 4096, ZE_EINVAL, 0, 0},
        {16ull << 30, 2048, ZE_EINVAL, 0, 0},
        {16ull << 30, 32768, ZE_EINVAL, 0, 0},
        {1ull << 20, 4096, ZE_EINVAL, 0, 0},   // chunks of 1 KiB: smaller than a sector
        {64ull << 20, 16384, 0, 64ull << 10, 1024},
        {100ull << 20, 4096, 0, 128ull << 10, 800},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        dazu_geometry g;
        ASSERT_EQ(dazu_geometry_init(&g, c.size, c.sector), c.result);
        // After a refusal the geometry's fields are not looked at.
        if (c.result)
            continue;
        EXPECT_EQ(g.chunk_size, c.chunk);
        EXPECT_EQ(g.chunk_count, c.chunks);
        // The shift is the base-two logarithm of the chunk size: 24 for 16 MiB.
        EXPECT_EQ(1ull << g.chunk_shift, g.chunk_size);
    }
}

std::vector<uint8_t> header(bool crc_type, uint32_t slices)
{
    std::vector<uint8_t> h(DAZU_HEADER_SIZE, 0);
    std::memcpy(h.data(), crc_type ? DAZU_TYPE_CRC : DAZU_TYPE_NO_CRC, 16);
    std::memcpy(h.data() + offsetof(dazu_header, slice_count), &slices, 4);
    for (uint32_t c = 0; c < DAZU_MAX_CHUNKS; c++) {
        // 0xFFFF marks a chunk that belongs to no slice. Left at zero, every chunk would claim to
        // be logical chunk 0 of slice 0.
        uint16_t v = 0xFFFF;
        std::memcpy(h.data() + offsetof(dazu_header, chunk_map) + 2 * c, &v, 2);
    }
    return h;
}

void set_part(std::vector<uint8_t> *h, uint32_t i, uint64_t start, uint64_t end)
{
    // The end is exclusive: 65536 to 3 * 65536 is a slice of two chunks.
    size_t at = offsetof(dazu_header, partitions) + i * sizeof(dazu_partition_record);
    std::memcpy(h->data() + at + offsetof(dazu_partition_record, start), &start, 8);
    std::memcpy(h->data() + at + offsetof(dazu_partition_record, end), &end, 8);
}

void set_chunk(std::vector<uint8_t> *h, uint32_t c, uint16_t v)
{
    // The index c is the chunk's place on the device, and the value says which slice and which
    // logical chunk it holds. Plain small numbers belong to slice 0; 0x1000 already belongs to
    // slice 1.
    std::memcpy(h->data() + offsetof(dazu_header, chunk_map) + 2 * c, &v, 2);
}

TEST(Dazu, HeaderTypesAndCrc)
{
    auto h = header(true, 1);
    // The checksum covers the header as it stands, so it has to be set after the last edit.
    dazu_header_set_crc(h.data());
    EXPECT_EQ(dazu_header_check(h.data()), 0);
    // Byte 100 lies outside the 16 type bytes, so the type still matches and the result is -1 for
    // the checksum. Damage to the type itself gives -2, as at the end of this test.
    h[100] ^= 1;
    EXPECT_EQ(dazu_header_check(h.data()), -1);
    auto n = header(false, 1);
    n[44] = 0x55;   // a wrong CRC field is not checked for this type
    EXPECT_EQ(dazu_header_check(n.data()), 0);
    n[0] ^= 1;
    EXPECT_EQ(dazu_header_check(n.data()), -2);
}

TEST(Dazu, HeadersThatDoNotAddUpAreNotDazu)
{
    dazu_geometry g;
    // 64 MiB gives chunks of 64 KiB, so the multiples of 65536 in the cases are whole chunks.
    ASSERT_EQ(dazu_geometry_init(&g, 64ull << 20, 4096), 0);
    struct Case {
        const char *what;
        uint32_t slices;
        std::function<void(std::vector<uint8_t> *)> edit;
        int result;
    };
    const Case cases[] = {
        {"one slice in chunks 1-2", 1, [](std::vector<uint8_t> *h) { set_part(h, 0, 65536, 3 * 65536); set_chunk(h, 1, 0); set_chunk(h, 2, 1); }, 0},
        {"no slices", 0, [](std::vector<uint8_t> *) {}, ZE_EINVAL},
        {"13 slices", 13, [](std::vector<uint8_t> *h) { for (uint32_t i = 0; i < 12; i++) set_part(h, i, 0, 4096); }, ZE_EINVAL},
        {"a chunk of an absent slice", 1, [](std::vector<uint8_t> *h) { set_part(h, 0, 0, 65536); set_chunk(h, 3, 0x1000); }, ZE_EINVAL},
        {"a record that ends before it starts", 1, [](std::vector<uint8_t> *h) { set_part(h, 0, 65536, 4096); }, ZE_EINVAL},
        {"a record past the device", 1, [](std::vector<uint8_t> *h) { set_part(h, 0, 0, (64ull << 20) + 1); }, ZE_EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto h = header(true, c.slices);
        c.edit(&h);
        // No checksum was filled in, yet the first case passes: validation looks at slices, map
        // and records, and leaves the checksum to dazu_header_check.
        EXPECT_EQ(dazu_header_validate(h.data(), &g), c.result);
    }
}

// A kit image as slice 0 of a Dazu device file, opened through the Dazu probe.
struct DazuDev {
    std::string path;
    hfs_kit::Opened o;
    hfs_kit::Image img;
    DazuDev(const char *fixture, hfs_kit::DazuSpec d, bool open_slice = true)
    {
        std::string err;
        EXPECT_TRUE(hfs_kit::make_fixture(fixture, &img, &err));
        std::vector<uint8_t> dev;
        EXPECT_TRUE(hfs_kit::wrap_dazu(img, d, &dev, &err)) << err;
        path = hfs_kit::temp_image(dev, "dazu");
        EXPECT_TRUE(hfs_kit::open_device(path, &o, d.sector_size));
        // open_device has already installed a manager. It is released and the pointer cleared, so
        // that a null afterwards can only mean that dazu_open did not accept the device.
        vm_release(o.ctx.vm);
        o.ctx.vm = nullptr;
        dazu_open(o.ctx.plain_fd, o.ctx.device_size, d.sector_size, 0, &o.ctx.vm);
        if (o.ctx.vm && open_slice) {
            // The volume is as large as the slice, not the device, so its size must come from the
            // manager before the slice is opened.
            o.vol.size = 0;
            o.ctx.vm->slice_info(o.ctx.vm, 0, &o.vol.size);
            EXPECT_EQ(hfs_kit::open_slice(&o), 0);
        }
    }
    ~DazuDev() { unlink(path.c_str()); }
};

TEST(Dazu, SlicesReadThroughTheChunkMapInAnyOrder)
{
    for (bool shuffle : {false, true}) {
        for (bool crc : {true, false}) {
            SCOPED_TRACE(std::to_string(shuffle) + std::to_string(crc));
            hfs_kit::DazuSpec d;
            // Shuffled chunks lie on the device in another order than in the slice, so the catalog
            // can be read correctly only through the chunk map.
            d.shuffle = shuffle;
            d.crc_type = crc;
            DazuDev dz("clean", d);
            ASSERT_NE(dz.o.ctx.vm, nullptr);
            EXPECT_EQ(dz.o.ctx.vm->kind, VM_KIND_DAZU);
            EXPECT_EQ(dz.o.vol.size, dz.img.bytes.size());
            std::vector<hfs_kit::CatalogRow> scan;
            ASSERT_EQ(hfs_kit::catalog_by_scan(&dz.o.vol, &scan), 0);
            // Eight is the number of files and folders in the clean fixture, whatever the order of
            // the chunks.
            EXPECT_EQ(hfs_kit::catalog_tree(scan).size(), 8u);
            EXPECT_STREQ(dz.o.vol.name, "KitVolume");
        }
    }
}

TEST(Dazu, ExtentsMergeWhenBothIndexesContinue)
{
    std::string dev_path;
    std::vector<uint8_t> dev(64ull << 20, 0);
    auto h = header(true, 1);
    // The slice has logical chunks 0 to 6, of which 1 and 5 are left without a place on the
    // device.
    set_part(&h, 0, 0, 7 * 65536);
    // Chunks 5 and 6 hold logical 2 and 3 (one extent); chunk 8 holds 4 and
    // chunk 9 holds 6 (two: the logical index jumps).
    set_chunk(&h, 5, 2);
    set_chunk(&h, 6, 3);
    set_chunk(&h, 8, 4);
    set_chunk(&h, 9, 6);
    // Chunk 10 follows chunk 9 on the device, but the logical index drops from 6 to 0, so this
    // makes a fourth extent.
    set_chunk(&h, 10, 0);
    dazu_header_set_crc(h.data());
    std::memcpy(dev.data(), h.data(), h.size());
    std::string path = hfs_kit::temp_image(dev, "dzmap");
    hfs_kit::Opened o;
    ASSERT_TRUE(hfs_kit::open_device(path, &o, 4096));
    vm_release(o.ctx.vm);
    o.ctx.vm = nullptr;
    // The capture starts before the open, so the map is caught whenever it is printed from then
    // on.
    testing::internal::CaptureStdout();
    g_hfs_settings.verbose = HFS_VERBOSE_DAZU_MAP;
    g_hfs_settings.finalize = 0;
    dazu_open(o.ctx.plain_fd, o.ctx.device_size, 4096, 0, &o.ctx.vm);
    ASSERT_NE(o.ctx.vm, nullptr);
    uint64_t size;
    o.ctx.vm->slice_info(o.ctx.vm, 0, &size);
    g_hfs_settings.verbose = 0;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(size, 7u * 65536);
    // The four are chunks 5 and 6 together, then 8, 9 and 10 alone.
    EXPECT_NE(out.find("Extents for slice #0 (count = 4)"), std::string::npos) << out;
    // The columns are logical chunk, device chunk and length in chunks.
    EXPECT_NE(out.find("      2         5       2"), std::string::npos) << out;
    EXPECT_NE(out.find("totalChunks = 1024"), std::string::npos);
    vm_ops *vm = o.ctx.vm;
    uint64_t d, n;
    ASSERT_EQ(vm->hfs_to_phys(vm, 0, 2 * 65536 + 100, 1 << 20, &d, &n), 0);
    EXPECT_EQ(d, 5u * 65536 + 100);
    // A request is cut at the end of its extent: 1 MiB was asked for, but from byte 100 of logical
    // chunk 2 the run reaches just to the end of chunk 3. A caller has to loop for the rest.
    EXPECT_EQ(n, 2u * 65536 - 100);
    testing::internal::CaptureStderr();
    // A hole in the map is an error, not a run of zeros.
    EXPECT_EQ(vm->hfs_to_phys(vm, 0, 1 * 65536, 1, &d, &n), HFS_ERR_NO_EXTENT);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Unable to find Dazu extent for logical offset 65536"),
              std::string::npos);
    // Back from the device: chunk 6 is slice 0's logical 3; chunk 7 belongs to no slice.
    int32_t slice;
    uint64_t so, run;
    vm->phys_to_slice(vm, 0, 6 * 65536 + 8, 1 << 20, &slice, &so, &run);
    EXPECT_EQ(slice, 0);
    EXPECT_EQ(so, 3u * 65536 + 8);
    // Chunk 6 ends its extent, so 8 bytes into it 65528 remain.
    EXPECT_EQ(run, 65536u - 8);
    vm->phys_to_slice(vm, 0, 7 * 65536, 1 << 20, &slice, &so, &run);
    EXPECT_EQ(slice, -1);
    EXPECT_EQ(so, VM_NO_OFFSET);
    // For space outside the slices the run gives the length of the gap, which lets a caller skip
    // it in one step; here it ends where chunk 8 is mapped.
    EXPECT_EQ(run, 65536u);
    // Free space: every unmapped chunk, chunk 0 one sector short before finalization.
    uint64_t count;
    vm_free_extent *fe = vm_free_extents(vm, &count);
    // Chunk 0 short of its last sector no longer touches chunk 1.
    ASSERT_GE(count, 4u);
    EXPECT_EQ(fe[0].offset, 0u);
    EXPECT_EQ(fe[0].length, 65536u - 4096);
    EXPECT_EQ(fe[1].offset, 65536u);
    // Chunks 1 to 4 are free and form one extent. The last extent, from chunk 11 on, is covered by
    // the count alone.
    EXPECT_EQ(fe[1].length, 4u * 65536);
    EXPECT_EQ(fe[2].offset, 7u * 65536);
    EXPECT_EQ(fe[2].length, 65536u);
    g_hfs_settings.finalize = 1;
    unlink(path.c_str());
}

TEST(Dazu, PrepareAndFinishLayAContainerPartitionOverTheDevice)
{
    // A separate script reads the partition map, so a mistake in the code that writes it is not
    // repeated when it is checked.
    if (std::system("python3 -c 'pass' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3 is not available";
    hfs_kit::DazuSpec d;
    DazuDev dz("clean", d);
    ASSERT_NE(dz.o.ctx.vm, nullptr);
    std::vector<uint8_t> before(dz.o.ctx.device_size);
    // The whole device is kept, so that any byte prepare changes will show.
    ASSERT_EQ(pread(dz.o.ctx.plain_fd, before.data(), before.size(), 0), static_cast<ssize_t>(before.size()));
    g_hfs_settings.finalize = 1;
    // The block size has to be known before prepare places the container, whose offset must be a
    // multiple of it.
    dz.o.ctx.block_size = 4096;
    ASSERT_EQ(dz.o.ctx.vm->prepare(dz.o.ctx.vm, &dz.o.ctx), 0);
    uint64_t offset = dz.o.ctx.container_offset;
    EXPECT_GT(offset, 0u);
    EXPECT_EQ(offset % 4096, 0u);
    // Only the backup header (chunk 0's last sector) changed so far.
    std::vector<uint8_t> mid(before.size());
    ASSERT_EQ(pread(dz.o.ctx.plain_fd, mid.data(), mid.size(), 0), static_cast<ssize_t>(mid.size()));
    const uint64_t backup = 65536 - 4096;
    // This range includes the main header in the first sector. It stays intact until
    // finish_finalize, so up to then the device can still be opened as Dazu.
    EXPECT_TRUE(std::equal(mid.begin(), mid.begin() + backup, before.begin()));
    EXPECT_EQ(std::count(mid.begin() + backup, mid.begin() + backup + 4096, 0), 4096);
    EXPECT_TRUE(std::equal(mid.begin() + backup + 4096, mid.end(), before.begin() + backup + 4096));
    ASSERT_EQ(dz.o.ctx.vm->finish_finalize(dz.o.ctx.vm), 0);

    // The header is in sector 1 and names the sector of the entry array. Entries with a zero type
    // are unused and dropped. The type is stored with its first fields in little-endian order,
    // hence bytes_le. The printed fields must keep the order that sscanf expects below.
    std::string script =
        "import struct,sys,uuid\n"
        "d=open(sys.argv[1],'rb').read();ss=4096\n"
        "h=d[ss:ss+92];assert h[:8]==b'EFI PART'\n"
        "first,last=struct.unpack('<QQ',h[40:56]);ent=struct.unpack('<Q',h[72:80])[0]\n"
        "n,size=struct.unpack('<II',h[80:88])\n"
        "parts=[d[ent*ss+i*size:ent*ss+(i+1)*size] for i in range(n)]\n"
        "parts=[p for p in parts if p[:16]!=bytes(16)]\n"
        "p=parts[0];start,end=struct.unpack('<QQ',p[32:48])\n"
        "print(len(parts),str(uuid.UUID(bytes_le=p[:16])).upper(),p[56:128].decode('utf-16-le').rstrip(chr(0)),start*ss,first,end,last)\n";
    std::string sp = ::testing::TempDir() + "/gpt_read.py";
    FILE *f = std::fopen(sp.c_str(), "w");
    std::fputs(script.c_str(), f);
    std::fclose(f);
    FILE *p = popen(("python3 " + sp + " " + dz.path).c_str(), "r");
    char line[512] = {};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    pclose(p);
    unsigned long long nparts, start_bytes, first, end, last;
    char type[64], name[64];
    ASSERT_EQ(std::sscanf(line, "%llu %63s %63s %llu %llu %llu %llu", &nparts, type, name, &start_bytes, &first, &end, &last), 7) << line;
    EXPECT_EQ(nparts, 1u);
    EXPECT_STREQ(type, DAZU_CONTAINER_TYPE);
    EXPECT_STREQ(name, "Container");
    // The offset announced by prepare and the partition written by finish_finalize must agree, or
    // the container would be looked for in the wrong place.
    EXPECT_EQ(start_bytes, offset);
    // With sectors of 4096 bytes the MBR is sector 0, the header sector 1 and the 16 KiB of
    // entries sectors 2 to 5, so the first usable one is 6.
    EXPECT_EQ(start_bytes / 4096, first) << "the partition starts at the first usable sector";
    // Right after the MBR, header and 16 KiB of entries: no 1 MiB gap
    // that would leave the first chunks of a small device outside.
    EXPECT_EQ(first, 6u);
    EXPECT_EQ(end, last);
    EXPECT_EQ((end - first + 1) * 4096, dz.o.ctx.device_size);
}

TEST(Dazu, ADryRunKeepsTheBackupHeaderOutOfFreeSpace)
{
    hfs_kit::DazuSpec d;
    // Set before the device is opened, so the whole run counts as a dry one.
    g_hfs_settings.finalize = 0;
    DazuDev dz("clean", d);
    ASSERT_NE(dz.o.ctx.vm, nullptr);
    uint64_t count;
    vm_free_extent *fe = vm_free_extents(dz.o.ctx.vm, &count);
    ASSERT_GE(count, 1u);
    EXPECT_EQ(fe[0].offset, 0u);
    EXPECT_EQ(fe[0].length, 65536u - 4096);
    // The bitmap marks the backup-header block in use, the rest of chunk 0 free.
    dz.o.ctx.block_size = 4096;
    // Two bytes describe 16 blocks of 4096 bytes, which is exactly chunk 0.
    uint8_t bits[2];
    ASSERT_EQ(hfs_read_alloc_bitmap(&dz.o.ctx, 0, 2, bits), 0);
    EXPECT_EQ(bits[0], 0x00);
    // This bitmap puts the lowest bit first, unlike the one on an HFS Plus volume: block 15 is bit
    // 7 of byte 1, or 0x80.
    EXPECT_EQ(bits[1], 0x80) << "block 15 is the backup header";
    g_hfs_settings.finalize = 1;
}

} // namespace

namespace {

TEST(Dazu, AThirteenSliceHeaderIsNotDazuAndTheRawSliceIsRefused)
{
    std::vector<uint8_t> dev(64ull << 20, 0);
    auto h = header(true, 13);
    // The header claims 13 slices, but just 12 records are written.
    for (uint32_t i = 0; i < 12; i++)
        set_part(&h, i, 65536, 2 * 65536);
    set_chunk(&h, 1, 0);
    dazu_header_set_crc(h.data());
    // This proves that the refusal below comes from the slice count and not from a bad checksum.
    ASSERT_EQ(dazu_header_check(h.data()), 0) << "the CRC alone would pass it";
    std::memcpy(dev.data(), h.data(), h.size());
    std::string path = hfs_kit::temp_image(dev, "dz13");
    {
        hfs_kit::Opened o;
        ASSERT_TRUE(hfs_kit::open_device(path, &o, 4096));
        // A separate pointer leaves the manager in the context untouched, so the slice can still
        // be opened through it.
        vm_ops *vm = nullptr;
        dazu_open(o.ctx.plain_fd, o.ctx.device_size, 4096, 0, &vm);
        EXPECT_EQ(vm, nullptr);
        // The raw manager (kept by open_device) then finds no HFS Plus volume.
        g_hfs_settings.verbose = 1;
        // The exit happens in a child process, and the pattern is matched against what that
        // process wrote to stderr.
        EXPECT_EXIT(hfs_kit::open_slice(&o), ::testing::ExitedWithCode(1), "location=89 error=-120");
        g_hfs_settings.verbose = 0;
    }
    unlink(path.c_str());
}

TEST(Dazu, FreeChunksServeTheContainerFirst)
{
    hfs_kit::DazuSpec d;
    g_hfs_settings.finalize = 0;
    DazuDev dz("clean", d);
    ASSERT_NE(dz.o.ctx.vm, nullptr);
    dz.o.ctx.block_size = 4096;
    // The list is fetched after this call because prepare changes it: in the dry run above it
    // began at offset 0, while here no extent that still has space starts below 4096.
    ASSERT_EQ(dz.o.ctx.vm->prepare(dz.o.ctx.vm, &dz.o.ctx), 0);
    uint64_t count;
    vm_free_extent *fe = vm_free_extents(dz.o.ctx.vm, &count);
    size_t pick = 0;
    // The search for two blocks should pass over extents too short for both, so the expected one
    // is the first with at least 8192 bytes.
    while (pick < count && fe[pick].length < 2 * 4096)
        pick++;
    ASSERT_LT(pick, count);
    uint64_t at = fe[pick].offset, len = fe[pick].length;
    uint64_t first;
    ASSERT_EQ(hfs_find_free_blocks(&dz.o.ctx, 2, &first), 0);
    // The result is a block number, the offset divided by the block size.
    EXPECT_EQ(first, at / 4096);
    // The list is the manager's own and not a copy, so the blocks just handed out are already gone
    // from it and a second request cannot get them again. An extent that is used up stays in the
    // list with length 0.
    EXPECT_EQ(fe[pick].offset, at + 2 * 4096) << "the extent is shortened from the front";
    EXPECT_EQ(fe[pick].length, len - 2 * 4096);
    // Free space before the container's first block is never handed out.
    for (uint64_t i = 0; i < count; i++)
        EXPECT_TRUE(fe[i].length == 0 || fe[i].offset >= 4096);
    g_hfs_settings.finalize = 1;
}

} // namespace
