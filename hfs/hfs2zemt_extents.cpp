// Extents, extended attributes, symbolic-link targets and content protection.
// File data stays where it is: each HFS Plus extent becomes a file extent
// and a physical extent pointing at the same blocks.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "hfs/hfs2zemt.h"
#include "hfs/hfs2zemt_records.h"
#include "hfs/hfs2zemt_state.h"
#include "hfs/hfs_unicode.h"
#include "nx/core_errors.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/fs_xattr.h"
#include "nx/jobj/fs_records.h"
#include "nx/nx.h"
#include "nx/spaceman.h"
#include "nx/tree.h"
#include "nx/zemt.h"
#include "nx/zemt_crypto.h"

namespace {

constexpr char kModule[] = "hfs/hfs2zemt";

// Each value names the step that failed and is handed to HFS_FAIL with the error. The numbers only
// have to stay distinct, except that LOC_CP_SHORT4 also serves a content protection attribute too
// short to hold its version.
enum : int {
    LOC_SYMLINK_READ = 10,
    LOC_SYMLINK_INSERT = 11,
    LOC_FEXT_INSERT = 12,
    LOC_PEXT_INSERT = 13,
    LOC_EA_INSERT = 14,
    LOC_CP_NOT_INLINE = 19,
    LOC_CP_VERSION = 20,
    LOC_CP_DIRTY = 22,
    LOC_CP_INIT = 24,
    LOC_CP_SHORT4 = 25,
    LOC_CP_SHORT5 = 26,
    LOC_CP_INSERT = 27,
    LOC_FORK_EA = 112,
    LOC_INLINE_EA = 117,
    LOC_EA_TYPE = 118,
    LOC_EXTENT_MAP = 121,
};

constexpr char kRsrcName[] = "com.tazel.ResourceFork";
constexpr char kSymlinkName[] = "com.tazel.fs.symlink";
constexpr char kCprotectName[] = "com.tazel.system.cprotect";
// Upper bound on the bytes insert_large_ea_piece holds in memory at once. With 4096-byte container
// blocks that is 64 blocks a pass.
constexpr uint32_t kLargeEaWindow = 256 * 1024;

// Next stream id for a fork-based attribute, shared by the whole process. Each fork record takes
// one, and it is not given back if the insertion then fails.
uint64_t g_next_ea_stream = HFS_EA_STREAM_FIRST;

// Side tables for each volume, keyed by its address. An entry must be erased before that address
// can belong to another volume, or the new one would inherit its claims. std::map keeps references
// valid while other volumes are added, so callers may hold one across calls.
std::map<const hfs_vol *, hfs_slice_tables> g_tables;

bool protected_volume(const hfs_vol *vol) { return (vol->attributes_word & HFSP_ATTR_CONTENT_PROTECTION) != 0; }

// The special files and private directories, which are not converted.
bool skipped_id(const hfs_vol *vol, uint32_t id)
{
    return id == vol->journal_id || id == vol->journal_info_id || id == vol->hotfiles_id ||
           id == vol->private_dir_id || id == vol->dir_private_dir_id;
}

// Decides whether an extent that cannot be mapped still matters. If no iterator can be made the
// answer is true, so that hfs_insert_extents fails the conversion rather than dropping the extent
// as an orphan's.
bool has_thread(hfs_vol *vol, uint32_t id)
{
    hfsp_catalog_key key;
    hfs_catalog_key_init(id, "", &key);
    hfs_btree_iter *it;
    if (hfs_btree_iter_create(vol->catalog, &it) != 0)
        return true;
    hfs_record r;
    int err = hfs_btree_search(it, reinterpret_cast<const uint8_t *>(&key), hfs_catalog_key_bytes(&key), &r);
    hfs_btree_iter_free(it);
    return err == 0;
}

// Marks a metadata stream's blocks as owned without asking whether they already are, unlike
// claim_blocks. A null stream marks nothing, and blocks at or past total are left out so that the
// writes stay inside the bitmap. Bits run from the high end of each byte: block 10 is byte 1, mask
// 0x20.
void claim_stream(hfs_slice_tables &st, const hfs_stream *s, uint64_t total)
{
    for (uint32_t i = 0; s && i < s->extent_count; i++)
        for (uint64_t b = s->extents[i].start_block, e = b + s->extents[i].block_count; b < e && b < total; b++)
            st.claimed[b / 8] |= uint8_t(0x80 >> (b % 8));
}

// The slice's allocation bitmap, and the blocks already owned: the volume
// headers and the HFS Plus metadata the conversion frees at its end.
bool load_bitmap(hfs_vol *vol, hfs_slice_tables &st)
{
    // Loaded once for each volume. Reloading would clear the claims made since, and with them the
    // check for blocks that have two owners.
    if (st.bitmap_loaded)
        return true;
    // One bit for each block, rounded up: 10 blocks take 2 bytes. An allocation file shorter than
    // this could not answer for the last blocks, so the load is refused.
    uint64_t bytes = (uint64_t(vol->total_blocks) + 7) / 8;
    if (!vol->allocation || hfs_stream_alloc_bytes(vol->allocation) < bytes)
        return false;
    st.bitmap.assign(bytes, 0);
    for (uint64_t off = 0; off < bytes;) {
        // Reads at most 1 MiB at a time, which also keeps the length within 32 bits.
        uint32_t n = uint32_t(std::min<uint64_t>(bytes - off, 1u << 20));
        if (hfs_read(vol->allocation, off, n, st.bitmap.data() + off) != 0) {
            // Leaves bitmap_loaded unset, so a later claim starts the load again from nothing
            // rather than using half a bitmap.
            st.bitmap.clear();
            return false;
        }
        off += n;
    }
    // Same size and bit order as the allocation bitmap, so one index and shift serve both in
    // claim_blocks.
    st.claimed.assign(bytes, 0);
    const uint64_t total = vol->total_blocks, bs = vol->block_size;
    // The alternate volume header starts 1024 bytes before the end of an HFS Plus volume. That
    // lies in the last block, except with 512-byte blocks, where the last two are needed.
    const uint64_t alt = bs == 512 ? 2 : 1;
    // Covers every block from the start of the volume to the end of the primary header, which HFS
    // Plus puts at byte 1024. With 4096-byte blocks that is block 0 alone; with 512-byte blocks it
    // is blocks 0, 1 and 2.
    for (uint64_t b = 0; b < total && b * bs < HFSP_VH_OFFSET + 512; b++)
        st.claimed[b / 8] |= uint8_t(0x80 >> (b % 8));
    // The comparison keeps the subtraction from wrapping on a volume of no more than alt blocks,
    // where all blocks are claimed.
    for (uint64_t b = total > alt ? total - alt : 0; b < total; b++)
        st.claimed[b / 8] |= uint8_t(0x80 >> (b % 8));
    for (const hfs_stream *s : {vol->journal, vol->journal_info, vol->allocation, vol->hotfiles})
        claim_stream(st, s, total);
    for (const hfs_btree *t : {vol->catalog, vol->attributes, vol->extents})
        if (t)
            claim_stream(st, &t->stream, total);
    // Set last, so that the tables count as loaded only once both the bitmap and the metadata
    // claims are complete.
    st.bitmap_loaded = true;
    return true;
}

// Takes [start, start + count) for one owner kept in place: every block must
// be in use in the slice's allocation file (a block the bitmap calls free
// may hold container metadata by now) and owned by nothing else (a block
// with two owners would be freed while in use, or twice). Null, or what is
// wrong with the extent.
const char *claim_blocks(hfs_vol *vol, uint64_t start, uint64_t count)
{
    // The second test catches a sum that wrapped. Both bitmaps are sized from total_blocks, so
    // this check also keeps the indexes below within them.
    if (start + count > vol->total_blocks || start + count < start)
        return "is not allocated in the HFS bitmap";
    hfs_slice_tables &st = hfs_slice_state(vol);
    if (!load_bitmap(vol, st))
        return "is not allocated in the HFS bitmap";
    // Both checks run over the whole extent before any bit is set, so a refused extent leaves no
    // claims behind.
    for (uint64_t b = start; b < start + count; b++)
        if (!((st.bitmap[b / 8] >> (7 - b % 8)) & 1))
            return "is not allocated in the HFS bitmap";
    for (uint64_t b = start; b < start + count; b++)
        if ((st.claimed[b / 8] >> (7 - b % 8)) & 1)
            return "shares blocks with another fork or the HFS metadata";
    // From here a second claim of any of these blocks is refused, even by the same owner. Callers
    // must therefore claim an extent exactly once.
    for (uint64_t b = start; b < start + count; b++)
        st.claimed[b / 8] |= uint8_t(0x80 >> (b % 8));
    return nullptr;
}

// Ends the conversion for an extent that claim_blocks turned down. The byte offsets must be
// appended to the failure text before HFS_FAIL, since control does not come back from it. They are
// widened before multiplying, as a block number times the block size can exceed 32 bits.
[[noreturn]] void refuse_extent(hfs_vol *vol, uint32_t node_id, uint32_t start, uint32_t count, const char *why)
{
    std::fprintf(stderr, "cnid 0x%x: extent [start=%u, count=%u] %s\n", node_id, start, count, why);
    hfs_fail_text_append(vol->ctx, " hfs_off=%lld hfs_len=%lld vol_size=%lld", (long long)start * vol->block_size,
                         (long long)count * vol->block_size, (long long)vol->block_size * vol->total_blocks);
    HFS_FAIL(LOC_EXTENT_MAP, HFS_ERR_NO_EXTENT);
}

// Looks the state up by a query object that carries only type and id. Every failure, a failed
// allocation included, reads as absent, and raise_crypto then leaves the count alone.
bool crypto_record_exists(zemt_t *fs, uint64_t id)
{
    jobj_t *q = jobj_alloc(JOBJ_CRYPTO_STATE, 0, id);
    if (!q)
        return false;
    jobj_t *got = nullptr;
    int err = lookup_jobj_current(fs, FS_TREE_ROOT, 0, q, &got);
    jobj_release(q);
    jobj_release(got);
    return err == 0;
}

// Raises a crypto state's count; one that does not exist yet is counted
// when content protection makes it (1 + the extents stored by then).
int raise_crypto(zemt_t *fs, uint64_t id, uint64_t xid)
{
    // Id 0 is what the callers pass on an unencrypted volume, so there is nothing to count.
    if (id == 0 || zemt_is_unencrypted(fs) || !crypto_record_exists(fs, id))
        return 0;
    return increment_crypto_state_refcnt(fs, id, xid);
}

// Counts the extents of one stream by walking the file system tree in key order. It starts at the
// first key not below logical offset 0 and stops at the first key of another stream or record
// type. A tree that cannot be opened counts as 0.
uint64_t count_file_extents(zemt_t *fs, uint64_t stream_id)
{
    obj_t *t;
    if (fs_get_tree_current(fs, FS_TREE_ROOT, 0, &t))
        return 0;
    jobj_kv_buf b;
    uint64_t n = 0;
    if (b.p) {
        // The key is 16 bytes: an 8-byte header made of stream id and type, then the 8-byte
        // logical offset. Extents of one stream are therefore neighbours in the tree, sorted by
        // offset.
        uint64_t hdr = jkey_make(stream_id, JOBJ_FILE_EXTENT), off = 0;
        std::memcpy(b.key(), &hdr, 8);
        std::memcpy(b.key() + 8, &off, 8);
        uint32_t klen = 16, vlen = JOBJ_VAL_BUF;
        int err = tree_lookup_ge(t, 0, b.key(), &klen, JOBJ_KEY_BUF, b.val(), &vlen, nullptr);
        while (!err) {
            uint64_t got;
            std::memcpy(&got, b.key(), 8);
            if (klen != 16 || got != hdr)
                break;
            n++;
            // The lookup writes the lengths it found into these variables, so both are set again
            // before the next call.
            klen = 16;
            vlen = JOBJ_VAL_BUF;
            err = tree_lookup_gt(t, 0, b.key(), &klen, JOBJ_KEY_BUF, b.val(), &vlen, nullptr);
        }
    }
    obj_release(t);
    return n;
}

// Turns the key's UTF-16 name into a terminated UTF-8 string. The caller must already have checked
// that the key reaches the name field, because name_length is read before key_len is tested. At
// most 127 units pass, and UTF-8 needs at most three bytes for each, so 381 bytes and the
// terminator fit the caller's 512.
int ea_name_utf8(const hfs_record *rec, char *out, size_t cap)
{
    uint32_t units = be16(rec->key, offsetof(hfsp_attr_key, name_length));
    if (units > 127) {
        std::fprintf(stderr, "EA name too long\n");
        return ZE_EINVAL;
    }
    if (rec->key_len < offsetof(hfsp_attr_key, name) + 2 * units)
        return HFS_ERR_BTREE;
    // Goes in as the room left after keeping one byte for the terminator and comes back as the
    // length written.
    size_t len = cap - 1;
    int err = hfs_utf16_to_utf8(reinterpret_cast<const uint16_t *>(rec->key + offsetof(hfsp_attr_key, name)), units,
                                reinterpret_cast<uint8_t *>(out), &len);
    if (err) {
        std::fprintf(stderr, "Bad EA name (error %d)\n", err);
        return err;
    }
    out[len] = 0;
    return 0;
}

// Copies one piece of an attribute stream of a protected volume into new
// container blocks written through the encrypting path.
int insert_large_ea_piece(zemt_t *fs, hfs_vol *vol, uint32_t node_id, uint64_t stream_id, uint64_t loff,
                          uint64_t hfs_off, uint64_t len, uint64_t xid)
{
    nx_t *nx = fs->zm_nx;
    uint32_t bs = nx_block_size(nx);
    std::vector<uint8_t> buf;
    for (uint64_t done = 0; done < len;) {
        uint64_t want = std::min<uint64_t>(len - done, kLargeEaWindow);
        // Rounds up to whole container blocks. For 5000 bytes and 4096-byte blocks this gives 2
        // blocks and an 8192-byte buffer, whose last 3192 bytes stay zero instead of carrying data
        // from the previous window.
        uint64_t blocks = (want + bs - 1) / bs;
        buf.assign(blocks * bs, 0);
        int err = hfs_vol_read(vol, buf.data(), want, hfs_off + done);
        if (err)
            return err;
        uint64_t at = 0;
        // The allocator may return a shorter run than asked for, so each run is written and
        // recorded on its own until the window is used up.
        while (at < blocks) {
            uint64_t paddr = 0, got = 0;
            err = spaceman_alloc(fs, 0, blocks - at, xid, &paddr, &got);
            if (err)
                return err;
            if (g_hfs_settings.verbose & HFS_VERBOSE_EXTENT)
                std::printf("hfs_insert_large_EA_extent: spaceman_alloc alloc'd %lld blocks at paddr %llu\n",
                            static_cast<long long>(got), static_cast<unsigned long long>(paddr));
            err = dev_write_data(nx->nx_dev, paddr, uint32_t(got), buf.data() + at * bs, &fs->zm_meta_crypto);
            if (err) {
                // No record names these blocks yet, so they go straight back to the allocator.
                spaceman_free(fs, paddr, got, xid);
                return err;
            }
            uint64_t bytes = std::min<uint64_t>(got * bs, want - at * bs);
            if (g_hfs_settings.verbose & HFS_VERBOSE_EXTENT)
                std::printf("hfs_insert_large_EA_extent: logical_offset %llu zemt_length %lld\n",
                            static_cast<unsigned long long>(loff + done + at * bs), static_cast<long long>(bytes));
            // The recorded length is the whole run, padding included; the attribute's true size is
            // kept in the stream record that hfs_insert_ea writes.
            err = hfs_update_zemt_alloc(fs, node_id, stream_id, loff + done + at * bs, paddr * bs, got * bs, xid);
            if (err)
                return err;
            at += got;
        }
        done += want;
    }
    return 0;
}

} // namespace

