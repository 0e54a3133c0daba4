/*
 * Reads partition maps and creates new ones through libfdisk, each time on a private duplicate of
 * the caller's descriptor. Probing opens the device read-only, copies the label and its partitions
 * into plain structures and releases the library's objects before returning. Building goes in
 * stages: pf_gpt_build prepares the map in memory and hands back a handle, pf_gpt_write puts it on
 * the device, and pf_gpt_free ends the handle whether or not it was written. Only the probe
 * consults the fake.
 */
#include "platform/partition_map.h"

#include <fcntl.h>
#include <unistd.h>

#include <libfdisk/libfdisk.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace {

const pf_partition_fake *g_fake = nullptr;

std::string upper(const char *s)
{
    std::string out = s ? s : "";
    for (char &c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// libfdisk reports most errors as negative errno values: -5 becomes 5. A result that is not
// negative carries no errno, so the fallback is used.
int errno_or(int r, int fallback)
{
    return r < 0 ? -r : fallback;
}

} // namespace

// Owns both the library context and the duplicated descriptor, from a successful build until
// pf_gpt_free.
struct pf_gpt {
    fdisk_context *cxt;
    int fd;
};

void pf_partition_set_fake(const pf_partition_fake *fake)
{
    g_fake = fake;
}

int pf_partition_probe(int fd, std::string *scheme, std::vector<pf_partition> *parts)
{
    scheme->clear();
    parts->clear();
    // With a fake installed the descriptor is not touched, so it need not be valid.
    if (g_fake) {
        *scheme = g_fake->scheme;
        *parts = g_fake->parts;
        return g_fake->result;
    }
    int dfd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dfd < 0)
        return PF_PMAP_OPEN_FAILED;
    fdisk_context *cxt = fdisk_new_context();
    if (!cxt) {
        close(dfd);
        return ENOMEM;
    }
    // Keeps the library from asking interactive questions, which nobody could answer here.
    fdisk_disable_dialogs(cxt, 1);
    if (fdisk_assign_device_by_fd(cxt, dfd, "device", 1) != 0) {
        fdisk_unref_context(cxt);
        close(dfd);
        return PF_PMAP_OPEN_FAILED;
    }
    int result = 0;
    if (!fdisk_has_label(cxt)) {
        // The scheme and the list stay empty in this case, as cleared at the top.
        result = PF_PMAP_NO_MAP;
    } else {
        fdisk_label *lb = fdisk_get_label(cxt, nullptr);
        *scheme = upper(fdisk_label_get_name(lb));
        fdisk_table *tb = nullptr;
        int r = fdisk_get_partitions(cxt, &tb);
        if (r != 0) {
            result = errno_or(r, EIO);
        } else {
            // The library counts in sectors while callers get bytes: a start of 2048 with 512-byte
            // sectors becomes 1048576.
            uint64_t ss = fdisk_get_sector_size(cxt);
            for (size_t i = 0; i < fdisk_table_get_nents(tb); i++) {
                fdisk_partition *pa = fdisk_table_get_partition(tb, i);
                fdisk_parttype *t = fdisk_partition_get_type(pa);
                pf_partition p;
                p.type = upper(t ? fdisk_parttype_get_string(t) : "");
                const char *nm = fdisk_partition_get_name(pa);
                p.name = nm ? nm : "";
                p.start_bytes = fdisk_partition_get_start(pa) * ss;
                p.size_bytes = fdisk_partition_get_size(pa) * ss;
                parts->push_back(p);
            }
            fdisk_unref_table(tb);
        }
    }
    fdisk_deassign_device(cxt, 1);
    fdisk_unref_context(cxt);
    close(dfd);
    return result;
}

