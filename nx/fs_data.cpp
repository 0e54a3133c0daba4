// File data: block I/O through a crypto state, the byte-stream write and
// read, the locked file write, and the give-back of a write that stopped.
#include "nx/fs_data.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "dev/dev.h"
#include "nx/core_util.h"
#include "nx/fs_clone.h"
#include "nx/fs_data_internal.h"
#include "nx/fs_dstream.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/jobj/phys_extent.h"
#include "nx/nx.h"
#include "nx/obj/obj_cache.h"
#include "nx/spaceman.h"
#include "nx/zemt_crypto.h"

using namespace fs_data;

namespace {

// Only the type bits of the mode are compared, so permission bits do not matter. fs_write_file
// turns away whatever is not a regular file with this test.
bool is_regular(const jobj_inode_t *ino) { return (ino->mode & MODE_TYPE_MASK) == MODE_REG; }

// One device transfer per chunk whose block count fits the device's 32-bit count.
constexpr uint64_t DEV_CHUNK_BLOCKS = 0x80000000ull;

// Holds a crypto state for the length of one block transfer and releases it on whichever path
// leaves the scope. Id 0 means no crypto state: get() is then null and missing() is false, so the
// transfer goes ahead with a null state.
class CryptoRef {
public:
    CryptoRef(zemt_t *fs, uint64_t id) : fs_(fs)
    {
        if (id)
            cs_ = get_crypto_state_for_id(fs, id, 0, nullptr);
        // Tells "no state asked for" from "asked for but not found". Without the distinction a
        // lookup that failed would look like id 0, and the blocks would be moved with a null state
        // instead of ending in ZE_EPERM.
        missing_ = id && !cs_;
    }
    ~CryptoRef()
    {
        // The metadata state is a member of the file system itself, not one handed out for this
        // transfer, so it must not be released here.
        if (cs_ && cs_ != &fs_->zm_meta_crypto)
            release_crypto_state(fs_, cs_);
    }
    // A copy would release the same state twice.
    CryptoRef(const CryptoRef &) = delete;
    CryptoRef &operator=(const CryptoRef &) = delete;
    bool missing() const { return missing_; }
    crypto_state_t *get() const { return cs_; }

private:
    zemt_t *fs_;
    crypto_state_t *cs_ = nullptr;
    bool missing_ = false;
};

// A one-block scratch buffer freed at the end of its scope. The allocation may fail, so users test
// p before touching it. The size is kept because core_free needs it, and copying is barred because
// two owners would free the same memory.
struct BlockBuf {
    explicit BlockBuf(uint32_t bs) : size(bs), p(static_cast<uint8_t *>(core_malloc(bs))) {}
    ~BlockBuf() { core_free(p, size); }
    BlockBuf(const BlockBuf &) = delete;
    BlockBuf &operator=(const BlockBuf &) = delete;
    uint32_t size;
    uint8_t *p;
};

} // namespace

// ---- Block I/O ------------------------------------------------------------------------------

int fs_read_blocks(zemt_t *fs, uint64_t block, uint64_t count, void *buf, uint64_t crypto_id, uint32_t flags)
{
    // The state is looked up once for the whole request and shared by its chunks, so it has to
    // outlive the loop. The lookup comes before the count is examined: even a request for zero
    // blocks fails with ZE_EPERM when its state is missing.
    CryptoRef cs(fs, crypto_id);
    if (cs.missing())
        return ZE_EPERM;
    dev_handle_t *dev = fs->zm_nx->nx_dev;
    const uint32_t bs = dev_block_size(dev);
    auto *p = static_cast<uint8_t *>(buf);
    while (count) {
        // The minimum is taken in 64 bits before the cast. A count of 0x80000001 becomes one
        // transfer of 0x80000000 blocks and one of a single block, where casting first could cut
        // off high bits.
        const uint32_t n = uint32_t(std::min(count, DEV_CHUNK_BLOCKS));
        // The flag chooses between the two device read calls; both get the same state. After an
        // error in a later chunk the earlier chunks are already in the buffer, and the caller
        // learns only the error.
        int err = (flags & FS_READ_META) ? dev_read(dev, block, n, p, cs.get()) : dev_read_data(dev, block, n, p, cs.get());
        if (err)
            return err;
        block += n;
        count -= n;
        // The product is widened first: a full chunk of 4096-byte blocks is 2^43 bytes, which a
        // 32-bit product would lose.
        p += uint64_t(n) * bs;
    }
    return 0;
}