// Creates an empty entry the first time a volume is seen. Calling it after hfs_release_slice_state
// would therefore start afresh with no claims and no symlink ids.
hfs_slice_tables &hfs_slice_state(hfs_vol *vol) { return g_tables[vol]; }

// Ids given out after this repeat the earlier ones. Calling it while attributes are still being
// added to the same file system would give two of them the same stream.
void hfs_reset_ea_stream_ids(void) { g_next_ea_stream = HFS_EA_STREAM_FIRST; }

// Drops the lists the conversion has finished with and sets the volume's counters to match. The
// claims, symlink_ids and large_ea stay, because freeing the old blocks still depends on them. It
// uses find so that a volume without tables does not gain an entry.
void hfs_release_lists(hfs_vol *vol)
{
    auto it = g_tables.find(vol);
    if (it == g_tables.end())
        return;
    it->second.hardlinks = {};
    it->second.symlinks = {};
    it->second.children = {};
    it->second.folders = {};
    vol->symlink_count = 0;
    vol->hardlink_count = 0;
}

// Drops everything, claims and symlink_ids included. It must come after
// hfs_free_symlinks_block_invoke has run over the catalog, which would otherwise find no ids and
// free nothing.
void hfs_release_slice_state(hfs_vol *vol) { g_tables.erase(vol); }

