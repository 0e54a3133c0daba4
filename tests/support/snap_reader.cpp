/*
 * Reads volume records directly from the trees at a given read point, without mounting a snapshot.
 * Path lookup turns names into an inode number, and the file reader follows that inode's stream
 * through its FileExtent records. The census takes the snapshots from list_snapshots, adds up
 * PhysExtent counts tree by tree, and compares the running sum with the blocks that file records
 * name at each point. Functions return error numbers, with 2 used for not found, while the census
 * answers with text that is empty on success.
 */
#include "tests/support/snap_reader.h"

#include <cstring>
#include <functional>
#include <map>

#include "nx/fs_data.h"
#include "nx/fs_inode.h"
#include "nx/jobj/dstream.h"
#include "nx/jobj/fs_records.h"
#include "nx/nx.h"
#include "nx/obj/obj_cache.h"
#include "nx/spaceman.h"
#include "nx/tree.h"

namespace zemt_test {

namespace {

// Copies the bytes out because keys and values sit in raw buffers at offsets that need not suit
// T's alignment.
template <typename T> T load(const void *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

using entry_fn = std::function<int(const uint8_t *key, uint32_t klen, const uint8_t *val, uint32_t vlen)>;

// Every entry of a tree at a read point, in key order.
int walk_tree(obj_t *t, uint64_t read_xid, const entry_fn &fn)
{
    jobj_kv_buf b;
    if (!b.p)
        return 12;
    // A zeroed 8-byte key sorts before the records, so the walk starts at the first one.
    std::memset(b.key(), 0, 8);
    tree_iter_t it;
    int err = tree_iter_init(&it, t, read_xid, 0, b.key(), 8, JOBJ_KEY_BUF, b.val(), JOBJ_VAL_BUF);
    while (!err && !tree_iter_done(&it)) {
        uint32_t klen, vlen;
        // Each tree kind keeps the current entry's lengths in its own part of the iterator;
        // reading the other part would give meaningless lengths.
        if (obj_type(it.ti_tree) == OBJ_TYPE_MTREE) {
            klen = it.ti_mtree.mi_key_len;
            vlen = it.ti_mtree.mi_val_len;
        } else {
            klen = it.ti_btree.bi_key_len;
            vlen = it.ti_btree.bi_val_len;
        }
        // A callback's error leaves at once and unchanged, even a 2, whereas a 2 from the iterator
        // below means the end or an empty tree and becomes 0.
        if ((err = fn(b.key(), klen, b.val(), vlen)))
            return err;
        err = tree_iter_next(&it);
    }
    return err == 2 ? 0 : err;
}

int open_extentref(zemt_t *fs, uint32_t type, uint64_t oid, obj_t **out)
{
    return tree_get(fs, type, oid, 0, 0x42, 0, OBJ_SUBTYPE_EXTENTREF_TREE, fs_key_compare, 0, out);
}

// Adds each PhysExtent's count to its blocks.
int add_refs(obj_t *t, std::map<uint64_t, int64_t> *refs)
{
    return walk_tree(t, 0, [&](const uint8_t *k, uint32_t klen, const uint8_t *v, uint32_t vlen) {
        // This tree must hold nothing but PhysExtent records, so another kind is an error here,
        // not something to skip.
        if (klen < 8 || vlen < sizeof(phys_ext_val_t) || jkey_kind(load<uint64_t>(k)) != JOBJ_PHYS_EXTENT)
            return 92;
        const phys_ext_val_t pv = load<phys_ext_val_t>(v);
        const uint64_t start = jkey_obj_id(load<uint64_t>(k)), len = pv.len_and_kind & PEXT_LEN_MASK;
        // Bounds the loop below, so a damaged length cannot fill the map with entries.
        if (len > (1u << 24))
            return 92;
        // A record at block 100 with length 3 and count 2 adds 2 to blocks 100, 101 and 102.
        // Counts add to what earlier trees left in the map.
        for (uint64_t i = 0; i < len; i++)
            (*refs)[start + i] += pv.refcnt;
        return 0;
    });
}

// Blocks named by FileExtent records at the read point.
int add_named(zemt_t *fs, uint64_t read_xid, std::map<uint64_t, int64_t> *named)
{
    obj_t *t = nullptr;
    int err = fs_get_tree(fs, FS_TREE_ROOT, 0, read_xid, &t);
    if (err)
        return err;
    const uint32_t bs = nx_block_size(fs->zm_nx);
    err = walk_tree(t, read_xid, [&](const uint8_t *k, uint32_t klen, const uint8_t *v, uint32_t vlen) {
        // The root tree mixes record kinds, so the others are passed over without error.
        if (klen < 8 || jkey_kind(load<uint64_t>(k)) != JOBJ_FILE_EXTENT)
            return 0;
        if (klen < 16 || vlen < sizeof(fext_val_t))
            return 92;
        const fext_val_t fv = load<fext_val_t>(v);
        // An extent without a physical block is a hole and names nothing.
        if (!fv.phys_block_num)
            return 0;
        // The record's length is in bytes: 12288 with 4096-byte blocks names three blocks.
        const uint64_t blocks = (fv.len_and_flags & FEXT_LEN_MAX) / bs;
        for (uint64_t i = 0; i < blocks; i++)
            (*named)[fv.phys_block_num + i] += 1;
        return 0;
    });
    obj_release(t);
    return err;
}

std::string compare(zemt_t *fs, const char *state, const std::map<uint64_t, int64_t> &refs,
                    const std::map<uint64_t, int64_t> &named)
{
    for (const auto &[block, n] : named) {
        int status = 0;
        // The allocation is checked before the count, so a block that is both free and miscounted
        // is reported as not allocated.
        if (spaceman_is_allocated(fs->zm_nx, block, 1, &status) || status != 1)
            return std::string(state) + ": named block " + std::to_string(block) + " is not allocated";
        const auto it = refs.find(block);
        const int64_t r = it == refs.end() ? 0 : it->second;
        if (r != n)
            return std::string(state) + ": block " + std::to_string(block) + " counted " + std::to_string(r) +
                   ", named " + std::to_string(n);
    }
    // Catches the other direction, blocks with a count that no file record names. A sum of zero is
    // fine, since counts from several trees may cancel out.
    for (const auto &[block, r] : refs)
        if (r != 0 && !named.count(block))
            return std::string(state) + ": block " + std::to_string(block) + " counted " + std::to_string(r) +
                   ", named by nothing";
    return {};
}

} // namespace

std::vector<snap_info> list_snapshots(zemt_t *fs, int *err)
{
    std::vector<snap_info> out;
    obj_t *t = nullptr;
    int e = fs_get_tree_current(fs, FS_TREE_SNAP_META, 0, &t);
    if (!e) {
        e = walk_tree(t, fs->zm_rec.read_xid, [&](const uint8_t *k, uint32_t klen, const uint8_t *v, uint32_t vlen) {
            if (klen < 8 || jkey_kind(load<uint64_t>(k)) != JOBJ_SNAP_METADATA)
                return 0;
            if (vlen < sizeof(snap_metadata_val_t))
                return 92;
            const snap_metadata_val_t m = load<snap_metadata_val_t>(v);
            std::string name;
            // name_len includes the terminator, so one byte less is copied. A length running past
            // the value leaves the name empty, and the snapshot is still listed.
            if (m.name_len && m.name_len <= vlen - sizeof m)
                name.assign(reinterpret_cast<const char *>(v + sizeof m), m.name_len - 1);
            out.push_back({jkey_obj_id(load<uint64_t>(k)), m.extentref_tree_type, m.extentref_tree_oid, name});
            return 0;
        });
        obj_release(t);
    }
    if (err)
        *err = e;
    // A walk that failed midway gives no partial list.
    if (e)
        out.clear();
    return out;
}

int snap_lookup_path(zemt_t *fs, uint64_t read_xid, const std::string &path, uint64_t *ino)
{
    uint64_t dir = FS_ROOT_DIR_INO;
    size_t pos = 0;
    // For "a/b" pos goes 0, 2, 4 and the loop ends. Empty parts are skipped, so leading, doubled
    // and trailing slashes do no harm, and an empty path gives the root directory.
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty())
            continue;
        jobj_drec_t *q = nullptr;
        int err = alloc_drec(fs, 1, reinterpret_cast<const uint8_t *>(part.data()), part.size(), dir, 0, &q);
        if (err)
            return err;
        jobj_t *found = nullptr;
        err = lookup_jobj(fs, FS_TREE_ROOT, 0, &q->hdr, read_xid, &found);
        jobj_release(&q->hdr);
        if (err)
            return err;
        // The entry's target becomes the directory searched for the next part; after the last part
        // it is the answer.
        dir = reinterpret_cast<jobj_drec_t *>(found)->file_id;
        jobj_release(found);
    }
    *ino = dir;
    return 0;
}

