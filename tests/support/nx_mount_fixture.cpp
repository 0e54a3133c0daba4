/*
 * Formats, mounts and commits containers on a test device, passing the device by handle. Option
 * words are parsed first, and a bad word returns 22 before the device is touched.
 */
#include "tests/support/nx_mount_fixture.h"

#include <cstring>
#include <vector>

#include "nx/nx_mount.h"
#include "nx/spaceman.h"
#include "nx/tx.h"

namespace zemt_test {

std::unique_ptr<TestDevice> make_container_device(uint32_t block_size, uint64_t blocks, uint32_t phys_block_size)
{
    auto d = std::make_unique<TestDevice>(block_size, blocks, phys_block_size);
    d->set_writable(true);
    return d;
}

int format_device(TestDevice &dev, nx_t **out, const char *words)
{
    nx_format_options_t fo;
    // The parse without words comes first because fo has no initial values; the caller's words are
    // then applied on top.
    nx_format_options_parse(nullptr, &fo);
    if (words && nx_format_options_parse(words, &fo))
        return 22;
    return nx_format(nullptr, dev.handle(), &fo, nullptr, out);
}

int mount_device(TestDevice &dev, nx_t **out, const char *words)
{
    nx_mount_options_t mo;
    nx_mount_options_parse(nullptr, &mo);
    if (words && nx_mount_options_parse(words, &mo))
        return 22;
    // Set after parsing, so the caller's words cannot undo it.
    mo.nmo_flags |= NX_MOUNT_OPT_DEV_HANDLE;
    return nx_mount(nullptr, dev.handle(), &mo, out);
}

int commit_once(nx_t *nx, uint32_t leave_flags)
{
    uint64_t xid = 0;
    int err = tx_enter(nx, &xid);
    if (err)
        return err;
    return tx_leave(nx, xid, leave_flags);
}

uint64_t container_free_blocks(nx_t *nx)
{
    uint32_t bs;
    uint64_t total, reserve, quota, fr, used;
    return spaceman_info(nx, &bs, &total, &reserve, &quota, &fr, &used) ? ~0ull : fr;
}

// Reads the device directly, without a mounted container, so it shows what has reached block 0.
uint64_t block0_xid(TestDevice &dev)
{
    nx_superblock_t sb;
    dev.read_bytes(0, &sb, sizeof sb);
    return sb.nx_o.o_xid;
}

} // namespace zemt_test
