// The bitmap zemt_metadump builds from a damaged container: the input
// patches the volume superblock, its extent-reference tree's root, its
// object map's tree root and the container object map's tree root of an
// image holding one volume (checksums re-stamped, and the load accepts
// those that still fail, as the tool does). The read-only load, the data,
// free-space and encrypted-object passes then run over it. Errors are
// expected; crashes, hangs and writes outside the bitmaps are not.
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
#include "nx/fs_inode.h"
#include "nx/nx_mount.h"
#include "nx/obj/obj.h"
#include "nx/omap.h"
#include "nx/zemt_mount.h"
#include "tests/support/nx_mount_fixture.h"
#include "tests/support/volume_image.h"
#include "tools/zemt_metadump/metadump.h"

namespace {

void quiet(void *, int, const char *) {}

constexpr uint32_t BS = 4096;
constexpr int kTargets = 4;

struct Base {
    std::unique_ptr<zemt_test::TestDevice> dev;
    uint64_t targets[kTargets] = {};
};

Base make_base()
{
    Base b;
    uint64_t fs_oid = 0;
    b.dev = zemt_test::make_volume_image(8192, 8, &fs_oid);
    nx_t *nx = nullptr;
    if (zemt_test::mount_device(*b.dev, &nx, "ro"))
        abort();
    uint64_t paddr = 0, found = 0;
    uint32_t flags = 0;
    if (!omap_get_mapping(nx, fs_oid, 0, &paddr, &flags, &found))
        b.targets[0] = paddr;
    omap_t *om = nullptr;
    if (omap_get(nx, 0, 0, &om) == 0) {
        b.targets[3] = om->om_phys->om_tree_oid;
        omap_put(om);
    }
    zemt_t *fs = nullptr;
    if (!zemt_mount(nx, fs_oid, nullptr, &fs)) {
        b.targets[1] = fs->zm_sb->zemt_extentref_tree_oid;
        if (omap_get(fs, 0, 0, &om) == 0) {
            b.targets[2] = om->om_phys->om_tree_oid;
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

void run(const Base &base, const uint8_t *data, size_t size)
{
    auto dev = base.dev->crash_image(base.dev->barriers(), {});
    std::vector<std::vector<uint8_t>> blocks(kTargets, std::vector<uint8_t>(BS));
    for (int i = 0; i < kTargets; i++)
        dev->read_bytes(base.targets[i] * BS, blocks[i].data(), BS);
    for (size_t i = 0; i + 4 <= size; i += 4) {
        const uint32_t t = data[i] & 3, off = (data[i + 1] | (uint32_t(data[i + 2]) << 8)) % BS;
        blocks[t][off] ^= data[i + 3];
    }
    for (int i = 0; i < kTargets; i++) {
        // Odd inputs leave the checksums broken: those objects load too.
        if (!(size & 1))
            obj_checksum_set_phys(nullptr, blocks[i].data(), BS);
        dev->write_bytes(base.targets[i] * BS, blocks[i].data(), BS);
    }
    nx_t *nx = nullptr;
    if (load_nx_and_oc_dev(nullptr, dev->handle(), &nx) || !nx) {
        if (size == 0)
            abort();
        return;
    }
    metadump_ctx ctx{};
    metadump_services svc = metadump_default_services();
    ctx.svc = &svc;
    ctx.bundle_fd = ctx.bands_fd = -1;
    ctx.block_size = nx_block_size(nx);
    ctx.block_count = nx->nx_raw->nx_block_count;
    ctx.bitmap_blocks = (ctx.block_count + ctx.block_size * 8 - 1) / (ctx.block_size * 8);
    ctx.bitmap_words = (ctx.bitmap_blocks * ctx.block_size + 7) / 8;
    // Exactly the words the tool allocates: a write past them is a
    // sanitizer report.
    std::vector<uint64_t> bm(ctx.bitmap_words, ~0ull);
    ctx.bitmap = bm.data();
    int e1 = clear_data_extents(nx, &ctx);
    int e2 = clear_free_extents(nx, &ctx);
    int e3 = annotate_crypto_meta_extents(nx, &ctx);
    for (uint64_t *&v : ctx.vol_bitmap) {
        std::free(v);
        v = nullptr;
    }
    // The undamaged image passes every step.
    if (size == 0 && (e1 || e2 || e3))
        abort();
    unload_nx_and_oc(nx);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    core_set_log_sink(quiet, nullptr);
    static const Base base = make_base();
    run(base, data, size);
    return 0;
}
