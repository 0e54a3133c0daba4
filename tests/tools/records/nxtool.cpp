// nxtool: small command-line probes of the core library for people and tests.
//
//   nxtool namehash NAME...   print the 22-bit directory-record hash of each
//                             name ("0x%06x"), or "error N" when it is invalid
#include <cstdio>
#include <cstring>

#include "nx/core_errors.h"
#include "nx/jobj/name_hash.h"

namespace {

void hash_run(const uint32_t *cps, size_t bytes, void *ctx)
{
    uint32_t *crc = static_cast<uint32_t *>(ctx);
    for (size_t i = 0; i < bytes / 4; i++) {
        uint8_t le[4] = {uint8_t(cps[i]), uint8_t(cps[i] >> 8), uint8_t(cps[i] >> 16), uint8_t(cps[i] >> 24)};
        *crc = crc32c_update(*crc, le, 4);
    }
}

int usage()
{
    std::fprintf(stderr, "usage: nxtool namehash NAME...\n");
    return 2;
}

int cmd_namehash(int argc, char **argv)
{
    if (argc < 1)
        return usage();
    crc32c_init();
    int status = 0;
    for (int i = 0; i < argc; i++) {
        uint32_t crc = 0xFFFFFFFF;
        int err = normalizeCaseFoldAndHash(reinterpret_cast<const uint8_t *>(argv[i]), std::strlen(argv[i]),
                                           hash_run, &crc);
        if (err) {
            std::printf("error %d\n", err);
            status = 1;
        } else {
            std::printf("0x%06x\n", crc & NAME_HASH_MASK);
        }
    }
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    if (std::strcmp(argv[1], "namehash") == 0)
        return cmd_namehash(argc - 2, argv + 2);
    return usage();
}
