// nxtool snap IMG NAME, snaps IMG and rmsnap IMG NAME (each with -v INDEX):
// take a snapshot of the volume, list its snapshots in transaction order,
// delete one (every batch, to the end).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nx/core_errors.h"
#include "nx/fs_snap.h"
#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/nx.h"
#include "tests/support/snap_reader.h"
#include "tests/tools/records/nxtool_volume.h"

namespace {

// Takes, lists and deletes snapshots, and copies a file out of one to the host. Each command runs
// inside one session, writable for taking and deleting and read-only for the other two, and
// releases what it got from the volume before closing. Deleting and reading first turn the
// snapshot's name into its transaction identifier, and work with that number from then on. Listing
// passes print_snapshot as a callback, which counts what it prints in a List.
const uint8_t *bytes(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

} // namespace

int cmd_snap(int argc, char **argv)
{
    int index;
    if (argc < 2 || !nxtool_volume_tail(argc, argv, 2, &index))
        return 2;
    nx_vol_session s;
    if (nxtool_open_volume(argv[0], index, true, &s))
        return 1;
    int err = 0;
    jobj_snap_metadata_t *m = clone_fs(s.fs, bytes(argv[1]), std::strlen(argv[1]), &err);
    if (m)
        std::printf("snapshot %s at xid %" PRIu64 "\n", argv[1], uint64_t(m->hdr.oid));
    // m is null when the snapshot failed, and its header's address may only be formed when it is
    // not.
    jobj_release(m ? &m->hdr : nullptr);
    const int status = err ? nxtool_fail("snap", err) : 0;
    nxtool_close_volume(&s);
    return status;
}

namespace {

struct List {
    unsigned count;
};

// The iteration hands over every record of the snapshot tree, so other kinds are skipped here.
// Returning 0 for them too keeps a skipped record from being reported as an error.
int print_snapshot(jobj_t *j, void *arg)
{
    if (j->kind != JOBJ_SNAP_METADATA)
        return 0;
    const jobj_snap_metadata_t *m = reinterpret_cast<const jobj_snap_metadata_t *>(j);
    std::string name;
    // strnlen stops at a zero byte or at name_len, so the name prints the same with or without a
    // terminator.
    if (m->name && m->name_len)
        name.assign(reinterpret_cast<const char *>(m->name), strnlen(reinterpret_cast<const char *>(m->name), m->name_len));
    std::printf("xid %" PRIu64 " %s\n", uint64_t(m->hdr.oid), name.c_str());
    static_cast<List *>(arg)->count++;
    return 0;
}

} // namespace

int cmd_snaps(int argc, char **argv)
{
    int index;
    if (argc < 1 || !nxtool_volume_tail(argc, argv, 1, &index))
        return 2;
    nx_vol_session s;
    if (nxtool_open_volume(argv[0], index, false, &s))
        return 1;
    // This object serves only as the search key for the iteration.
    jobj_t *all = jobj_alloc(JOBJ_SNAP_METADATA, 0, 0);
    int err = all ? 0 : ZE_ENOMEM;
    List l{0};
    if (all) {
        all->kind = JOBJ_ANY; // identifier 0 and kind 0: every record
        err = iterate_jobjs(s.fs, FS_TREE_SNAP_META, 0, all, print_snapshot, &l);
        // The kind is put back so that the object is released as the kind it was allocated as.
        all->kind = JOBJ_SNAP_METADATA;
        jobj_release(all);
    }
    if (!err)
        std::printf("%u snapshots\n", l.count);
    const int status = err ? nxtool_fail("snaps", err) : 0;
    nxtool_close_volume(&s);
    return status;
}

int cmd_rmsnap(int argc, char **argv)
{
    int index;
    if (argc < 2 || !nxtool_volume_tail(argc, argv, 2, &index))
        return 2;
    nx_vol_session s;
    if (nxtool_open_volume(argv[0], index, true, &s))
        return 1;
    jobj_snap_metadata_t *m = nullptr;
    int err = fs_lookup_snapshot_metadata_by_name(s.fs, bytes(argv[1]), std::strlen(argv[1]), &m, nullptr);
    unsigned calls = 0;
    if (!err) {
        // The identifier is copied first because m must not be used after its release.
        const uint64_t x = m->hdr.oid;
        jobj_release(&m->hdr);
        bool again = false;
        // One call may remove only part of the snapshot and then sets again. If it comes back
        // true, true, false, the message reports 3 calls. An error stops the loop at once.
        do {
            err = delete_clone_fs(s.fs, x, &again);
            calls++;
        } while (!err && again);
        if (!err)
            std::printf("deleted snapshot %s (xid %" PRIu64 ", %u calls)\n", argv[1], x, calls);
    }
    const int status = err ? nxtool_fail("rmsnap", err) : 0;
    nxtool_close_volume(&s);
    return status;
}

// Reads the whole file into memory before opening the host file, so an unknown snapshot or path
// leaves an existing host file as it was.
int nxtool_get_snapshot(const char *img, const char *path, const char *host, const char *snap, int index)
{
    nx_vol_session s;
    if (nxtool_open_volume(img, index, false, &s))
        return 1;
    jobj_snap_metadata_t *m = nullptr;
    int err = fs_lookup_snapshot_metadata_by_name(s.fs, bytes(snap), std::strlen(snap), &m, nullptr);
    std::vector<uint8_t> data;
    if (!err) {
        const uint64_t x = m->hdr.oid;
        jobj_release(&m->hdr);
        uint64_t ino = 0;
        err = zemt_test::snap_lookup_path(s.fs, x, path, &ino);
        if (!err)
            err = zemt_test::snap_read_file(s.fs, x, ino, &data);
    }
    if (!err) {
        const int fd = ::open(host, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        size_t done = 0;
        // A write may be partial, so done marks where the next one starts. The loop is skipped
        // when the open failed.
        while (fd >= 0 && done < data.size()) {
            const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            done += size_t(w);
        }
        // fd is tested as well because an empty file has done equal to its size even when the open
        // failed. The message comes before close(), which could change errno.
        if (fd < 0 || done < data.size()) {
            std::printf("cannot write %s: %s\n", host, std::strerror(errno));
            err = ZE_EIO;
        }
        if (fd >= 0)
            ::close(fd);
    }
    if (!err)
        std::printf("got %zu bytes from %s in snapshot %s\n", data.size(), path, snap);
    const int status = err ? nxtool_fail("get", err) : 0;
    nxtool_close_volume(&s);
    return status;
}
