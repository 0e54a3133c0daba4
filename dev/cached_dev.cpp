#include "dev/cached_dev.h"

#include <cstring>

#include "nx/core_errors.h"
#include "nx/core_util.h"
#include "platform/purgeable_cache.h"

namespace {

// Budget of the stand-in cache; the platform's has none and is purged under
// memory pressure instead.
constexpr uint64_t kCacheBudget = 64ull << 20;

// What the wrapper keeps in the handle's private word. The handle's own
// implementation may keep something there too (zemt_invert's device, the
// test device), so that word is saved here and put back around every call
// into the handle's own slots.
struct cached_dev {
    dev_ops_t ops;              // the wrapper's five slots; the others call the handle's own
    const dev_ops_t *under;     // the handle's own table
    void *under_private;
    pf_cache_t *cache;
    uint32_t value_size;        // bytes of every cached copy: the block size they were made at
};

cached_dev *rec(dev_handle_t *d) { return static_cast<cached_dev *>(d->dh_private); }

// The handle as its own implementation knows it, for the length of one call.
class Under {
public:
    explicit Under(dev_handle_t *d) : d_(d), r_(rec(d)) { d_->dh_private = r_->under_private; }
    ~Under()
    {
        r_->under_private = d_->dh_private;
        d_->dh_private = r_;
    }
    Under(const Under &) = delete;
    Under &operator=(const Under &) = delete;
    const dev_ops_t *operator->() const { return r_->under; }
    const dev_ops_t *ops() const { return r_->under; }

private:
    dev_handle_t *d_;
    cached_dev *r_;
};

// The slots the wrapper leaves alone: the handle's own, called through Under.
template <typename F>
struct Through;
template <typename R, typename... A>
struct Through<R (*)(dev_handle_t *, A...)> {
    template <R (*dev_ops_t::*Slot)(dev_handle_t *, A...)>
    static R call(dev_handle_t *d, A... a)
    {
        Under u(d);
        return (u.ops()->*Slot)(d, a...);
    }
};
#define THROUGH(slot) (r->under->slot ? &Through<decltype(dev_ops_t::slot)>::call<&dev_ops_t::slot> : nullptr)

// ---- Cache values --------------------------------------------------------------

void value_release(void *value, void *user)
{
    core_free(value, static_cast<cached_dev *>(user)->value_size);
}
// The copies are ordinary memory that only the cache itself gives up.
void value_make_purgeable(void *, void *) {}
bool value_make_nonpurgeable(void *, void *) { return true; }

void forget_range(cached_dev *r, uint64_t blkno, uint64_t count)
{
    for (uint64_t i = 0; i < count; i++)
        pf_cache_remove(r->cache, blkno + i);
}

// A failed insertion only costs caching; a stale copy must never stay.
void insert(cached_dev *r, uint64_t blkno, const void *data)
{
    void *copy = core_malloc(r->value_size);
    if (!copy) {
        pf_cache_remove(r->cache, blkno);
        return;
    }
    std::memcpy(copy, data, r->value_size);
    if (pf_cache_set_and_retain(r->cache, blkno, copy, r->value_size) == 0) {
        pf_cache_release_value(r->cache, copy);
    } else {
        pf_cache_remove(r->cache, blkno);
        core_free(copy, r->value_size);
    }
}

// ---- The five slots ---------------------------------------------------------------

int cached_read(dev_handle_t *d, uint64_t blkno, uint32_t count, void *buf, crypto_state_t *cs, uint32_t flags)
{
    if (count == 0)
        return ZE_EINVAL;
    cached_dev *r = rec(d);
    // The cache holds blocks as "nx" reads them; a crypto state reads "zemt".
    if (cs) {
        Under u(d);
        return u->read(d, blkno, count, buf, cs, flags);
    }
    auto *out = static_cast<uint8_t *>(buf);
    const uint32_t bs = r->value_size;
    uint32_t i = 0;
    for (; i < count; i++) {
        void *v = nullptr;
        if (pf_cache_get_and_retain(r->cache, blkno + i, &v) != 0)
            break;
        std::memcpy(out + uint64_t(i) * bs, v, bs);
        pf_cache_release_value(r->cache, v);
    }
    if (i == count)
        return 0;
    int err;
    {
        Under u(d);
        err = u->read(d, blkno + i, count - i, out + uint64_t(i) * bs, cs, flags);
    }
    if (err || (flags & DEV_REQ_NOCACHE))
        return err;
    for (uint32_t j = i; j < count; j++)
        insert(r, blkno + j, out + uint64_t(j) * bs);
    return err;
}

int cached_write(dev_handle_t *d, uint64_t blkno, uint32_t count, const void *buf, crypto_state_t *cs,
                 uint32_t flags)
{
    cached_dev *r = rec(d);
    int err;
    {
        Under u(d);
        err = u->write(d, blkno, count, buf, cs, flags);
    }
    // A failed write may have reached part of the range, and a write through
    // a crypto state changes what "nx" reads there into bytes the cache
    // never saw: either way the copies go.
    if (err || cs || (flags & DEV_REQ_NOCACHE)) {
        forget_range(r, blkno, count);
        return err;
    }
    const auto *in = static_cast<const uint8_t *>(buf);
    for (uint32_t i = 0; i < count; i++)
        insert(r, blkno + i, in + uint64_t(i) * r->value_size);
    return 0;
}

int cached_unmap(dev_handle_t *d, uint64_t blkno, uint64_t len)
{
    cached_dev *r = rec(d);
    int err;
    {
        Under u(d);
        err = u->unmap(d, blkno, len);
    }
    if (err)
        return err;
    // A final partial block counts as a whole one.
    forget_range(r, blkno, len / r->value_size + (len % r->value_size != 0));
    return 0;
}

int cached_set_block_size(dev_handle_t *d, uint32_t block_size)
{
    cached_dev *r = rec(d);
    int err;
    {
        Under u(d);
        err = u->set_block_size(d, block_size);
    }
    if (err)
        return err;
    // Block numbers change meaning; the copies are freed at the size they had.
    pf_cache_remove_all(r->cache);
    r->value_size = d->dh_block_size;
    return 0;
}

int cached_close(dev_handle_t *d)
{
    cached_dev *r = rec(d);
    pf_cache_destroy(r->cache);
    const dev_ops_t *under = r->under;
    d->dh_private = r->under_private;
    d->dh_ops = under;
    core_free(r, sizeof *r);
    return under->close(d);
}

} // namespace

