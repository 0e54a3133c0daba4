/*
 * Imitates mounts of type "zemt" without a kernel driver. A mount resolves its source through the
 * registry, puts the entries "nx" and "zemt" in the directory and saves a record file in a private
 * state directory; update, unmount, statfs and the control command then find that record through
 * the directory's device and inode, or by matching a descriptor. The state lives in those files,
 * so it outlasts the process. Public calls go through a table of functions, which can be swapped
 * for a fake or another mounter.
 */
#include "platform/mounter.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/mounts.h"
#include "platform/registry.h"

#ifndef ZEMT_MOUNT_STATE_DIR
#define ZEMT_MOUNT_STATE_DIR "/run/zemt/mounts"
#endif

namespace {

constexpr uint32_t MNT_RDONLY = 0x1;
constexpr uint32_t MNT_UPDATE = 0x10000;

constexpr const char *kVolumeClass = "TazelZEMTVolume";
constexpr const char *kContainerClass = "TazelZEMTContainer";

// ---- The record file ------------------------------------------------------------

constexpr char kRecordMagic[8] = {'Z', 'M', 'N', 'T', 'R', 'E', 'C', '1'};
constexpr size_t kRecordPathLen = 1024;

struct file_id {
    uint64_t dev;
    uint64_t ino;
};
static_assert(sizeof(file_id) == 16);

// A special file as the mount made it: an inode number alone is reused as
// soon as the entry is replaced, so the kind and change time go with it
// (for a device node, its device number).
struct entry_id {
    file_id id;
    uint64_t ctime_ns;            // a device node: st_rdev
    uint32_t mode;
    uint32_t pad;
};
static_assert(sizeof(entry_id) == 32);

// One file per mount, named after the mount directory's identity. The
// special files are known by two identities: the entries themselves (so an
// unmount removes only what the mount made) and what they open (so ffsctl
// on an open descriptor finds its mount).
struct standin_record {
    char magic[8];
    uint32_t flags;               // mount flags now in force
    uint32_t has_conv_ctx;
    mount_args_t args;
    conv_ctx_args_t conv_ctx;
    file_id dir_id;
    entry_id nx_entry, zemt_entry;
    file_id nx_target, zemt_target;
    char dir[kRecordPathLen];
    char source[kRecordPathLen];
};
// The struct is written to disk as raw bytes, so its layout is the file format: 2528 bytes in
// total. read_record_file rejects another size, so a changed field makes existing records
// unreadable.
static_assert(sizeof(standin_record) == 8 + 8 + 288 + 64 + 3 * 16 + 2 * 32 + 2 * kRecordPathLen);
static_assert(offsetof(standin_record, args) == 16);
static_assert(offsetof(standin_record, conv_ctx) == 304);
static_assert(offsetof(standin_record, dir_id) == 368);
static_assert(offsetof(standin_record, dir) == 480);

// Results are in the system's own error numbering (the core's), not the
// host's: the values where Linux differs are translated here.
int sys_err(int e)
{
    switch (e) {
    case EAGAIN: return 35;
    case EDEADLK: return 11;
    case ENOTSUP: return 45;
    case ELOOP: return 62;
    case ENAMETOOLONG: return 63;
    case ENOTEMPTY: return 66;
    case EDQUOT: return 69;
    case EOVERFLOW: return 84;
    default: return e;
    }
}

std::string g_state_dir;   // empty: the build-time default

const char *state_dir_path()
{
    return g_state_dir.empty() ? ZEMT_MOUNT_STATE_DIR : g_state_dir.c_str();
}

file_id id_of(const struct stat &st)
{
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool same_id(const file_id &a, const file_id &b)
{
    return a.dev == b.dev && a.ino == b.ino;
}

// Clearing the whole struct first keeps the pad bytes that go into the record file defined.
entry_id entry_of(const struct stat &st)
{
    entry_id e;
    std::memset(&e, 0, sizeof e);
    e.id = id_of(st);
    // A device node's times move with every write through it (the
    // converter writes through "zemt"): its device number names it instead.
    const bool node = S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
    e.ctime_ns = node ? static_cast<uint64_t>(st.st_rdev)
                      : static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000ull +
                            static_cast<uint64_t>(st.st_ctim.tv_nsec);
    // Only the file type is kept, so changing a device node's permissions does not make it look
    // replaced.
    e.mode = static_cast<uint32_t>(st.st_mode & S_IFMT);
    return e;
}

bool same_entry(const entry_id &a, const entry_id &b)
{
    return same_id(a.id, b.id) && a.ctime_ns == b.ctime_ns && a.mode == b.mode;
}

// A directory of our own: never one reached through a link or one another
// user could plant records in.
int check_state_dir(const char *path)
{
    struct stat st;
    // lstat looks at the last path component itself, so a symbolic link fails the directory test
    // below.
    if (lstat(path, &st) != 0)
        return errno;
    // Any permission bit for group or others is refused: 0700 passes, 0755 does not.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077))
        return EACCES;
    return 0;
}

// Creates missing parents 0755 and the directory itself 0700.
int ensure_state_dir()
{
    const char *path = state_dir_path();
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno != ENOENT)
            return errno;
        std::string p = path;
        // Starting at 1 skips the leading slash. For "/run/zemt/mounts" this makes "/run" and
        // "/run/zemt"; the last component is made below with its tighter mode.
        for (size_t i = 1; i < p.size(); i++) {
            if (p[i] != '/')
                continue;
            std::string parent = p.substr(0, i);
            if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST)
                return errno;
        }
        // Another process may have created the directory in the meantime, so EEXIST is accepted
        // here and the check at the end decides whether it can be used.
        if (mkdir(path, 0700) != 0 && errno != EEXIST)
            return errno;
    }
    return check_state_dir(path);
}

