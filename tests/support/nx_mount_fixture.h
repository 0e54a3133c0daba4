// Containers on the recording test device for the format, mount and commit
// tests: format, mount by handle, commit, and reopen crash images.
#pragma once

#include <cstdint>
#include <memory>

#include "nx/nx.h"
#include "nx/options.h"
#include "tests/support/test_device.h"

namespace zemt_test {

// 1 GiB of 4 KiB blocks unless told otherwise.
std::unique_ptr<TestDevice> make_container_device(uint32_t block_size = 4096, uint64_t blocks = 262144,
                                                  uint32_t phys_block_size = 0);

// nx_format over the device's handle, without options.
int format_device(TestDevice &dev, nx_t **out, const char *words = nullptr);
// nx_mount over the device's handle with the given words ("ro", "checkpoint=N",
// "skipsanity", "demomode"); skipsanity is not implied.
int mount_device(TestDevice &dev, nx_t **out, const char *words = nullptr);
// One transaction that dirties the space manager and commits.
int commit_once(nx_t *nx, uint32_t leave_flags = 0x4);
// The container's free-block figure (bitmap plus queued frees), as
// spaceman_info reports it; all ones when it cannot be read.
uint64_t container_free_blocks(nx_t *nx);
// The xid of block 0 and of the newest checkpoint superblock in the ring.
uint64_t block0_xid(TestDevice &dev);

} // namespace zemt_test
