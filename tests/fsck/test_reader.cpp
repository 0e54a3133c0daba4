// The object reader on kit images: address and size rules, checkpoint-map
// and object-map resolution, header checks, checksum repair and its refusal
// on a block that is not the object.
#include "tools/fsck_zemt/fsck_obj.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "hfs/hfs_messages/hfs_messages.h"
#include "tests/fsck/lib/check_rig.h"
#include "tests/fsck/lib/fsck_kit.h"
#include "tests/support/test_device.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_log.h"
#include "tools/fsck_zemt/fsck_messages.h"

using fsck_kit::Image;
using zemt_test::DevOp;

namespace {

// Reads objects from small built images through read_obj and the checkpoint-map lookup, and
// compares the error lines, the returned bytes and the number of device calls. A Rig holds a
// device with its own copy of the image, so changes are made to the Image first or also written to
// the device. Its second argument presets the answer to repair questions: 1 for no, 2 for yes, 0
// for none. An object that read_obj returns belongs to the test, which frees it. The later tests
// repeat the refusal on a real file and follow a checkpoint whose maps wrap round the ring.
struct Rig : fsck_kit::CheckRig {
    using CheckRig::CheckRig;
    // Read the volume superblock; returns the copy and the lines printed.
    void *read_vol(std::string *err, uint64_t *paddr = nullptr)
    {
        void *o = nullptr;
        *err = fsck_kit::captured([&] {
            // Asks at the checkpoint's own transaction, so a mapping or an object newer than that
            // has to be refused.
            o = read_obj(h(), &sb, nullptr, OBJ_VIRTUAL, fsck_kit::kVolOid, sb.nx_o.o_xid, 0, OBJ_TYPE_FS, 0, paddr,
                         nullptr, 1, nullptr);
        });
        return o;
    }
    // Hides the base method so that tests can read a device block without giving the block size.
    std::vector<uint8_t> block(uint64_t b) { return CheckRig::block(b, sb.nx_block_size); }
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. If building fails
// the test is marked failed but goes on with the image as it is.
Image fixture(const char *name)
{
    Image img;
    EXPECT_TRUE(fsck_kit::make_fixture(name, &img)) << name;
    return img;
}

TEST(Reader, CleanVolumeSuperblockThroughTheObjectMap)
{
    Image img = fixture("clean-volume");
    Rig r(img, 1);
    std::string err;
    uint64_t paddr = 0;
    uint32_t size = 0;
    testing::internal::CaptureStderr();
    void *o = read_obj(r.h(), &r.sb, nullptr, OBJ_VIRTUAL, fsck_kit::kVolOid, r.sb.nx_o.o_xid, 0, OBJ_TYPE_FS, 0,
                       &paddr, &size, 0, nullptr);
    err = testing::internal::GetCapturedStderr();
    ASSERT_NE(o, nullptr) << err;
    EXPECT_EQ(err, "");  // o_xid equal to the checkpoint's is fine
    EXPECT_EQ(std::memcmp(static_cast<uint8_t *>(o) + 32, "ZESB", 4), 0);
    EXPECT_EQ(size, img.bs());
    // paddr comes back as the block the map led to, so the copy can be compared with the image
    // there.
    EXPECT_EQ(std::memcmp(o, img.block(paddr), img.bs()), 0);
    free(o);
    // A mapping newer than the transaction asked for is not seen.
    testing::internal::CaptureStderr();
    // The checkpoint is at transaction 0xa, so this asks at 0x9, and the mapping counts as absent.
    EXPECT_EQ(read_obj(r.h(), &r.sb, nullptr, OBJ_VIRTUAL, fsck_kit::kVolOid, r.sb.nx_o.o_xid - 1, 0, OBJ_TYPE_FS, 0,
                       nullptr, nullptr, 0, nullptr),
              nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error: (oid 0x402) zemt: _omap_get_obj_addr_and_size(0x402, 0x9): No such file or directory\n");
}

TEST(Reader, PhysicalAddressOutsideTheContainerIsNotRead)
{
    Image img = fixture("clean-volume");
    Rig r(img, 1);
    // Address 0, the first address past the end, and one further out. With n blocks the last valid
    // address is n - 1.
    for (uint64_t bad : {uint64_t(0), img.nblocks(), img.nblocks() + 5}) {
        r.dev->clear_log();
        // Taken just before the call, so the comparison below shows that the address was refused
        // without touching the device.
        uint64_t before = r.dev->calls(DevOp::Read);
        testing::internal::CaptureStderr();
        EXPECT_EQ(read_obj(r.h(), &r.sb, nullptr, OBJ_PHYSICAL, bad, 0, 0, OBJ_TYPE_OMAP, 0, nullptr, nullptr, 0,
                           nullptr),
                  nullptr);
        char want[128];
        snprintf(want, sizeof want, "error: (oid 0x%llx) om: invalid object address (0x%llx)\n",
                 (unsigned long long)bad, (unsigned long long)bad);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), want);
        EXPECT_EQ(r.dev->calls(DevOp::Read), before);
    }
}

TEST(Reader, MappingRules)
{
    // In the first row the lookup itself finds nothing. In the second the object is found, but its
    // o_xid 0xb is beyond the checkpoint's 0xa.
    struct Case {
        const char *fixture;
        const char *error;
    } cases[] = {
        {"omap-deleted", "error: (oid 0x402) zemt: _omap_get_obj_addr_and_size(0x402, 0xa): No such file or directory\n"},
        {"vsb-xid-ahead", "error: (oid 0x402) zemt: invalid o_xid (0xb)\n"},
    };
    for (auto &k : cases) {
        Image img = fixture(k.fixture);
        // The preset answer is yes, yet no write may follow: these faults are reported and not
        // offered for repair.
        Rig r(img, 2);
        std::string err;
        EXPECT_EQ(r.read_vol(&err), nullptr) << k.fixture;
        EXPECT_EQ(err, k.error) << k.fixture;
        EXPECT_EQ(r.dev->calls(DevOp::Write), 0u);
    }
    // A mapping of zero size or past the end is refused before the read.
    for (auto [field, value, what] : {std::tuple{4u, uint64_t(0), "invalid ov_size (0x0)"},
                                      std::tuple{4u, uint64_t(6144), "invalid ov_size (0x1800)"},
                                      std::tuple{8u, uint64_t(2048), "invalid ov_paddr (0x800)"},
                                      std::tuple{8u, uint64_t(0), "invalid ov_paddr (0x0)"}}) {
        Image img = fixture("clean-volume");
        // The container map's root is the block after the volume's data block.
        uint64_t omap = img.sb().nx_omap_oid;
        // Offset 48 of the object map holds the address of its tree's root, which is a leaf in
        // this fixture.
        uint64_t root = le64(img.block(omap), 48);
        uint8_t *leaf = img.block(root);
        // The first table entry is at offset 56, and its second 16-bit number says where the value
        // lies.
        uint32_t voff = le16(leaf, 56 + 2);
        // Value offsets count backwards from the 40 bytes at the end of the block. In a 4096-byte
        // block an offset of 16 puts the value at 4096 - 40 - 16 = 4040, its size at 4044 and its
        // address at 4048.
        uint32_t at = img.bs() - 40 - voff + field;
        // The size field is 4 bytes wide and the address 8, so the width follows the field.
        fsck_kit::kit_patch(img, root, at, field == 4 ? 4 : 8, value, true);
        Rig r(img, 2);
        std::string err;
        EXPECT_EQ(r.read_vol(&err), nullptr) << what;
        EXPECT_EQ(err, std::string("error: (oid 0x402) zemt: ") + what + "\n");
    }
}

TEST(Reader, ChecksumRepairOnlyOnYes)
{
    Image img = fixture("vsb-bad-cksum");
    {
        // Answering no leaves the block alone, and the object is withheld instead of being
        // returned with a bad checksum.
        Rig r(img, 1);
        std::string err;
        uint64_t paddr = 0;
        EXPECT_EQ(r.read_vol(&err, &paddr), nullptr);
        EXPECT_NE(err.find("error: (oid 0x402) zemt: invalid o_cksum (0x"), std::string::npos) << err;
        EXPECT_NE(err.find("Fix object checksum (block "), std::string::npos);
        EXPECT_NE(err.find("NO\n"), std::string::npos);
        EXPECT_EQ(r.dev->calls(DevOp::Write), 0u);
    }
    {
        // The image still has the bad checksum here, because a repair goes to the rig's device and
        // not to img. That is why one image serves all three blocks.
        Rig r(img, 2);
        std::string err;
        uint64_t paddr = 0;
        void *o = r.read_vol(&err, &paddr);
        ASSERT_NE(o, nullptr) << err;
        EXPECT_NE(err.find("YES\n"), std::string::npos);
        // Exactly one write: the repaired block. It must verify, and must match the copy handed
        // back.
        EXPECT_EQ(r.dev->calls(DevOp::Write), 1u);
        auto b = r.block(paddr);
        EXPECT_EQ(obj_checksum_verify_phys(b.data(), img.bs()), 0);
        EXPECT_EQ(std::memcmp(b.data(), o, img.bs()), 0);
        free(o);
    }
    {
        // GUI output without an answer option cannot ask: not repaired.
        Rig r(img, 0);
        msg_set_output(r.msg, FSCK_OUTPUT_GUI);
        std::string err;
        EXPECT_EQ(r.read_vol(&err), nullptr);
        EXPECT_EQ(r.dev->calls(DevOp::Write), 0u);
    }
}

TEST(Reader, ForeignBlockIsNeverRepairedIntoAnObject)
{
    Image img = fixture("omap-to-data");
    // The preset answer is yes, so only the reader's own refusal can prevent a write.
    Rig r(img, 2);
    std::vector<uint8_t> before(img.bytes());
    std::string err;
    EXPECT_EQ(r.read_vol(&err), nullptr);
    EXPECT_EQ(err.rfind("error: (oid 0x402) zemt: invalid o_cksum (0x", 0), 0u) << err;
    // The header names a different object. A new checksum would make foreign data look valid, so
    // the question must not even be asked.
    EXPECT_NE(err.find("\nerror: zemt: invalid o_oid (0x"), std::string::npos) << err;
    EXPECT_EQ(err.find("Fix object checksum"), std::string::npos);
    EXPECT_EQ(r.dev->calls(DevOp::Write), 0u);
    // Compares the whole device with the image, which would also show a write to some other block.
    std::vector<uint8_t> after(before.size());
    r.dev->read_bytes(0, after.data(), after.size());
    EXPECT_EQ(after, before);
}

TEST(Reader, HeaderTypeAndSubtype)
{
    Image img = fixture("clean-volume");
    Rig r(img, 1);
    uint64_t omap = img.sb().nx_omap_oid;
    // Each row asks for the same object map in a different way. The type in the messages is the
    // one on disk: 0x40000000 for physical storage plus 11 for the object map.
    struct Case {
        uint32_t storage, flags, type, subtype;
        const char *error;
    } cases[] = {
        {OBJ_PHYSICAL, 0, OBJ_TYPE_OMAP, 0, ""},
        {OBJ_PHYSICAL, 0, OBJ_TYPE_SPACEMAN, 0, "error: (oid 0x%llx) sm: invalid o_type (0x4000000b)\n"},
        {OBJ_PHYSICAL, OBJ_ENCRYPTED, OBJ_TYPE_OMAP, 0, "error: (oid 0x%llx) om: invalid o_type (0x4000000b)\n"},
        {OBJ_PHYSICAL, 0, OBJ_TYPE_OMAP, 3, "error: (oid 0x%llx) om: invalid o_subtype (0)\n"},
    };
    for (auto &k : cases) {
        testing::internal::CaptureStderr();
        void *o = read_obj(r.h(), &r.sb, nullptr, k.storage, omap, 0, k.flags, k.type, k.subtype, nullptr, nullptr, 0,
                           nullptr);
        char want[160];
        // The oid is known only at run time, so the rows hold a format. The empty one ignores the
        // argument.
        snprintf(want, sizeof want, k.error, (unsigned long long)omap);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), want);
        // An object must come back exactly in the row that expects no message.
        EXPECT_EQ(o != nullptr, k.error[0] == 0);
        free(o);
    }
    // Without a header any block is returned as it is.
    uint64_t data = omap - 1;
    // The block in front of the object map holds file data, so any check of checksum, oid or type
    // would have failed on it.
    void *o = read_obj(r.h(), &r.sb, nullptr, OBJ_PHYSICAL, data, 0, OBJ_NOHEADER, 0, 0, nullptr, nullptr, 0, nullptr);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(std::memcmp(o, img.block(data), img.bs()), 0);
    free(o);
}

