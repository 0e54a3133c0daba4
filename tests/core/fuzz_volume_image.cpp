// Mounting a damaged volume: the input patches the volume superblock, the
// fs root tree's node, the volume's object map and its mapping tree's root
// in an image holding one volume with a few directories (check values
// re-stamped so the damage reaches the code behind them). The container is
// then mounted read-only, the volume mounted, every directory listed and
// every record visited, and both unmounted. Errors are expected; crashes,
// hangs and sanitizer reports are not.
//
// Input: records of 4 bytes: target (low 2 bits), offset (16 bits,
// little-endian, modulo the block size), value to XOR in.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nx/core_util.h"
#include "nx/fs_drec.h"
#include "nx/fs_inode.h"
#include "nx/jobj/phys_extent.h"
#include "nx/nx_mount.h"
#include "nx/obj/obj.h"
#include "nx/omap.h"
#include "nx/zemt_mount.h"
#include "tests/support/nx_mount_fixture.h"
#include "tests/support/volume_image.h"

namespace {

void quiet(void *, int, const char *) {}

constexpr uint32_t BS = 4096;
constexpr int kTargets = 4;
constexpr int kMaxDepth = 6;
constexpr unsigned kMaxEntries = 400;

struct Base {
    std::unique_ptr<zemt_test::TestDevice> dev;
    uint64_t fs_oid = 0;
    uint64_t targets[kTargets] = {}; // block numbers
};

// One volume with directories two levels deep, unmounted cleanly.
Base make_base()
{
    Base b;
    b.dev = zemt_test::make_volume_image(16384, 12, &b.fs_oid);
    nx_t *nx = nullptr;
    if (zemt_test::mount_device(*b.dev, &nx, "ro"))
        abort();
    uint64_t paddr = 0, found = 0;
    uint32_t flags = 0;
    if (!omap_get_mapping(nx, b.fs_oid, 0, &paddr, &flags, &found))
        b.targets[0] = paddr;
    zemt_t *fs = nullptr;
    if (!zemt_mount(nx, b.fs_oid, nullptr, &fs)) {
        if (!omap_get_mapping(fs, fs->zm_sb->zemt_root_tree_oid, 0, &paddr, &flags, &found))
            b.targets[1] = paddr;
        omap_t *om = nullptr;
        if (omap_get(fs, 0, 0, &om) == 0) {
            b.targets[2] = obj_oid(&om->om_obj);
            b.targets[3] = om->om_phys->om_tree_oid;
            omap_put(om);
        }
        zemt_unmount(fs);
    }
    nx_unmount(nx);
    for (uint64_t t : b.targets)
        if (!t)
            abort(); // the damage would miss what it is meant for
    return b;
}

struct Walk {
    zemt_t *fs;
    unsigned entries = 0;
    int depth = 0;
};

int visit(zemt_t *fs, jobj_drec_t *d, void *arg)
{
    Walk *w = static_cast<Walk *>(arg);
    if (++w->entries > kMaxEntries)
        return 1;
    jobj_inode_t *ino = fs_get_inode(fs, d->file_id);
    if (!ino)
        return 0;
    // Damage may loop a directory back into itself: the depth bounds it.
    if (inode_is_dir(ino) && w->depth < kMaxDepth && d->file_id != d->hdr.oid) {
        w->depth++;
        iterate_dir_children(fs, ino, visit, w);
        w->depth--;
    }
    inode_release(ino);
    return 0;
}

int count_record(jobj_t *, void *arg)
{
    unsigned *n = static_cast<unsigned *>(arg);
    return ++*n > 4 * kMaxEntries ? 1 : 0;
}

void run(const Base &base, const uint8_t *data, size_t size)
{
    auto dev = base.dev->crash_image(base.dev->barriers(), {});
    dev->set_writable(true);
    std::vector<std::vector<uint8_t>> blocks(kTargets, std::vector<uint8_t>(BS));
    for (int i = 0; i < kTargets; i++)
        if (base.targets[i])
            dev->read_bytes(base.targets[i] * BS, blocks[i].data(), BS);
    for (size_t i = 0; i + 4 <= size; i += 4) {
        const uint32_t t = data[i] & 3, off = (data[i + 1] | (uint32_t(data[i + 2]) << 8)) % BS;
        blocks[t][off] ^= data[i + 3];
    }
    for (int i = 0; i < kTargets; i++) {
        if (!base.targets[i])
            continue;
        obj_checksum_set_phys(nullptr, blocks[i].data(), BS);
        dev->write_bytes(base.targets[i] * BS, blocks[i].data(), BS);
    }
    nx_t *nx = nullptr;
    if (zemt_test::mount_device(*dev, &nx, "ro,skipsanity"))
        return;
    zemt_t *fs = nullptr;
    if (zemt_mount(nx, base.fs_oid, nullptr, &fs) == 0) {
        Walk w{fs};
        jobj_inode_t *root = fs_root_dir(fs);
        if (root)
            iterate_dir_children(fs, root, visit, &w);
        fs_private_dir(fs);
        unsigned n = 0;
        jobj_t *all = jobj_alloc(JOBJ_INODE, 0, 0);
        if (all) {
            iterate_jobjs(fs, FS_TREE_ROOT, 0, all, count_record, &n);
            jobj_release(all);
        }
        zemt_unmount(fs);
        // The undamaged image lists all it holds: the walk reaches the code.
        if (size == 0 && w.entries != 15)
            abort();
    } else if (size == 0) {
        abort();
    }
    uint8_t uuid[16] = {};
    nx_volume_index_for_uuid(nx, uuid);
    nx_unmount(nx);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    core_set_log_sink(quiet, nullptr);
    static const Base base = make_base();
    run(base, data, size);
    return 0;
}
