/*
 * Serves block requests on two file descriptors, one plain and one for encrypted data, with one
 * run of adjacent writes held back in memory. A write that continues the run and has the same
 * encryption kind is appended; any other write flushes the run first. A read is answered from the
 * run when it lies wholly inside it, and flushes the run when it merely overlaps it. Barrier and
 * close flush the run and sync the descriptors. hfs_dev_init has to come first, since it allocates
 * the cache and fills in the handle through which the operations are called.
 */
#include "hfs/hfs_dev_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hfs/hfs_io.h"
#include "nx/core_errors.h"
#include "nx/zemt_crypto.h"

namespace {

constexpr char kModule[] = "hfs/hfs_dev_io";
constexpr int LOC_BAD_BLOCK_SIZE = 84;

hfs2zemt_ctx *ctx_of(dev_handle_t *d)
{
    return reinterpret_cast<hfs2zemt_ctx *>(d);
}
static_assert(offsetof(hfs2zemt_ctx, dh) == 0, "the context is its own device handle");

bool tracing()
{
    return (g_hfs_settings.verbose & HFS_VERBOSE_IO) != 0;
}

// A missing crypto state and one marked unencrypted both count as plain.
bool encrypted(crypto_state_t *cs)
{
    return cs && !crypto_state_is_unencrypted(cs);
}

// Byte range of a request; 6 unless it lies inside the device.
int request_range(hfs2zemt_ctx *c, uint64_t blkno, uint32_t count, uint64_t *off, size_t *len)
{
    // Subtracting after the first test cannot wrap, whereas blkno + count could. With 100 blocks,
    // block 98 and a count of 3 fail because only 2 blocks remain. A count of 0 inside the device
    // passes.
    if (blkno >= c->block_count || count > c->block_count - blkno)
        return ZE_ENXIO;
    uint64_t o, l;
    if (__builtin_mul_overflow(blkno, static_cast<uint64_t>(c->block_size), &o) ||
        __builtin_mul_overflow(static_cast<uint64_t>(count), static_cast<uint64_t>(c->block_size), &l) ||
        l > SIZE_MAX)
        return ZE_ENXIO;
    *off = o;
    *len = static_cast<size_t>(l);
    return 0;
}

bool overlaps_run(const hfs2zemt_ctx *c, uint64_t off, size_t len)
{
    // Both ranges exclude their end, so a request that starts just where the run ends does not
    // overlap it. The leading test matters because cached_offset may be left over from a run
    // already written.
    return c->cached_bytes && off < c->cached_offset + c->cached_bytes && c->cached_offset < off + len;
}

// Writes len bytes at a device offset (before the container offset).
int write_through(hfs2zemt_ctx *c, const void *buf, size_t len, uint64_t off, bool enc, const char *who)
{
    int fd = enc ? c->crypto_fd : c->plain_fd;
    int oe;
    // The container offset is added here, at the last moment; the run's offset in the context is
    // kept without it.
    size_t n = hfs_pwrite_full(fd, buf, len, off + c->container_offset, &oe);
    if (oe) {
        std::fprintf(stderr, "%s: Error %d from pwrite(fd=%d, size=0x%zx, offset=%llx\n", who, oe, fd, len,
                     static_cast<unsigned long long>(off + c->container_offset));
        if (oe == EBADF) {
            hfs_fail_text_append(c, " wr_fd=%d crypto=%d", fd, enc ? 1 : 0);
            return ZE_EBADF;
        }
        return core_errno_from_os(oe);
    }
    // A short write without a system error still counts as a failure.
    return n < len ? ZE_EIO : 0;
}

// What read and write share: the data-request warning, the bounds, the
// request's kind and the trace line. 0 or 6.
int begin_request(hfs2zemt_ctx *c, const char *op, uint64_t blkno, uint32_t count, crypto_state_t *cs, uint32_t req,
                  uint64_t *off, size_t *len, bool *enc)
{
    if (req & DEV_REQ_DATA)
        std::fprintf(stderr, "Warning: %s_data called for addr=%lld, count=%zu\n", op, static_cast<long long>(blkno),
                     static_cast<size_t>(count));
    int err = request_range(c, blkno, count, off, len);
    if (err)
        return err;
    *enc = encrypted(cs);
    if (tracing())
        std::printf("%s: offset=0x%llx size=0x%zx%s\n", op, static_cast<unsigned long long>(*off), *len,
                    *enc ? " (encrypted)" : "");
    return 0;
}

uint32_t hd_block_size(dev_handle_t *d) { return ctx_of(d)->block_size; }
uint64_t hd_block_count(dev_handle_t *d) { return ctx_of(d)->block_count; }
uint32_t hd_phys_block_size(dev_handle_t *d) { return ctx_of(d)->sector_size; }
int hd_is_writable(dev_handle_t *) { return 1; }
uint32_t hd_query_flags(dev_handle_t *) { return 0; }

int hd_is_external(dev_handle_t *d)
{
    // The initial 0 makes the device count as internal if the query leaves the value unset.
    uint32_t features, writable, external = 0;
    io_get_device_features(ctx_of(d)->plain_fd, &features, &writable, &external);
    return external ? 1 : 0;
}

int hd_get_features(dev_handle_t *d, uint32_t *features, uint32_t *writable, uint32_t *external)
{
    if (features)
        *features = ctx_of(d)->features;
    if (writable)
        *writable = 1;
    if (external)
        *external = static_cast<uint32_t>(hd_is_external(d));
    return 0;
}

int hd_read(dev_handle_t *d, uint64_t blkno, uint32_t count, void *buf, crypto_state_t *cs, uint32_t req)
{
    hfs2zemt_ctx *c = ctx_of(d);
    uint64_t off;
    size_t len;
    bool enc;
    int err = begin_request(c, "dev_read", blkno, count, cs, req, &off, &len, &enc);
    if (err)
        return err;
    // The encryption kind has to match as well: the run holds the caller's bytes as they were
    // before the crypto descriptor, so a request of the other kind must go to the device after the
    // flush below.
    if (c->cached_bytes && off >= c->cached_offset && off + len <= c->cached_offset + c->cached_bytes &&
        enc == (c->cached_encrypted != 0)) {
        std::memcpy(buf, c->cache + (off - c->cached_offset), len);
        return 0;
    }
    // The device does not hold the pending bytes yet.
    if (overlaps_run(c, off, len)) {
        // With a run covering bytes 0 to 8192, a read of 4096 to 12288 is only partly in memory,
        // so the run is written out and the whole range read from the device.
        err = cache_flush(c);
        if (err)
            return err;
    }
    int fd = cs ? c->crypto_fd : c->plain_fd;
    int oe;
    size_t n = hfs_pread_full(fd, buf, len, off + c->container_offset, &oe);
    if (oe) {
        std::fprintf(stderr, "dev_read: Error %d from pread(fd=%d, size=0x%zx, offset=%llx\n", oe, fd, len,
                     static_cast<unsigned long long>(off + c->container_offset));
        if (oe == EBADF) {
            hfs_fail_text_append(c, " rd_fd=%d crypto=%d", fd, cs ? 1 : 0);
            return ZE_EBADF;
        }
        return core_errno_from_os(oe);
    }
    return n < len ? ZE_EIO : 0;
}

int hd_write(dev_handle_t *d, uint64_t blkno, uint32_t count, const void *buf, crypto_state_t *cs,
             uint32_t req)
{
    hfs2zemt_ctx *c = ctx_of(d);
    uint64_t off;
    size_t len;
    bool enc;
    int err = begin_request(c, "dev_write", blkno, count, cs, req, &off, &len, &enc);
    if (err)
        return err;
    // An append must start exactly where the run ends and must still fit; a run at 4096 holding
    // 8192 bytes accepts only a write at 12288. The run always has cached_bytes within the cache
    // size, so the subtraction cannot wrap.
    if (c->cached_bytes && off == c->cached_offset + c->cached_bytes && enc == (c->cached_encrypted != 0) &&
        len <= HFS_WRITE_CACHE_SIZE - c->cached_bytes) {
        std::memcpy(c->cache + c->cached_bytes, buf, len);
        c->cached_bytes += static_cast<uint32_t>(len);
        // Success here means the bytes were copied, not that they are on the device; a write error
        // shows up in the later call that flushes the run.
        return 0;
    }
    // The old run goes out before the new data is taken, so a write that overlaps pending bytes
    // lands after them and wins.
    err = cache_flush(c);
    if (err)
        return err;
    // A request of exactly the cache size still fits and becomes the new run.
    if (len > HFS_WRITE_CACHE_SIZE)
        return write_through(c, buf, len, off, enc, "dev_write");
    std::memcpy(c->cache, buf, len);
    c->cached_bytes = static_cast<uint32_t>(len);
    c->cached_offset = off;
    c->cached_encrypted = enc ? 1 : 0;
    return 0;
}

int hd_barrier(dev_handle_t *d, uint32_t full_sync)
{
    hfs2zemt_ctx *c = ctx_of(d);
    // Linux has neither a barrier-only flush nor a cache-synchronise request:
    // every form is an fsync of the descriptor.
    int err = _dev_flush(c);
    if (err) {
        if (tracing())
            std::printf("dev_barrier: Error %d\n", err);
        return err;
    }
    return 0;
}

// Unmapping succeeds without sending anything to the device.
int hd_unmap(dev_handle_t *, uint64_t, uint64_t) { return 0; }
int hd_unmap_sync(dev_handle_t *) { return 0; }

int hd_close(dev_handle_t *d)
{
    hfs2zemt_ctx *c = ctx_of(d);
    int err = cache_flush(c);
    if (err)
        std::fprintf(stderr, "dev_close:cache_flush: %s\n", core_strerror(err));
    // The sync runs even if the flush failed. _dev_flush then tries the pending run a second time,
    // because a failed flush keeps it.
    int ferr = _dev_flush(c);
    if (ferr)
        std::fprintf(stderr, "dev_close:_dev_flush: %s\n", core_strerror(ferr));
    // Only the cache is given up and both descriptors stay open. Writes need a new hfs_dev_init
    // after this, as the cache pointer is null.
    std::free(c->cache);
    c->cache = nullptr;
    c->cached_bytes = 0;
    c->cached_offset = HFS_CACHE_NO_RUN;
    c->cached_encrypted = 0;
    return err ? err : ferr;
}

int hd_set_block_size(dev_handle_t *d, uint32_t size)
{
    hfs2zemt_ctx *c = ctx_of(d);
    if (c->sector_size == 0 || size == 0 || size % c->sector_size != 0) {
        std::fprintf(stderr, "Can't set block size to %u (not a multiple of %u)\n", size, c->sector_size);
        HFS_FAIL(LOC_BAD_BLOCK_SIZE, HFS_ERR_BLOCK_SIZE);
    }
    // Sectors that do not fill a block are left out: 1003 sectors of 512 bytes give 125 blocks of
    // 4096. The sizes in the handle are copies and must follow. A pending run is unaffected, since
    // its position is kept in bytes.
    c->block_count = c->sector_count / (size / c->sector_size);
    c->block_size = size;
    c->dh.dh_block_size = size;
    c->dh.dh_block_count = c->block_count;
    return 0;
}

int sync_fd(int fd, const char *what)
{
    // A negative descriptor stands for one that is not open, so there is nothing to sync.
    if (fd < 0)
        return 0;
    int oe = hfs_fsync(fd);
    if (oe != 0) {
        std::fprintf(stderr, "%s: %s\n", what, std::strerror(oe));
        return core_errno_from_os(oe);
    }
    return 0;
}

} // namespace