// ---- Extents -----------------------------------------------------------------------------------

int hfs_update_zemt_alloc(zemt_t *fs, uint32_t node_id, uint64_t stream_id, uint64_t logical_offset,
                          uint64_t physical_offset, uint64_t length, uint64_t xid)
{
    if (g_hfs_settings.verbose & HFS_VERBOSE_EXTENT)
        std::printf("  inserting extent id=%llu, logical=%llu, physical=%llu, length=%llu\n",
                    static_cast<unsigned long long>(stream_id), static_cast<unsigned long long>(logical_offset),
                    static_cast<unsigned long long>(physical_offset), static_cast<unsigned long long>(length));
    nx_t *nx = fs->zm_nx;
    uint32_t bs = nx_block_size(nx);
    // The file extent keeps the length in bytes, while the physical extent and the counters below
    // use blocks, rounded up: 5000 bytes in 4096-byte blocks count as 2.
    uint64_t blocks = (length + bs - 1) / bs;
    uint64_t paddr = physical_offset / bs;
    // The upper half of a stream id tells its kind: 0 is a data fork, 1 a resource fork, and 2 or
    // more an extended attribute.
    bool ea = (stream_id >> 32) >= 2;
    // Both forks of a file use the crypto state named by the file's own id, and all attribute
    // streams share HFS_EA_CRYPTO_ID. hfs_insert_cprotect_EA relies on this when it counts the
    // extents of both forks.
    uint64_t crypto = zemt_is_unencrypted(fs) ? 0 : ea ? HFS_EA_CRYPTO_ID : node_id;
    jobj_file_extent_t *fe = reinterpret_cast<jobj_file_extent_t *>(jobj_alloc(JOBJ_FILE_EXTENT, 0, stream_id));
    if (!fe)
        return ZE_ENOMEM;
    fe->logical_addr = logical_offset;
    fe->phys_block_num = paddr;
    fe->crypto_id = crypto;
    fe->length = length;
    fe->flags = 0;
    int err = insert_jobj(fs, FS_TREE_ROOT, &fe->hdr, xid);
    jobj_release(&fe->hdr);
    if (err) {
        std::fprintf(stderr, "Error %d inserting extent: id=%llu, logical_offset=%llu\n", err,
                     static_cast<unsigned long long>(stream_id), static_cast<unsigned long long>(logical_offset));
        HFS_FAIL(LOC_FEXT_INSERT, err);
    }
    // One more reference for the extent just stored. If a file's state does not exist yet,
    // hfs_insert_cprotect_EA finds this extent in the tree and counts it then, so the record must
    // be inserted first.
    err = raise_crypto(fs, crypto, xid);
    if (err)
        HFS_FAIL(LOC_FEXT_INSERT, err);
    // Keyed by the physical block in the extent reference tree, where the file extent above is
    // keyed by stream. The single reference holds because claim_blocks lets no range kept in place
    // have two owners.
    jobj_phys_ext_t *pe = reinterpret_cast<jobj_phys_ext_t *>(jobj_alloc(JOBJ_PHYS_EXTENT, 0, paddr));
    if (!pe)
        return ZE_ENOMEM;
    pe->hdr.state = PEXT_KIND_NEW;
    pe->len = blocks;
    pe->owning_obj_id = stream_id;
    pe->refcnt = 1;
    err = insert_jobj(fs, FS_TREE_EXTENTREF, &pe->hdr, xid);
    jobj_release(&pe->hdr);
    if (err) {
        std::fprintf(stderr, "Error %d inserting physical extent: id=%llu, logical_offset=%llu\n", err,
                     static_cast<unsigned long long>(stream_id), static_cast<unsigned long long>(logical_offset));
        HFS_FAIL(LOC_PEXT_INSERT, err);
    }
    spaceman_t *sm = nullptr;
    err = spaceman_get(nx, &sm);
    if (err) {
        std::fprintf(stderr, "hfs_update_zemt_alloc: spaceman_get() failed: %d\n", err);
        std::fprintf(stderr, "Error %d updating zemt allocated blocks\n", err);
        return err;
    }
    // The volume's counters and the space manager's reserve count change together under the space
    // manager's lock. The reserve count moves only for a volume that has a reservation.
    pthread_mutex_lock(&sm->sm_lock);
    zemt_sb_t *sb = fs->zm_sb;
    sb->zemt_fs_alloc_count += blocks;
    sb->zemt_total_blocks_alloced += blocks;
    if (sb->zemt_fs_reserve_block_count)
        sm_phys(sm)->sm_fs_reserve_alloc_count += blocks;
    pthread_mutex_unlock(&sm->sm_lock);
    obj_release(&sm->sm_obj);
    return 0;
}

