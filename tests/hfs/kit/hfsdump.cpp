// hfsdump IMG: the catalog of an HFS Plus image by the converter's bulk scan
// (file order) and by its keyed iteration (key order), then the tree both
// give. Exit status 2 when the two do not hold the same records.
#include <cstdio>

#include "tests/hfs/lib/hfs_open.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: hfsdump IMG\n");
        return 1;
    }
    g_hfs_settings.force = 1;
    hfs_kit::Opened o;
    if (!hfs_kit::open_device(argv[1], &o)) {
        std::perror(argv[1]);
        return 1;
    }
    int err = hfs_kit::open_slice(&o);
    if (err) {
        std::fprintf(stderr, "hfsdump: cannot open the volume (%d)\n", err);
        return 1;
    }
    std::printf("volume \"%s\" block_size=%u total_blocks=%u free_blocks=%u\n", o.vol.name, o.vol.block_size,
                o.vol.total_blocks, o.vol.free_blocks);
    std::vector<hfs_kit::CatalogRow> scan, iter;
    err = hfs_kit::catalog_by_scan(&o.vol, &scan);
    if (err)
        std::fprintf(stderr, "hfsdump: scan failed (%d)\n", err);
    int ierr = hfs_kit::catalog_by_iteration(&o.vol, &iter);
    if (ierr)
        std::fprintf(stderr, "hfsdump: iteration failed (%d)\n", ierr);
    for (auto &r : scan)
        std::printf("scan %s\n", hfs_kit::row_text(r).c_str());
    for (auto &r : iter)
        std::printf("iter %s\n", hfs_kit::row_text(r).c_str());
    auto ts = hfs_kit::catalog_tree(scan), ti = hfs_kit::catalog_tree(iter);
    for (auto &[p, v] : ts)
        std::printf("tree %s %s\n", v.c_str(), p.c_str());
    if (err || ierr)
        return 1;
    return ts == ti && hfs_kit::same_records(scan, iter) ? 0 : 2;
}