// Names the file by device and inode in fixed-width hex, so different spellings of one directory's
// path lead to the same record. The name needs 35 bytes with its slash, dash and NUL.
std::string record_path(const file_id &dir)
{
    char name[64];
    std::snprintf(name, sizeof name, "/%016llx-%016llx", static_cast<unsigned long long>(dir.dev),
                  static_cast<unsigned long long>(dir.ino));
    return std::string(state_dir_path()) + name;
}

// A record is ours only when it is a regular file of the caller's with the
// right size and magic and NUL-terminated paths.
int read_record_file(const std::string &path, standin_record *rec)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st;
    int err = 0;
    // The checks use the open descriptor, so they describe the very file that is read, even if the
    // path is replaced meanwhile.
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_size != static_cast<off_t>(sizeof *rec))
        err = EINVAL;
    else if (pread(fd, rec, sizeof *rec, 0) != static_cast<ssize_t>(sizeof *rec))
        err = EIO;
    close(fd);
    if (err)
        return err;
    // A zero last byte guarantees that each path ends inside its array, which lets the rest of the
    // code use them as C strings.
    if (std::memcmp(rec->magic, kRecordMagic, sizeof kRecordMagic) != 0 || rec->dir[kRecordPathLen - 1] ||
        rec->source[kRecordPathLen - 1])
        return EINVAL;
    return 0;
}

// Writes the whole record at offset 0. With create the file must not exist yet, so an existing
// record gives EEXIST; without it the file must exist. The size is fixed, so rewriting needs no
// truncation.
int write_record_file(const std::string &path, const standin_record &rec, bool create)
{
    int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0);
    int fd = open(path.c_str(), flags, 0600);
    if (fd < 0)
        return errno;
    int err = 0;
    if (pwrite(fd, &rec, sizeof rec, 0) != static_cast<ssize_t>(sizeof rec))
        err = errno ? errno : EIO;
    else if (fsync(fd) != 0)
        err = errno;
    close(fd);
    return err;
}

// The record of a directory's stand-in mount, and where it lives.
int find_record(const char *dir, standin_record *rec, std::string *where)
{
    if (check_state_dir(state_dir_path()) != 0)
        return EINVAL;
    struct stat st;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
        return EINVAL;
    std::string path = record_path(id_of(st));
    // The identity inside the record must also match, so a record file copied or renamed to
    // another directory's name is not accepted.
    if (read_record_file(path, rec) != 0 || !same_id(rec->dir_id, id_of(st)))
        return EINVAL;
    if (where)
        *where = path;
    return 0;
}

void to_mount(const standin_record &rec, pf_standin_mount *m)
{
    m->dir = rec.dir;
    m->source = rec.source;
    m->flags = rec.flags;
    m->args = rec.args;
    m->has_conv_ctx = rec.has_conv_ctx != 0;
    m->conv_ctx = rec.conv_ctx;
}