// Claims the blocks of both forks of a link and notes its id. The offsets 104 and 184 are the
// extent arrays of the data and resource forks in an HFS Plus catalog file record, so the caller
// must pass a record of at least 248 bytes.
void hfs_claim_symlink(hfs_vol *vol, uint32_t node_id, const uint8_t *rec)
{
    // Both forks' blocks become free space of the container at the end.
    for (size_t fork : {size_t(104), size_t(184)}) {
        const auto *extents = reinterpret_cast<const hfsp_extent_desc *>(rec + fork);
        for (unsigned i = 0; i < HFSP_FORK_EXTENTS; i++) {
            uint32_t start = be32(&extents[i].start_block);
            uint32_t count = be32(&extents[i].block_count);
            if (start == 0 || count == 0)
                break;
            if (const char *why = claim_blocks(vol, start, count))
                refuse_extent(vol, node_id, start, count, why);
        }
    }
    // Added only after all claims succeed. hfs_free_symlinks_block_invoke frees the blocks of
    // exactly the ids listed here.
    hfs_slice_state(vol).symlink_ids.insert(node_id);
}

// Converts one array of extent descriptors, stopping at the first empty one. logical_block goes in
// as the fork block where the array starts and advances by each extent's count, so the caller can
// see how much was covered. With 4096-byte blocks, a start of 10 and the extent [100, 5], bytes
// 409600 to 430079 of the volume become logical offset 40960, and logical_block ends at 15.
// Extents stay in place, except attributes of a protected volume, which are copied. Call it inside
// the transaction xid names.
int hfs_insert_extents(zemt_t *fs, hfs_vol *vol, uint32_t node_id, uint64_t stream_id, uint32_t high_word,
                       uint64_t *logical_block, const hfsp_extent_desc *extents, uint64_t xid, int check_owner)
{
    hfs_slice_tables &st = hfs_slice_state(vol);
    const uint64_t bs = vol->block_size;
    std::pair<uint64_t, uint32_t> pair{stream_id, high_word};
    bool large_ea_failed = false;
    for (unsigned i = 0; i < HFSP_FORK_EXTENTS; i++) {
        uint32_t start = be32(&extents[i].start_block);
        uint32_t count = be32(&extents[i].block_count);
        if (start == 0 || count == 0)
            break;
        uint64_t hfs_off = uint64_t(start) * bs, hfs_len = uint64_t(count) * bs;
        uint64_t lbase = *logical_block * bs;
        bool ea = high_word >= 2;
        bool copy = ea && protected_volume(vol);
        bool in_use_checked = false;
        // One HFS extent may map to several separate runs in the container. Each pass handles one
        // run of contig bytes and moves done past it.
        for (uint64_t done = 0; done < hfs_len;) {
            uint64_t zoff = 0, contig = 0;
            // A range reported as outside the container is looked up again without that check, and
            // the second answer decides.
            int err = hfs_to_zemt_checked(vol, hfs_off + done, hfs_len - done, &zoff, &contig);
            if (err == HFS_ERR_OUTSIDE_CONTAINER)
                err = hfs_to_zemt(vol, hfs_off + done, hfs_len - done, &zoff, &contig);
            // A run of zero length would keep this loop from ending, and one longer than what
            // remains would record blocks beyond the extent.
            if (!err && (contig == 0 || contig > hfs_len - done))
                err = HFS_ERR_NO_EXTENT;
            if (err) {
                // No catalog thread means no file owns this extent, so the rest of the array is
                // passed over and the call succeeds. With a thread, the loss would be real and the
                // conversion fails.
                if (err == HFS_ERR_NO_EXTENT && !has_thread(vol, node_id))
                    return 0;
                hfs_fail_text_append(vol->ctx, " hfs_off=%lld hfs_len=%lld vol_size=%lld",
                                     (long long)(hfs_off + done), (long long)(hfs_len - done),
                                     (long long)(bs * vol->total_blocks));
                HFS_FAIL(LOC_EXTENT_MAP, HFS_ERR_NO_EXTENT);
            }
            // The inode is looked up once for each stream. Later records of the same stream reuse
            // the answer through the orphan set, which also keeps the warning from repeating.
            if (check_owner && !st.checked_owner.count(pair)) {
                st.checked_owner.insert(pair);
                jobj_inode_t *ino = fs_get_inode(fs, node_id);
                if (!ino) {
                    std::fprintf(stderr,
                                 "hfs_insert_extents: cnid 0x%x / obj_id 0x%llx is not a valid inode. ignoring "
                                 "orphaned file extents.\n",
                                 node_id, static_cast<unsigned long long>(stream_id));
                    st.orphan.insert(pair);
                } else {
                    inode_release(ino);
                }
            }
            // Nothing is stored for an orphan, but the loop still steps through the extent so that
            // logical_block stays right.
            if (st.orphan.count(pair)) {
                done += contig;
                continue;
            }
            if (copy) {
                if (!large_ea_failed) {
                    err = insert_large_ea_piece(fs, vol, node_id, stream_id, lbase + done, hfs_off + done, contig,
                                                xid);
                    if (err) {
                        std::fprintf(stderr,
                                     "failed to insert large EA extent (cnid 0x%x, obj_id 0x%llx, loff 0x%llx). "
                                     "Ignoring the rest of the large EA extents.\n",
                                     node_id, static_cast<unsigned long long>(stream_id),
                                     static_cast<unsigned long long>(lbase + done));
                        // The attribute would read zeros where its data was: stop.
                        return err;
                    }
                }
            } else {
                // Recording in place blocks the container may already use,
                // or another owner's, would hand the same blocks to two.
                if (!in_use_checked)
                    if (const char *why = claim_blocks(vol, start, count))
                        refuse_extent(vol, node_id, start, count, why);
                // The first run claimed the whole extent. Claiming again for the next run would
                // find the extent's own bits and refuse it.
                in_use_checked = true;
                err = hfs_update_zemt_alloc(fs, node_id, stream_id, lbase + done, zoff, contig, xid);
                if (err)
                    return err;
            }
            done += contig;
        }
        if (copy) {
            // Copied, and its blocks freed at the end: they must be its own.
            if (const char *why = claim_blocks(vol, start, count))
                refuse_extent(vol, node_id, start, count, why);
            st.large_ea.push_back({start, count});
        }
        *logical_block += count;
    }
    return 0;
}

