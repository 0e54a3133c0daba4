// A volume in a container on the recording test device, made as volume
// creation will make one (superblock, bounds, protection flags, object map,
// three trees, slot, commit) and set up as a mount would (mount time,
// read-only flag, crypto cache). Until the volume layer's own create and
// mount exist this stands in for them.
#pragma once

#include <cstdint>
#include <memory>

#include "nx/nx.h"
#include "nx/zemt.h"
#include "tests/support/test_device.h"

namespace zemt_test {

struct VolumeOptions {
    bool encrypted = false; // zemt_fs_flags 0 and no metadata crypto
    bool case_insensitive = false;
    uint32_t fs_tree_type = 0x2;
    uint32_t extentref_tree_type = 0x40000002;
    uint32_t snap_meta_tree_type = 0x40000002;
    uint32_t omap_tree_type = 0x40000002;
    uint64_t reserve_blocks = 0;
    uint64_t quota_blocks = 0;
    const char *name = "untitled";
    int slot = -1; // first free
    bool root_dirs = false; // make "root" (2) and "private-dir" (3)
};

// Creates and commits a volume; *out holds one reference.
int make_volume(nx_t *nx, const VolumeOptions &opt, zemt_t **out);
// What a mount sets on a volume object.
int mount_volume(zemt_t *fs);
// Undo mount_volume and drop the reference.
void put_volume(zemt_t *fs);

// A container (formatted and mounted) with one volume.
class VolumeFixture {
public:
    // with_volume false: only the container (make_volume adds volumes).
    explicit VolumeFixture(const VolumeOptions &opt = {}, uint64_t blocks = 32768, const char *mount_words = nullptr,
                           bool with_volume = true);
    ~VolumeFixture();
    VolumeFixture(const VolumeFixture &) = delete;
    VolumeFixture &operator=(const VolumeFixture &) = delete;

    // Unmount the container and mount it again; the volume is fetched anew.
    int remount(const char *words = nullptr);
    // Release the volume and unmount the container.
    void close();

    std::unique_ptr<TestDevice> dev;
    nx_t *nx = nullptr;
    zemt_t *fs = nullptr;
    uint64_t fs_oid = 0;
    int setup_error = 0;
};

} // namespace zemt_test