int snap_read_file(zemt_t *fs, uint64_t read_xid, uint64_t ino, std::vector<uint8_t> *out)
{
    out->clear();
    jobj_t *q = jobj_alloc(JOBJ_INODE, 0, ino), *found = nullptr;
    if (!q)
        return 12;
    int err = lookup_jobj(fs, FS_TREE_ROOT, 0, q, read_xid, &found);
    jobj_release(q);
    if (err)
        return err;
    jobj_inode_t *inode = reinterpret_cast<jobj_inode_t *>(found);
    const j_dstream_t *ds = inode_get_dstream(inode);
    // Both values are copied before the release, because ds points into the inode. An inode
    // without a data stream reads as an empty file.
    const uint64_t size = ds ? ds->size : 0, stream = inode->private_id;
    jobj_release(found);
    const uint32_t bs = nx_block_size(fs->zm_nx);
    obj_t *t = nullptr;
    if ((err = fs_get_tree(fs, FS_TREE_ROOT, 0, read_xid, &t)))
        return err;
    out->assign(size, 0);
    jobj_kv_buf b;
    std::vector<uint8_t> block(bs);
    uint64_t off = 0;
    while (!err && off < size) {
        // Less-or-equal lookup of (stream, offset) at the read point.
        const uint64_t hdr = jkey_make(stream, JOBJ_FILE_EXTENT);
        std::memcpy(b.key(), &hdr, 8);
        std::memcpy(b.key() + 8, &off, 8);
        uint32_t klen = 16, vlen = JOBJ_VAL_BUF;
        // Finds the last record at or before off. Without a usable extent of this stream, len
        // stays 0 and the test below treats the position as a hole.
        int lerr = tree_lookup_le(t, read_xid, b.key(), &klen, JOBJ_KEY_BUF, b.val(), &vlen, nullptr);
        uint64_t start = 0, len = 0, phys = 0, crypto = 0;
        if (!lerr && klen >= 16 && vlen >= sizeof(fext_val_t) && load<uint64_t>(b.key()) == hdr) {
            start = load<uint64_t>(b.key() + 8);
            const fext_val_t fv = load<fext_val_t>(b.val());
            len = fv.len_and_flags & FEXT_LEN_MAX;
            phys = fv.phys_block_num;
            crypto = fv.crypto_id;
        } else if (lerr && lerr != 2) {
            err = lerr;
            break;
        }
        if (start == FEXT_OFFSET_FIRST || start > off || off - start >= len) {
            // Moves to the next block boundary: with 4096-byte blocks, offset 5000 goes to 8192.
            off += bs - off % bs; // a hole reads as zeros
            continue;
        }
        const uint64_t block_off = (off - start) / bs;
        if (phys && (err = fs_read_blocks(fs, phys + block_off, 1, block.data(), crypto, 0)))
            break;
        const uint64_t in_block = (off - start) % bs;
        uint64_t n = bs - in_block;
        // The copy ends at the nearest of block end, extent end and file end. For a 10000-byte
        // file with 4096-byte blocks, the step at 8192 takes 1808 bytes.
        if (n > start + len - off)
            n = start + len - off;
        if (n > size - off)
            n = size - off;
        if (phys)
            std::memcpy(out->data() + off, block.data() + in_block, n);
        off += n;
    }
    obj_release(t);
    return err;
}

