// A device over a byte vector that counts its reads: for fuzz targets and
// benchmarks, where the recording test device would cost too much.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "dev/dev.h"
#include "nx/core_errors.h"

namespace fsck_kit {

class MemDevice {
public:
    MemDevice(std::vector<uint8_t> *bytes, uint32_t block_size) : bytes_(bytes)
    {
        h_.dh_ops = &ops();
        h_.dh_crypto_fd = -1;
        h_.dh_block_size = h_.dh_phys_block_size = block_size;
        h_.dh_block_count = bytes->size() / block_size;
    }
    dev_handle_t *handle() { return &h_; }
    uint64_t reads() const { return reads_; }

private:
    static MemDevice *self(dev_handle_t *d) { return reinterpret_cast<MemDevice *>(d); }
    static uint32_t bs(dev_handle_t *d) { return d->dh_block_size; }
    static uint64_t count(dev_handle_t *d) { return d->dh_block_count; }
    static int read(dev_handle_t *d, uint64_t blk, uint32_t n, void *buf, crypto_state_t *, uint32_t)
    {
        if (blk >= d->dh_block_count || n > d->dh_block_count - blk)
            return ZE_ENXIO;
        MemDevice *m = self(d);
        m->reads_++;
        std::memcpy(buf, m->bytes_->data() + blk * d->dh_block_size, static_cast<size_t>(n) * d->dh_block_size);
        return 0;
    }
    static int write(dev_handle_t *, uint64_t, uint32_t, const void *, crypto_state_t *, uint32_t) { return ZE_EROFS; }
    static const dev_ops_t &ops()
    {
        static const dev_ops_t o = {bs,      count,   nullptr, read,    write,   nullptr, nullptr, nullptr,
                                    nullptr, nullptr, bs,      nullptr, nullptr, nullptr, nullptr};
        return o;
    }

    dev_handle_t h_{};   // first, so the handle's address is the object's
    std::vector<uint8_t> *bytes_;
    uint64_t reads_ = 0;
};

} // namespace fsck_kit
