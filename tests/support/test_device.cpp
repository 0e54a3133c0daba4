/*
 * Backs a dev_handle_t with sector-keyed maps in memory, so code written against the device table
 * runs without a disk. The table functions find the TestDevice through the handle's private
 * pointer and pass I/O to the do_ methods, which number the call, look for a fault rule, act and
 * log the result. A write that stores data goes into view_, which reads use, and into writes_
 * under the current epoch; base_ takes only fixture bytes. A successful barrier advances the
 * epoch, and crash_image replays writes_ over base_ by epoch.
 */
#include "tests/support/test_device.h"

#include <cstring>

#include "nx/core_errors.h"

namespace zemt_test {

namespace {

TestDevice *self(dev_handle_t *h) { return TestDevice::from(h); }

uint32_t t_block_size(dev_handle_t *h) { return h->dh_block_size; }
uint64_t t_block_count(dev_handle_t *h) { return h->dh_block_count; }
int t_get_features(dev_handle_t *h, uint32_t *f, uint32_t *w, uint32_t *e)
{
    if (f)
        *f = h->dh_features;
    if (w)
        *w = h->dh_writable;
    if (e)
        *e = h->dh_external;
    return 0;
}
int t_read(dev_handle_t *h, uint64_t b, uint32_t n, void *buf, crypto_state_t *cs, uint32_t fl)
{
    return self(h)->do_read(b, n, buf, cs, fl);
}
int t_write(dev_handle_t *h, uint64_t b, uint32_t n, const void *buf, crypto_state_t *cs, uint32_t fl)
{
    return self(h)->do_write(b, n, buf, cs, fl);
}
int t_barrier(dev_handle_t *h, uint32_t full) { return self(h)->do_barrier(full); }
int t_unmap(dev_handle_t *h, uint64_t b, uint64_t len) { return self(h)->do_unmap(b, len); }
int t_unmap_sync(dev_handle_t *h) { return self(h)->do_unmap_sync(); }
int t_close(dev_handle_t *h) { return self(h)->do_close(); }
uint32_t t_phys(dev_handle_t *h) { return h->dh_phys_block_size; }
int t_set_bs(dev_handle_t *h, uint32_t bs) { return self(h)->do_set_block_size(bs); }
int t_writable(dev_handle_t *h) { return h->dh_writable ? 1 : 0; }
int t_external(dev_handle_t *h) { return h->dh_external ? 1 : 0; }
uint32_t t_flags(dev_handle_t *h) { return h->dh_flags; }

// The initializer is positional, so entries must keep the slot order of dev_ops_t; the eighth slot
// is left null.
const dev_ops_t kTestOps = {
    t_block_size, t_block_count, t_get_features, t_read,   t_write,    t_barrier, t_unmap, nullptr,
    t_unmap_sync, t_close,       t_phys,         t_set_bs, t_writable, t_external, t_flags,
};

} // namespace

TestDevice::TestDevice(uint32_t block_size, uint64_t block_count, uint32_t phys_block_size)
{
    // Unit of the map keys and of torn writes. It stays fixed when the block size changes, so
    // stored bytes keep their offsets.
    sector_ = phys_block_size ? phys_block_size : block_size;
    h_.dh_fd = -1;
    h_.dh_crypto_fd = -1;
    h_.dh_private = this;
    h_.dh_ops = &kTestOps;
    h_.dh_phys_block_size = sector_;
    h_.dh_block_size = block_size;
    h_.dh_block_count = block_count;
    h_.dh_writable = 1;
}

TestDevice::~TestDevice() = default;

TestDevice *TestDevice::from(dev_handle_t *h) { return static_cast<TestDevice *>(h->dh_private); }

void TestDevice::fail(DevOp op, uint64_t nth, int err) { rules_.push_back({op, nth, false, Rule::Fail, err, 0}); }
void TestDevice::fail_from(DevOp op, uint64_t nth, int err) { rules_.push_back({op, nth, true, Rule::Fail, err, 0}); }
void TestDevice::drop_write(uint64_t nth) { rules_.push_back({DevOp::Write, nth, false, Rule::Drop, 0, 0}); }
void TestDevice::tear_write(uint64_t nth, uint32_t keep, int result)
{
    rules_.push_back({DevOp::Write, nth, false, Rule::Tear, result, keep});
}
void TestDevice::clear_faults() { rules_.clear(); }

// The first match in the order added wins, so an earlier fail_from hides a later drop_write on the
// calls both cover. With nth 3, fail matches call 3 only, fail_from calls 3, 4, 5 and on.
const TestDevice::Rule *TestDevice::rule_for(DevOp op, uint64_t nth) const
{
    for (const Rule &r : rules_)
        if (r.op == op && (r.from ? nth >= r.nth : nth == r.nth))
            return &r;
    return nullptr;
}

void TestDevice::record(DevOp op, uint64_t blkno, uint64_t count, bool crypto, int result)
{
    log_.push_back(DevRecord{op, blkno, count, h_.dh_block_size, crypto, result, epoch_});
}

// Comparing count with the room left avoids the wrap that blkno + count could have. On 100 blocks,
// block 98 with count 2 passes and count 3 fails. off and len are set only on success.
bool TestDevice::in_range(uint64_t blkno, uint64_t count, uint64_t *off, size_t *len) const
{
    if (blkno >= h_.dh_block_count || count > h_.dh_block_count - blkno)
        return false;
    *off = blkno * h_.dh_block_size;
    *len = static_cast<size_t>(count * h_.dh_block_size);
    return true;
}

// Splits the range at sector boundaries; a sector touched for the first time starts as zeros. With
// 512-byte sectors, offset 1000 and length 100 put 24 bytes at 488 in sector 1, then 76 bytes at
// the start of sector 2.
void TestDevice::apply(std::map<uint64_t, std::vector<uint8_t>> &img, uint64_t off, const uint8_t *p,
                       size_t len) const
{
    while (len > 0) {
        uint64_t s = off / sector_;
        size_t in = static_cast<size_t>(off % sector_);
        size_t n = sector_ - in < len ? sector_ - in : len;
        auto &v = img[s];
        if (v.empty())
            v.assign(sector_, 0);
        std::memcpy(v.data() + in, p, n);
        off += n;
        p += n;
        len -= n;
    }
}

// Sectors without an entry read as zeros and are not created. There is no range check here;
// do_read makes it first.
void TestDevice::read_bytes(uint64_t off, void *buf, size_t len) const
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (len > 0) {
        uint64_t s = off / sector_;
        size_t in = static_cast<size_t>(off % sector_);
        size_t n = sector_ - in < len ? sector_ - in : len;
        auto it = view_.find(s);
        if (it == view_.end())
            std::memset(p, 0, n);
        else
            std::memcpy(p, it->second.data() + in, n);
        off += n;
        p += n;
        len -= n;
    }
}

