// The checker against containers the core wrote itself: formatted, filled
// with mappings over several transactions and unmounted. Both ways of
// checking must find them consistent and leave their bytes alone; the core's
// own check must reject what the checker rejects on a plainly broken one.
// (Every kind of object map the format offers: test_omap_tree_types.cpp.)
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "nx/core_util.h"
#include "nx/nx_mount.h"
#include "nx/omap.h"
#include "nx/tx.h"
#include "tests/fsck/lib/core_image_test.h"
#include "tests/fsck/lib/image_phases.h"
#include "tools/fsck_zemt/fsck_container.h"
#include "tools/fsck_zemt/fsck_log.h"
#include "tools/fsck_zemt/fsck_obj.h"

namespace {

std::string contents(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class CoreImages : public fsck_kit::CoreImageTest {
protected:
    // A sparse container of `bytes`, formatted by the core with the given
    // block size and object-map tree type, then `mappings` virtual objects
    // mapped over transactions of `per_tx` each.
    void format(uint64_t bytes, uint32_t bs, uint32_t omap_type, uint64_t mappings, uint64_t per_tx)
    {
        int fd = open(img.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
        close(fd);
        nx_format_options_t fo{};
        fo.nfo_block_size = bs;
        fo.nfo_omap_type = omap_type;
        nx_t *nx = nullptr;
        ASSERT_EQ(nx_format(img.c_str(), nullptr, &fo, nullptr, &nx), 0);
        uint64_t oid = 1u << 20;
        for (uint64_t done = 0; done < mappings;) {
            uint64_t x = 0;
            ASSERT_EQ(tx_enter(nx, &x), 0);
            for (uint64_t i = 0; i < per_tx && done < mappings; i++, done++)
                ASSERT_EQ(omap_set_mapping(nx, oid++, x, 0, bs, 2000 + done, x), 0);
            ASSERT_EQ(tx_leave(nx, x, TXF_COMMIT), 0);
        }
        nx_unmount(nx);
    }
};

TEST_F(CoreImages, OwnWalkAndCoreCheckAgreeOnCleanContainers)
{
    struct Case {
        uint32_t bs;
        uint32_t omap_type;
        uint64_t mappings;
    } cases[] = {
        {4096, 0x40000002, 0},
        {4096, 0x40000002, 3000},   // a mapping tree of several levels
        {8192, 0x40000002, 500},
    };
    for (const auto &k : cases) {
        format(64ull << 20, k.bs, k.omap_type, k.mappings, 250);
        if (HasFatalFailure())
            return;
        std::string before = contents(img);
        for (const char *mode : {"-n", "-y"}) {
            std::string out, err;
            EXPECT_EQ(fsck_kit::run_fsck({mode, img}, nullptr, &out, &err), 0)
                << k.bs << " " << std::hex << k.omap_type << std::dec << " " << k.mappings << " " << mode << "\n"
                << out << err;
            EXPECT_NE(out.find("** The volume " + img + " appears to be OK.\n"), std::string::npos) << out << err;
            EXPECT_EQ(err.find("error: "), std::string::npos) << err;
            EXPECT_EQ(fsck_kit::run_fsck({"--nxcheck", mode, img}, nullptr, &out, &err), 0) << err;
            EXPECT_NE(err.find("Checking with nx_check.\n"), std::string::npos) << err;
        }
        // The quick check and the read-only mount of the core path write
        // nothing; a clean container gives a clean run nothing to repair.
        std::string out, err;
        EXPECT_EQ(fsck_kit::run_fsck({"-q", img}, nullptr, &out, &err), 0) << err;
        EXPECT_NE(err.find("QUICKCHECK ONLY; FILESYSTEM CLEAN\n"), std::string::npos);
        EXPECT_TRUE(contents(img) == before) << k.bs << " " << k.mappings;
    }
}

TEST_F(CoreImages, CoreCheckPathFailsOnABrokenContainer)
{
    format(64ull << 20, 4096, 0x40000002, 10, 10);
    if (HasFatalFailure())
        return;
    // Block 0 without its magic: neither way of checking accepts it.
    int fd = open(img.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "XXXX", 4, 32), 4);
    close(fd);
    std::string out, err;
    EXPECT_EQ(fsck_kit::run_fsck({"-n", img}, nullptr, &out, &err), 8);
    EXPECT_EQ(fsck_kit::run_fsck({"--nxcheck", "-y", img}, nullptr, &out, &err), 1);
    EXPECT_NE(err.find("error: can't mount nx: "), std::string::npos) << err;
}

// The checker's resolution through the object map answers as the core's
// own lookup does, for every transaction: mappings replaced, deleted and
// never made, at and between the transactions that wrote them.
TEST_F(CoreImages, ObjectMapResolutionAgreesWithTheCore)
{
    format(64ull << 20, 4096, 0x40000002, 1200, 300);
    if (HasFatalFailure())
        return;
    const uint64_t first = 1u << 20;
    {
        nx_mount_options_t mo;
        nx_mount_options_parse(nullptr, &mo);
        mo.nmo_flags |= NX_MOUNT_OPT_SKIP_SANITY;
        nx_t *nx = nullptr;
        ASSERT_EQ(nx_mount(img.c_str(), nullptr, &mo, &nx), 0);
        std::mt19937_64 rng(7);
        for (int round = 0; round < 4; round++) {
            uint64_t x = 0;
            ASSERT_EQ(tx_enter(nx, &x), 0);
            for (int i = 0; i < 150; i++) {
                uint64_t oid = first + rng() % 1300;   // some never mapped before
                if (rng() % 3 == 0)
                    omap_delete_mapping(nx, oid, x, 0, 4096, 1, x);   // absent ones refuse, as they should
                else
                    ASSERT_EQ(omap_set_mapping(nx, oid, x, 0, 4096, 5000 + rng() % 1000, x), 0);
            }
            ASSERT_EQ(tx_leave(nx, x, TXF_COMMIT), 0);
        }
        nx_unmount(nx);
    }
    // The checker's view: block 0, the newest checkpoint, the raw device.
    setenv("FSCK_ZEMT_LOG", "/dev/null", 1);
    dev_handle_t *dev = nullptr;
    ASSERT_EQ(dev_init(img.c_str(), O_RDONLY, &dev), 0);
    int err = 0;
    auto *sb0 = static_cast<nx_superblock_t *>(fsck_read_nx_sb(dev, &err, 0));
    ASSERT_TRUE(sb0 && err == 0);
    dev_set_block_size(dev, sb0->nx_block_size);
    nx_superblock_t *cp = nullptr;
    ASSERT_EQ(fsck_find_checkpoint(dev, sb0, &cp), 0);
    // The core's view of the same bytes.
    nx_mount_options_t mo;
    nx_mount_options_parse(nullptr, &mo);
    mo.nmo_flags |= NX_MOUNT_OPT_SKIP_SANITY;
    mo.nmo_mount_flags |= ZMNT_RDONLY;
    nx_t *nx = nullptr;
    ASSERT_EQ(nx_mount(img.c_str(), nullptr, &mo, &nx), 0);
    const uint64_t newest = cp->nx_o.o_xid;
    uint64_t hits = 0, misses = 0;
    for (uint64_t oid = first - 2; oid < first + 1310; oid++) {
        for (uint64_t xid : {uint64_t(1), uint64_t(2), uint64_t(3), newest / 2, newest - 3, newest - 2, newest - 1,
                             newest}) {
            uint64_t cpa = 0, fpa = 0, fx = 0;
            uint32_t cfl = 0, fsz = 0;
            int ce = omap_get_mapping(nx, oid, xid, &cpa, &cfl, &fx);
            int fe = _omap_get_obj_addr_and_size(dev, cp, nullptr, oid, xid, &fpa, &fsz);
            ASSERT_EQ(fe == 0, ce == 0) << std::hex << oid << " xid " << std::dec << xid << " core " << ce;
            if (fe == 0) {
                EXPECT_EQ(fpa, cpa) << std::hex << oid << " xid " << std::dec << xid;
                EXPECT_EQ(fsz, 4096u);
                hits++;
            } else {
                EXPECT_EQ(fe, ZE_ENOENT);
                misses++;
            }
        }
    }
    EXPECT_GT(hits, 1000u);
    EXPECT_GT(misses, 1000u);
    nx_unmount(nx);
    std::free(cp);
    std::free(sb0);
    dev_close(dev);
    fsck_run_reset();
    // Replaced and deleted mappings leave a container both checks accept.
    std::string out, log;
    EXPECT_EQ(fsck_kit::run_fsck({"-n", img}, nullptr, &out, &log), 0) << out << log;
    EXPECT_EQ(fsck_kit::run_fsck({"--nxcheck", "-n", img}, nullptr, &out, &log), 0) << log;
}


// A container stopped after commits, before block 0 was rewritten at
// unmount: its newest checkpoint names a container object map that moved
// since block 0, and the blocks of the older maps were freed and reused by
// the later commits. The checker takes the newest checkpoint, as the core's
// mount does, and finds the container sound.
TEST_F(CoreImages, StoppedAfterTheObjectMapMovedChecksClean)
{
    int fd = open(img.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(16ull << 20)), 0);
    close(fd);
    nx_format_options_t fo{};
    fo.nfo_block_size = 4096;
    nx_t *nx = nullptr;
    ASSERT_EQ(nx_format(img.c_str(), nullptr, &fo, nullptr, &nx), 0);
    const std::string stopped = dir + "/stopped";
    uint64_t oid = 1u << 20, last = 0;
    for (int round = 0; round < 12; round++) {
        uint64_t x = 0;
        ASSERT_EQ(tx_enter(nx, &x), 0);
        for (int i = 0; i < 40; i++)
            ASSERT_EQ(omap_set_mapping(nx, oid++, x, 0, 4096, 3000 + round * 40 + i, x), 0);
        ASSERT_EQ(tx_leave(nx, x, TXF_COMMIT), 0);
        last = x;
    }
    {
        std::string bytes = contents(img);
        std::ofstream(stopped, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    nx_unmount(nx);
    std::string raw = contents(stopped);
    nx_superblock_t sb0{};
    std::memcpy(&sb0, raw.data(), sizeof sb0);
    ASSERT_LT(sb0.nx_o.o_xid, last);
    // The checker's pick: the newest checkpoint, not the one block 0 names.
    setenv("FSCK_ZEMT_LOG", "/dev/null", 1);
    dev_handle_t *dev = nullptr;
    ASSERT_EQ(dev_init(stopped.c_str(), O_RDONLY, &dev), 0);
    dev_set_block_size(dev, sb0.nx_block_size);
    nx_superblock_t *cp = nullptr;
    ASSERT_EQ(fsck_find_checkpoint(dev, &sb0, &cp), 0);
    EXPECT_EQ(cp->nx_o.o_xid, last);
    EXPECT_NE(cp->nx_omap_oid, sb0.nx_omap_oid);
    std::free(cp);
    dev_close(dev);
    fsck_run_reset();
    std::string out, log;
    EXPECT_EQ(fsck_kit::run_fsck({"-n", stopped}, nullptr, &out, &log), 0) << out << log;
    EXPECT_EQ(log.find("disagree"), std::string::npos) << log;
    EXPECT_EQ(fsck_kit::run_fsck({"--nxcheck", "-n", stopped}, nullptr, &out, &log), 0) << log;
}

} // namespace
