// nxtool volume verbs: create a volume, make a directory, list a
// directory and delete a volume in the container of an image file. Each
// prints "free blocks N" (the space manager's free figure, the reaper idle)
// right after mounting and again just before unmounting.
//
//   nxtool mkvol IMG [-o WORDS]        volume-creation words (volname=, ...)
//   nxtool mkdir IMG PATH [-v INDEX]
//   nxtool ls IMG [PATH] [-v INDEX]    name, type and size of each entry
//   nxtool rmvol IMG INDEX             delete, reap, commit until the free
//                                      queues drain
// -v INDEX picks the volume of that slot, else the first one.
#include "tests/tools/records/nxtool_volume.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nx/core_errors.h"
#include "nx/fs_drec.h"
#include "nx/fs_inode.h"
#include "nx/jobj/dstream.h"
#include "nx/nx_mount.h"
#include "nx/obj/obj_cache.h"
#include "nx/reaper.h"
#include "nx/spaceman.h"
#include "nx/tx.h"
#include "nx/zemt_mount.h"

// Gives the verbs their shared steps (argument tails, sessions, path lookup, error messages) and
// creates, lists and deletes volumes and makes directories. nxtool_open_volume mounts container
// and volume into a nx_vol_session; a verb then looks up inodes, releases them and calls
// nxtool_close_volume. If opening fails, nothing is left to close and the caller just returns.
// cmd_mkvol and cmd_rmvol mount the container alone, because they work on its volume slots. Exit
// status 2 means bad arguments, 1 a failure that was printed.
int nxtool_fail(const char *what, int err)
{
    std::printf("%s failed: %d - %s\n", what, err, core_strerror(err));
    return 1;
}

bool nxtool_parse_index(const char *s, int *out)
{
    char *end = nullptr;
    const long v = std::strtol(s, &end, 10);
    // The test of *s is needed because strtol on an empty string returns 0 with *end at the
    // terminator, which would pass as slot 0. On false, *out is not written.
    if (!*s || *end || v < 0 || v >= int(NX_MAX_FILE_SYSTEMS))
        return false;
    *out = int(v);
    return true;
}

// fixed counts the arguments before the optional tail, and only fixed or fixed + 2 arguments are
// accepted. With fixed 3, "-v 1" in argv[3] and argv[4] sets index to 1; without a tail it stays
// -1, meaning the first volume in use.
bool nxtool_volume_tail(int argc, char **argv, int fixed, int *index)
{
    *index = -1;
    if (argc == fixed)
        return true;
    return argc == fixed + 2 && !std::strcmp(argv[fixed], "-v") && nxtool_parse_index(argv[fixed + 1], index);
}

namespace {

// The path's components; false for an empty component ("a//b").
bool split_path(const char *path, std::vector<std::string> *parts)
{
    std::string p(path);
    size_t i = 0;
    // Leading slashes are skipped and one trailing slash is harmless: "/a/b/" gives "a" and "b".
    // "/" and an empty path give no components, which stands for the root.
    while (i < p.size() && p[i] == '/')
        i++;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos)
            j = p.size();
        if (j == i)
            return false;
        parts->push_back(p.substr(i, j - i));
        i = j + 1;
    }
    return true;
}

const char *type_name(uint16_t mode)
{
    switch (mode & MODE_TYPE_MASK) {
    case MODE_DIR: return "dir";
    case MODE_REG: return "file";
    case MODE_LNK: return "link";
    default: return "other";
    }
}

} // namespace

// 0 is also the answer when spaceman_info fails.
uint64_t nxtool_free_blocks(nx_t *nx)
{
    uint32_t bs = 0;
    uint64_t total = 0, reserve = 0, quota = 0, free_blocks = 0, used = 0;
    if (spaceman_info(nx, &bs, &total, &reserve, &quota, &free_blocks, &used))
        return 0;
    return free_blocks;
}

