// The image device: a read-only device handle whose blocks are the blocks of
// an image file in the outer volume, read straight from the outer device.
#include <algorithm>
#include <cstring>

#include "nx/core_errors.h"
#include "nx/core_util.h"
#include "nx/jobj/fs_records.h"
#include "tools/zemt_invert/zemt_invert.h"

namespace {

// Works only on handles made by inv_dev_alloc, which stores the context in dh_private.
invert_ctx *ctx_of(dev_handle_t *dev)
{
    return static_cast<invert_ctx *>(dev->dh_private);
}

uint32_t inv_dev_block_size(dev_handle_t *dev)
{
    return ctx_of(dev)->inner_bsize;
}

// Rounds down, so a last partial block is not counted, and an unset block size gives 0 instead of
// a division by zero.
uint64_t inv_dev_block_count(dev_handle_t *dev)
{
    invert_ctx *c = ctx_of(dev);
    return c->inner_bsize ? c->image_size / c->inner_bsize : 0;
}

// Reports no features at all; a caller that wants only some of the three masks may pass null for
// the others.
int inv_dev_get_features(dev_handle_t *, uint32_t *features, uint32_t *writable, uint32_t *external)
{
    for (uint32_t *p : {features, writable, external})
        if (p)
            *p = 0;
    return 0;
}

// The container layer believes a write it is told succeeded; it must not be
// told so when nothing reached the image.
int inv_dev_write(dev_handle_t *, uint64_t, uint32_t, const void *, crypto_state_t *, uint32_t)
{
    log_info("inv_dev_write", __LINE__, "Somebody tried to write to the image.\n");
    return ZE_EROFS;
}

int inv_dev_ok(dev_handle_t *)
{
    return 0;
}

// Succeeds without work: writes are refused, so there is nothing to flush.
int inv_dev_barrier(dev_handle_t *, uint32_t)
{
    return 0;
}

int inv_dev_unmap(dev_handle_t *, uint64_t, uint64_t)
{
    return 0;
}

// The handle outlives this call; its memory goes in inv_dev_free, which invert_release_inner calls
// after the unmount.
int inv_dev_close(dev_handle_t *)
{
    log_info("inv_dev_close", __LINE__, "Somebody tried to close the image's dev_handle_t\n");
    return 0;
}

// Takes the size unchecked. A size other than the outer one makes inv_dev_read fail, and
// mount_inner_volume compares the two after mounting.
int inv_dev_set_block_size(dev_handle_t *dev, uint32_t size)
{
    log_info("inv_dev_set_block_size", __LINE__, "setting inner_bsize to %u\n", size);
    ctx_of(dev)->inner_bsize = size;
    return 0;
}

int inv_dev_zero(dev_handle_t *)
{
    return 0;
}

uint32_t inv_dev_query_flags(dev_handle_t *)
{
    return 0;
}

} // namespace

// The entries are positional, so their order must follow dev_ops_t. Two functions fill two slots
// each, and one slot stays null.
const dev_ops_t inv_dev_ops = {
    inv_dev_block_size,  inv_dev_block_count, inv_dev_get_features, inv_dev_read,
    inv_dev_write,       inv_dev_barrier,     inv_dev_unmap,        nullptr,
    inv_dev_ok,          inv_dev_close,       inv_dev_block_size,   inv_dev_set_block_size,
    inv_dev_zero,        inv_dev_zero,        inv_dev_query_flags,
};