// ---- Attributes ----------------------------------------------------------------------------------

int hfs_insert_ea(zemt_t *fs, uint32_t node_id, const char *name, uint64_t size, uint64_t alloc_size,
                  uint64_t stream_id, uint64_t xid)
{
    // Counts the terminator, which is stored as part of the name.
    size_t nl = std::strlen(name) + 1;
    // The 48 bytes after the name are the 8-byte stream id and the j_dstream_t, which has 40 of
    // them. The copies below must match this layout.
    jobj_t *j = jobj_alloc(JOBJ_XATTR, nl + 48, node_id);
    if (!j)
        HFS_FAIL(LOC_EA_INSERT, ZE_ENOMEM);
    jobj_xattr_t *x = reinterpret_cast<jobj_xattr_t *>(j);
    x->flags = std::strcmp(name, kSymlinkName) == 0 ? 5 : 1;
    x->name_len = uint16_t(nl);
    x->xdata_len = 48;
    std::memcpy(x->bytes, name, nl);
    j_dstream_t ds{};
    ds.size = size;
    ds.alloced_size = alloc_size;
    ds.default_crypto_id = zemt_is_unencrypted(fs) ? 0 : HFS_EA_CRYPTO_ID;
    std::memcpy(x->bytes + nl, &stream_id, 8);
    std::memcpy(x->bytes + nl + 8, &ds, sizeof ds);
    zemt_sb_t *sb = fs->zm_sb;
    // Keeps the volume's next object id above every stream id used here, so that an object created
    // later cannot get the same id. Stream 0x200000005 moves it to 0x200000006.
    if (sb->zemt_next_obj_id <= stream_id)
        sb->zemt_next_obj_id = stream_id + 1;
    // This reference is for the attribute record itself; each extent of the stream adds its own in
    // hfs_update_zemt_alloc.
    int err = raise_crypto(fs, ds.default_crypto_id, xid);
    if (g_hfs_settings.verbose & HFS_VERBOSE_EA)
        std::printf("  inserting ID=%u EA=%s [%llu bytes] ea_id=%llu\n", node_id, name,
                    static_cast<unsigned long long>(size), static_cast<unsigned long long>(stream_id));
    if (!err)
        err = insert_jobj(fs, FS_TREE_ROOT, j, xid);
    jobj_release(j);
    if (err) {
        std::fprintf(stderr, "unable to insert EA (%u, %s, %llu); error=%d\n", node_id, name,
                     static_cast<unsigned long long>(size), err);
        HFS_FAIL(LOC_EA_INSERT, err);
    }
    return 0;
}

// Stores a file's resource fork as an attribute backed by a stream. In the catalog file record,
// offset 168 holds the fork's logical size, 180 its total blocks and 184 its first extents. An
// empty fork gets no attribute.
int hfs_insert_rsrc_fork(zemt_t *fs, hfs_vol *vol, uint32_t node_id, const uint8_t *rec, uint64_t xid)
{
    uint64_t size = be64(rec, 168);
    if (size == 0)
        return 0;
    // hfs2zemt_extents_tree_block_invoke builds the same id, which is how the fork's overflow
    // extents join this stream. Change both together.
    uint64_t stream = uint64_t(node_id) + HFS_RSRC_STREAM_HIGH;
    int err = hfs_insert_ea(fs, node_id, kRsrcName, size, uint64_t(be32(rec, 180)) * vol->block_size, stream, xid);
    uint64_t lb = 0;
    if (!err)
        err = hfs_insert_extents(fs, vol, node_id, stream, 1, &lb,
                                 reinterpret_cast<const hfsp_extent_desc *>(rec + 184), xid, 0);
    return err;
}