void nxtool_print_free(nx_t *nx) { std::printf("free blocks %llu\n", (unsigned long long)nxtool_free_blocks(nx)); }

// On success both s->nx and s->fs are set and the caller must close the session. The free figure
// is printed before the volume is mounted, so it shows the state before the verb's work.
int nxtool_open_volume(const char *img, int index, bool writable, nx_vol_session *s)
{
    *s = {};
    nx_mount_options_t mo;
    nx_mount_options_parse(nullptr, &mo);
    if (!writable)
        mo.nmo_mount_flags |= ZMNT_RDONLY;
    int err = nx_mount(img, nullptr, &mo, &s->nx);
    if (err)
        return nxtool_fail("mount", err);
    nxtool_print_free(s->nx);
    const nx_superblock_t *sb = s->nx->nx_raw;
    // The smaller of the container's limit and the array's bound, so nx_fs_oid is not read past
    // its end.
    const uint32_t slots = sb->nx_max_file_systems < NX_MAX_FILE_SYSTEMS ? sb->nx_max_file_systems : NX_MAX_FILE_SYSTEMS;
    uint64_t oid = 0;
    if (index >= 0) {
        oid = uint32_t(index) < slots ? sb->nx_fs_oid[index] : 0;
    } else {
        // Identifier 0 marks an empty slot, so the loop stops at the first slot in use: with 0, 0,
        // 1027 it picks the third.
        for (uint32_t i = 0; i < slots && !oid; i++)
            oid = sb->nx_fs_oid[i];
    }
    if (!oid) {
        std::printf("no volume%s\n", index >= 0 ? " in that slot" : "");
        // Closing also prints the second free figure and unmounts the container, which is already
        // mounted here.
        nxtool_close_volume(s);
        return 1;
    }
    fs_mount_options_t fo{writable ? 0u : ZMNT_RDONLY, 0};
    if ((err = zemt_mount(s->nx, oid, &fo, &s->fs))) {
        nxtool_close_volume(s);
        return nxtool_fail("volume mount", err);
    }
    return 0;
}

// The order matters: finish and wait for the transactions of a writable session, read the free
// figure while the container is still mounted, then unmount the volume before the container. Null
// members are skipped, so a half-opened session can be passed, and clearing it at the end makes a
// second call do nothing.
void nxtool_close_volume(nx_vol_session *s)
{
    if (s->fs && !s->nx->nx_readonly)
        tx_finish(s->nx, TXF_WAIT);
    if (s->nx)
        nxtool_print_free(s->nx);
    if (s->fs)
        zemt_unmount(s->fs);
    if (s->nx)
        nx_unmount(s->nx);
    *s = {};
}

// On success the caller owns the inode in *out and must release it before closing the session; on
// failure *out is null. An empty path or "/" gives the root directory.
int nxtool_lookup_path(zemt_t *fs, const char *path, jobj_inode_t **out)
{
    *out = nullptr;
    std::vector<std::string> parts;
    if (!split_path(path, &parts))
        return ZE_EINVAL;
    jobj_inode_t *cur = fs_get_inode(fs, FS_ROOT_DIR_INO);
    if (!cur)
        return ZE_EIO;
    for (const std::string &name : parts) {
        // Checked before each component is looked up, so "a/b" fails with ZE_ENOTDIR if a is a
        // file, while the last component may be of any type.
        if (!inode_is_dir(cur)) {
            inode_release(cur);
            return ZE_ENOTDIR;
        }
        jobj_drec_t *d = lookup_dir_entry(fs, cur, reinterpret_cast<const uint8_t *>(name.data()), name.size());
        inode_release(cur);
        if (!d)
            return ZE_ENOENT;
        // Needs d, so the entry is released only after this call. cur was already released above,
        // which keeps one inode held at a time.
        cur = fs_get_inode(fs, d->file_id);
        jobj_release(&d->hdr);
        // The entry exists but its inode cannot be had, which is reported as an I/O error and not
        // as a missing name.
        if (!cur)
            return ZE_EIO;
    }
    *out = cur;
    return 0;
}