TEST(Reader, EphemeralObjectsThroughTheCheckpointMap)
{
    const uint32_t kReaper = 0x11;
    // Adds one ephemeral object with a matching header and returns its block. The header is
    // written before finish completes the image.
    auto build = [&](Image &img) {
        uint64_t b = img.add_ephemeral(0x500, kReaper, 0);
        img.header(b, 0x500, img.xid(), OBJ_EPHEMERAL | kReaper, 0);
        img.finish();
        return b;
    };
    {
        Image img;
        uint64_t b = build(img);
        Rig r(img, 1);
        uint64_t paddr;
        uint32_t size;
        void *o = read_obj(r.h(), &r.sb, nullptr, OBJ_EPHEMERAL, 0x500, 0, 0, kReaper, 0, &paddr, &size, 0, nullptr);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(paddr, b);
        EXPECT_EQ(size, img.bs());
        free(o);
        testing::internal::CaptureStderr();
        EXPECT_EQ(read_obj(r.h(), &r.sb, nullptr, OBJ_EPHEMERAL, 0x501, 0, 0, kReaper, 0, nullptr, nullptr, 0, nullptr),
                  nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "error: (oid 0x501) nr: _xp_get_obj_addr_and_size(0x501): No such file or directory\n");
        // The entry's type must match the one asked for.
        testing::internal::CaptureStderr();
        // The oid exists but was stored with type 0x11, so asking for 0x12 must fail in the map
        // lookup.
        EXPECT_EQ(read_obj(r.h(), &r.sb, nullptr, OBJ_EPHEMERAL, 0x500, 0, 0, 0x12, 0, nullptr, nullptr, 0, nullptr),
                  nullptr);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("_xp_get_obj_addr_and_size(0x500): "), std::string::npos);
    }
    // cpm_size of 0 and of one and a half blocks.
    for (uint32_t size : {0u, 6144u}) {
        Image img;
        build(img);
        // Map entries start at offset 40 and the size is 8 bytes into the first one. Both bad
        // values must be refused: 0, and 6144, which is not a whole number of 4096-byte blocks.
        fsck_kit::kit_patch(img, fsck_kit::kDescBase, 40 + 8, 4, size, true);
        Rig r(img, 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(read_obj(r.h(), &r.sb, nullptr, OBJ_EPHEMERAL, 0x500, 0, 0, kReaper, 0, nullptr, nullptr, 0, nullptr),
                  nullptr);
        char want[96];
        snprintf(want, sizeof want, "error: (oid 0x500) nr: invalid cpm_size (0x%x)\n", size);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), want);
    }
}