// The entries are matched by position, so their order must follow dev_ops_t; the null one marks an
// operation that is not provided.
const dev_ops_t hfs_dev_ops = {
    hd_block_size,
    hd_block_count,
    hd_get_features,
    hd_read,
    hd_write,
    hd_barrier,
    hd_unmap,
    nullptr,
    hd_unmap_sync,
    hd_close,
    hd_phys_block_size,
    hd_set_block_size,
    hd_is_writable,
    hd_is_external,
    hd_query_flags,
};

// The descriptors, sector size, sector count and features must already be set in the context. The
// returned handle is part of the context and lives only as long as it does.
int hfs_dev_init(hfs2zemt_ctx *ctx, int, dev_handle_t **out)
{
    *out = nullptr;
    void *cache = nullptr;
    if (posix_memalign(&cache, static_cast<size_t>(sysconf(_SC_PAGESIZE)), HFS_WRITE_CACHE_SIZE) != 0)
        return ZE_ENOMEM;
    ctx->cache = static_cast<uint8_t *>(cache);
    ctx->cached_bytes = 0;
    ctx->cached_offset = HFS_CACHE_NO_RUN;
    ctx->cached_encrypted = 0;
    // Requests are counted in sectors until hd_set_block_size chooses a larger block.
    ctx->block_size = ctx->sector_size;
    ctx->block_count = ctx->sector_count;
    dev_handle_t *h = &ctx->dh;
    h->dh_fd = ctx->plain_fd;
    h->dh_crypto_fd = ctx->crypto_fd;
    h->dh_private = nullptr;
    h->dh_ops = &hfs_dev_ops;
    h->dh_phys_block_size = ctx->sector_size;
    h->dh_block_size = ctx->block_size;
    h->dh_features = ctx->features;
    h->dh_writable = 1;
    h->dh_external = 0;
    h->dh_flags = 0;
    h->dh_block_count = ctx->block_count;
    *out = h;
    return 0;
}