int fs_read_data_blocks(zemt_t *fs, uint64_t block, uint64_t count, void *buf, uint64_t crypto_id)
{
    return fs_read_blocks(fs, block, count, buf, crypto_id, 0);
}

// The mirror of fs_read_blocks, without a choice of device call. A failure in a later chunk leaves
// the earlier ones written, so a caller must treat the whole range as undefined after an error.
int fs_write_blocks(zemt_t *fs, uint64_t block, uint64_t count, const void *buf, uint64_t crypto_id)
{
    CryptoRef cs(fs, crypto_id);
    if (cs.missing())
        return ZE_EPERM;
    dev_handle_t *dev = fs->zm_nx->nx_dev;
    const uint32_t bs = dev_block_size(dev);
    auto *p = static_cast<const uint8_t *>(buf);
    while (count) {
        const uint32_t n = uint32_t(std::min(count, DEV_CHUNK_BLOCKS));
        int err = dev_write_data(dev, block, n, p, cs.get());
        if (err)
            return err;
        block += n;
        count -= n;
        p += uint64_t(n) * bs;
    }
    return 0;
}

// ---- Shared helpers -----------------------------------------------------------------------------

namespace fs_data {

// Space comes through the service table, whose entry may be unset; that gives ZE_ENOTSUP. The
// caller has to look at *got as well as *paddr, since the count obtained is reported apart from
// the count asked for.
int data_alloc(zemt_t *fs, uint32_t flags, uint64_t count, uint64_t xid, uint64_t *paddr, uint64_t *got)
{
    const obj_cache_services_t *svc = obj_cache_services();
    return svc->spaceman_alloc ? svc->spaceman_alloc(fs, flags, count, xid, paddr, got) : ZE_ENOTSUP;
}

int data_free(zemt_t *fs, uint64_t paddr, uint64_t count, uint64_t xid)
{
    const obj_cache_services_t *svc = obj_cache_services();
    return svc->spaceman_free ? svc->spaceman_free(fs, paddr, int64_t(count), xid) : ZE_ENOTSUP;
}

// The total is raised atomically because writers hold the global lock only shared and can get here
// together. Marking the object dirty under xid ties the new total to that transaction.
void count_alloced(zemt_t *fs, uint64_t blocks, uint64_t xid)
{
    atomic_add_64(&fs->zm_sb->zemt_total_blocks_alloced, blocks);
    obj_dirty(&fs->zm_obj, xid, 0);
}

// Undoes an allocation in one of two ways. Blocks already entered in the extent reference records
// lose a reference; blocks not yet recorded go straight back to the allocator, and only then is
// the freed total raised here. A failure is logged and not returned, so a caller that is already
// handling an error keeps its own.
void give_back(zemt_t *fs, uint64_t paddr, uint64_t count, bool recorded, uint64_t xid)
{
    if (!count)
        return;
    int err;
    if (recorded) {
        err = dereference_phys_range(fs, xid, paddr, count);
    } else {
        err = data_free(fs, paddr, count, xid);
        if (!err)
            atomic_add_64(&fs->zm_sb->zemt_total_blocks_freed, count);
    }
    if (err)
        log_err("give_back", __LINE__, "could not give back %lld blocks @ %lld (err %d)\n", (long long)count,
                (long long)paddr, err);
}

// The zeros go through the crypto id like other data, so that a later read with the same id yields
// zeros.
int write_zero_block(zemt_t *fs, uint64_t block, uint64_t crypto_id)
{
    BlockBuf b(fs_block_size(fs));
    if (!b.p)
        return ZE_ENOMEM;
    std::memset(b.p, 0, b.size);
    return fs_write_blocks(fs, block, 1, b.p, crypto_id);
}

// Clears the block from byte `from` to its end by reading, changing and rewriting all of it, since
// the device takes whole blocks. With 4096-byte blocks and from = 904, bytes 0 to 903 stay and 904
// to 4095 become zero. A `from` at or past the block size rewrites the block unchanged.
int zero_block_from(zemt_t *fs, uint64_t block, uint32_t from, uint64_t crypto_id)
{
    BlockBuf b(fs_block_size(fs));
    if (!b.p)
        return ZE_ENOMEM;
    int err = fs_read_blocks(fs, block, 1, b.p, crypto_id, FS_READ_META);
    if (err)
        return err;
    if (from < b.size)
        std::memset(b.p + from, 0, b.size - from);
    return fs_write_blocks(fs, block, 1, b.p, crypto_id);
}

// Adjusts the count of bytes that lie in holes and stores the inode record. The record is stored
// even when the count could not be changed, and the first of the two errors is the one returned.
int apply_sparse_delta(zemt_t *fs, Stream &s, int64_t delta, uint64_t xid)
{
    int err = update_sparse_bytes(delta, s.ino);
    // A stand-in's record would replace its owner's inode.
    int uerr = (s.ino->state_flags & INODE_STATE_STANDIN) ? 0 : update_jobj(fs, FS_TREE_ROOT, &s.ino->hdr, xid);
    s.ds();
    return err ? err : uerr;
}

} // namespace fs_data