TEST(Reader, CheckpointMapCountsAndLengthsAreBounded)
{
    Image img;
    img.finish();
    Rig r(img, 1);
    uint64_t paddr;
    uint32_t size;
    // A count far beyond what a block holds scans the block and stops.
    fsck_kit::kit_patch(img, fsck_kit::kDescBase, 36, 4, 0xFFFFFFFF, true);
    // The patch changed only the image; the rig already has its own copy, so the block is written
    // to the device as well.
    r.dev->write_bytes(fsck_kit::kDescBase * img.bs(), img.block(fsck_kit::kDescBase), img.bs());
    // An oid that is not there forces the scan through every entry, so it ends only if the count
    // is limited by the block.
    EXPECT_EQ(_xp_get_obj_addr_and_size(r.h(), &r.sb, 0x777, 0, 0, &paddr, &size), ZE_ENOENT);
    // A checkpoint of length 0 or 1 has no map.
    for (uint32_t len : {0u, 1u}) {
        // A changed copy in memory is enough, as the lookup takes the ring's position and length
        // from the superblock it is given.
        nx_superblock_t sb = r.sb;
        // The length includes the superblock itself, so a length of 1 leaves no room for a map and
        // nothing is read.
        sb.nx_xp_desc_len = len;
        uint64_t reads = r.dev->calls(DevOp::Read);
        EXPECT_EQ(_xp_get_obj_addr_and_size(r.h(), &sb, 0x777, 0, 0, &paddr, &size), ZE_ENOENT);
        EXPECT_EQ(r.dev->calls(DevOp::Read), reads);
    }
    // An absurd length reads each descriptor block at most once.
    nx_superblock_t sb = r.sb;
    sb.nx_xp_desc_len = 0xFFFFFFFF;
    uint64_t reads = r.dev->calls(DevOp::Read);
    int err = _xp_get_obj_addr_and_size(r.h(), &sb, 0x777, 0, 0, &paddr, &size);
    // Either result will do; what matters is that the number of reads stays within the ring.
    EXPECT_TRUE(err == ZE_ENOENT || err == ZE_ECORRUPT);
    EXPECT_LE(r.dev->calls(DevOp::Read) - reads, fsck_kit::kDescBlocks);
    // A position in a ring of no blocks cannot be worked out, so this is corruption and not just a
    // missing object.
    sb.nx_xp_desc_blocks = 0;
    sb.nx_xp_desc_len = 3;
    EXPECT_EQ(_xp_get_obj_addr_and_size(r.h(), &sb, 0x777, 0, 0, &paddr, &size), ZE_ECORRUPT);
}

