// The catalog reader over a hostile catalog file: header, node map, bulk
// scan, keyed search and the leaf chain, none reading out of bounds or
// looping.
//
// Input: the first bytes of the catalog file of a small kit volume; the rest
// of the file keeps the kit's bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "hfs/hfs_btree.h"
#include "hfs/vm.h"
#include "tests/hfs/lib/hfs_kit.h"

namespace {

// Builds one small volume image on first use, then for each input lays the bytes over its catalog
// and reads that catalog back through a memory file. The fixture is shared by all runs, but its
// image stays unmodified: each run changes a copy and writes it out whole, so no bytes of an
// earlier input remain. The fork descriptor also comes from the unmodified image, so the input
// alters what the catalog holds, not where it is looked for.
struct Fixture {
    hfs2zemt_ctx ctx;
    hfs_vol vol;
    std::vector<uint8_t> image;
    uint64_t catalog_at = 0;
    uint64_t catalog_len = 0;
    hfsp_fork_data catalog_fork;
};

Fixture *setup()
{
    // The static initializer runs once and its result is never freed, so the pointer from vol to
    // ctx stays valid between runs.
    static Fixture *f = [] {
        auto *f = new Fixture();
        hfs_kit::Spec spec;
        // Small nodes let a short input cover several of them: 1024 bytes replace the first two.
        spec.catalog_node_size = 512;
        spec.extra_catalog_nodes = 4;
        for (const char *p : {"a", "b/c", "b/d", "Caf\xC3\xA9", "z"}) {
            hfs_kit::Entry e;
            e.path = p;
            e.data = "x";
            spec.entries.push_back(e);
        }
        hfs_kit::Image img;
        std::string err;
        if (!hfs_kit::build(spec, &img, &err))
            __builtin_trap();
        f->image = img.bytes;
        hfs2zemt_ctx_init(&f->ctx);
        int fd = memfd_create("hfs_scan", 0);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(f->image.size())) != 0)
            __builtin_trap();
        f->ctx.plain_fd = fd;
        f->ctx.sector_size = 512;
        f->ctx.device_size = f->image.size();
        raw_init(fd, f->ctx.device_size, 512, 0, &f->ctx.vm);
        // Copied as raw bytes, so the fields stay big-endian and are read with be64 below.
        std::memcpy(&f->catalog_fork, f->image.data() + HFSP_VH_OFFSET + offsetof(hfsp_volume_header, catalog_file),
                    sizeof f->catalog_fork);
        // The factor must match vol.block_size: first block 10 would give byte 40960.
        f->catalog_at = static_cast<uint64_t>(img.catalog_first_block) * 4096;
        f->catalog_len = be64(&f->catalog_fork, offsetof(hfsp_fork_data, logical_size));
        f->vol.ctx = &f->ctx;
        f->vol.fd = fd;
        f->vol.block_size = 4096;
        f->vol.total_blocks = be32(f->image.data(), HFSP_VH_OFFSET + offsetof(hfsp_volume_header, total_blocks));
        f->vol.size = f->image.size();
        return f;
    }();
    return f;
}

int count(void *arg, const hfs_record *r, int *)
{
    // An HFS+ key starts with a 16-bit length, so a record with a shorter key must not reach the
    // callback.
    if (r->key_len < 2)
        __builtin_trap();
    ++*static_cast<uint64_t *>(arg);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fixture *f = setup();
    std::vector<uint8_t> img = f->image;
    // Input beyond the catalog's length is dropped, which leaves the rest of the volume intact.
    std::memcpy(img.data() + f->catalog_at, data, size < f->catalog_len ? size : f->catalog_len);
    if (pwrite(f->ctx.plain_fd, img.data(), img.size(), 0) != static_cast<ssize_t>(img.size()))
        __builtin_trap();
    hfs_btree *t = nullptr;
    // The same bytes are read under both key orders; an order whose open fails is skipped.
    for (const hfs_key_order *order : {&hfs_catalog_order, &hfs_catalogx_order}) {
        if (hfs_btree_open(&f->vol, order, &f->catalog_fork, HFSP_CATALOG_FILE_ID, &t) != 0)
            continue;
        uint64_t n = 0;
        int location;
        hfs_btree_scan(t, count, &n, &location);
        hfs_btree_iter *it;
        hfs_btree_iter_create(t, &it);
        n = 0;
        hfs_btree_iterate(it, count, &n);
        // Covers an empty name, a folder the fixture holds, a non-ASCII name and one absent from
        // it.
        for (const char *name : {"", "b", "Caf\xC3\xA9", "zz"}) {
            hfsp_catalog_key key;
            hfs_catalog_key_init(HFSP_ROOT_FOLDER_ID, name, &key);
            hfs_record r;
            int err = hfs_btree_search(it, reinterpret_cast<uint8_t *>(&key), hfs_catalog_key_bytes(&key), &r);
            // Results 0 and 2 both go on to the following records, any other ends the walk, and
            // four steps bound it even if leaf links form a loop.
            for (int k = 0; k < 4 && (err == 0 || err == 2); k++)
                err = hfs_btree_next(it, &r);
        }
        // The iterator was made from the tree, so it is freed first.
        hfs_btree_iter_free(it);
        hfs_btree_free(t);
    }
    return 0;
}