// ---- Dropping a range of a stream -------------------------------------------------------------

namespace {

// Context of collect_cb: the list to fill and the exclusive upper end of the range.
struct collect_ctx {
    std::vector<jobj_file_extent_t> *out;
    uint64_t hi;
};

// Returns 1 to stop the walk at the first record that is no file extent or starts at or past hi.
// Extents come in address order, so nothing later can overlap.
int collect_cb(jobj_t *j, void *arg)
{
    auto *c = static_cast<collect_ctx *>(arg);
    if (j->kind != JOBJ_FILE_EXTENT)
        return 1;
    auto *e = reinterpret_cast<jobj_file_extent_t *>(j);
    if (e->logical_addr >= c->hi)
        return 1;
    // A copy is kept, not the pointer: drop_range changes the tree's records while it works
    // through the list.
    c->out->push_back(*e);
    return 0;
}

// Every extent of the stream overlapping [lo, hi), in order.
int extents_over(zemt_t *fs, uint64_t stream, uint64_t lo, uint64_t hi, std::vector<jobj_file_extent_t> *out)
{
    out->clear();
    jobj_file_extent_t at;
    // The walk starts behind this address. With lo = 8192 and no extent found there, it is 8191,
    // so an extent starting exactly at 8192 is still met. For lo = 0 the subtraction would wrap,
    // hence the special constant.
    uint64_t after = lo ? lo - 1 : FEXT_OFFSET_FIRST;
    // The extent covering lo may begin below it, where a walk from lo would miss it, so it is
    // looked up first and the walk goes on after its start.
    if (lookup_file_extent(fs, stream, lo, 0, &at) == 0) {
        out->push_back(at);
        after = at.logical_addr;
    }
    jobj_file_extent_t start = fext_record(stream, after, 0, 0, 0);
    collect_ctx c{out, hi};
    int err = iterate_jobjs(fs, FS_TREE_ROOT, 0, &start.hdr, collect_cb, &c);
    // The callback's 1 means the end of the range was reached, which is success; other values are
    // real errors.
    return err == 1 ? 0 : err;
}

} // namespace