TEST(Reader, WriteObjSealsAndWrites)
{
    Image img = fixture("clean-volume");
    Rig r(img, 1);
    std::vector<uint8_t> obj(img.bs());
    std::memcpy(obj.data(), img.block(img.sb().nx_omap_oid), img.bs());
    put_le32(obj.data(), 36, 7);  // changed, checksum now stale
    // A fresh block, so the fixture's own object map is not overwritten.
    uint64_t target = img.alloc();
    EXPECT_EQ(write_obj(r.h(), &r.sb, nullptr, obj.data(), 0, target, img.bs()), 0);
    auto b = r.block(target);
    EXPECT_EQ(obj_checksum_verify_phys(b.data(), img.bs()), 0);
    EXPECT_EQ(le32(b.data(), 36), 7u);
    // Makes the next write fail: the count so far plus one is the number of the call to come.
    r.dev->fail(DevOp::Write, r.dev->calls(DevOp::Write) + 1, ZE_EIO);
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_obj(r.h(), &r.sb, nullptr, obj.data(), 0, target, img.bs()), ZE_EIO);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("error: Input/output error : dev_write(", 0), 0u) << err;
}

TEST(Reader, TypeNamesAndTreeTypes)
{
    EXPECT_STREQ(obj_type_name(2, 11), "om: btn");
    EXPECT_STREQ(obj_type_name(3, 14), "zemt_root: btn");
    EXPECT_STREQ(obj_type_name(4, 16), "zemt_snap_meta: mt");
    // An unknown subtype is left out and the type name stands alone; an unknown type gives "?".
    EXPECT_STREQ(obj_type_name(4, 99), "mt");
    EXPECT_STREQ(obj_type_name(19, 0), "oms");
    EXPECT_STREQ(obj_type_name(9, 0), "?");
    EXPECT_EQ(tree_type_kind(0x40000002), 2u);
    EXPECT_EQ(tree_type_kind(4), 4u);
    // An ephemeral tree gives kind 0, while a physical one and one without storage bits give their
    // kind.
    EXPECT_EQ(tree_type_kind(0x80000002), 0u);
    EXPECT_EQ(tree_type_storage(0x40000004), uint32_t(OBJ_PHYSICAL));
    EXPECT_EQ(tree_type_storage(2), 0u);
    uint8_t a[16] = {}, b[16] = {};
    put_le64(a, 0, 5);
    put_le64(b, 0, 5);
    // The first halves are equal, so the second halves decide. They must be compared unsigned: as
    // a signed number all ones would be -1 and sort before 0.
    put_le64(a, 8, ~0ull);
    int res = 0;
    EXPECT_EQ(omap_key_compare(nullptr, a, 16, b, 16, &res), 0);
    EXPECT_EQ(res, 1);
    // A key of 8 bytes has no second half to compare and is refused.
    EXPECT_EQ(omap_key_compare(nullptr, a, 8, b, 16, &res), ZE_EINVAL);
}

} // namespace