// Fills base_ as well, so the bytes appear in the crash image of every interval. Set them before
// device writes to the same place, because crash_image replays those on top.
void TestDevice::write_bytes(uint64_t off, const void *buf, size_t len)
{
    apply(base_, off, static_cast<const uint8_t *>(buf), len);
    apply(view_, off, static_cast<const uint8_t *>(buf), len);
}

int TestDevice::do_read(uint64_t blkno, uint32_t count, void *buf, crypto_state_t *cs, uint32_t)
{
    uint64_t nth = ++calls_[static_cast<int>(DevOp::Read)];
    int r = 0;
    uint64_t off;
    size_t len;
    // A fault rule comes before the range check, and on any error buf is left untouched.
    if (const Rule *rule = rule_for(DevOp::Read, nth))
        r = rule->err;
    else if (!in_range(blkno, count, &off, &len))
        r = ZE_ENXIO;
    else
        read_bytes(off, buf, len);
    record(DevOp::Read, blkno, count, cs != nullptr, r);
    return r;
}

int TestDevice::do_write(uint64_t blkno, uint32_t count, const void *buf, crypto_state_t *cs, uint32_t)
{
    uint64_t nth = ++calls_[static_cast<int>(DevOp::Write)];
    int r = 0;
    uint64_t off;
    size_t len;
    const Rule *rule = rule_for(DevOp::Write, nth);
    // Here the range check comes first, so an out-of-range write gives ZE_ENXIO even when a rule
    // names it. The call still uses up its number.
    if (!in_range(blkno, count, &off, &len)) {
        r = ZE_ENXIO;
    } else if (rule && rule->kind == Rule::Fail) {
        r = rule->err;
    } else if (rule && rule->kind == Rule::Drop) {
        r = 0;
    } else {
        if (rule && rule->kind == Rule::Tear) {
            // Keeping 3 sectors of 512 bytes cuts a 4096-byte write to 1536. The rule's result may
            // be 0, which tears the write without telling the caller.
            size_t keep = static_cast<size_t>(rule->keep_sectors) * sector_;
            if (keep < len)
                len = keep;
            r = rule->err;
        }
        const uint8_t *p = static_cast<const uint8_t *>(buf);
        // Stores a copy, since the caller may reuse its buffer, and only the kept length, so a
        // crash image cannot restore more than reads ever showed.
        writes_.push_back(Write{epoch_, off, std::vector<uint8_t>(p, p + len)});
        apply(view_, off, p, len);
    }
    record(DevOp::Write, blkno, count, cs != nullptr, r);
    return r;
}