namespace fs_data {

// Removes [lo, hi) from the stream and puts a hole, given blocks or nothing in its place, as
// refill says. Both ends must be block-aligned, because references are kept per block. Extents
// reaching over an end are split. With 4096-byte blocks, dropping [4096, 8192) from an extent at 0
// of 16384 bytes on block 100 leaves 0 to 4096 on block 100 and 8192 to 16384 on block 102, and
// block 101 loses a reference.
int drop_range(zemt_t *fs, jobj_inode_t *inode, j_dstream_t **dstream, uint64_t lo, uint64_t hi,
               const Refill &refill, uint64_t xid)
{
    const char *F = "drop_range";
    const uint32_t bs = fs_block_size(fs);
    if (!bs || lo % bs || hi % bs || hi < lo)
        return ZE_EINVAL;
    if (lo == hi)
        return 0;
    const uint64_t stream = inode->private_id;
    // Records: each extent changed, its remainder, the hole, the inode.
    constexpr uint64_t RECORDS = 16;
    uint64_t x = xid;
    // The records of one drop change inside a single transaction. Its id comes back in x, and
    // everything below must use x, not the xid passed in.
    int err = fs_tx_enter_recursively(fs, FS_TX_DELETE, RECORDS, 0, &x);
    if (err)
        return err;
    Stream s(inode, dstream);
    int64_t sparse = 0;
    uint64_t gone = 0;
    {
        Inflight held(fs, stream);
        std::vector<jobj_file_extent_t> list;
        // The whole list is gathered before the first change, so the tree is not altered under a
        // running walk.
        err = extents_over(fs, stream, lo, hi, &list);
        for (size_t i = 0; !err && i < list.size(); i++) {
            jobj_file_extent_t e = list[i];
            const uint64_t end = fext_end(e);
            const uint64_t a = std::max(e.logical_addr, lo), b = std::min(end, hi);
            if (a >= b)
                continue;
            const bool real = e.phys_block_num != 0;
            // Counts the records that still name this extent's crypto id once the range is cut
            // out: the head, the tail, both or neither.
            int named_after = 0;
            // A head keeps its start address, which is the record's key, so it is only shortened
            // in place. When the cut begins at the extent's start the record has to go, since a
            // remaining tail lives under a new key.
            if (e.logical_addr < a) {
                jobj_file_extent_t head = e;
                head.length = a - e.logical_addr;
                err = update_jobj(fs, FS_TREE_ROOT, &head.hdr, x);
                named_after++;
            } else {
                err = remove_jobj(fs, FS_TREE_ROOT, &e.hdr, x);
            }
            if (!err && b < end) {
                // The tail's block is moved on by the distance from the extent's start; in a hole
                // it stays 0, the mark of a hole.
                jobj_file_extent_t tail = fext_record(stream, b, end - b, real ? e.phys_block_num + (b - e.logical_addr) / bs : 0,
                                                      e.crypto_id);
                tail.flags = e.flags;
                err = insert_jobj(fs, FS_TREE_ROOT, &tail.hdr, x);
                if (!err)
                    named_after++;
            }
            if (err) {
                log_err(F, __LINE__, "failed to change extent %lld:%lld of obj-id %lld (err %d)\n",
                        (long long)e.logical_addr, (long long)e.length, (long long)stream, err);
                break;
            }
            if (real) {
                // The old record held one reference on the crypto id. A split leaves two records
                // and needs one more, a full removal gives the one back, and a single remaining
                // piece takes it over unchanged.
                if (named_after == 2)
                    increment_crypto_state_refcnt(fs, e.crypto_id, x);
                else if (named_after == 0)
                    decrement_crypto_state_refcnt(fs, e.crypto_id, x);
                // Only the cut-out part loses its reference; the head's and tail's blocks keep
                // theirs. Blocks whose reference could not be dropped are logged and left out of
                // gone.
                int derr = dereference_phys_range(fs, x, e.phys_block_num + (a - e.logical_addr) / bs, (b - a) / bs);
                if (derr)
                    log_err(F, __LINE__, "failed to decrement physical range pbn=%llu len=%llu for obj-id %lld\n",
                            (unsigned long long)(e.phys_block_num + (a - e.logical_addr) / bs),
                            (unsigned long long)((b - a) / bs), (long long)stream);
                else
                    gone += (b - a) / bs;
            } else {
                // A dropped hole lowers the sparse count; filling the range with a new hole below
                // raises it again, so turning a hole into a hole nets to zero.
                sparse -= int64_t(b - a);
            }
        }
        if (!err && refill.kind == Refill::HOLE) {
            jobj_file_extent_t hole = fext_record(stream, lo, hi - lo, 0, 0);
            err = insert_jobj(fs, FS_TREE_ROOT, &hole.hdr, x);
            if (!err)
                sparse += int64_t(hi - lo);
        } else if (!err && refill.kind == Refill::BLOCKS) {
            // The blocks come back under the record before it is stored: no
            // record ever names a block without its reference.
            err = reference_phys_range(fs, x, refill.phys, (hi - lo) / bs);
            jobj_file_extent_t back = fext_record(stream, lo, hi - lo, refill.phys, refill.crypto);
            if (!err && !(err = insert_jobj(fs, FS_TREE_ROOT, &back.hdr, x))) {
                increment_crypto_state_refcnt(fs, refill.crypto, x);
                // The returned blocks offset the ones just dropped: a two-block copy swapped for
                // its two old blocks leaves gone at 0, and the directory sizes stay as they were.
                // The minimum stops the unsigned value from wrapping.
                gone -= std::min(gone, (hi - lo) / bs);
            }
        }
        // Only a cut with no refill that reaches the allocated end shortens the allocated size. A
        // hole or returned blocks still cover the range, and a gap further down leaves the end
        // where it is.
        if (!err && refill.kind == Refill::NOTHING && hi >= s.ds()->alloced_size && lo < s.ds()->alloced_size)
            s.ds()->alloced_size = lo;
    }
    // Runs after a failure too, because extents handled before it have already changed and their
    // bytes must be accounted for. The first error is kept.
    int serr = apply_sparse_delta(fs, s, sparse, x);
    if (!err)
        err = serr;
    if (gone) {
        int derr = update_dir_size_state(fs, inode, 0, -int64_t(gone * bs), x);
        if (!err)
            err = derr;
    }
    // Entered once, so left once on failures as well, with the same kind and record count as on
    // entry.
    int lerr = fs_tx_leave(fs, FS_TX_DELETE, RECORDS, 0, x);
    return err ? err : lerr;
}

} // namespace fs_data