// Appends to out. Files that do not pass read_record_file are skipped without an error, so one
// damaged record does not hide the others.
int list_records(std::vector<standin_record> *out)
{
    if (check_state_dir(state_dir_path()) != 0)
        return 0;   // no state directory of ours: no stand-in mounts
    DIR *d = opendir(state_dir_path());
    if (!d)
        return errno;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        standin_record rec;
        if (read_record_file(std::string(state_dir_path()) + "/" + e->d_name, &rec) == 0)
            out->push_back(rec);
    }
    closedir(d);
    return 0;
}

// ---- Resolving the source -------------------------------------------------------

// The container path a mount source stands for: a volume ("<path>s<N>")
// gives the path of the disk above it, a disk holding a container stays.
int container_path_of(const char *source, std::string *path)
{
    uint64_t id = 0;
    if (!source || !*source || pf_registry_find_bsd(source, &id) != 0)
        return EINVAL;
    if (pf_registry_conforms_to(id, kVolumeClass)) {
        uint64_t up = id;
        // Climbs at most eight parents and takes the first one that has a name and is not a volume
        // itself. The limit also ends the walk if the parent links should form a loop.
        for (int depth = 0; depth < 8; depth++) {
            if (pf_registry_parent(up, &up) != 0)
                return EINVAL;
            std::string name;
            if (pf_registry_properties(up, &name) == 0 && !name.empty() && !pf_registry_conforms_to(up, kVolumeClass)) {
                *path = name;
                return 0;
            }
        }
        return EINVAL;
    }
    // A disk that is not itself a container is accepted when one of its direct children is; the
    // path returned is still the disk's own name, not the child's.
    if (!pf_registry_conforms_to(id, kContainerClass)) {
        std::vector<uint64_t> kids;
        bool found = false;
        if (pf_registry_children(id, &kids) == 0)
            for (uint64_t k : kids)
                found = found || pf_registry_conforms_to(k, kContainerClass);
        if (!found)
            return EINVAL;
    }
    std::string name;
    if (pf_registry_properties(id, &name) != 0 || name.empty())
        return EINVAL;
    *path = name;
    return 0;
}

// The "-C" form of a crypto mount is the conversion mount: the converter
// is about to lay a new container over the disk, so a disk entry the
// registry knows stands for it even while it holds no container yet. A
// volume still gives the disk above it.
int conversion_path_of(const char *source, std::string *path)
{
    // The strict lookup goes first, so the fallback below matters only for sources it refused.
    if (container_path_of(source, path) == 0)
        return 0;
    uint64_t id = 0;
    // Volumes and containers are refused here because the strict lookup has already failed for
    // them; accepting a volume would lay the mount over the volume instead of its disk.
    if (!source || !*source || pf_registry_find_bsd(source, &id) != 0 ||
        pf_registry_conforms_to(id, kVolumeClass) || pf_registry_conforms_to(id, kContainerClass))
        return EINVAL;
    std::string name;
    if (pf_registry_properties(id, &name) != 0 || name.empty())
        return EINVAL;
    *path = name;
    return 0;
}

bool dir_is_mounted(const char *real_dir)
{
    standin_record rec;
    if (find_record(real_dir, &rec, nullptr) == 0)
        return true;
    std::vector<pf_mount> mounts;
    if (pf_mounts_list(&mounts) != 0)
        return false;
    for (const pf_mount &m : mounts)
        if (m.mountpoint == real_dir)
            return true;
    return false;
}

bool source_is_mounted(const std::string &real_source)
{
    std::vector<standin_record> recs;
    list_records(&recs);
    // Records hold the resolved source path, so plain comparison is enough; sources from the mount
    // table are resolved first, as they may be links.
    for (const standin_record &r : recs)
        if (real_source == r.source)
            return true;
    std::vector<pf_mount> mounts;
    if (pf_mounts_list(&mounts) != 0)
        return false;
    for (const pf_mount &m : mounts) {
        // realpath gives null for a source that is no existing path, as with many virtual file
        // systems; such a source does not match, and free accepts the null.
        char *r = realpath(m.source.c_str(), nullptr);
        bool same = r && real_source == r;
        std::free(r);
        if (same)
            return true;
    }
    return false;
}