int cached_dev_wrap(dev_handle_t *d)
{
    if (!d || !d->dh_ops)
        return ZE_EINVAL;
    auto *r = static_cast<cached_dev *>(core_calloc(1, sizeof(cached_dev)));
    if (!r)
        return ZE_ENOMEM;
    r->under = d->dh_ops;
    r->ops.block_size = THROUGH(block_size);
    r->ops.block_count = THROUGH(block_count);
    r->ops.get_features = THROUGH(get_features);
    r->ops.barrier = THROUGH(barrier);
    r->ops.unmap_sync = THROUGH(unmap_sync);
    r->ops.phys_block_size = THROUGH(phys_block_size);
    r->ops.is_writable = THROUGH(is_writable);
    r->ops.is_external = THROUGH(is_external);
    r->ops.query_flags = THROUGH(query_flags);
    r->ops.read = cached_read;
    r->ops.write = cached_write;
    r->ops.unmap = cached_unmap;
    r->ops.close = cached_close;
    r->ops.set_block_size = cached_set_block_size;
#undef THROUGH
    r->under_private = d->dh_private;
    r->value_size = d->dh_block_size;
    pf_cache_callbacks cb{value_release, value_make_purgeable, value_make_nonpurgeable, r};
    int err = pf_cache_create(CACHED_DEV_CACHE_NAME, &cb, kCacheBudget, &r->cache);
    if (err) {
        core_free(r, sizeof *r);
        return err;
    }
    d->dh_ops = &r->ops;
    d->dh_private = r;
    return 0;
}

int cached_dev_open(const char *path, int open_flags, dev_handle_t **out)
{
    if (!out)
        return ZE_EINVAL;
    *out = nullptr;
    dev_handle_t *d = nullptr;
    int err = dev_init(path, open_flags, &d);
    if (err)
        return err;
    if ((err = cached_dev_wrap(d)) != 0) {
        dev_close(d);
        return err;
    }
    *out = d;
    return 0;
}