int cache_flush(hfs2zemt_ctx *c)
{
    if (c->cached_bytes == 0)
        return 0;
    if (tracing())
        std::printf("cache_flush: offset=0x%llx size=0x%zx%s\n", static_cast<unsigned long long>(c->cached_offset),
                    static_cast<size_t>(c->cached_bytes), c->cached_encrypted ? " (encrypted)" : "");
    int err = write_through(c, c->cache, c->cached_bytes, c->cached_offset, c->cached_encrypted != 0, "cache_flush");
    if (err)
        return err;
    // The run is dropped only after it was written completely; after an error it stays and the
    // next flush writes it again from its start.
    c->cached_bytes = 0;
    return 0;
}

int _dev_flush(hfs2zemt_ctx *c)
{
    int err = cache_flush(c);
    // Linux reports a writeback error to one fsync only: a barrier that
    // swallowed it would report data durable that never reached the device.
    int cerr = sync_fd(c->crypto_fd, "_dev_flush:fsync(crypto_fd)");
    // When both roles share one descriptor a second sync is skipped. Both syncs run whatever the
    // earlier steps returned, and the first failure in the order flush, crypto, plain is reported.
    int perr = c->plain_fd != c->crypto_fd ? sync_fd(c->plain_fd, "_dev_flush:fsync(plain_fd)") : 0;
    if (err)
        return err;
    return cerr ? cerr : perr;
}
