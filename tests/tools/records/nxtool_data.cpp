// nxtool file verbs: copy a host file into a volume and back out. Each
// prints "free blocks N" right after mounting and again before unmounting.
//
//   nxtool put IMG HOSTFILE PATH [-v INDEX]   a new regular file at PATH
//   nxtool get IMG PATH HOSTFILE [-v INDEX]   PATH's bytes into HOSTFILE
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nx/core_errors.h"
#include "nx/fs_data.h"
#include "nx/fs_inode.h"
#include "nx/jobj/dstream.h"
#include "tests/tools/records/nxtool_volume.h"

namespace {

// Copies bytes between host files and files in a volume, moving at most CHUNK = 1 << 20 = 1048576
// bytes at a time. Both commands open a session with nxtool_open_volume, find inodes by path, loop
// over the data, release the inodes and only then close the session. One err value steers each
// run: once it is set the later steps are skipped, and it decides the exit status. cmd_get hands
// over to nxtool_get_snapshot when a snapshot is named.
constexpr size_t CHUNK = 1u << 20;

// write() may take fewer bytes than it is given, so the loop moves p forward and shrinks n until
// nothing is left. On false, errno is still that of the write that failed, which the caller
// prints.
bool full_write(int fd, const uint8_t *p, size_t n)
{
    while (n) {
        const ssize_t w = ::write(fd, p, n);
        // An interrupted call wrote nothing, so the same range is tried again.
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

} // namespace

int cmd_put(int argc, char **argv)
{
    int index = -1;
    // A trailing "--over" writes over an existing regular file from its start.
    const bool over = argc >= 4 && !std::strcmp(argv[argc - 1], "--over");
    // Dropping the flag leaves nxtool_volume_tail just the three fixed arguments and an optional
    // -v INDEX.
    if (over)
        argc--;
    if (!nxtool_volume_tail(argc, argv, 3, &index))
        return 2;
    const char *img = argv[0], *host = argv[1];
    std::string path(argv[2]);
    // "a/b/c" gives parent "a/b" and name "c"; "c" and "/c" both give an empty parent, which
    // resolves to the root. A trailing slash leaves no name and is refused below.
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty())
        return nxtool_fail("put", ZE_EINVAL);
    // Opened before the mount, so an unreadable host file leaves the volume untouched.
    const int fd = ::open(host, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::printf("cannot open %s: %s\n", host, std::strerror(errno));
        return 1;
    }
    nx_vol_session s;
    if (nxtool_open_volume(img, index, true, &s)) {
        ::close(fd);
        return 1;
    }
    jobj_inode_t *dir = nullptr;
    int err = nxtool_lookup_path(s.fs, parent.c_str(), &dir);
    if (!err && !inode_is_dir(dir))
        err = ZE_ENOTDIR;
    jobj_inode_t *file = nullptr;
    if (!err) {
        fs_create_req_t req{};
        req.fs = s.fs;
        req.parent = dir;
        req.name = reinterpret_cast<const uint8_t *>(name.data());
        req.name_len = name.size();
        req.mode = 0100644;
        err = fs_obj_create_do(&req);
        file = req.inode;
        // With --over, a name already taken is looked up instead, and a successful lookup clears
        // err. Anything but a regular file puts ZE_EEXIST back, so a directory is not written to.
        if (over && err == ZE_EEXIST && !(err = nxtool_lookup_path(s.fs, path.c_str(), &file)) &&
            (file->mode & MODE_TYPE_MASK) != MODE_REG)
            err = ZE_EEXIST;
    }
    uint64_t total = 0;
    std::vector<uint8_t> buf(CHUNK);
    // total is both the byte count and the file offset of the next chunk. End of file leaves err
    // at 0, so an empty host file gives an empty new file.
    while (!err) {
        const ssize_t r = ::read(fd, buf.data(), buf.size());
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            std::printf("cannot read %s: %s\n", host, std::strerror(errno));
            err = ZE_EIO;
            break;
        }
        if (r == 0)
            break;
        uint64_t n = uint64_t(r);
        err = fs_write_file(s.fs, file, total, buf.data(), &n);
        total += n;
    }
    if (!err)
        std::printf("put %llu bytes at %s\n", (unsigned long long)total, path.c_str());
    // The inodes belong to the mounted volume, so they are released before the session is closed.
    inode_release(file);
    inode_release(dir);
    ::close(fd);
    const int status = err ? nxtool_fail("put", err) : 0;
    nxtool_close_volume(&s);
    return status;
}

int cmd_get(int argc, char **argv)
{
    int index = -1;
    // A trailing "--snap NAME" reads the file as that snapshot has it.
    if (argc >= 5 && !std::strcmp(argv[argc - 2], "--snap")) {
        // argc - 2 hides "--snap NAME" from the tail check, while argc itself is unchanged, so
        // argv[argc - 1] below is still the snapshot name.
        if (!nxtool_volume_tail(argc - 2, argv, 3, &index))
            return 2;
        return nxtool_get_snapshot(argv[0], argv[1], argv[2], argv[argc - 1], index);
    }
    if (!nxtool_volume_tail(argc, argv, 3, &index))
        return 2;
    const char *img = argv[0], *path = argv[1], *host = argv[2];
    nx_vol_session s;
    if (nxtool_open_volume(img, index, false, &s))
        return 1;
    jobj_inode_t *file = nullptr;
    int err = nxtool_lookup_path(s.fs, path, &file);
    // Checked before the host file is opened: O_TRUNC would otherwise empty an existing file for a
    // path that cannot be read.
    if (!err && (file->mode & MODE_TYPE_MASK) != MODE_REG)
        err = inode_is_dir(file) ? ZE_EISDIR : ZE_EINVAL;
    int fd = -1;
    // fd stays -1 if err was already set. A failed open has printed its own message, so this
    // branch cleans up and returns without nxtool_fail.
    if (!err && (fd = ::open(host, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) < 0) {
        std::printf("cannot create %s: %s\n", host, std::strerror(errno));
        inode_release(file);
        nxtool_close_volume(&s);
        return 1;
    }
    uint64_t done = 0;
    if (!err) {
        const j_dstream_t *ds = inode_get_dstream(file);
        // An inode without a data stream counts as empty: the loop does not run and the host file
        // is left with 0 bytes.
        const uint64_t size = ds ? ds->size : 0;
        std::vector<uint8_t> buf(CHUNK);
        while (!err && done < size) {
            uint32_t got = 0;
            // For a size of 2500000 the requests are 1048576, 1048576 and 402848 bytes.
            const uint32_t want = uint32_t(std::min<uint64_t>(CHUNK, size - done));
            err = fs_read_stream(s.fs, file->private_id, size, done, buf.data(), want, &got);
            // A read that succeeds with no bytes before the end would repeat forever, so it is
            // made an error.
            if (!err && !got)
                err = ZE_EIO;
            if (!err && !full_write(fd, buf.data(), got)) {
                std::printf("cannot write %s: %s\n", host, std::strerror(errno));
                err = ZE_EIO;
            }
            done += got;
        }
    }
    if (fd >= 0)
        ::close(fd);
    if (!err)
        std::printf("got %llu bytes from %s\n", (unsigned long long)done, path);
    inode_release(file);
    const int status = err ? nxtool_fail("get", err) : 0;
    nxtool_close_volume(&s);
    return status;
}
