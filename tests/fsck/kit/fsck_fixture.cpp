// fsck_fixture NAME OUT.img: writes a clean image or a corruption row.
#include <cstdio>
#include <string>

#include "tests/fsck/lib/fsck_kit.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: fsck_fixture NAME OUT.img\nfixtures:\n");
        for (auto &f : fsck_kit::fixtures())
            std::fprintf(stderr, "  %-16s %s\n", f.name, f.what);
        return 1;
    }
    fsck_kit::Image img;
    if (!fsck_kit::make_fixture(argv[1], &img)) {
        std::fprintf(stderr, "fsck_fixture: unknown fixture %s\n", argv[1]);
        return 1;
    }
    if (!img.save(argv[2])) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