std::string snapshot_census(zemt_t *fs, uint64_t deleting)
{
    int err = 0;
    std::vector<snap_info> snaps = list_snapshots(fs, &err);
    if (err)
        return "snapshot walk failed: " + std::to_string(err);
    // Shared by the whole loop: the sum after snapshot i covers the trees up to i, so the list
    // must be in transaction order.
    std::map<uint64_t, int64_t> refs;
    for (const snap_info &s : snaps) {
        obj_t *t = nullptr;
        // An interrupted deletion's finish may have deleted the tree already.
        if (!s.tree_oid && s.xid == deleting)
            continue;
        if ((err = open_extentref(fs, s.tree_type, s.tree_oid, &t)))
            return "snapshot " + std::to_string(s.xid) + ": tree " + std::to_string(s.tree_oid) + " unreadable";
        err = add_refs(t, &refs);
        obj_release(t);
        // The tree being deleted has already been added to refs, as later states depend on its
        // counts; just the comparison is left out.
        if (!err && s.xid == deleting)
            continue;
        std::map<uint64_t, int64_t> named;
        if (!err)
            err = add_named(fs, s.xid, &named);
        if (err)
            return "snapshot " + std::to_string(s.xid) + ": walk failed: " + std::to_string(err);
        // If the first tree counts block 100 once and a file names it there, the sum is 1 and
        // agrees. If the live volume no longer names it, later trees must bring the sum back to 0.
        std::string d = compare(fs, ("snapshot " + std::to_string(s.xid)).c_str(), refs, named);
        if (!d.empty())
            return d;
    }
    obj_t *t = nullptr;
    if ((err = fs_get_tree_current(fs, FS_TREE_EXTENTREF, 0, &t)))
        return "live tree unreadable: " + std::to_string(err);
    err = add_refs(t, &refs);
    obj_release(t);
    std::map<uint64_t, int64_t> named;
    if (!err)
        err = add_named(fs, fs->zm_rec.read_xid, &named);
    if (err)
        return "live walk failed: " + std::to_string(err);
    std::string d = compare(fs, "live", refs, named);
    return d;
}

} // namespace zemt_test