namespace {

// What stays the same for all overflow records of one attribute.
struct overflow_walk {
    zemt_t *fs;
    hfs_vol *vol;
    uint32_t node_id;
    uint64_t stream_id;
    uint64_t xid;
};

// Converts the fork record's overflow records (type 0x30) that follow it.
int attribute_overflow(overflow_walk *w, const hfs_record *fork_rec, uint64_t covered, uint64_t total)
{
    hfs_btree_iter *it;
    int err = hfs_btree_iter_create(w->vol->attributes, &it);
    if (err)
        return err;
    hfs_record r;
    // Finds the fork record again only to place the iterator on it. Its overflow records have the
    // same file id and name and a higher start block, so they come next in key order.
    err = hfs_btree_search(it, fork_rec->key, fork_rec->key_len, &r);
    const uint32_t name_units = be16(fork_rec->key, offsetof(hfsp_attr_key, name_length));
    const uint8_t *name = fork_rec->key + offsetof(hfsp_attr_key, name);
    while (!err && covered < total) {
        err = hfs_btree_next(it, &r);
        // Running off the end of the tree is a normal end of the walk.
        if (err == ZE_ENOENT) {
            err = 0;
            break;
        }
        if (err)
            break;
        // Ends the walk at the first record that is not an overflow record of the same file and
        // name. The length tests come before the reads they protect, the name comparison among
        // them.
        if (r.key_len < offsetof(hfsp_attr_key, name) || r.data_len < sizeof(hfsp_attr_extents) ||
            be32(r.key, offsetof(hfsp_attr_key, file_id)) != w->node_id ||
            be16(r.key, offsetof(hfsp_attr_key, name_length)) != name_units ||
            r.key_len < offsetof(hfsp_attr_key, name) + 2 * name_units ||
            std::memcmp(r.key + offsetof(hfsp_attr_key, name), name, 2 * name_units) != 0 ||
            be32(r.data) != HFSP_ATTR_EXTENTS)
            break;
        // The scan counts the record itself when it meets it.
        if (!g_hfs_settings.stats_stream)
            w->vol->n_overflow_eas++;
        // The key gives the block where this record continues. With total 40 and 25 blocks covered
        // by the fork record, a record that starts at 25 and holds 15 moves lb to 40, covered
        // reaches 40 and the loop ends.
        uint64_t lb = be32(r.key, offsetof(hfsp_attr_key, start_block));
        uint64_t before = lb;
        err = hfs_insert_extents(w->fs, w->vol, w->node_id, w->stream_id, uint32_t(w->stream_id >> 32), &lb,
                                 reinterpret_cast<const hfsp_extent_desc *>(r.data + 8), w->xid, 1);
        covered += lb - before;
    }
    hfs_btree_iter_free(it);
    return err;
}

} // namespace

int hfs_insert_cprotect_EA(zemt_t *fs, hfs_vol *vol, uint32_t node_id, const hfs_record *rec)
{
    if (rec->data_len < 16 || be32(rec->data) != HFSP_ATTR_INLINE)
        HFS_FAIL(LOC_CP_NOT_INLINE, HFS_ERR_CPROTECT_NOT_INLINE);
    // Clamped to the bytes present, so every later test against size also bounds the reads through
    // d.
    uint32_t size = std::min<uint32_t>(be32(rec->data, 12), rec->data_len - 16);
    const uint8_t *d = rec->data + 16;
    // The attribute's own fields are little-endian, unlike the HFS Plus record around them, which
    // is read with be32.
    auto le16 = [&](uint32_t o) { return uint16_t(d[o] | d[o + 1] << 8); };
    auto le32 = [&](uint32_t o) { return uint32_t(d[o] | d[o + 1] << 8 | d[o + 2] << 16 | uint32_t(d[o + 3]) << 24); };
    if (size < 4) {
        std::fprintf(stderr, "Content protection EA for cnid=%u is too short.  Conversion failed!\n", node_id);
        HFS_FAIL(LOC_CP_SHORT4, HFS_ERR_CPROTECT_SHORT);
    }
    uint16_t major = le16(0), minor = le16(2);
    if (major != 4 && major != 5) {
        std::fprintf(stderr, "Content protection EA for cnid=%u is incorrect version (%u).  Conversion failed!\n",
                     node_id, major);
        HFS_FAIL(LOC_CP_VERSION, HFS_ERR_CPROTECT_VERSION);
    }
    // Only the major version chooses the layout, so an unexpected minor version is reported and
    // the conversion goes on.
    if (minor != 0)
        std::fprintf(stderr, "Content protection EA for cnid=%u is incorrect version (%u).  Try to repair\n", node_id,
                     minor);
    const int short_loc = major == 4 ? LOC_CP_SHORT4 : LOC_CP_SHORT5;
    // The key follows the fixed fields, at byte 36 in version 4 and byte 20 in version 5.
    const uint32_t key_at = major == 4 ? 36 : 20;
    // Just enough for the key length read below: version 4 reads bytes 12 to 15, version 5 bytes
    // 18 and 19.
    if (size < (major == 4 ? 16u : 20u)) {
        std::fprintf(stderr, "Content protection EA for cnid=%u is too short.  Conversion failed!\n", node_id);
        HFS_FAIL(short_loc, HFS_ERR_CPROTECT_SHORT);
    }
    uint32_t pclass = le32(8) & 0x1f;
    uint32_t key_len = major == 4 ? le32(12) : le16(18);
    // An overlong key is cut to 128 bytes, or dropped for class 5. The test against key_at below
    // still applies, so a cut version 4 key needs 36 + 128 = 164 bytes.
    if (key_len > 128) {
        std::fprintf(stderr, "Content protection key for cnid=%u is too long (%u).  Trying to repair.\n", node_id,
                     key_len);
        key_len = pclass == 5 ? 0 : 128;
    }
    if (major == 5 && (d[4] & 0x80)) {
        std::fprintf(stderr, "Content protection EA for cnid=%u is dirty.  Conversion failed!\n", node_id);
        HFS_FAIL(LOC_CP_DIRTY, HFS_ERR_CPROTECT_DIRTY);
    }
    jobj_wrapped_crypto_t ws;
    int err = init_crypto_state(&ws);
    if (err) {
        std::fprintf(stderr, "Error %d initializing wrapped crypto state (cnid=%u)\n", err, node_id);
        HFS_FAIL(LOC_CP_INIT, err);
    }
    ws.persistent_class = pclass;
    ws.key_len = uint16_t(key_len);
    if (size < key_len + key_at) {
        std::fprintf(stderr, "Content protection EA for cnid=%u is too short.  Conversion failed!\n", node_id);
        HFS_FAIL(short_loc, HFS_ERR_CPROTECT_SHORT);
    }
    // The five-bit mask lets classes up to 31 through, but only 0 to 6 have a counter.
    if (pclass <= 6)
        vol->n_class[pclass]++;
    uint64_t xid = 0;
    err = fs_tx_enter(fs, FS_TX_UPDATE, 2, 0, &xid);
    if (err) {
        std::fprintf(stderr, "hfs_insert_cprotect_EA: tx_enter failed: %d\n", err);
        return err;
    }
    // One reference for the state itself, plus one for each extent already stored for either fork
    // of a regular file. With three extents stored the state starts at 4, and a later extent
    // raises it through raise_crypto. Without an inode it stays 1.
    uint32_t refcnt = 1;
    jobj_inode_t *ino = fs_get_inode(fs, node_id);
    if (ino) {
        ino->default_protection_class = pclass;
        if ((ino->mode & MODE_TYPE_MASK) == MODE_REG)
            refcnt += uint32_t(count_file_extents(fs, node_id) +
                               count_file_extents(fs, node_id + HFS_RSRC_STREAM_HIGH));
        err = inode_update(fs, ino, xid);
        inode_release(ino);
    }
    jobj_crypto_t *c = nullptr;
    if (!err) {
        c = reinterpret_cast<jobj_crypto_t *>(jobj_alloc(JOBJ_CRYPTO_STATE, key_len, node_id));
        if (!c)
            err = ZE_ENOMEM;
    }
    if (!err) {
        c->refcnt = refcnt;
        c->state = ws;
        std::memcpy(c->key, d + key_at, key_len);
        err = insert_jobj(fs, FS_TREE_ROOT, &c->hdr, xid);
        jobj_release(&c->hdr);
    }
    // Reached on failure as well, so the transaction is closed before HFS_FAIL below. An error
    // from leaving is only logged.
    int lerr = fs_tx_leave(fs, FS_TX_UPDATE, 2, 0, xid);
    if (lerr)
        std::fprintf(stderr, "hfs_insert_cprotect_EA: tx_leave failed: %d\n", lerr);
    if (err) {
        std::fprintf(stderr, "Error %d inserting crypto_state for inode=%u.  Conversion failed!\n", err, node_id);
        HFS_FAIL(LOC_CP_INSERT, err);
    }
    vol->n_crypto_states++;
    return 0;
}

