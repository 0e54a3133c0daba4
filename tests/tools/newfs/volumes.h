// What a container image holds, read through a core mount with its
// consistency check: block size, UUID and each volume's identity and sizes.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "nx/nx.h"
#include "nx/nx_mount.h"
#include "nx/options.h"
#include "nx/zemt.h"
#include "nx/zemt_mount.h"
#include "nx/zemt_sb.h"

namespace newfs_test {

struct VolumeView {
    uint32_t slot;
    std::string name;
    uint16_t role;
    uint64_t reserve_blocks, quota_blocks, fs_flags;
    uint8_t uuid[16];
    std::string modified_by;   // the newest modified-by entry
};

struct ContainerView {
    uint32_t block_size = 0;
    uint8_t uuid[16] = {};
    std::vector<VolumeView> volumes;
};

// 0 and the view, or the first error of the mount (container or volume).
inline int read_container(const std::string &path, ContainerView *v)
{
    *v = {};
    nx_mount_options_t mo;
    nx_mount_options_parse(nullptr, &mo);
    mo.nmo_mount_flags |= ZMNT_RDONLY;
    nx_t *nx = nullptr;
    if (int e = nx_mount(path.c_str(), nullptr, &mo, &nx))
        return e;
    v->block_size = nx->nx_raw->nx_block_size;
    std::memcpy(v->uuid, nx->nx_raw->nx_uuid, 16);
    int err = 0;
    fs_mount_options_t fo = {ZMNT_RDONLY, 0};
    for (uint32_t i = 0; i < nx->nx_raw->nx_max_file_systems && i < NX_MAX_FILE_SYSTEMS && !err; i++) {
        uint64_t oid = nx->nx_raw->nx_fs_oid[i];
        if (!oid)
            continue;
        zemt_t *fs = nullptr;
        if ((err = zemt_mount(nx, oid, &fo, &fs)))
            break;
        const zemt_sb_t *sb = zemt_sb(fs);
        VolumeView vv;
        vv.slot = i;
        vv.name.assign(sb->zemt_volname, strnlen(sb->zemt_volname, sizeof sb->zemt_volname));
        vv.role = sb->zemt_role;
        vv.reserve_blocks = sb->zemt_fs_reserve_block_count;
        vv.quota_blocks = sb->zemt_fs_quota_block_count;
        vv.fs_flags = sb->zemt_fs_flags;
        std::memcpy(vv.uuid, sb->zemt_vol_uuid, 16);
        vv.modified_by.assign(sb->zemt_modified_by[0].id,
                              strnlen(sb->zemt_modified_by[0].id, sizeof sb->zemt_modified_by[0].id));
        v->volumes.push_back(vv);
        zemt_unmount(fs);
    }
    nx_unmount(nx);
    return err;
}

} // namespace newfs_test