// Makes DIR/name stand for the source: a node of its device number for a
// block device opened by root, else a symbolic link to its real path.
int make_special(const std::string &dir, const char *name, const std::string &source, const struct stat &src,
                 entry_id *entry, file_id *target)
{
    std::string path = dir + "/" + name;
    // The node gets the source's device number, so opening it reaches the same device.
    int rc = geteuid() == 0 && S_ISBLK(src.st_mode) ? mknod(path.c_str(), S_IFBLK | 0600, src.st_rdev)
                                                     : symlink(source.c_str(), path.c_str());
    if (rc != 0)
        return errno;
    struct stat st;
    // lstat identifies the entry itself, stat below what it opens. For a link these differ; for a
    // node they are the same inode. The entry is filled in first, so the caller can still remove
    // it if the second call fails.
    if (lstat(path.c_str(), &st) != 0)
        return errno;
    *entry = entry_of(st);
    if (stat(path.c_str(), &st) != 0)
        return errno;
    *target = id_of(st);
    return 0;
}

// Removes DIR/name only when it is still the entry the mount made.
void remove_special(const std::string &dir, const char *name, const entry_id &entry)
{
    std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && same_entry(entry_of(st), entry))
        unlink(path.c_str());
}

int standin_update(const char *dir, uint32_t flags)
{
    standin_record rec;
    std::string where;
    if (find_record(dir, &rec, &where) != 0)
        return EINVAL;
    // The new flags replace the old word instead of being merged into it, and the update bit is a
    // request, not a state: 0x10001 is stored as 0x1.
    rec.flags = flags & ~MNT_UPDATE;
    return write_record_file(where, rec, false);
}

int standin_mount(const char *type, const char *dir, uint32_t flags, const mount_args_t *args, const char *source)
{
    if (!type || std::strcmp(type, "zemt") != 0)
        return ENODEV;
    if (!dir || !args)
        return EINVAL;
    // Updates leave early, since they need neither a source nor new entries, only the existing
    // record.
    if ((flags & MNT_UPDATE) || args->ma_kind == ZEMT_MOUNT_KIND_UPDATE)
        return standin_update(dir, flags);
    if (args->ma_kind == ZEMT_MOUNT_KIND_SNAPSHOT)
        return ENOTSUP;   // a snapshot's view needs the kernel driver
    if (args->ma_kind != ZEMT_MOUNT_KIND_DEVICE && args->ma_kind != ZEMT_MOUNT_KIND_CRYPTO)
        return EINVAL;
    char name[ZEMT_MOUNT_NAME_LEN];
    // A call without a source is the conversion form: the device path then comes from ma_name, and
    // the more lenient source lookup applies.
    const bool conversion = !source;
    if (!source) {
        // The name must have its NUL within the field, because it is used as a C string from here
        // on.
        if (args->ma_kind != ZEMT_MOUNT_KIND_CRYPTO || !std::memchr(args->ma_name, 0, sizeof args->ma_name))
            return EINVAL;
        // source will point into this copy, so name is declared at function scope to stay alive
        // until the end.
        std::memcpy(name, args->ma_name, sizeof name);
        source = name;
    }
    std::string container;
    if (int err = conversion ? conversion_path_of(source, &container) : container_path_of(source, &container))
        return err;

    char *rd = realpath(dir, nullptr);
    if (!rd)
        return errno;
    std::string real_dir = rd;
    std::free(rd);
    char *rs = realpath(container.c_str(), nullptr);
    if (!rs)
        return errno;
    std::string real_source = rs;
    std::free(rs);
    // A path may have at most 1023 characters, leaving room for the NUL that read_record_file
    // insists on.
    if (real_dir.size() >= kRecordPathLen || real_source.size() >= kRecordPathLen)
        return ENAMETOOLONG;

    struct stat dst, sst;
    if (stat(real_dir.c_str(), &dst) != 0)
        return errno;
    if (!S_ISDIR(dst.st_mode))
        return ENOTDIR;
    if (stat(real_source.c_str(), &sst) != 0)
        return errno;
    // Mounts are not stacked: a directory carries one mount and a source is mounted once. This
    // runs before anything is created, so a refusal leaves nothing to undo.
    if (real_dir == "/" || dir_is_mounted(real_dir.c_str()) || source_is_mounted(real_source))
        return EBUSY;
    // lstat also notices a dangling link. Existing entries are refused, not replaced, so an
    // unmount has nothing of the user's to restore.
    for (const char *n : {"nx", "zemt"}) {
        struct stat st;
        if (lstat((real_dir + "/" + n).c_str(), &st) == 0)
            return EEXIST;
    }
    if (int err = ensure_state_dir())
        return err;

    standin_record rec;
    // Zeroing matters beyond the pad bytes: an entry whose inode is still 0 was never made, which
    // the cleanup below relies on.
    std::memset(&rec, 0, sizeof rec);
    std::memcpy(rec.magic, kRecordMagic, sizeof kRecordMagic);
    rec.flags = flags;
    rec.args = *args;
    rec.dir_id = id_of(dst);
    std::memcpy(rec.dir, real_dir.c_str(), real_dir.size() + 1);
    std::memcpy(rec.source, real_source.c_str(), real_source.size() + 1);
    // The entries come before the record because the record stores their identities. Writing it
    // last also means that the mount cannot be found until both entries exist.
    int err = make_special(real_dir, "nx", real_source, sst, &rec.nx_entry, &rec.nx_target);
    if (!err)
        err = make_special(real_dir, "zemt", real_source, sst, &rec.zemt_entry, &rec.zemt_target);
    if (!err)
        err = write_record_file(record_path(rec.dir_id), rec, true);
    // Takes back the entries this call made. remove_special compares identities, so something put
    // there by others in the meantime stays.
    if (err) {
        if (rec.nx_entry.id.ino)
            remove_special(real_dir, "nx", rec.nx_entry);
        if (rec.zemt_entry.id.ino)
            remove_special(real_dir, "zemt", rec.zemt_entry);
    }
    return err;
}