// ---- Byte-stream write -------------------------------------------------------------------------

int alloc_space_for_write_tracked(zemt_t *fs, jobj_inode_t *inode, j_dstream_t **dstream, uint32_t flags,
                                  uint64_t pos, int64_t len, uint64_t *new_size, uint64_t hint, uint64_t xid,
                                  uint64_t *first_new);

namespace {

// A half-open, block-aligned logical range the write got blocks for, kept so a stopped write can
// be undone. For a copy, old_phys is the block that stood at lo.
struct Range {
    uint64_t lo, hi;
    bool copied;                  // a copy of shared blocks, not a filled hole
    uint64_t old_phys, old_crypto; // copied: the blocks it replaced
};

// A write that stopped at pos + done: the blocks this call allocated that
// hold none of the written bytes go again. Below the allocated end on entry
// they were a hole and become one again; past it the stream is cut back.
void give_back_unwritten(zemt_t *fs, jobj_inode_t *inode, j_dstream_t **dstream, uint64_t pos, uint64_t done,
                         uint64_t entry_alloced, const std::vector<Range> &made, uint64_t xid)
{
    const uint32_t bs = fs_block_size(fs);
    // The first block boundary with no written byte behind it. With 4096-byte blocks and pos =
    // 5000, 1000 bytes written end at 6000 and give 8192, keeping the half-filled block; nothing
    // written gives 4096, so that block goes too.
    const uint64_t U = done ? round_up(pos + done, bs) : round_down(pos, bs);
    for (const Range &r : made) {
        // Only the part below the old allocated end is refilled here; what lies past it is removed
        // in one cut at the end.
        const uint64_t lo = std::max(r.lo, U), hi = std::min(r.hi, entry_alloced);
        if (lo >= hi)
            continue;
        // A copy the write did not fill goes back to the shared blocks it
        // replaced: its unwritten blocks hold nothing of the file.
        Refill refill{Refill::HOLE, 0, 0};
        // The old blocks are counted from r.lo, so a range starting later must skip as many of
        // them. If a copy starts at 8192 and lo is 16384, the refill begins two blocks after
        // old_phys.
        if (r.copied)
            refill = {Refill::BLOCKS, r.old_phys + (lo - r.lo) / bs, r.old_crypto};
        drop_range(fs, inode, dstream, lo, hi, refill, xid);
    }
    Stream s(inode, dstream);
    // After a partial append the blocks holding written bytes stay, so the cut moves up to U; with
    // nothing written the stream returns to its old allocated end.
    const uint64_t cut = done ? std::max(entry_alloced, U) : entry_alloced;
    const uint64_t alloced = s.ds()->alloced_size;
    if (alloced > cut)
        drop_range(fs, inode, dstream, cut, alloced, {Refill::NOTHING, 0, 0}, xid);
}

} // namespace