namespace {

TEST(ReaderOnFile, ForeignBlockFixtureLeavesTheImageUnchanged)
{
    char tmpl[] = "/tmp/zemt_fsck_fix_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string path = dir + "/omap-to-data.img";
    std::string cmd = std::string(FSCK_FIXTURE_BIN) + " omap-to-data " + path;
    ASSERT_EQ(system(cmd.c_str()), 0);
    // The digest is the first 64 characters of the line; the path behind it is cut off.
    auto sum = [&] {
        std::string c = "sha256sum " + path;
        FILE *p = popen(c.c_str(), "r");
        char buf[128] = {};
        fgets(buf, sizeof buf, p);
        pclose(p);
        return std::string(buf, 64);
    };
    std::string before = sum();
    dev_handle_t *dev = nullptr;
    ASSERT_EQ(dev_init(path.c_str(), O_RDWR, &dev), 0);
    // Set before the first read, because dev_read counts in blocks.
    dev_set_block_size(dev, 4096);
    nx_superblock_t sb;
    ASSERT_EQ(dev_read(dev, 0, 1, std::vector<uint8_t>(4096).data(), nullptr), 0);
    std::vector<uint8_t> b0(4096);
    dev_read(dev, 0, 1, b0.data(), nullptr);
    std::memcpy(&sb, b0.data(), sizeof sb);
    fsck_run_reset();
    msg_ctx *m = msg_ctx_create(&fsck_msg_profile);
    msg_set_output(m, 1);
    // Yes is preset, so an unchanged digest shows that the reader refused and not that the answer
    // did.
    msg_set_answer(m, 2);
    fsck_run().msg = m;
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_obj(dev, &sb, nullptr, OBJ_VIRTUAL, fsck_kit::kVolOid, sb.nx_o.o_xid, 0, OBJ_TYPE_FS, 0, nullptr,
                       nullptr, 1, nullptr),
              nullptr);
    testing::internal::GetCapturedStderr();
    // Detached before it is destroyed, so the global run state is not left pointing at a dead
    // context.
    fsck_run().msg = nullptr;
    msg_ctx_destroy(m);
    // Closed before the digest is taken again, so that anything written through the handle would
    // be in the file.
    dev_close(dev);
    fsck_run_reset();
    EXPECT_EQ(sum(), before);
    system(("rm -rf " + dir).c_str());
}

} // namespace