// Returns the outer block that holds image block b, or 0 on failure, and sets *left to the run of
// outer blocks contiguous from there. With 4096-byte blocks and an extent at logical 8192, length
// 40960, physical 500, block 5 lies at byte 20480: delta is 12288, the result 503 and *left 7.
uint64_t translate_inner_pbn(invert_ctx *ctx, uint64_t b, uint64_t *left)
{
    const char *F = "translate_inner_pbn";
    const uint64_t ibs = ctx->inner_bsize, obs = ctx->outer_bsize;
    if (!ibs || !obs)
        return 0;
    // A hostile block number times the block size would wrap to a small,
    // valid offset.
    const uint64_t laddr = b <= ~0ull / ibs ? b * ibs : ~0ull;
    if (laddr >= ctx->image_size) {
        log_err(F, __LINE__,
                "Trying to translate an inner pbn beyond the size of the image (laddr=%llu, image-size=%llu, "
                "inner_bsize=%u)\n",
                (unsigned long long)laddr, (unsigned long long)ctx->image_size, ctx->inner_bsize);
        return 0;
    }
    jobj_file_extent_t *e = &ctx->image_extent;
    // The last extent found is cached in the context; a zero physical block marks the cache as
    // empty. Comparing before subtracting keeps the unsigned difference from wrapping.
    const bool hit = e->phys_block_num && e->logical_addr <= laddr && laddr - e->logical_addr < e->length;
    if (!hit) {
        jobj_file_extent_t found;
        std::memset(&found, 0, sizeof found);
        int err = lookup_file_extent(ctx->outer, ctx->image_dstream_id, laddr, 0, &found);
        // The lookup may answer with an extent that does not cover laddr, so the range is checked
        // again before it is cached.
        if (err || found.logical_addr > laddr || laddr - found.logical_addr >= found.length) {
            log_err(F, __LINE__, "Couldn't find a file extent for inner_pbn %llu\n", (unsigned long long)b);
            return 0;
        }
        if (!found.phys_block_num) {
            log_err(F, __LINE__, "Image file has a hole in it at logical_addr %llu - holes aren't supported\n",
                    (unsigned long long)found.logical_addr);
            return 0;
        }
        *e = found;
    }
    const uint64_t delta = laddr - e->logical_addr;
    // Pieces end with the extent and with the image, whichever comes first.
    uint64_t n = (e->length - delta) / obs;
    // Rounds up so that a partial last block stays readable: 9520 bytes left in the image make 3
    // blocks of 4096.
    n = std::min(n, (ctx->image_size - laddr + obs - 1) / obs);
    if (!n) {
        // A piece of no blocks would never advance a reader.
        log_err(F, __LINE__, "Image extent at logical_addr %llu holds less than a block at inner_pbn %llu\n",
                (unsigned long long)e->logical_addr, (unsigned long long)b);
        return 0;
    }
    if (left)
        *left = n;
    return e->phys_block_num + delta / obs;
}

// Cuts the request where the image's extents end and reads each piece from the outer device. On an
// error the buffer may already be partly filled.
int inv_dev_read(dev_handle_t *dev, uint64_t blkno, uint32_t count, void *buf, crypto_state_t *, uint32_t)
{
    invert_ctx *ctx = ctx_of(dev);
    if (!count)
        return 0;
    // Blocks of another size are not blocks of the outer device.
    if (ctx->inner_bsize != ctx->outer_bsize)
        return ZE_EIO;
    uint8_t *out = static_cast<uint8_t *>(buf);
    uint64_t done = 0, pos = blkno;
    while (done < count) {
        uint64_t left = 0;
        uint64_t pbn = translate_inner_pbn(ctx, pos, &left);
        if (!pbn) {
            log_info("inv_dev_read", __LINE__, "Couldn't find outer PBN at cur_addr=%llu, addr=%llu, count=%llu\n",
                     (unsigned long long)pos, (unsigned long long)blkno, (unsigned long long)count);
            return ZE_EIO;
        }
        // A request for 10 blocks with 7 left in the extent reads 7, then translates again for the
        // other 3. The piece is bounded by count, so it fits 32 bits.
        uint64_t piece = std::min<uint64_t>(left, count - done);
        int err = dev_read(ctx->outer->zm_nx->nx_dev, pbn, static_cast<uint32_t>(piece), out + done * ctx->outer_bsize,
                           nullptr);
        if (err) {
            log_err("inv_dev_read", __LINE__, "dev_read returned %lld for pbn=%llu len=%zu\n", (long long)err,
                    (unsigned long long)pbn, static_cast<size_t>(piece));
            return ZE_EIO;
        }
        done += piece;
        pos += piece;
    }
    return 0;
}

// The handle has no descriptors of its own, as reads go through the outer device. It borrows ctx,
// which must outlive it.
dev_handle_t *inv_dev_alloc(invert_ctx *ctx)
{
    dev_handle_t *dev = static_cast<dev_handle_t *>(core_calloc(1, sizeof(dev_handle_t)));
    if (!dev)
        return nullptr;
    dev->dh_fd = -1;
    dev->dh_crypto_fd = -1;
    dev->dh_private = ctx;
    dev->dh_ops = &inv_dev_ops;
    return dev;
}

void inv_dev_free(dev_handle_t *dev)
{
    core_free(dev, sizeof(dev_handle_t));
}
