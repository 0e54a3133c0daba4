// Record operations on B-tree and multi-level-tree volumes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "nx/core_util.h"
#include "nx/jobj/fs_records.h"
#include "nx/tree.h"
#include "tests/common/test_env.h"
#include "tests/support/fake_objcache_env.h"
#include "tests/support/fake_records_volume.h"
#include "tests/support/jobj_samples.h"
#include "tests/support/records_volume_test.h"

using namespace zemt_test;

namespace {

// Runs the record operations against both tree types through a volume that the base class opens.
// The lookup helper reads one record by its key fields, and dump reads a whole tree, so a test can
// compare single answers and the full stored order.
class JobjOps : public RecordsVolumeTest {
protected:
    // The result is owned by the returned pointer. It starts as null, so a failed lookup that sets
    // nothing gives an empty pointer and the caller has to look at err.
    JobjPtr lookup(int kind, const jobj_t *q, int *err)
    {
        jobj_t *out = nullptr;
        *err = lookup_jobj_current(fs(), kind, 0, q, &out);
        return JobjPtr(out);
    }

    // Every record of a tree in stored order, as (key, value) bytes.
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> dump(int kind)
    {
        obj_t *t;
        EXPECT_EQ(fs_get_tree_current(fs(), kind, 0, &t), 0);
        std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> out;
        std::vector<uint8_t> k(JOBJ_KEY_BUF), v(JOBJ_VAL_BUF);
        // Walk by repeated greater-than lookups: independent of iterator details.
        uint64_t hdr = 0;
        // The walk starts from a key of eight zero bytes. The first step accepts an equal key, and
        // later steps ask for a greater one, so no record is returned twice.
        std::vector<uint8_t> cur(8);
        std::memcpy(cur.data(), &hdr, 8);
        uint32_t klen = 8;
        bool first = true;
        for (;;) {
            // The buffer k carries the search key in and the found key out, so the last key is
            // kept in cur and copied back before each step. klen and vlen are also overwritten by
            // the lookup and must be set again.
            std::memcpy(k.data(), cur.data(), cur.size());
            klen = uint32_t(cur.size());
            uint32_t vlen = JOBJ_VAL_BUF;
            int e = first ? tree_lookup_ge(t, 0, k.data(), &klen, JOBJ_KEY_BUF, v.data(), &vlen, nullptr)
                          : tree_lookup_gt(t, 0, k.data(), &klen, JOBJ_KEY_BUF, v.data(), &vlen, nullptr);
            first = false;
            if (e) {
                // Running out of records is the expected end. Another error fails the test but
                // also stops the walk.
                EXPECT_EQ(e, ZE_ENOENT);
                break;
            }
            cur.assign(k.begin(), k.begin() + klen);
            out.emplace_back(cur, std::vector<uint8_t>(v.begin(), v.begin() + vlen));
        }
        obj_release(t);
        return out;
    }

};

TEST_P(JobjOps, ModelOfMixedRecords)
{
    std::mt19937_64 rng(zemt_test::seed() + GetParam());
    for (bool ci : {false, true}) {
        open_volume({.case_insensitive = ci});
        // Key bytes -> value bytes of the root tree.
        struct Less {
            zemt_t *fs;
            bool operator()(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) const
            {
                // The model is sorted by the comparison the volume uses for its keys, not by plain
                // bytes. That lets the dump be compared with it position by position at the end.
                int r = 0;
                fs_key_compare(fs, a.data(), uint32_t(a.size()), b.data(), uint32_t(b.size()), &r);
                return r < 0;
            }
        };
        std::map<std::vector<uint8_t>, std::vector<uint8_t>, Less> model(Less{fs()});
        std::vector<JobjPtr> pool;
        static const uint8_t kinds[] = {3, 4, 5, 6, 7, 8, 9, 10};
        for (int i = 0; i < 60; i++) {
            JobjPtr r = random_record(rng, kinds[rng() % sizeof kinds], ci);
            // Eight identifiers, 16 to 23, shared by up to 60 records, so different kinds sit next
            // to each other and some keys coincide.
            r->oid = 16 + rng() % 8; // crowd few identifiers
            // These kinds carry names, so their keys vary in length, and one longer than
            // JOBJ_KEY_BUF would not fit the buffers used by dump.
            if (r->kind == JOBJ_XATTR || r->kind == JOBJ_DIR_RECORD)
                if (serialise(fs(), r.get()).key.size() > JOBJ_KEY_BUF)
                    continue;
            if (r->kind == JOBJ_XATTR && as<jobj_xattr_t>(r)->xdata_len > 2000)
                continue; // values this large live in data streams
            pool.push_back(std::move(r));
        }
        const int ops = 1500 * int(zemt_test::scale());
        for (int i = 0; i < ops; i++) {
            jobj_t *r = pool[rng() % pool.size()].get();
            // Done before the operation, because an insert may write results back into the
            // caller's record.
            Serialised s = serialise(fs(), r);
            ASSERT_EQ(s.err, 0);
            // Out of ten draws, four insert, two update, two remove and two look up.
            int op = int(rng() % 10);
            if (op < 4) {
                int err = insert_jobj(fs(), FS_TREE_ROOT, r, xid());
                ASSERT_EQ(err, 0) << i;
                // Inserting a key that is already there succeeds and replaces the value, so the
                // model simply overwrites.
                model[s.key] = s.val;
            } else if (op < 6) {
                ASSERT_EQ(update_jobj(fs(), FS_TREE_ROOT, r, xid()), 0) << i;
                // An update of an absent key creates the record, which the model does as well.
                model[s.key] = s.val;
            } else if (op < 8) {
                int err = remove_jobj(fs(), FS_TREE_ROOT, r, xid());
                // The erase count tells whether the record was there, and so which answers from
                // the tree are acceptable.
                bool present = model.erase(s.key) != 0;
                if (present)
                    ASSERT_EQ(err, 0) << i;
                else
                    ASSERT_TRUE(err == 0 || err == ZE_ENOENT) << err; // trees differ here
            } else {
                int err;
                JobjPtr got = lookup(FS_TREE_ROOT, r, &err);
                auto it = model.find(s.key);
                // The model decides which answer is right. A hit must give back the same key and
                // value bytes after being decoded and encoded again.
                if (it == model.end()) {
                    ASSERT_EQ(err, ZE_ENOENT) << i;
                } else {
                    ASSERT_EQ(err, 0) << i;
                    Serialised g = serialise(fs(), got.get());
                    EXPECT_EQ(hex(g.key), hex(it->first));
                    EXPECT_EQ(hex(g.val), hex(it->second));
                }
            }
            // Starts a new transaction about once in 200 steps, so later steps change records
            // written under an earlier id. xid() is asked again for each operation for the same
            // reason.
            if (rng() % 200 == 0)
                vol->begin_tx();
        }
        auto stored = dump(FS_TREE_ROOT);
        // Fatal on a mismatch, since the loop below indexes the dump by the model's size.
        ASSERT_EQ(stored.size(), model.size());
        size_t i = 0;
        for (auto &[k, v] : model) {
            EXPECT_EQ(hex(stored[i].first), hex(k)) << i;
            EXPECT_EQ(hex(stored[i].second), hex(v)) << i;
            i++;
        }
    }
}

// Follows reference and size counts through merges: the stored record gets the sum, and the
// caller's record is overwritten with what was stored before.
TEST_P(JobjOps, MergeCounts)
{
    // PhysExtent: +1 into a stored 3 leaves 4 stored and 3 in the caller's record.
    JobjPtr stored = make_phys_ext(500, 4, PEXT_KIND_NEW, 16, 3);
    ASSERT_EQ(insert_jobj(fs(), FS_TREE_EXTENTREF, stored.get(), xid()), 0);
    // A record of this kind changes the count of the extent already stored at its key instead of
    // replacing it.
    JobjPtr upd = make_phys_ext(500, 4, PEXT_KIND_REFCNT_UPD, 16, 1);
    ASSERT_EQ(insert_jobj(fs(), FS_TREE_EXTENTREF, upd.get(), xid()), 0);
    EXPECT_EQ(as<jobj_phys_ext_t>(upd)->refcnt, 3);
    jobj_phys_ext_t pe;
    // Block 501 lies inside the extent of 4 blocks at 500, so the lookup returns that extent.
    ASSERT_EQ(lookup_phys_extent(fs(), FS_TREE_EXTENTREF, 501, &pe), 0);
    EXPECT_EQ(pe.refcnt, 4);
    EXPECT_EQ(pe.hdr.state, PEXT_KIND_NEW); // the stored kind stays

    // Into an absent key: inserted, the caller's record says 0.
    JobjPtr fresh = make_phys_ext(900, 1, PEXT_KIND_REFCNT_UPD, 16, 1);
    ASSERT_EQ(insert_jobj(fs(), FS_TREE_EXTENTREF, fresh.get(), xid()), 0);
    EXPECT_EQ(as<jobj_phys_ext_t>(fresh)->refcnt, 0);
    ASSERT_EQ(lookup_phys_extent(fs(), FS_TREE_EXTENTREF, 900, &pe), 0);
    EXPECT_EQ(pe.refcnt, 1);
    EXPECT_EQ(pe.hdr.state, PEXT_KIND_REFCNT_UPD);

    // DirSize: counts add, gen_count grows by exactly 1 per merge.
    obj_t *t;
    // Fetched once and passed to apply_jobj_op, which takes the tree and the operation explicitly
    // and so lets the test ask for a merge.
    ASSERT_EQ(fs_get_tree_current(fs(), FS_TREE_ROOT, xid(), &t), 0);
    JobjPtr ds = make_dir_stats(40, 2, 100, 77, 5);
    ASSERT_EQ(apply_jobj_op(fs(), t, ds.get(), xid(), JOBJ_OP_INSERT), 0);
    for (int i = 0; i < 3; i++) {
        JobjPtr add = make_dir_stats(40, 1, 10, 0, 1000);
        ASSERT_EQ(apply_jobj_op(fs(), t, add.get(), xid(), JOBJ_OP_MERGE), 0);
        // The merging record was made with 0 here and now shows the stored key.
        EXPECT_EQ(as<jobj_dir_stats_t>(add)->chained_key, 77u);
    }
    // DstreamID.
    JobjPtr d = make_dstream_id(41, 2);
    ASSERT_EQ(apply_jobj_op(fs(), t, d.get(), xid(), JOBJ_OP_INSERT), 0);
    JobjPtr d1 = make_dstream_id(41, 5);
    ASSERT_EQ(apply_jobj_op(fs(), t, d1.get(), xid(), JOBJ_OP_MERGE), 0);
    EXPECT_EQ(as<jobj_dstream_id_t>(d1)->refcnt, 2u);
    // An Inode cannot be merged: logged, stored value unchanged.
    JobjPtr ino = make_inode(42, 2, 0100644);
    ASSERT_EQ(apply_jobj_op(fs(), t, ino.get(), xid(), JOBJ_OP_INSERT), 0);
    JobjPtr ino2 = make_inode(42, 9, 0100600);
    ASSERT_EQ(apply_jobj_op(fs(), t, ino2.get(), xid(), JOBJ_OP_MERGE), 0);
    // Operation numbers 5 and 0 are refused as invalid, so the stored inode is untouched by these
    // calls.
    EXPECT_EQ(apply_jobj_op(fs(), t, ino2.get(), xid(), 5), ZE_EINVAL);
    EXPECT_EQ(apply_jobj_op(fs(), t, ino2.get(), xid(), 0), ZE_EINVAL);
    obj_release(t);

    int err;
    // The kind and the identifier are enough to find this record, so the search record has no
    // other fields filled in.
    JobjPtr got = lookup(FS_TREE_ROOT, make_plain(JOBJ_DIR_STATS, 40).get(), &err);
    ASSERT_EQ(err, 0);
    // The stored 2 children plus three merges of 1 make 5, and the size is 100 + 3 * 10 = 130. The
    // generation goes from 5 to 8, so the 1000 carried by the merging records is ignored.
    EXPECT_EQ(as<jobj_dir_stats_t>(got)->num_children, 5u);
    EXPECT_EQ(as<jobj_dir_stats_t>(got)->total_size, 130u);
    EXPECT_EQ(as<jobj_dir_stats_t>(got)->gen_count, 8u);
    EXPECT_EQ(as<jobj_dir_stats_t>(got)->chained_key, 77u);
    got = lookup(FS_TREE_ROOT, make_plain(JOBJ_DSTREAM_ID, 41).get(), &err);
    // The stored 2 plus the merged 5.
    EXPECT_EQ(as<jobj_dstream_id_t>(got)->refcnt, 7u);
    got = lookup(FS_TREE_ROOT, make_plain(JOBJ_INODE, 42).get(), &err);
    // The merging inode carried parent 9 and mode 0100600; neither has replaced the first values.
    EXPECT_EQ(as<jobj_inode_t>(got)->parent_id, 2u);
    EXPECT_EQ(as<jobj_inode_t>(got)->mode, 0100644);
}

TEST_P(JobjOps, InsertStatesAndInodeFlags)
{
    JobjPtr dead = make_phys_ext(700, 1, PEXT_KIND_DEAD, 16, 1);
    // An extent of the dead kind cannot be inserted.
    EXPECT_EQ(insert_jobj(fs(), FS_TREE_EXTENTREF, dead.get(), xid()), ZE_EINVAL);
    JobjPtr ino = make_inode(50, 2, 0100644, "name", true);
    as<jobj_inode_t>(ino)->state_flags = INODE_STATE_DIRTY_TIMES | 0x8;
    ASSERT_EQ(insert_jobj(fs(), FS_TREE_ROOT, ino.get(), xid()), 0);
    // Storing an inode clears the dirty-times bit in the caller's record and leaves the other bit
    // alone. The bit is set again below to show that an update does the same.
    EXPECT_EQ(as<jobj_inode_t>(ino)->state_flags, 0x8u);
    as<jobj_inode_t>(ino)->state_flags |= INODE_STATE_DIRTY_TIMES;
    as<jobj_inode_t>(ino)->nchildren_or_nlink = 2;
    ASSERT_EQ(update_jobj(fs(), FS_TREE_ROOT, ino.get(), xid()), 0);
    EXPECT_EQ(as<jobj_inode_t>(ino)->state_flags, 0x8u);
    int err;
    JobjPtr got = lookup(FS_TREE_ROOT, ino.get(), &err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(as<jobj_inode_t>(got)->nchildren_or_nlink, 2);
    // Both extended fields of the inode come back from the stored form.
    EXPECT_EQ(as<jobj_inode_t>(got)->xfields.xb_count, 2);
    // Update of an absent key inserts, whichever tree answers what.
    JobjPtr x = make_xattr(50, "user.a", "v");
    ASSERT_EQ(update_jobj(fs(), FS_TREE_ROOT, x.get(), xid()), 0);
    got = lookup(FS_TREE_ROOT, x.get(), &err);
    EXPECT_EQ(err, 0);
    // Remove, then the record is gone.
    ASSERT_EQ(remove_jobj(fs(), FS_TREE_ROOT, x.get(), xid()), 0);
    got = lookup(FS_TREE_ROOT, x.get(), &err);
    EXPECT_EQ(err, ZE_ENOENT);
    EXPECT_FALSE(got);
}

TEST_P(JobjOps, FileExtents)
{
    // Opened again without the feature flag, so that extent flags are stored but not reported
    // until the flag is set at the end of the test.
    open_volume({.fs_flags = 0});
    // The greatest length is accepted and one more is refused, so the limit itself is a legal
    // value.
    JobjPtr max = make_fext(60, 0, FEXT_LEN_MAX, 1000, 0x5);
    EXPECT_EQ(insert_jobj(fs(), FS_TREE_ROOT, max.get(), xid()), 0);
    JobjPtr over = make_fext(61, 0, FEXT_LEN_MAX + 1, 1000);
    EXPECT_EQ(insert_jobj(fs(), FS_TREE_ROOT, over.get(), xid()), ZE_EINVAL);

    JobjPtr e = make_fext(62, 8192, 4096, 2000, 0x3, 9);
    ASSERT_EQ(insert_jobj(fs(), FS_TREE_ROOT, e.get(), xid()), 0);
    // A record of the same identifier and a lower kind, with a long key.
    JobjPtr xa = make_xattr(62, std::string(200, 'x'), "v");
    ASSERT_EQ(insert_jobj(fs(), FS_TREE_ROOT, xa.get(), xid()), 0);
    jobj_file_extent_t f;
    // The extent covers bytes 8192 to 12287. The answer describes the whole extent, not the part
    // from the offset asked for.
    ASSERT_EQ(lookup_file_extent(fs(), 62, 8192 + 4095, 0, &f), 0); // last byte
    EXPECT_EQ(f.logical_addr, 8192u);
    EXPECT_EQ(f.length, 4096u);
    EXPECT_EQ(f.phys_block_num, 2000u);
    EXPECT_EQ(f.crypto_id, 9u);
    EXPECT_EQ(f.flags, 0); // not reported without bit 3
    EXPECT_EQ(lookup_file_extent(fs(), 62, 8192 + 4096, 0, &f), ZE_ENOENT); // first byte after
    EXPECT_EQ(lookup_file_extent(fs(), 62, 100, 0, &f), ZE_ENOENT);         // lands on the xattr
    // Nothing exists for identifier 63, so a record of identifier 62 before it must not be taken
    // as an answer.
    EXPECT_EQ(lookup_file_extent(fs(), 63, 0, 0, &f), ZE_ENOENT);
    ASSERT_EQ(lookup_file_extent(fs(), 60, FEXT_LEN_MAX - 1, 0, &f), 0);

    // An all-ones key sorts first: less-or-equal lands on it for any offset
    // below the first real extent, and it covers nothing.
    JobjPtr ones = make_fext(64, FEXT_OFFSET_FIRST, 4096, 3000);
    ASSERT_EQ(insert_jobj(fs(), FS_TREE_ROOT, ones.get(), xid()), 0);
    JobjPtr later = make_fext(64, 1 << 20, 4096, 3001);
    ASSERT_EQ(insert_jobj(fs(), FS_TREE_ROOT, later.get(), xid()), 0);
    for (uint64_t off : {uint64_t(0), uint64_t(1), uint64_t(4095), uint64_t(1 << 20) - 1})
        EXPECT_EQ(lookup_file_extent(fs(), 64, off, 0, &f), ZE_ENOENT) << off;
    EXPECT_EQ(lookup_file_extent(fs(), 64, FEXT_OFFSET_FIRST, 0, &f), ZE_ENOENT);
    ASSERT_EQ(lookup_file_extent(fs(), 64, (1 << 20) + 1, 0, &f), 0);
    EXPECT_EQ(f.phys_block_num, 3001u);

    // The record written earlier is not touched, yet its flags now appear, so they were in the
    // stored value all along.
    vol->set_fs_flags(ZEMT_FS_FLAG_FEXT_FLAGS);
    ASSERT_EQ(lookup_file_extent(fs(), 62, 8192, 0, &f), 0);
    EXPECT_EQ(f.flags, 0x3);
}

// The extent covers blocks 100 to 109: both ends are found, and the neighbours 99 and 110 are not.
TEST_P(JobjOps, PhysExtentLookups)
{
    JobjPtr a = make_phys_ext(100, 10, PEXT_KIND_NEW, 16, 1);
    ASSERT_EQ(insert_jobj(fs(), FS_TREE_EXTENTREF, a.get(), xid()), 0);
    jobj_phys_ext_t pe;
    EXPECT_EQ(lookup_phys_extent(fs(), FS_TREE_EXTENTREF, 99, &pe), ZE_ENOENT);
    ASSERT_EQ(lookup_phys_extent(fs(), FS_TREE_EXTENTREF, 100, &pe), 0);
    ASSERT_EQ(lookup_phys_extent(fs(), FS_TREE_EXTENTREF, 109, &pe), 0);
    // The record names the start of the extent, although block 109 was asked for.
    EXPECT_EQ(pe.hdr.oid, 100u);
    EXPECT_EQ(pe.len, 10u);
    EXPECT_EQ(pe.owning_obj_id, 16u);
    EXPECT_EQ(lookup_phys_extent(fs(), FS_TREE_EXTENTREF, 110, &pe), ZE_ENOENT);
    // Physical extents are not looked up in the root tree; asking there is an invalid argument,
    // not a miss.
    EXPECT_EQ(lookup_phys_extent(fs(), FS_TREE_ROOT, 100, &pe), ZE_EINVAL);
}

TEST_P(JobjOps, TreeSelection)
{
    obj_t *t1, *t2;
    // The kinds on either side of the valid range, 0 and 4, are refused.
    EXPECT_EQ(fs_get_tree(fs(), 4, 0, 0, &t1), ZE_EINVAL);
    EXPECT_EQ(fs_get_tree(fs(), 0, 0, 0, &t1), ZE_EINVAL);
    ASSERT_EQ(fs_get_tree_current(fs(), FS_TREE_ROOT, 0, &t1), 0);
    EXPECT_EQ(vol->rec()->root_tree, t1); // cached at the volume's own read point
    ASSERT_EQ(fs_get_tree_current(fs(), FS_TREE_ROOT, xid(), &t2), 0);
    // Reading with 0 and with the current transaction id gives the same object. Each call hands
    // out a reference of its own, so both are released.
    EXPECT_EQ(t1, t2);
    obj_release(t1);
    obj_release(t2);

    // The physical trees write their identifiers back.
    JobjPtr pe = make_phys_ext(100, 1, PEXT_KIND_NEW, 16, 1);
    uint64_t before = vol->sb64(ZEMT_SB_EXTENTREF_TREE_OID);
    // Written out before the new transaction starts. The insert that follows then has to move the
    // tree, and its new identifier must reach the superblock.
    EXPECT_EQ(obj_cache_flush(env.oc, 0, 0), 0u);
    vol->begin_tx();
    ASSERT_EQ(insert_jobj(fs(), FS_TREE_EXTENTREF, pe.get(), xid()), 0);
    // Borrowed from the volume's record, so the test does not release it.
    obj_t *er = vol->rec()->extentref_tree;
    ASSERT_NE(er, nullptr);
    EXPECT_EQ(vol->sb64(ZEMT_SB_EXTENTREF_TREE_OID), obj_oid(er));
    EXPECT_NE(vol->sb64(ZEMT_SB_EXTENTREF_TREE_OID), before); // moved in the new transaction
    JobjPtr sn = make_snap_name("s1", 5);
    ASSERT_EQ(insert_jobj(fs(), FS_TREE_SNAP_META, sn.get(), xid()), 0);
    ASSERT_EQ(fs_get_tree_current(fs(), FS_TREE_SNAP_META, 0, &t1), 0);
    EXPECT_EQ(vol->sb64(ZEMT_SB_SNAP_META_TREE_OID), obj_oid(t1));
    obj_release(t1);
    int err;
    JobjPtr got = lookup(FS_TREE_SNAP_META, sn.get(), &err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(as<jobj_snap_name_t>(got)->snap_xid, 5u);
    // Records of one tree are not in another.
    got = lookup(FS_TREE_ROOT, sn.get(), &err);
    EXPECT_EQ(err, ZE_ENOENT);
}

TEST_P(JobjOps, ReadPoints)
{
    // Version 1 of a record, written out; version 2 in a later transaction.
    JobjPtr ino = make_inode(80, 2, 0100644);
    ASSERT_EQ(insert_jobj(fs(), FS_TREE_ROOT, ino.get(), xid()), 0);
    // Noted before the next transaction begins, as the point from which version 1 can still be
    // read.
    const uint64_t old_xid = xid();
    // Puts version 1 on disk before the update, so the later read at the old point has something
    // to find.
    EXPECT_EQ(obj_cache_flush(env.oc, 0, 0), 0u);
    vol->begin_tx();
    as<jobj_inode_t>(ino)->nchildren_or_nlink = 7;
    ASSERT_EQ(update_jobj(fs(), FS_TREE_ROOT, ino.get(), xid()), 0);
    // Remembered so the test can see that reading at the older point leaves the volume's cached
    // tree in place.
    obj_t *cached = vol->rec()->root_tree;
    ASSERT_NE(cached, nullptr);

    jobj_t *out = nullptr;
    ASSERT_EQ(lookup_jobj(fs(), FS_TREE_ROOT, 0, ino.get(), old_xid, &out), 0);
    JobjPtr old_rec(out);
    // make_inode starts the count at 1, so this is the version from before the update to 7.
    EXPECT_EQ(as<jobj_inode_t>(old_rec)->nchildren_or_nlink, 1);
    EXPECT_EQ(vol->rec()->root_tree, cached); // another read point is not cached
    int err;
    JobjPtr now = lookup(FS_TREE_ROOT, ino.get(), &err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(as<jobj_inode_t>(now)->nchildren_or_nlink, 7);

    // The physical trees are read at the volume's own point whatever is asked.
    JobjPtr pe = make_phys_ext(300, 2, PEXT_KIND_NEW, 80, 1);
    ASSERT_EQ(insert_jobj(fs(), FS_TREE_EXTENTREF, pe.get(), xid()), 0);
    // The extent was inserted after old_xid and is found all the same.
    ASSERT_EQ(lookup_jobj(fs(), FS_TREE_EXTENTREF, 0, pe.get(), old_xid, &out), 0);
    jobj_release(out);
}

TEST_P(JobjOps, CorruptStoredRecord)
{
    // A stored FileExtent value of 10 bytes.
    obj_t *t;
    ASSERT_EQ(fs_get_tree_current(fs(), FS_TREE_ROOT, xid(), &t), 0);
    JobjPtr e = make_fext(70, 0, 4096, 5);
    // Supplies a valid key and value. The tree is then given just the first 10 bytes of the value,
    // directly through tree_insert, so the damage shows up when the record is read.
    Serialised s = serialise(fs(), e.get());
    ASSERT_EQ(tree_insert(t, 0, s.key.data(), uint32_t(s.key.size()), s.val.data(), 10, xid()), 0);
    obj_release(t);
    // Measured after the tree is released, so the later comparison covers just the failed lookup,
    // which must free whatever it allocated.
    int64_t before = core_alloc_bytes();
    int err;
    JobjPtr got = lookup(FS_TREE_ROOT, e.get(), &err);
    EXPECT_EQ(err, ZE_ECORRUPT);
    EXPECT_FALSE(got);
    EXPECT_EQ(core_alloc_bytes(), before);
    jobj_file_extent_t f;
    // Damage is reported as such here too, and not as an offset that no extent covers.
    EXPECT_EQ(lookup_file_extent(fs(), 70, 0, 0, &f), ZE_ECORRUPT);
}

// Each test above runs once per tree type, and tree_type_name puts the type into the test's name.
INSTANTIATE_TEST_SUITE_P(TreeTypes, JobjOps, ::testing::Values(2u, 4u), tree_type_name);

} // namespace
