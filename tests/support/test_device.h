// A recording, fault-injecting device for tests: in-memory blocks behind the
// 15-slot table. Writes stay pending until the next barrier, every call is
// logged, chosen calls fail, drop or tear, and crash images rebuild what a
// device could hold after a power cut at any barrier.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "dev/dev.h"

namespace zemt_test {

enum class DevOp { Read, Write, Barrier, Unmap, UnmapSync, SetBlockSize, Close, Count };

struct DevRecord {
    DevOp op;
    uint64_t blkno;      // block number (read, write, unmap)
    uint64_t count;      // blocks (read, write), bytes (unmap), new size (set block size), full-sync flag (barrier)
    uint32_t block_size; // block size at the time of the call
    bool crypto;         // a crypto state was given
    int result;
    uint64_t epoch;      // barriers completed before the call
};

// Which of the pending writes of a barrier interval reach a crash image.
struct PendingChoice {
    size_t index;                     // among the writes of that interval, in the order made
    uint32_t keep_sectors = ~0u;      // fewer than the write's sectors: torn after that many
};

class TestDevice {
public:
    // phys_block_size 0 means equal to block_size.
    TestDevice(uint32_t block_size, uint64_t block_count, uint32_t phys_block_size = 0);
    ~TestDevice();
    TestDevice(const TestDevice &) = delete;
    TestDevice &operator=(const TestDevice &) = delete;

    // The handle stays owned by this object; dev_close marks it closed.
    dev_handle_t *handle() { return &h_; }
    static TestDevice *from(dev_handle_t *h);

    void set_block_count(uint64_t n) { h_.dh_block_count = n; }
    void set_features(uint32_t f) { h_.dh_features = f; }
    void set_writable(bool w) { h_.dh_writable = w; }
    void set_external(bool e) { h_.dh_external = e; }
    void set_flags(uint32_t f) { h_.dh_flags = f; }

    // Faults. nth counts calls of that operation from 1 since construction.
    void fail(DevOp op, uint64_t nth, int err);
    void fail_from(DevOp op, uint64_t nth, int err);   // that call and every later one
    void drop_write(uint64_t nth);                     // returns 0, stores nothing
    void tear_write(uint64_t nth, uint32_t keep_sectors, int result = 0);
    void clear_faults();

    uint64_t calls(DevOp op) const { return calls_[static_cast<int>(op)]; }
    const std::vector<DevRecord> &log() const { return log_; }
    void clear_log() { log_.clear(); }
    bool closed() const { return closed_; }

    // Contents as reads see them (pending writes included).
    void read_bytes(uint64_t off, void *buf, size_t len) const;
    // Fixture contents: stored as already durable, not logged.
    void write_bytes(uint64_t off, const void *buf, size_t len);

    uint64_t barriers() const { return epoch_; }
    // Writes issued between barrier i - 1 and barrier i (i == barriers(): the pending ones).
    size_t writes_in_interval(uint64_t i) const;
    size_t pending_writes() const { return writes_in_interval(epoch_); }

    // The device after a power cut just before barrier i completed: every
    // write of earlier intervals, plus the chosen writes of interval i.
    std::unique_ptr<TestDevice> crash_image(uint64_t i, const std::vector<PendingChoice> &chosen) const;

    // Internal: the slot implementations.
    int do_read(uint64_t blkno, uint32_t count, void *buf, crypto_state_t *cs, uint32_t flags);
    int do_write(uint64_t blkno, uint32_t count, const void *buf, crypto_state_t *cs, uint32_t flags);
    int do_barrier(uint32_t full_sync);
    int do_unmap(uint64_t blkno, uint64_t len);
    int do_unmap_sync();
    int do_close();
    int do_set_block_size(uint32_t bs);

private:
    struct Rule {
        DevOp op;
        uint64_t nth;
        bool from;
        enum { Fail, Drop, Tear } kind;
        int err;
        uint32_t keep_sectors;
    };
    struct Write {
        uint64_t epoch;
        uint64_t off;
        std::vector<uint8_t> data;
    };
    const Rule *rule_for(DevOp op, uint64_t nth) const;
    void record(DevOp op, uint64_t blkno, uint64_t count, bool crypto, int result);
    void apply(std::map<uint64_t, std::vector<uint8_t>> &img, uint64_t off, const uint8_t *p, size_t len) const;
    bool in_range(uint64_t blkno, uint64_t count, uint64_t *off, size_t *len) const;

    dev_handle_t h_{};
    uint32_t sector_;
    uint64_t epoch_ = 0;
    bool closed_ = false;
    uint64_t calls_[static_cast<int>(DevOp::Count)] = {};
    std::vector<Rule> rules_;
    std::vector<DevRecord> log_;
    std::map<uint64_t, std::vector<uint8_t>> base_;    // fixture contents, by sector
    std::map<uint64_t, std::vector<uint8_t>> view_;    // base + every write, by sector
    std::vector<Write> writes_;
};

} // namespace zemt_test