int cmd_mkvol(int argc, char **argv)
{
    if (argc != 1 && argc != 3)
        return 2;
    zemt_newfs_options_t o;
    zemt_newfs_options_parse(nullptr, &o);
    if (argc == 3) {
        if (std::strcmp(argv[1], "-o"))
            return 2;
        // The result is null when the words were accepted, else it points at the one that was not.
        const char *bad = zemt_newfs_options_parse(argv[2], &o);
        if (bad) {
            std::fprintf(stderr, "nxtool: unknown volume option at \"%s\"\n", bad);
            return 2;
        }
    }
    nx_mount_options_t mo;
    nx_mount_options_parse(nullptr, &mo);
    nx_t *nx = nullptr;
    int err = nx_mount(argv[0], nullptr, &mo, &nx);
    if (err)
        return nxtool_fail("mount", err);
    nxtool_print_free(nx);
    zemt_t *fs = nullptr;
    err = zemt_newfs(nx, &o, &fs);
    int status = 0;
    if (err) {
        status = nxtool_fail("volume creation", err);
    } else {
        // The volume's superblock is read before the reference to fs is dropped.
        std::printf("created volume %u \"%s\"\n", fs->zm_sb->zemt_fs_index, fs->zm_sb->zemt_volname);
        zemt_release(fs);
    }
    nxtool_print_free(nx);
    nx_unmount(nx);
    return status;
}

int cmd_mkdir(int argc, char **argv)
{
    int index = -1;
    if (argc == 4 && !std::strcmp(argv[2], "-v")) {
        if (!nxtool_parse_index(argv[3], &index))
            return 2;
    } else if (argc != 2) {
        return 2;
    }
    std::string path(argv[1]);
    // Trailing slashes go, so "a/b/" makes b inside a.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // "/" ends up here with an empty name, and the root already exists.
    if (name.empty() || name == "/")
        return nxtool_fail("mkdir", ZE_EEXIST);
    nx_vol_session s;
    if (nxtool_open_volume(argv[0], index, true, &s))
        return 1;
    jobj_inode_t *dir = nullptr;
    int err = nxtool_lookup_path(s.fs, parent.c_str(), &dir);
    if (!err && !inode_is_dir(dir))
        err = ZE_ENOTDIR;
    if (!err) {
        fs_create_req_t req{};
        req.fs = s.fs;
        req.parent = dir;
        req.name = reinterpret_cast<const uint8_t *>(name.data());
        req.name_len = name.size();
        // Directory type with permissions rwxr-xr-x.
        req.mode = 040755;
        err = fs_obj_create_do(&req);
        if (!err)
            std::printf("made directory %s\n", path.c_str());
        inode_release(req.inode);
    }
    inode_release(dir);
    const int status = err ? nxtool_fail("mkdir", err) : 0;
    nxtool_close_volume(&s);
    return status;
}

namespace {

// Carries a missing inode from print_entry to cmd_ls, apart from the iteration's own result.
struct ListCtx {
    int err = 0;
};

// The last column depends on the type: data bytes for a regular file, the number of children for a
// directory (a negative count shows as 0), and 0 for the rest.
int print_entry(zemt_t *fs, jobj_drec_t *d, void *arg)
{
    ListCtx *c = static_cast<ListCtx *>(arg);
    const fs_name n = drec_name(d);
    jobj_inode_t *ino = fs_get_inode(fs, d->file_id);
    if (!ino) {
        c->err = ZE_EIO;
        return 0; // the other entries still print
    }
    uint64_t size = 0;
    if ((ino->mode & MODE_TYPE_MASK) == MODE_REG) {
        const j_dstream_t *ds = inode_get_dstream(ino);
        size = ds ? ds->size : 0;
    } else if (inode_is_dir(ino)) {
        size = ino->nchildren_or_nlink > 0 ? uint64_t(ino->nchildren_or_nlink) : 0;
    }
    // The name is printed by its length, so it needs no terminator.
    std::printf("%.*s\t%s\t%llu\n", int(n.len), reinterpret_cast<const char *>(n.bytes), type_name(ino->mode),
                (unsigned long long)size);
    inode_release(ino);
    return 0;
}

} // namespace

