// hfs_fixture NAME OUT.img, or hfs_fixture --from-tree DIR OUT.img: writes an
// HFS Plus image of a named fixture or of a host directory's tree.
#include <cstdio>
#include <string>

#include "tests/hfs/lib/hfs_kit.h"

int main(int argc, char **argv)
{
    hfs_kit::Image img;
    std::string err;
    bool ok;
    if (argc == 4 && std::string(argv[1]) == "--from-tree") {
        hfs_kit::Spec spec;
        ok = hfs_kit::spec_from_tree(argv[2], &spec, &err) && hfs_kit::build(spec, &img, &err);
    } else if (argc == 3) {
        ok = hfs_kit::make_fixture(argv[1], &img, &err);
    } else {
        std::fprintf(stderr, "usage: hfs_fixture NAME OUT.img | --from-tree DIR OUT.img\nfixtures:\n");
        for (auto &f : hfs_kit::fixtures())
            std::fprintf(stderr, "  %-18s %s\n", f.name, f.what);
        return 1;
    }
    if (!ok) {
        std::fprintf(stderr, "hfs_fixture: %s\n", err.c_str());
        return 1;
    }
    if (!img.save(argv[argc - 1])) {
        std::perror(argv[argc - 1]);
        return 1;
    }
    return 0;
}