// Writes size bytes at pos: allocates first if the write passes the end of the file, then goes
// extent by extent. *written tells how much arrived even on an error. The caller must have
// unshared the stream's extent list beforehand, as fs_write_file does, and must store the inode
// record afterwards.
int fs_write_stream(zemt_t *fs, jobj_inode_t *inode, j_dstream_t **dstream, uint64_t pos, const void *data,
                    uint64_t size, uint64_t *written, uint64_t xid)
{
    const char *F = "fs_write_stream";
    *written = 0;
    if (!*dstream)
        return ZE_EINVAL;
    const uint32_t bs = fs_block_size(fs);
    if (!bs)
        return ZE_EINVAL;
    // Refuses a range whose end wraps around 64 bits, and a size that would turn negative when
    // passed on as a signed length.
    if (pos + size < pos || int64_t(size) < 0)
        return ZE_EFBIG;
    const uint64_t stream = inode->private_id;
    Stream s(inode, dstream);
    // Taken before the allocation moves them: undoing a stopped write needs the size and allocated
    // end as they were.
    const uint64_t entry_size = s.ds()->size, entry_alloced = s.ds()->alloced_size;
    const uint64_t end = pos + size;
    std::vector<Range> made; // logical ranges of blocks this call allocated
    uint64_t target = entry_size;
    int err = 0;
    if (end > entry_size) {
        uint64_t new_size = 0, first_new = ~0ull;
        err = alloc_space_for_write_tracked(fs, inode, dstream, 0, pos, int64_t(size), &new_size, 0, xid, &first_new);
        if (err) {
            log_err(F, __LINE__, "could not alloc %zd bytes @ pos %lld for obj-id %lld (err %d)\n", size_t(size),
                    (long long)pos, (long long)stream, err);
            // first_new stays at all ones when no block was allocated. Otherwise the range runs to
            // the old allocated end; it is empty, and later skipped, when the new blocks all lie
            // past that.
            if (first_new != ~0ull)
                made.push_back({first_new, entry_alloced, false, 0, 0});
            give_back_unwritten(fs, inode, dstream, pos, 0, entry_alloced, made, xid);
            return err;
        }
        if (first_new != ~0ull)
            made.push_back({first_new, entry_alloced, false, 0, 0});
        target = new_size;
    }
    BlockBuf buf(bs);
    if (!buf.p)
        return ZE_ENOMEM;
    const auto *src = static_cast<const uint8_t *>(data);
    uint64_t done = 0;
    while (done < size && !err) {
        const uint64_t cur = pos + done;
        jobj_file_extent_t e;
        uint32_t fill = 0;
        WriteNote note;
        // The writer's lookup may itself change the stream, filling a hole or replacing shared
        // blocks by a private copy. The note says which, so the new blocks can be recorded for
        // undoing.
        err = lookup_extent_for_write_noted(fs, inode, dstream, cur, size - done, FS_LOOKUP_WRITER, &e, &fill, &note);
        if (err) {
            log_err(F, __LINE__, "failed to lookup pos %lld in obj-id %lld err %d\n", (long long)cur,
                    (long long)stream, err);
            break;
        }
        if (note.filled)
            made.push_back({e.logical_addr, fext_end(e), false, 0, 0});
        else if (note.copied)
            made.push_back({e.logical_addr, fext_end(e), true, note.old_phys, note.old_crypto});
        // A writer must get real blocks that cover the position. A hole, an uneven length or an
        // extent lying elsewhere would send data to a wrong block, so it counts as corruption.
        if (!e.phys_block_num || e.length % bs || cur < e.logical_addr || cur >= fext_end(e)) {
            err = nx_corruption_detected();
            break;
        }
        // One lookup serves the whole extent. With 4096-byte blocks, 10000 bytes at 5000 within
        // one extent go out as 3192 bytes up to 8192, one whole block, and a tail of 2712.
        while (done < size) {
            const uint64_t at = pos + done;
            if (at >= fext_end(e))
                break;
            const uint64_t block = e.phys_block_num + (at - e.logical_addr) / bs;
            const uint64_t rem = size - done;
            const uint32_t off = uint32_t(at % bs);
            uint64_t n, blocks = 1;
            // A start inside a block: the block is read, patched and written back so the bytes
            // around the new data survive. This also brings the position to a block boundary for
            // the steps that follow.
            if (off) {
                n = std::min<uint64_t>(rem, bs - off);
                err = fs_read_blocks(fs, block, 1, buf.p, e.crypto_id, FS_READ_META);
                if (!err) {
                    std::memcpy(buf.p + off, src + done, n);
                    err = fs_write_blocks(fs, block, 1, buf.p, e.crypto_id);
                }
            } else if (rem >= bs) {
                // Whole blocks go straight from the caller's buffer, as many as both the data and
                // the extent allow, without passing through the scratch block.
                blocks = std::min(rem, fext_end(e) - at) / bs;
                n = blocks * bs;
                err = fs_write_blocks(fs, block, blocks, src + done, e.crypto_id);
            } else {
                n = rem;
                // When the write ends exactly at the end of the file, the rest of the block holds
                // no file data and is zeroed without a read. Otherwise file data follows in this
                // block and must be read first.
                if (at + rem == target)
                    std::memset(buf.p, 0, bs);
                else
                    err = fs_read_blocks(fs, block, 1, buf.p, e.crypto_id, FS_READ_META);
                if (!err) {
                    std::memcpy(buf.p, src + done, n);
                    err = fs_write_blocks(fs, block, 1, buf.p, e.crypto_id);
                }
            }
            if (err) {
                log_err(F, __LINE__, "got err %d writing at pos %lld in obj-id %lld (blkcount %zd, len %zd)\n", err,
                        (long long)at, (long long)stream, size_t(blocks), size_t(n));
                break;
            }
            done += n;
        }
    }
    *written = done;
    if (done == size) {
        // The size is raised only now, after the data is in place; an overwrite inside the file
        // leaves it as it was.
        s.ds()->size = std::max(entry_size, target);
        return 0;
    }
    if (end > entry_size)
        log_err(F, __LINE__, "failed to finish writing to obj-id %lld (pos %lld / new_size %lld)\n", (long long)stream,
                (long long)(pos + done), (long long)target);
    // The size covers what was written and never less than before: a failed
    // overwrite must not shrink the file, a failed append must not show
    // blocks that were never written.
    give_back_unwritten(fs, inode, dstream, pos, done, entry_alloced, made, xid);
    // Nothing written changes nothing: not even the size over a hole.
    s.ds()->size = done ? std::max(entry_size, pos + done) : entry_size;
    return err;
}

