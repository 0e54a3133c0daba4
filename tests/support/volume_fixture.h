// A volume in a container on the recording test device, made by volume
// creation and mounted by the volume mount. Volumes creation does not make
// (encrypted ones, refused in this build, and tree kinds it corrects) are
// made here as creation would make them.
#pragma once

#include <cstdint>
#include <memory>

#include "nx/nx.h"
#include "nx/options.h"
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
    bool root_dirs = false; // keep "root" (2) and "private-dir" (3) loaded (encrypted: make them at all)
};

// The creation record of these options (a fixed UUID per slot).
zemt_newfs_options_t newfs_options(nx_t *nx, const VolumeOptions &opt);
// Creates and commits a volume; *out holds one reference.
int make_volume(nx_t *nx, const VolumeOptions &opt, zemt_t **out);
// Mounts the volume; the caller's reference becomes the mount's.
int mount_volume(zemt_t *fs);
// Unmounts a mounted volume (else only drops the reference).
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