int standin_unmount(const char *dir, int)
{
    standin_record rec;
    std::string where;
    if (!dir || find_record(dir, &rec, &where) != 0)
        return EINVAL;
    // Uses the resolved directory from the record, not the caller's spelling. The record goes
    // last: if removing it fails, the mount is still known and the unmount can be repeated.
    remove_special(rec.dir, "nx", rec.nx_entry);
    remove_special(rec.dir, "zemt", rec.zemt_entry);
    if (unlink(where.c_str()) != 0)
        return errno;
    return 0;
}

// A block device may open for writing and still refuse every write (a
// read-only loop device): its read-only flag decides.
bool source_writable(const char *source)
{
    int fd = open(source, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    int ro = 0;
    // Only a block device that reports its read-only flag as set is ruled out here; a regular file
    // that opened for writing counts as writable.
    bool writable = !(fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && ioctl(fd, BLKROGET, &ro) == 0 && ro);
    close(fd);
    return writable;
}

int standin_statfs(const char *dir, pf_statfs_info *out)
{
    standin_record rec;
    if (find_record(dir, &rec, nullptr) == 0) {
        out->flags = rec.flags;
        out->type = "zemt";
        out->source = rec.source;
        // Tested on each call and added to the answer only; the flags in the record stay as
        // mounted.
        if (!source_writable(rec.source))
            out->flags |= MNT_RDONLY;
        return 0;
    }
    struct statvfs sv;
    if (statvfs(dir, &sv) != 0)
        return errno;
    out->flags = (sv.f_flag & ST_RDONLY) ? MNT_RDONLY : 0;
    out->type.clear();
    out->source.clear();
    return 0;
}

// The return value says whether the command was served, not whether it succeeded; the outcome is
// in err, already in the system's numbering. If it returns false, err is untouched.
bool store_conv_ctx(standin_record &rec, const std::string &where, uint32_t command, const void *data, int *err)
{
    if (command != ZEMTIOC_SET_CONV_CTX)
        return false;
    if (!data) {
        *err = EFAULT;
        return true;
    }
    // Copies 64 bytes, the size encoded in the command, so data must hold a full record. A later
    // call overwrites the earlier context.
    std::memcpy(&rec.conv_ctx, data, sizeof rec.conv_ctx);
    rec.has_conv_ctx = 1;
    *err = sys_err(write_record_file(where, rec, false));
    return true;
}

// ---- The fake -------------------------------------------------------------------

pf_mounter_fake *g_fake = nullptr;

int fake_mount(const char *type, const char *dir, uint32_t flags, const mount_args_t *args, const char *source)
{
    pf_mount_call c;
    c.type = type ? type : "";
    c.dir = dir ? dir : "";
    c.has_source = source != nullptr;
    c.source = source ? source : "";
    c.flags = flags;
    if (args)
        c.args = *args;
    // Logged before the scripted result is returned, so failed mounts appear in the list too.
    g_fake->mounts.push_back(c);
    return g_fake->mount_result;
}

int fake_unmount(const char *dir, int)
{
    g_fake->unmounts.push_back(dir ? dir : "");
    return g_fake->unmount_result;
}

int fake_statfs(const char *dir, pf_statfs_info *out)
{
    g_fake->statfs_calls.push_back(dir ? dir : "");
    if (g_fake->statfs_result)
        return g_fake->statfs_result;
    // On success flags and type are set, but source keeps what the caller had in it.
    out->flags = g_fake->statfs_flags;
    out->type = "zemt";
    return 0;
}

constexpr pf_mounter kFake = {fake_mount, fake_unmount, fake_statfs};

// Points at a table defined further down; taking its address is a constant initialisation, so
// calls made during start-up already find it.
const pf_mounter *g_mounter = &pf_mounter_standin;

} // namespace