// The locked entry for writing a regular file. *size is the length asked for on entry and the
// bytes written on return, which can be above zero together with an error.
int fs_write_file(zemt_t *fs, jobj_inode_t *inode, uint64_t pos, const void *data, uint64_t *size)
{
    const char *F = "fs_write_file";
    const uint64_t want = *size;
    *size = 0;
    if (fs->zm_readonly)
        return ZE_EROFS;
    if (!is_regular(inode))
        return ZE_EINVAL;
    // The global lock is taken shared and before the inode's lock, and they are released in the
    // opposite order. The exclusive inode lock keeps the stream steady from its creation to the
    // final record update.
    pthread_rwlock_rdlock(&fs->zm_global_lock);
    inode_wrlock(inode);
    int err = 0;
    j_dstream_t *ds = inode_get_dstream(inode);
    // A file without a stream gets one in a transaction of its own, and the inode record is stored
    // with it. The transaction is left even if the creation failed.
    if (!ds) {
        uint64_t xid = 0;
        err = fs_tx_enter_recursively(fs, FS_TX_UPDATE, 2, 0, &xid);
        if (!err) {
            ds = fs_create_dstream(fs, inode, xid, &err);
            if (!err)
                err = update_jobj(fs, FS_TREE_ROOT, &inode->hdr, xid);
            int lerr = fs_tx_leave(fs, FS_TX_UPDATE, 2, 0, xid);
            if (!err)
                err = lerr;
            ds = inode_get_dstream(inode);
        }
        if (!err && !ds)
            err = ZE_ENOENT;
    }
    // Must come before the first block is written: until the extent list is private, a change to
    // it would reach the other sharers too.
    if (!err)
        err = clone_extents_if_needed(fs, inode, 0);
    uint64_t written = 0;
    if (!err) {
        ds = inode_get_dstream(inode);
        inode->write_gen_count++;
        err = fs_write_stream(fs, inode, &ds, pos, data, want, &written, 0);
    }
    // A write that stopped halfway still changed the file, so the times and the inode record are
    // brought up to date whenever bytes arrived.
    if (written) {
        uint64_t xid = 0;
        int uerr = fs_tx_enter_recursively(fs, FS_TX_UPDATE, 2, 0, &xid);
        if (!uerr) {
            const uint64_t now = time_now_ns();
            inode->mod_time = now;
            inode->access_time = now;
            // Counts bytes written over the file's life, so rewriting the same range adds to it
            // again.
            if ((ds = inode_get_dstream(inode)))
                atomic_add_64(&ds->total_bytes_written, written);
            uerr = update_jobj(fs, FS_TREE_ROOT, &inode->hdr, xid);
            if (uerr)
                log_err(F, __LINE__, "failed to update inode %lld after writing (err %d)\n",
                        (long long)inode->hdr.oid, uerr);
            int lerr = fs_tx_leave(fs, FS_TX_UPDATE, 2, 0, xid);
            if (!uerr)
                uerr = lerr;
        }
        // An error of the write itself takes precedence over one from storing the record.
        if (!err)
            err = uerr;
    }
    *size = written;
    inode_unlock(inode);
    pthread_rwlock_unlock(&fs->zm_global_lock);
    return err;
}