int cmd_ls(int argc, char **argv)
{
    int index = -1;
    const char *path = "/";
    int i = 1;
    // A first word other than "-v" is the path, so "ls IMG -v 1" lists the root of volume 1.
    // Whatever follows must be exactly "-v INDEX".
    if (argc >= 2 && std::strcmp(argv[1], "-v")) {
        path = argv[1];
        i = 2;
    }
    if (i < argc) {
        if (argc != i + 2 || std::strcmp(argv[i], "-v") || !nxtool_parse_index(argv[i + 1], &index))
            return 2;
    }
    if (argc < 1)
        return 2;
    nx_vol_session s;
    if (nxtool_open_volume(argv[0], index, false, &s))
        return 1;
    jobj_inode_t *dir = nullptr;
    int err = nxtool_lookup_path(s.fs, path, &dir);
    ListCtx c;
    if (!err && inode_is_dir(dir))
        err = iterate_dir_children(s.fs, dir, print_entry, &c);
    else if (!err)
        err = ZE_ENOTDIR;
    // An error of the iteration itself wins; otherwise an entry whose inode was missing still
    // makes the command fail, though the other names were printed.
    if (!err)
        err = c.err;
    inode_release(dir);
    const int status = err ? nxtool_fail("ls", err) : 0;
    nxtool_close_volume(&s);
    return status;
}

int cmd_rmvol(int argc, char **argv)
{
    int index = -1;
    if (argc != 2 || !nxtool_parse_index(argv[1], &index))
        return 2;
    nx_mount_options_t mo;
    nx_mount_options_parse(nullptr, &mo);
    nx_t *nx = nullptr;
    int err = nx_mount(argv[0], nullptr, &mo, &nx);
    if (err)
        return nxtool_fail("mount", err);
    nxtool_print_free(nx);
    uint64_t reap = 0;
    // Deletion leaves an identifier in reap, which nx_reaper needs to carry on the work. Both come
    // before the commits below, which wait for the blocks to be given back.
    err = zemt_deletefs(nx, uint32_t(index), &reap);
    if (!err)
        err = nx_reaper(nx, reap);
    // Freed blocks come back once the checkpoints that freed them are
    // durable: commit until nothing waits in the free queues.
    for (int round = 0; !err && round < 16; round++) {
        uint64_t xid = 0, pending = 0;
        // Without a transaction there is nothing to leave, so the loop ends here.
        if ((err = tx_enter(nx, &xid)))
            break;
        // Measured before this round's commit, so it tells what the earlier rounds left waiting.
        spaceman_pending_free_blocks(nx, &pending, xid);
        spaceman_t *sm = nullptr;
        if (!spaceman_get(nx, &sm)) {
            // Dirtying the space manager makes it part of this transaction even when nothing else
            // changed.
            obj_modify(&sm->sm_obj, 0, xid);
            obj_dirty(&sm->sm_obj, xid, 0);
            obj_release(&sm->sm_obj);
        }
        err = tx_leave(nx, xid, TXF_COMMIT | TXF_WAIT);
        // Round 0 does not end the loop even with nothing pending, so at least two commits run
        // unless one fails. Sixteen rounds is the limit, and reaching it is not treated as an
        // error.
        if (!pending && round > 0)
            break;
    }
    const int status = err ? nxtool_fail("volume deletion", err) : 0;
    if (!err)
        std::printf("deleted volume %d\n", index);
    nxtool_print_free(nx);
    nx_unmount(nx);
    return status;
}