namespace {

int standin_mount_sys(const char *type, const char *dir, uint32_t flags, const mount_args_t *args, const char *source)
{
    return sys_err(standin_mount(type, dir, flags, args, source));
}

int standin_unmount_sys(const char *dir, int flags)
{
    return sys_err(standin_unmount(dir, flags));
}

int standin_statfs_sys(const char *dir, pf_statfs_info *out)
{
    return sys_err(standin_statfs(dir, out));
}

} // namespace

// The functions above return host error numbers internally; these wrappers are where they are
// translated, once. Results of a fake or another table are passed on as they are.
const pf_mounter pf_mounter_standin = {standin_mount_sys, standin_unmount_sys, standin_statfs_sys};

int pf_mounter_mount(const char *type, const char *dir, uint32_t flags, const mount_args_t *args, const char *source)
{
    return g_mounter->mount(type, dir, flags, args, source);
}

int pf_mounter_unmount(const char *dir, int flags)
{
    return g_mounter->unmount(dir, flags);
}

int pf_mounter_statfs(const char *dir, pf_statfs_info *out)
{
    return g_mounter->statfs(dir, out);
}

void pf_mounter_set(const pf_mounter *m)
{
    g_mounter = m ? m : &pf_mounter_standin;
}

void pf_mounter_set_fake(pf_mounter_fake *fake)
{
    // g_fake is set together with the table because the functions in kFake use it without a null
    // test.
    g_fake = fake;
    g_mounter = fake ? &kFake : &pf_mounter_standin;
}

void pf_standin_set_state_dir(const char *dir)
{
    // The string is copied; null or empty selects the build-time default. Mounts recorded under
    // the previous directory are no longer found until it is set again.
    g_state_dir = dir ? dir : "";
}

const char *pf_standin_state_dir()
{
    // The pointer may refer to g_state_dir's buffer, so do not keep it across
    // pf_standin_set_state_dir.
    return state_dir_path();
}

int pf_standin_find(const char *dir, pf_standin_mount *out)
{
    standin_record rec;
    if (!dir || find_record(dir, &rec, nullptr) != 0)
        return EINVAL;
    to_mount(rec, out);
    return 0;
}

int pf_standin_list(std::vector<pf_standin_mount> *out)
{
    std::vector<standin_record> recs;
    int err = list_records(&recs);
    // Results are appended to out, which is not cleared first.
    for (const standin_record &r : recs) {
        pf_standin_mount m;
        to_mount(r, &m);
        out->push_back(m);
    }
    return err;
}

bool pf_standin_fsctl(const char *path, uint32_t command, const void *data, int *err)
{
    standin_record rec;
    std::string where;
    // The command is compared first, so other commands cost no file access. False lets the caller
    // go on to its no-driver answer.
    if (command != ZEMTIOC_SET_CONV_CTX || !path || find_record(path, &rec, &where) != 0)
        return false;
    return store_conv_ctx(rec, where, command, data, err);
}

bool pf_standin_ffsctl(int fd, uint32_t command, const void *data, int *err)
{
    struct stat st;
    if (command != ZEMTIOC_SET_CONV_CTX || fstat(fd, &st) != 0)
        return false;
    file_id id = id_of(st);
    std::vector<standin_record> recs;
    list_records(&recs);
    for (standin_record &r : recs) {
        // A descriptor opened through a link has the source's identity, one opened on a node has
        // the node's own, so both kinds are compared. The first matching record wins.
        if (!same_id(r.nx_target, id) && !same_id(r.zemt_target, id) && !same_id(r.nx_entry.id, id) &&
            !same_id(r.zemt_entry.id, id))
            continue;
        return store_conv_ctx(r, record_path(r.dir_id), command, data, err);
    }
    return false;
}