// Called for each record of the attributes tree, with the volume as arg. Content protection goes
// to its own function, small attributes are copied whole, and fork-based ones become streams whose
// overflow records are fetched at once.
int hfs2zemt_attributes_tree_block_invoke(void *arg, const hfs_record *rec, int *stop)
{
    hfs_vol *vol = static_cast<hfs_vol *>(arg);
    zemt_t *fs = vol->fs;
    vol->ctx->records_converted++;
    hfs_watchdog_check();
    if (rec->key_len < offsetof(hfsp_attr_key, name) || rec->data_len < 4)
        return HFS_ERR_BTREE;
    uint32_t node_id = be32(rec->key, offsetof(hfsp_attr_key, file_id));
    // HFS Plus reserves the ids below 16 for itself; of these only the root folder can carry
    // attributes worth keeping.
    if ((node_id <= 15 && node_id != HFSP_ROOT_FOLDER_ID) || (node_id > 15 && skipped_id(vol, node_id)))
        return 0;
    char name[512];
    int err = ea_name_utf8(rec, name, sizeof name);
    if (err)
        return err;
    uint32_t type = be32(rec->data);
    // Tested before the record type, because hfs_insert_cprotect_EA accepts only the inline form
    // and refuses the others itself.
    if (std::strcmp(name, kCprotectName) == 0)
        return hfs_insert_cprotect_EA(fs, vol, node_id, rec);
    // With stats_stream set, the counting is left to the statistics scan, and counting here too
    // would double the totals.
    bool count_here = !g_hfs_settings.stats_stream;
    uint64_t xid = 0;
    switch (type) {
    case HFSP_ATTR_INLINE: {
        if (rec->data_len < 16)
            return HFS_ERR_BTREE;
        uint32_t size = be32(rec->data, 12);
        // An inline value that claims more bytes than the record holds is treated as a damaged
        // tree, not shortened.
        if (size > rec->data_len - 16)
            return HFS_ERR_BTREE;
        if (g_hfs_settings.verbose & HFS_VERBOSE_EA)
            std::printf("  inserting inline EA: ID=%u EA=%s [%u bytes]\n", node_id, name, size);
        err = fs_tx_enter(fs, FS_TX_UPDATE, 1, 0, &xid);
        if (err)
            HFS_FAIL(LOC_INLINE_EA, err);
        err = fs_set_xattr(fs, node_id, name, rec->data + 16, size, xid);
        fs_tx_leave(fs, FS_TX_UPDATE, 1, 0, xid);
        if (err) {
            std::fprintf(stderr, "unable to insert inline EA (%u, %s, %u); error=%d\n", node_id, name, size, err);
            HFS_FAIL(LOC_INLINE_EA, err);
        }
        if (count_here)
            vol->n_inline_eas++;
        return 0;
    }
    case HFSP_ATTR_FORK: {
        if (rec->data_len < sizeof(hfsp_attr_fork))
            return HFS_ERR_BTREE;
        // The fork data starts after the 8 bytes of type and reserved space. Within it the logical
        // size is at 0, the total blocks at 12 and the extents at 16.
        const uint8_t *fork = rec->data + 8;
        uint64_t logical = be64(fork, 0);
        uint32_t total = be32(fork, 12);
        uint64_t alloc = uint64_t(total) * vol->block_size;
        uint64_t stream = g_next_ea_stream++;
        if (g_hfs_settings.verbose & HFS_VERBOSE_EA)
            std::printf("  inserting extent-based EA: ID=%u EA=%s [%llu logical; %llu physical]\n", node_id, name,
                        static_cast<unsigned long long>(logical), static_cast<unsigned long long>(alloc));
        err = fs_tx_enter(fs, FS_TX_UPDATE, 16, 0, &xid);
        if (err)
            HFS_FAIL(LOC_FORK_EA, err);
        err = hfs_insert_ea(fs, node_id, name, logical, alloc, stream, xid);
        uint64_t lb = 0;
        if (!err)
            err = hfs_insert_extents(fs, vol, node_id, stream, uint32_t(stream >> 32), &lb,
                                     reinterpret_cast<const hfsp_extent_desc *>(fork + 16), xid, 1);
        // The fork record holds only the first extents. When they cover fewer blocks than the
        // total, the rest is in overflow records, converted within the same transaction.
        if (!err && lb < total) {
            overflow_walk w{fs, vol, node_id, stream, xid};
            err = attribute_overflow(&w, rec, lb, total);
        }
        fs_tx_leave(fs, FS_TX_UPDATE, 16, 0, xid);
        if (err) {
            std::fprintf(stderr, "unable to convert extent-based EA (%u, %s); error=%d\n", node_id, name, err);
            HFS_FAIL(LOC_FORK_EA, err);
        }
        if (count_here)
            vol->n_fork_eas++;
        return 0;
    }
    // Passed over here because attribute_overflow already converted them, starting from their fork
    // record.
    case HFSP_ATTR_EXTENTS:
        return 0;
    default:
        std::fprintf(stderr, "hfs2zemt_attributes_tree: unexpected record type (%u)\n", type);
        *stop = 1;
        HFS_FAIL(LOC_EA_TYPE, HFS_ERR_ATTR_TYPE);
    }
}