namespace {

TEST(ReaderCheckpoint, MapsAcrossAWrappedRing)
{
    const uint32_t kReaper = 0x11;
    Image img;
    for (uint64_t oid : {0x600, 0x601, 0x602}) {
        uint64_t b = img.add_ephemeral(oid, kReaper, 0);
        img.header(b, oid, img.xid(), OBJ_EPHEMERAL | kReaper, 0);
    }
    img.set_checkpoint(3, 4, 1);  // maps at ring slots 3, 4, 5
    img.finish();
    img.copy_forward();           // maps at slots 7, 0, 1 (wrapped), superblock at 2
    // Offset 136 holds the checkpoint's first ring slot: the old one began at 3 and took 4 slots,
    // so the copy begins at 7.
    EXPECT_EQ(le32(img.block(0), 136), 7u);
    EXPECT_NE(img.find_ephemeral(0x602), 0u);
    Rig r(img, 1);
    for (uint64_t oid : {0x600, 0x601, 0x602}) {
        uint64_t paddr = 0;
        uint32_t size = 0;
        // The lookup has to step from slot 7 to slot 0 to find the second and third objects.
        ASSERT_EQ(_xp_get_obj_addr_and_size(r.h(), &r.sb, oid, 0, kReaper, &paddr, &size), 0) << oid;
        EXPECT_EQ(paddr, img.find_ephemeral(oid));
        void *o = read_obj(r.h(), &r.sb, nullptr, OBJ_EPHEMERAL, oid, 0, 0, kReaper, 0, nullptr, nullptr, 0, nullptr);
        EXPECT_NE(o, nullptr);
        free(o);
    }
    // Emptying the map in ring slot 0 (past the wrap) loses only the object
    // it held.
    fsck_kit::kit_patch(img, fsck_kit::kDescBase + 0, 36, 4, 0, true);
    // A new rig is needed, since the first still holds the image as it was before the patch.
    Rig r2(img, 1);
    uint64_t paddr;
    uint32_t size;
    EXPECT_EQ(_xp_get_obj_addr_and_size(r2.h(), &r2.sb, 0x600, 0, kReaper, &paddr, &size), 0);
    EXPECT_EQ(_xp_get_obj_addr_and_size(r2.h(), &r2.sb, 0x601, 0, kReaper, &paddr, &size), ZE_ENOENT);
}

} // namespace