int pf_gpt_build(int fd, uint32_t sector_size, const char *type_guid, const char *name, pf_gpt **out,
                 uint64_t *start_bytes, uint64_t *size_bytes)
{
    *out = nullptr;
    // Also keeps zero away from the division that sizes the map below.
    if (sector_size < 512)
        return EINVAL;
    int dfd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dfd < 0)
        return errno;
    fdisk_context *cxt = fdisk_new_context();
    if (!cxt) {
        close(dfd);
        return ENOMEM;
    }
    fdisk_disable_dialogs(cxt, 1);
    // The library leaves a descriptor it was given open.
    auto fail = [&](int r) {
        // Shared exit for failures once the context exists: the context goes first, then the
        // descriptor it was using.
        fdisk_unref_context(cxt);
        close(dfd);
        return errno_or(r, EIO);
    };
    // The device's own sector size, not the library's guess; no 1 MiB
    // alignment: the partition must start where the map ends.
    fdisk_save_user_sector_size(cxt, sector_size, sector_size);
    fdisk_save_user_grain(cxt, sector_size);
    int r = fdisk_assign_device_by_fd(cxt, dfd, "device", 0);
    if (r != 0)
        return fail(r);
    // The library still puts the first usable sector at 1 MiB on its own:
    // on a small device that would leave data of the slices before the
    // container. The first usable sector follows the protective MBR, the
    // header and the 128 entries of 128 bytes.
    const uint64_t map_sectors = 2 + (128 * 128 + sector_size - 1) / sector_size;
    // With 512-byte sectors the table takes 32 sectors and the first usable one is 34; with
    // 4096-byte sectors it takes 4 and the first is 6. This has to be set before the label is
    // created, since the label's usable range is laid out from it.
    r = fdisk_set_first_lba(cxt, map_sectors);
    if (r < 0)
        return fail(r);
    // Without this, writing the label would also erase old file-system signatures the library
    // finds on the device.
    fdisk_enable_wipe(cxt, 0);
    r = fdisk_create_disklabel(cxt, "gpt");
    if (r != 0)
        return fail(r);
    fdisk_label *lb = fdisk_get_label(cxt, nullptr);
    fdisk_parttype *t = fdisk_label_parse_parttype(lb, type_guid);
    fdisk_partition *pa = fdisk_new_partition();
    // Either object may be missing here; the unref calls accept null, so both can be released
    // without further tests.
    if (!t || !pa) {
        fdisk_unref_parttype(t);
        fdisk_unref_partition(pa);
        return fail(-EINVAL);
    }
    uint64_t first = fdisk_get_first_lba(cxt), last = fdisk_get_last_lba(cxt);
    fdisk_partition_set_partno(pa, 0);
    fdisk_partition_set_start(pa, first);
    // The last sector is inclusive, hence the + 1: sectors 34 to 2014 make 1981.
    fdisk_partition_set_size(pa, last - first + 1);
    fdisk_partition_set_type(pa, t);
    fdisk_partition_set_name(pa, name);
    r = fdisk_add_partition(cxt, pa, nullptr);
    // The local references are dropped before the result is tested, so success and failure both
    // release them.
    fdisk_unref_parttype(t);
    fdisk_unref_partition(pa);
    if (r != 0)
        return fail(r);
    *start_bytes = first * sector_size;
    *size_bytes = (last - first + 1) * sector_size;
    // From here the handle owns the context and the descriptor, and fail must no longer be used.
    pf_gpt *g = new pf_gpt{cxt, dfd};
    *out = g;
    return 0;
}

int pf_gpt_write(pf_gpt *g)
{
    int r = fdisk_write_disklabel(g->cxt);
    if (r != 0)
        return errno_or(r, EIO);
    // The sync goes through the duplicate, which shares the open file with the caller's
    // descriptor; 0 therefore means the device has accepted the map, not just the page cache.
    return fsync(g->fd) == 0 ? 0 : errno;
}

void pf_gpt_free(pf_gpt *g)
{
    if (!g)
        return;
    // The 1 skips the library's own sync, so freeing an unwritten map leaves the device as it was.
    // The descriptor is closed only after the context that uses it is gone.
    fdisk_deassign_device(g->cxt, 1);
    fdisk_unref_context(g->cxt);
    close(g->fd);
    delete g;
}
