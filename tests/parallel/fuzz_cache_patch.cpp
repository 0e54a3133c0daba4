// The QLDIFF10 checks over fuzzed patch bytes: segments, embedded patch
// headers and control triples, and the rehearsed page table, for an input
// of a fixed size. The seeds are qldiff.py plans over a 40000-byte input.
#include "parallel/cache_patch.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int fd = memfd_create("qldiff", 0);
    static char path[64];
    if (fd < 0 || size > (1u << 20))
        return 0;
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    CachePatchValidate(path, 40000);
    return 0;
}
