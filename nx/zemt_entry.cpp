// One device, one volume: format a device and create its first volume,
// mount a device's container and its first volume, and unmount both, each
// from a single option string.
#include <cstring>

#include "nx/nx_mount.h"
#include "nx/tx.h"
#include "nx/zemt_mount.h"

namespace {

const char *nx_mount_parse_any(const char *str, void *record)
{
    return nx_mount_options_parse(str, static_cast<nx_mount_options_t *>(record));
}

const char *fs_mount_parse_any(const char *str, void *record)
{
    return fs_mount_options_parse(str, static_cast<fs_mount_options_t *>(record));
}

// After a failure once the container exists: unmount it writing nothing.
void abandon_container(nx_t *nx)
{
    nx->nx_readonly = 1;
    nx_unmount(nx);
}

} // namespace

int format_and_create_volume(const char *path, dev_handle_t *handle, uint32_t block_size, const char *volname,
                             const char *options, const spaceman_alloc_source *conv, zemt_t **out)
{
    *out = nullptr;
    nx_format_options_t nfo;
    zemt_newfs_options_t zno;
    nx_format_options_parse(nullptr, &nfo);
    zemt_newfs_options_parse(nullptr, &zno);
    nfo.nfo_block_size = block_size;
    if (volname) {
        std::memset(zno.zno_name, 0, sizeof zno.zno_name);
        std::strncpy(zno.zno_name, volname, sizeof zno.zno_name - 1);
    }
    if (format_options_split(options, nx_format_options_parse_any, &nfo, zemt_newfs_options_parse_any, &zno))
        return ZE_EINVAL;
    nx_t *nx = nullptr;
    int err = nx_format(path, handle, &nfo, conv, &nx);
    if (err)
        return err;
    zemt_t *made = nullptr;
    err = zemt_newfs(nx, &zno, &made);
    if (err) {
        abandon_container(nx);
        return err;
    }
    // The caller gets a mounted volume; the creation's own reference goes
    // once the mount holds the object, so that its directories stay loaded.
    zemt_t *fs = nullptr;
    err = zemt_mount(nx, obj_oid(&made->zm_obj), nullptr, &fs);
    zemt_release(made);
    if (err) {
        abandon_container(nx);
        return err;
    }
    *out = fs;
    return 0;
}

int mount_container_and_volume(const char *path, dev_handle_t *handle, const char *options, zemt_t **out)
{
    *out = nullptr;
    nx_mount_options_t nmo;
    fs_mount_options_t fmo;
    nx_mount_options_parse(nullptr, &nmo);
    fs_mount_options_parse(nullptr, &fmo);
    if (format_options_split(options, nx_mount_parse_any, &nmo, fs_mount_parse_any, &fmo))
        return ZE_EINVAL;
    if (handle)
        nmo.nmo_flags |= NX_MOUNT_OPT_DEV_HANDLE;
    nx_t *nx = nullptr;
    int err = nx_mount(path, handle, &nmo, &nx);
    if (err)
        return err;
    const nx_superblock_t *nsb = nx->nx_raw;
    const uint32_t slots =
        nsb->nx_max_file_systems < NX_MAX_FILE_SYSTEMS ? nsb->nx_max_file_systems : NX_MAX_FILE_SYSTEMS;
    uint64_t oid = 0;
    for (uint32_t i = 0; i < slots && !oid; i++)
        oid = nsb->nx_fs_oid[i];
    zemt_t *fs = nullptr;
    err = oid ? zemt_mount(nx, oid, &fmo, &fs) : ZE_ENOENT;
    if (err) {
        abandon_container(nx);
        return err;
    }
    *out = fs;
    return 0;
}

void unmount_container_and_volume(zemt_t *fs)
{
    if (!fs)
        return;
    nx_t *nx = fs->zm_nx;
    // The container's last flush refuses dirty encrypted objects of a volume
    // that is no longer mounted: commit them while it still is.
    if (!nx->nx_readonly)
        tx_finish(nx, TXF_WAIT);
    zemt_unmount(fs);
    nx_unmount(nx);
}
