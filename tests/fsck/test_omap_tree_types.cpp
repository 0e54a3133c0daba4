// Every kind of container object map the format options offer, at small,
// middle and largest block sizes: formatted by the core, mounted writable,
// changed over three commits (mappings added, replaced and removed),
// remounted read-only at the newest checkpoint, then checked by the core and
// by the checker's own walk.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "nx/core_util.h"
#include "nx/nx_mount.h"
#include "nx/omap.h"
#include "nx/spaceman.h"
#include "nx/tx.h"
#include "tests/fsck/lib/core_image_test.h"
#include "tests/fsck/lib/image_phases.h"
#include "tests/support/omap_levels.h"
#include "tools/fsck_zemt/fsck_log.h"

namespace {

// Builds a container for each object map kind and block size, changes its map over three commits
// and keeps the expected result in a Model. The mapped and the absent oids are compared with the
// live map and again after a read-only remount, before nx_check and the checker itself must accept
// the image. The random choices are seeded from the block size and tree type, so a failing
// combination fails the same way when run again.
constexpr uint64_t FIRST_OID = 0x10000;
// Leaves room for absent oids. At most 500 are mapped at once: 400 from the first commit and 100
// from the second, which then removes 90; the third adds 60 to those 410.
constexpr uint64_t OIDS = 600;

// The newest mapping of an oid: the transaction that wrote it and its block.
struct Mapping {
    uint64_t xid;
    uint64_t paddr;
};
using Model = std::map<uint64_t, Mapping>;

using OmapTreeTypes = fsck_kit::CoreImageTest;

// Parsing a null string fills in the defaults, so it must come before the read-only flag is added.
// On success the caller unmounts.
int mount_img(const std::string &img, bool readonly, nx_t **nx)
{
    nx_mount_options_t mo;
    nx_mount_options_parse(nullptr, &mo);
    if (readonly)
        mo.nmo_mount_flags |= ZMNT_RDONLY;
    return nx_mount(img.c_str(), nullptr, &mo, nx);
}

// One commit: `adds` new oids, then `replaces` and `removes` among the
// mapped ones, each mapping a freshly allocated block.
int commit(nx_t *nx, std::mt19937_64 &rng, Model &m, unsigned adds, unsigned replaces, unsigned removes,
           uint32_t *levels, uint64_t *out_xid)
{
    const uint32_t bs = nx_block_size(nx);
    uint64_t x = 0;
    // Nothing is open if this fails, so returning is right here. Later errors do not return: they
    // fall through to tx_leave.
    int err = tx_enter(nx, &x);
    if (err)
        return err;
    // The model changes only once both the allocation and the mapping have succeeded, so it does
    // not run ahead of the map.
    auto map_new = [&](uint64_t oid) {
        uint64_t paddr = 0, got = 0;
        int e = spaceman_alloc(nx, 0, 1, x, &paddr, &got);
        if (!e)
            e = omap_set_mapping(nx, oid, x, OMAP_VAL_NOHEADER, bs, paddr, x);
        if (!e)
            m[oid] = {x, paddr};
        return e;
    };
    // Needs a model with at least one entry, since it takes a remainder by its size; both loops
    // test for that first.
    auto pick = [&]() {
        auto it = m.begin();
        std::advance(it, long(rng() % m.size()));
        return it;
    };
    // Takes the lowest free oids, so those removed by an earlier commit are mapped again before
    // new ones are used.
    for (uint64_t oid = FIRST_OID; adds && oid < FIRST_OID + OIDS && !err; oid++)
        if (!m.count(oid)) {
            err = map_new(oid);
            adds--;
        }
    for (unsigned i = 0; i < replaces && !err && !m.empty(); i++) {
        auto it = pick();
        // Already written in this transaction, so it has no older mapping to replace. The pass is
        // used up, which makes the count an upper limit.
        if (it->second.xid == x)
            continue;
        // Copied because map_new overwrites this very entry, and the delete needs the old
        // transaction and block to name the mapping being replaced.
        Mapping old = it->second;
        uint64_t oid = it->first;
        err = map_new(oid);
        if (!err)
            err = omap_delete_mapping(nx, oid, old.xid, old.paddr, bs, 0, x);
    }
    for (unsigned i = 0; i < removes && !err && !m.empty(); i++) {
        auto it = pick();
        err = omap_delete_mapping(nx, it->first, it->second.xid, it->second.paddr, bs, 1, x);
        if (!err)
            m.erase(it);
    }
    // A multi-level map's changes stored as a level: the later commits, the
    // remount and both checks then read level trees of the map's storage.
    if (!err && levels)
        err = zemt_test::omap_store_changes(nx, x, levels);
    // Also runs after an error, so the transaction is always left; the earlier error is the one
    // returned.
    int lerr = tx_leave(nx, x, TXF_COMMIT);
    *out_xid = x;
    return err ? err : lerr;
}

// Returns an empty string when everything agrees, otherwise the first difference. The whole range
// is walked and not just the model, so a removed oid that can still be found is caught.
std::string compare(nx_t *nx, const Model &m)
{
    for (uint64_t oid = FIRST_OID; oid < FIRST_OID + OIDS; oid++) {
        uint64_t paddr = 0, found = 0;
        uint32_t flags = 0;
        // Passes 0 for the transaction and expects the newest mapping back, the one the model
        // keeps.
        int err = omap_get_mapping(nx, oid, 0, &paddr, &flags, &found);
        auto it = m.find(oid);
        if (it == m.end()) {
            if (err != ZE_ENOENT)
                return "oid " + std::to_string(oid) + " should be absent, lookup gave " + std::to_string(err);
            continue;
        }
        if (err)
            return "oid " + std::to_string(oid) + " lookup failed: " + std::to_string(err);
        if (found != it->second.xid || paddr != it->second.paddr)
            return "oid " + std::to_string(oid) + " maps " + std::to_string(found) + "@" + std::to_string(paddr);
    }
    return "";
}

TEST_F(OmapTreeTypes, FormatCommitRemountAndCheck)
{
    struct Kind {
        const char *word;
        uint32_t type;
    } kinds[] = {
        {"btree", 0x40000002},
        {"physical", 0x40000002},
        {"ephemeral", 0x80000002},
        {"mtree", 0x40000004},
    };
    for (const Kind &k : kinds) {
        for (uint32_t bs : {4096u, 16384u, 65536u}) {
            SCOPED_TRACE(std::string("omap=") + k.word + " blocksize=" + std::to_string(bs));
            int fd = open(img.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            // Makes a 1 GiB file without writing it; O_TRUNC has already dropped the previous
            // combination's contents.
            ASSERT_EQ(ftruncate(fd, off_t(1) << 30), 0);
            close(fd);
            nx_format_options_t fo;
            nx_format_options_parse(nullptr, &fo);
            std::string words = "blocksize=" + std::to_string(bs) + ",omap=" + k.word;
            ASSERT_EQ(nx_format_options_parse(words.c_str(), &fo), nullptr);
            nx_t *nx = nullptr;
            // The formatter's output is held back and shown only if formatting fails.
            testing::internal::CaptureStdout();
            int err = nx_format(img.c_str(), nullptr, &fo, nullptr, &nx);
            std::string said = testing::internal::GetCapturedStdout();
            ASSERT_EQ(err, 0) << said;
            omap_t *om = nullptr;
            ASSERT_EQ(omap_get(nx, 0, 0, &om), 0);
            EXPECT_EQ(om->om_phys->om_tree_type, k.type);
            // The reference taken by omap_get is given back before the container is unmounted.
            omap_put(om);
            nx_unmount(nx);

            ASSERT_EQ(mount_img(img, false, &nx), 0);
            std::mt19937_64 rng(bs ^ k.type);
            Model m;
            uint64_t last = 0;
            // Storing changes as a level applies to the mtree kind alone; the others pass a null
            // pointer and commit skips that step.
            const bool multi = (k.type & OBJ_TYPE_MASK) == OBJ_TYPE_MTREE;
            uint32_t levels = 0;
            ASSERT_EQ(commit(nx, rng, m, 400, 0, 0, multi ? &levels : nullptr, &last), 0);
            ASSERT_EQ(commit(nx, rng, m, 100, 120, 90, multi ? &levels : nullptr, &last), 0);
            ASSERT_EQ(commit(nx, rng, m, 60, 40, 150, multi ? &levels : nullptr, &last), 0);
            if (multi) {
                EXPECT_EQ(levels, 4u);      // the base and one level per commit
            }
            EXPECT_EQ(compare(nx, m), "");
            nx_unmount(nx);

            ASSERT_EQ(mount_img(img, true, &nx), 0);
            EXPECT_TRUE(nx->nx_readonly);
            // Shows that the mount took the checkpoint of the last commit and not an older one.
            EXPECT_EQ(nx->nx_raw->nx_o.o_xid, last);
            EXPECT_EQ(compare(nx, m), "");
            EXPECT_EQ(nx_check(nx), 0);
            nx_unmount(nx);

            std::string out, log;
            EXPECT_EQ(fsck_kit::run_fsck({"-n", img}, nullptr, &out, &log), 0) << out << log;
            EXPECT_NE(out.find("appears to be OK"), std::string::npos) << out << log;
            // The run's state is global, so it is cleared before the next combination.
            fsck_run_reset();
        }
    }
}

} // namespace