// ---- Byte-stream read ------------------------------------------------------------------------

int fs_read_stream(zemt_t *fs, uint64_t stream_id, uint64_t stream_size, uint64_t pos, void *buf, uint32_t len,
                   uint32_t *read)
{
    const char *F = "fs_read_stream";
    *read = 0;
    // Reading at or past the end succeeds with nothing read. The check also keeps the subtraction
    // below from wrapping.
    if (pos >= stream_size)
        return 0;
    const uint32_t bs = fs_block_size(fs);
    if (!bs)
        return ZE_EINVAL;
    // Cuts the request at the end of the stream: 4096 bytes at 9000 of a 10000-byte stream become
    // 1000. The cast loses nothing, as the result is below the 32-bit len.
    if (len > stream_size - pos)
        len = uint32_t(stream_size - pos);
    BlockBuf one(bs);
    if (!one.p)
        return ZE_ENOMEM;
    auto *dst = static_cast<uint8_t *>(buf);
    uint32_t done = 0;
    while (done < len) {
        const uint64_t at = pos + done;
        jobj_file_extent_t e;
        int err = lookup_file_extent(fs, stream_id, at, 0, &e);
        // A zero length could leave the loop without progress, and an uneven one would break the
        // block arithmetic below.
        if (!err && (e.length == 0 || e.length % bs))
            err = nx_corruption_detected();
        if (err) {
            log_err(F, __LINE__, "failed to lookup pos %lld in obj_id %lld\n", (long long)at, (long long)stream_id);
            *read = done;
            return err;
        }
        const uint64_t in_extent = fext_end(e) - at;
        const uint32_t rem = len - done;
        // A hole has no blocks to read, so its share of the request is filled with zeros without
        // device access.
        if (!e.phys_block_num) {
            const uint32_t n = uint32_t(std::min<uint64_t>(rem, in_extent));
            std::memset(dst + done, 0, n);
            done += n;
            continue;
        }
        const uint64_t block = e.phys_block_num + (at - e.logical_addr) / bs;
        const uint32_t off = uint32_t(at % bs);
        uint64_t n, blocks = 1;
        err = 0;
        // A piece that starts inside a block or is shorter than one goes through the scratch
        // block, because the device would otherwise write past the wanted bytes in the caller's
        // buffer.
        if (off || rem < bs) {
            n = std::min<uint64_t>(rem, bs - off);
            err = fs_read_blocks(fs, block, 1, one.p, e.crypto_id, FS_READ_META);
            if (!err)
                std::memcpy(dst + done, one.p + off, n);
        } else {
            // Whole blocks are read directly into the caller's buffer, bounded by the extent; the
            // next round looks up the following one.
            blocks = std::min<uint64_t>(rem, in_extent) / bs;
            n = blocks * bs;
            err = fs_read_blocks(fs, block, blocks, dst + done, e.crypto_id, FS_READ_META);
        }
        // The bytes before the failed piece are valid, and *read reports them along with the
        // error.
        if (err) {
            log_err(F, __LINE__, "got err %d reading at pos %lld in obj-id %lld (blkcount %zd, len %zd)\n", err,
                    (long long)at, (long long)stream_id, size_t(blocks), size_t(n));
            *read = done;
            return err;
        }
        done += uint32_t(n);
    }
    *read = done;
    return 0;
}
