/*
 * Formats a container with 4096-byte blocks, creates one volume, fills its root with directories
 * and unmounts both. The volume is released after creation and mounted again by its identifier, so
 * the directories are written through an ordinary mount.
 */
#include "tests/support/volume_image.h"

#include <cstdlib>
#include <string>

#include "nx/fs_inode.h"
#include "nx/nx_mount.h"
#include "nx/obj/obj.h"
#include "nx/zemt_mount.h"
#include "tests/support/nx_mount_fixture.h"

namespace zemt_test {

std::unique_ptr<TestDevice> make_volume_image(uint64_t blocks, int dirs, uint64_t *fs_oid)
{
    auto dev = make_container_device(4096, blocks);
    nx_t *nx = nullptr;
    if (format_device(*dev, &nx))
        abort();
    zemt_t *fs = nullptr;
    if (zemt_newfs(nx, nullptr, &fs))
        abort();
    *fs_oid = obj_oid(&fs->zm_obj);
    zemt_release(fs);
    if (zemt_mount(nx, *fs_oid, nullptr, &fs))
        abort();
    for (int i = 0; i < dirs; i++) {
        fs_create_req_t req{};
        req.fs = fs;
        req.parent = fs_root_dir(fs);
        const std::string name = "d" + std::to_string(i);
        req.name = reinterpret_cast<const uint8_t *>(name.data());
        req.name_len = name.size();
        req.mode = 040755;
        if (fs_obj_create_do(&req))
            abort();
        if (i % 4 == 0) {
            // The copy carries over the volume and the mode, leaving only parent and name to set.
            // req.inode is the parent here, so its reference must last until this create is done.
            fs_create_req_t sub = req;
            sub.parent = req.inode;
            sub.name = reinterpret_cast<const uint8_t *>("inner");
            sub.name_len = 5;
            if (fs_obj_create_do(&sub))
                abort();
            inode_release(sub.inode);
        }
        inode_release(req.inode);
    }
    unmount_container_and_volume(fs);
    return dev;
}

} // namespace zemt_test