// Adds the extents of data and resource forks that did not fit in the catalog record. The start
// block in the key says where they continue: with 4096-byte blocks, a record at block 300 begins
// at logical offset 1228800. The owner is checked, because a record may remain for a file that has
// no inode.
int hfs2zemt_extents_tree_block_invoke(void *arg, const hfs_record *rec, int *stop)
{
    hfs_vol *vol = static_cast<hfs_vol *>(arg);
    zemt_t *fs = vol->fs;
    vol->ctx->records_converted++;
    hfs_watchdog_check();
    if (rec->key_len < sizeof(hfsp_extent_key) || rec->data_len < HFSP_FORK_EXTENTS * sizeof(hfsp_extent_desc))
        return HFS_ERR_BTREE;
    uint32_t node_id = be32(rec->key, offsetof(hfsp_extent_key, file_id));
    if (node_id <= 15 || skipped_id(vol, node_id))
        return 0;
    uint8_t fork = rec->key[offsetof(hfsp_extent_key, fork_type)];
    uint64_t lb = be32(rec->key, offsetof(hfsp_extent_key, start_block));
    uint64_t xid = 0;
    int err = fs_tx_enter(fs, FS_TX_UPDATE, 16, 0, &xid);
    if (err) {
        std::fprintf(stderr, "hfs2zemt_extents_tree_block_invoke: tx_enter failed: %d\n", err);
        return err;
    }
    uint64_t stream = fork == HFSP_FORK_DATA ? node_id : node_id + HFS_RSRC_STREAM_HIGH;
    err = hfs_insert_extents(fs, vol, node_id, stream, fork == HFSP_FORK_DATA ? 0 : 1, &lb,
                             reinterpret_cast<const hfsp_extent_desc *>(rec->data), xid, 1);
    // Left whether or not the insertion worked. The insertion's error is what is returned, and it
    // also stops the walk.
    int lerr = fs_tx_leave(fs, FS_TX_UPDATE, 16, 0, xid);
    if (lerr)
        std::fprintf(stderr, "hfs2zemt_extents_tree_block_invoke: tx_leave failed: %d\n", lerr);
    if (err)
        *stop = 1;
    return err;
}

// ---- Symbolic links ----------------------------------------------------------------------------

int hfs_flush_symlinks(hfs_vol *vol, zemt_t *fs, int force)
{
    // Entries gather until a batch is full, so a last call with force set is needed to write the
    // remainder.
    auto &list = hfs_slice_state(vol).symlinks;
    if (!force && list.size() < HFS_SYMLINK_BATCH)
        return 0;
    if (list.empty())
        return 0;
    if (g_hfs_settings.verbose)
        std::printf("%.24s:     Updating %'u symlinks\n", hfs_now_text(), unsigned(list.size()));
    // Reads the targets in the order they lie on the volume, which spares a rotating disk most of
    // its seeks.
    std::stable_sort(list.begin(), list.end(),
                     [](const hfs_symlink_entry &a, const hfs_symlink_entry &b) { return a.offset < b.offset; });
    // One byte more than the longest target, for the terminator.
    std::vector<uint8_t> buf(HFS_SYMLINK_MAX + 1);
    for (const hfs_symlink_entry &e : list) {
        hfs_watchdog_check();
        size_t len = std::min<size_t>(e.length, HFS_SYMLINK_MAX);
        // The buffer is shared by all entries. Clearing it supplies the terminator and removes
        // what a longer target left behind.
        std::fill(buf.begin(), buf.end(), 0);
        int err = len ? hfs_vol_read(vol, buf.data(), len, e.offset) : 0;
        if (err) {
            std::fprintf(stderr, "Unable to read symlink offset=%llu length=%zu error=%d\n",
                         static_cast<unsigned long long>(e.offset), len, err);
            HFS_FAIL(LOC_SYMLINK_READ, err);
        }
        uint64_t xid = 0;
        err = fs_tx_enter(fs, FS_TX_UPDATE, 1, 0, &xid);
        if (err) {
            std::fprintf(stderr, "hfs_flush_symlinks: tx_enter failed: %d\n", err);
            HFS_FAIL(LOC_SYMLINK_INSERT, err);
        }
        // The stored length includes the terminator: the target "../lib" is stored as 7 bytes.
        err = hfs_set_inline_xattr(fs, e.node_id, kSymlinkName, buf.data(), len + 1, 6, true, xid);
        int lerr = fs_tx_leave(fs, FS_TX_UPDATE, 1, 0, xid);
        if (lerr)
            std::fprintf(stderr, "hfs_flush_symlinks: tx_leave failed: %d\n", lerr);
        if (err) {
            std::fprintf(stderr, "Unable to insert symlink cnid=%u error=%d\n", e.node_id, err);
            HFS_FAIL(LOC_SYMLINK_INSERT, err);
        }
    }
    // Cleared only after the whole batch is stored, and the volume's counter follows the list.
    list.clear();
    vol->symlink_count = 0;
    return 0;
}

// Frees the blocks that held symbolic-link targets, walking the catalog again. It must run after
// hfs_flush_symlinks has stored every target, since that function reads them from these blocks.
int hfs_free_symlinks_block_invoke(void *arg, const hfs_record *rec, int *stop)
{
    hfs_vol *vol = static_cast<hfs_vol *>(arg);
    zemt_t *fs = vol->fs;
    if (rec->data_len < sizeof(hfsp_file) || be16(rec->data) != HFSP_FILE_RECORD)
        return 0;
    const uint8_t *r = rec->data;
    // The file type and creator in the Finder info, at offsets 48 and 52, are how HFS Plus marks a
    // symbolic link.
    if (!(be32(r, 48) == 0x736c6e6b && be32(r, 52) == 0x72686170))
        return 0;
    // Only the links converted, whose blocks were claimed for them.
    if (!hfs_slice_state(vol).symlink_ids.count(be32(r, 8)))
        return 0;
    uint64_t xid = 0;
    int err = fs_tx_enter(fs, FS_TX_DELETE, 1, 0, &xid);
    if (err)
        return err;
    // Must visit the same extents as hfs_claim_symlink, with the same offsets and the same stop at
    // an empty one, so that exactly the claimed blocks are freed. After an error the loop
    // condition keeps the second fork from being touched.
    for (size_t fork : {size_t(104), size_t(184)}) {
        for (unsigned i = 0; i < HFSP_FORK_EXTENTS && !err; i++) {
            uint32_t start = be32(r, fork + 8 * i), count = be32(r, fork + 8 * i + 4);
            if (start == 0 || count == 0)
                break;
            err = free_hfs_extent(vol, fs, start, count, xid);
        }
    }
    fs_tx_leave(fs, FS_TX_DELETE, 1, 0, xid);
    if (err)
        *stop = 1;
    return err;
}
