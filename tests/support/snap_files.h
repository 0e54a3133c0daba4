// A volume for snapshot tests: files made as writes make them (blocks
// allocated, PhysExtent records owned by the inode, FileExtent records),
// copy-on-write overwrites, data removal, snapshots by name and their
// deletion to the end, and reads through the snapshot reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nx/zemt.h"
#include "tests/support/volume_fixture.h"

namespace zemt_test {

// A container transaction with the volume prepared for change; commits on
// leaving.
struct VolTx {
    nx_t *nx;
    uint64_t xid = 0;
    int err;
    VolTx(nx_t *n, zemt_t *fs);
    ~VolTx();
    VolTx(const VolTx &) = delete;
    VolTx &operator=(const VolTx &) = delete;
};

struct SnapVolume {
    std::unique_ptr<VolumeFixture> v;
    zemt_t *fs = nullptr;
    uint32_t bs = 0;

    // A new container of `blocks` blocks with one plain volume; false when
    // it could not be made.
    bool reset(uint64_t blocks = 32768);
    bool remount();
    void commit();
    uint64_t free_blocks();
    uint64_t blocks_freed() const;

    // A file of `extents` extents of `blocks` blocks, every byte `fill`; its
    // inode identifier (0 on failure).
    uint64_t make_file(const std::string &name, unsigned extents, uint64_t blocks, uint8_t fill);
    // New blocks for [off, off + blocks) in xid; the old ones lose the
    // file's reference.
    void put_extent(uint64_t id, uint64_t off, uint64_t blocks, uint8_t fill, uint64_t xid);
    void overwrite(uint64_t id, uint64_t off, uint64_t blocks, uint8_t fill);
    void remove_data(uint64_t id);
    std::vector<uint8_t> read(uint64_t read_xid, const std::string &path);

    // A new snapshot's transaction, or 0; the transaction of a name, or 0.
    uint64_t take_snap(const std::string &name);
    uint64_t snap_xid(const std::string &name);
    // Deletes a snapshot to the end, calling again as asked; commits.
    int delete_all_of(uint64_t x, unsigned *calls = nullptr);
};

} // namespace zemt_test
