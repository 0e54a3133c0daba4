// A container the core wrote itself, shared by the checker's benchmarks so
// that the checker and the core's own code are timed on the same bytes: a
// sparse image file, formatted, filled with a million mappings of 4 KiB
// blocks over transactions of 5000, unmounted cleanly. Built once per run.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dev/dev.h"
#include "nx/core_util.h"
#include "nx/nx_mount.h"
#include "nx/omap.h"
#include "nx/tx.h"

namespace fsck_bench {

constexpr uint64_t kMappings = 1'000'000;
constexpr uint64_t kFirstOid = 1u << 20;
constexpr uint64_t kImageBytes = 64ull << 30;   // sparse

inline void quiet(void *, int, const char *) {}

// Reads the device made, counted; the counter is the benchmark's.
inline uint64_t g_reads = 0;
inline dev_ops_t g_counting_ops;

inline int counting_read(dev_handle_t *d, uint64_t b, uint32_t n, void *buf, crypto_state_t *cs, uint32_t f)
{
    g_reads++;
    return dev_plain_ops.read(d, b, n, buf, cs, f);
}

inline void count_reads(dev_handle_t *dev)
{
    g_counting_ops = dev_plain_ops;
    g_counting_ops.read = counting_read;
    dev->dh_ops = &g_counting_ops;
}

inline const std::string &core_image()
{
    static std::string path;
    if (!path.empty())
        return path;
    core_set_log_sink(quiet, nullptr);
    const char *dir = std::getenv("TMPDIR");
    path = std::string(dir && *dir ? dir : "/tmp") + "/bench_fsck_core.img";
    unlink(path.c_str());
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(kImageBytes)) != 0)
        std::abort();
    close(fd);
    nx_t *nx = nullptr;
    if (nx_format(path.c_str(), nullptr, nullptr, nullptr, &nx))
        std::abort();
    uint64_t oid = kFirstOid;
    for (uint64_t done = 0; done < kMappings;) {
        uint64_t x = 0;
        if (tx_enter(nx, &x))
            std::abort();
        for (int i = 0; i < 5000 && done < kMappings; i++, done++)
            if (omap_set_mapping(nx, oid++, x, 0, 4096, 100000 + done, x))
                std::abort();
        if (tx_leave(nx, x, TXF_COMMIT))
            std::abort();
    }
    nx_unmount(nx);
    return path;
}

// The core's read-only mount of the image, reads counted, without the check
// at mount.
inline nx_t *core_mount()
{
    dev_handle_t *dev = nullptr;
    if (dev_init(core_image().c_str(), O_RDONLY, &dev))
        std::abort();
    count_reads(dev);
    nx_mount_options_t mo;
    nx_mount_options_parse(nullptr, &mo);
    mo.nmo_flags |= NX_MOUNT_OPT_DEV_HANDLE | NX_MOUNT_OPT_SKIP_SANITY;
    mo.nmo_mount_flags |= ZMNT_RDONLY;
    nx_t *nx = nullptr;
    if (nx_mount(nullptr, dev, &mo, &nx))
        std::abort();
    return nx;
}

} // namespace fsck_bench