int TestDevice::do_barrier(uint32_t full_sync)
{
    uint64_t nth = ++calls_[static_cast<int>(DevOp::Barrier)];
    int r = 0;
    if (const Rule *rule = rule_for(DevOp::Barrier, nth))
        r = rule->err;
    // Logged before the epoch moves, so the entry carries the interval it closes. A failed barrier
    // leaves the epoch alone, and the writes on both sides of it share one interval.
    record(DevOp::Barrier, 0, full_sync, false, r);
    if (r == 0)
        epoch_++;
    return r;
}

// Only counted and logged: the contents stay, so reads after an unmap still return the old data.
int TestDevice::do_unmap(uint64_t blkno, uint64_t len)
{
    uint64_t nth = ++calls_[static_cast<int>(DevOp::Unmap)];
    int r = 0;
    if (const Rule *rule = rule_for(DevOp::Unmap, nth))
        r = rule->err;
    record(DevOp::Unmap, blkno, len, false, r);
    return r;
}

int TestDevice::do_unmap_sync()
{
    uint64_t nth = ++calls_[static_cast<int>(DevOp::UnmapSync)];
    int r = 0;
    if (const Rule *rule = rule_for(DevOp::UnmapSync, nth))
        r = rule->err;
    record(DevOp::UnmapSync, 0, 0, false, r);
    return r;
}

int TestDevice::do_close()
{
    ++calls_[static_cast<int>(DevOp::Close)];
    closed_ = true;
    record(DevOp::Close, 0, 0, false, 0);
    return 0;
}

int TestDevice::do_set_block_size(uint32_t bs)
{
    ++calls_[static_cast<int>(DevOp::SetBlockSize)];
    int r = 0;
    if (bs == 0) {
        r = ZE_EINVAL;
    } else {
        // The product is taken in 128 bits because it may exceed 64. The division rounds down: 101
        // blocks of 4096 become 50 of 8192, and the odd half is out of reach.
        unsigned __int128 bytes = static_cast<unsigned __int128>(h_.dh_block_size) * h_.dh_block_count;
        h_.dh_block_count = static_cast<uint64_t>(bytes / bs);
        h_.dh_block_size = bs;
    }
    record(DevOp::SetBlockSize, 0, bs, false, r);
    return r;
}

size_t TestDevice::writes_in_interval(uint64_t i) const
{
    size_t n = 0;
    for (const Write &w : writes_)
        n += w.epoch == i;
    return n;
}

std::unique_ptr<TestDevice> TestDevice::crash_image(uint64_t i, const std::vector<PendingChoice> &chosen) const
{
    auto img = std::make_unique<TestDevice>(h_.dh_block_size, h_.dh_block_count, sector_);
    img->h_.dh_features = h_.dh_features;
    img->h_.dh_external = h_.dh_external;
    img->h_.dh_flags = h_.dh_flags;
    std::map<uint64_t, std::vector<uint8_t>> state = base_;
    std::vector<const Write *> interval;
    for (const Write &w : writes_) {
        if (w.epoch < i)
            apply(state, w.off, w.data.data(), w.data.size());
        else if (w.epoch == i)
            interval.push_back(&w);
    }
    // Choices are applied in the order given, so the caller can reorder overlapping writes and the
    // last one wins. Indexes past the end of the interval are skipped.
    for (const PendingChoice &c : chosen) {
        if (c.index >= interval.size())
            continue;
        const Write *w = interval[c.index];
        size_t len = w->data.size();
        if (c.keep_sectors != ~0u && static_cast<size_t>(c.keep_sectors) * sector_ < len)
            len = static_cast<size_t>(c.keep_sectors) * sector_;
        apply(state, w->off, w->data.data(), len);
    }
    // Both maps get the state, so the new device starts with nothing pending and its own epoch at
    // 0.
    img->base_ = state;
    img->view_ = std::move(state);
    return img;
}

} // namespace zemt_test
