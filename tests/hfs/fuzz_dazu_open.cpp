// The Dazu probe and its mappings on a hostile header.
//
// Input: byte 0 picks the device size and sector size; the rest is the
// header (4096 bytes, zero-padded). When the probe selects the manager,
// every slice is described and a walk of offsets is mapped both ways.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "hfs/dazu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const uint64_t sizes[] = {64ull << 20, 16ull << 30, 4ull << 40, (4ull << 40) + 4096, 1ull << 20, 12345678};
    static const uint32_t sectors[] = {4096, 8192, 16384, 512};
    uint64_t dev_size = sizes[data[0] % 6];
    uint32_t sector = sectors[(data[0] / 6) % 4];
    std::vector<uint8_t> header(16384, 0);
    std::memcpy(header.data(), data + 1, size - 1 < header.size() ? size - 1 : header.size());
    // One of three headers gets its CRC fixed, so the checks past it are reached.
    if (data[0] % 3 == 0)
        dazu_header_set_crc(header.data());
    int fd = memfd_create("dazu", 0);
    if (fd < 0)
        return 0;
    if (pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
        __builtin_trap();
    static hfs2zemt_ctx ctx;
    hfs2zemt_ctx_init(&ctx);
    vm_ops *vm = nullptr;
    dazu_open(fd, dev_size, sector, 0, &vm);
    if (vm) {
        uint32_t n = vm->slice_count(vm);
        if (n == 0 || n > DAZU_MAX_SLICES)
            __builtin_trap();
        for (uint32_t s = 0; s < n; s++) {
            uint64_t slice_size = 0;
            vm->slice_info(vm, s, &slice_size);
            for (uint64_t off = 0; off < slice_size && off < (1ull << 44); off += slice_size / 7 + 1) {
                uint64_t dev, len;
                if (vm->hfs_to_phys(vm, s, off, 1ull << 40, &dev, &len) == 0 && (len == 0 || dev >= dev_size))
                    __builtin_trap();
            }
        }
        for (uint64_t off = 0; off < dev_size; off += dev_size / 13 + 1) {
            int32_t slice;
            uint64_t so, run;
            vm->phys_to_slice(vm, 0, off, 1ull << 40, &slice, &so, &run);
            if (run == 0)
                __builtin_trap();
        }
        vm->free_bytes(vm);
        vm_release(vm);
    }
    close(fd);
    return 0;
}
