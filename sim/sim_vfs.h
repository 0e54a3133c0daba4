// A small imitation of a kernel's virtual file-system layer that runs inside
// one process: a vnode pool with a hash, file-system types with a table of
// operations, mounts, path lookup, descriptors and system-call stand-ins.
// Nothing in the tools starts it; it runs as a unit with its built-in root
// file system ("rootfs").
//
// Results are core error codes (ZE_*). Operations said to set errno set the
// thread-local sim_errno, in the same numbering.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// ---- Sizes -------------------------------------------------------------------
// One sizing value sets every table by a right shift.
constexpr uint64_t SIM_SIZING = 0x12200000;
constexpr uint32_t SIM_NVNODES = SIM_SIZING >> 15;    // 9280
constexpr uint32_t SIM_MAXCACHED = SIM_SIZING >> 17;  // 2320
constexpr uint32_t SIM_NMOUNTS = SIM_SIZING >> 17;    // 2320
constexpr uint32_t SIM_NFSTYPES = SIM_SIZING >> 18;   // 1160
constexpr uint32_t SIM_NFDS = SIM_SIZING >> 15;       // 9280
static_assert(SIM_NVNODES == 9280 && SIM_MAXCACHED == 2320 && SIM_NFSTYPES == 1160);

constexpr size_t SIM_PATH_MAX = 1024;  // a path of this length or more is too long
constexpr size_t SIM_NAME_MAX = 256;   // a component of this length or more is too long
constexpr int SIM_MAX_LINKS = 16;      // expansions one lookup may make
constexpr uint32_t SIM_HASH_CROWDED = 2000;  // entries from which each insert says so

// Open flags the layer looks at.
constexpr uint32_t SIM_O_ACCMODE = 0x3;
constexpr uint32_t SIM_O_RDONLY = 0x0;
constexpr uint32_t SIM_O_WRONLY = 0x1;
constexpr uint32_t SIM_O_RDWR = 0x2;
constexpr uint32_t SIM_O_APPEND = 0x8;
constexpr uint32_t SIM_O_CREAT = 0x200;

// Mode type bits.
constexpr uint16_t SIM_S_IFMT = 0xF000;
constexpr uint16_t SIM_S_IFDIR = 0x4000;
constexpr uint16_t SIM_S_IFREG = 0x8000;
constexpr uint16_t SIM_S_IFLNK = 0xA000;

// Set-attribute mask bits.
constexpr uint32_t SIM_ATTR_MODE = 0x1;
constexpr uint32_t SIM_ATTR_UID = 0x2;
constexpr uint32_t SIM_ATTR_GID = 0x4;
constexpr uint32_t SIM_ATTR_SIZE = 0x8;
constexpr uint32_t SIM_ATTR_ATIME = 0x10;
constexpr uint32_t SIM_ATTR_MTIME = 0x20;
constexpr uint32_t SIM_ATTR_BTIME = 0x40;

// The layer's stat record.
struct sim_stat {
    uint32_t st_dev;
    uint16_t st_mode;
    int16_t st_nlink;
    uint64_t st_ino;
    uint32_t st_uid;
    uint32_t st_gid;
    int64_t st_atime_sec;
    int64_t st_mtime_sec;
    int64_t st_ctime_sec;
    int64_t st_btime_sec;
    uint64_t st_size;
    uint32_t st_blksize;
};

// A directory entry as read-directory hands it out; entries follow each
// other at their record length.
struct sim_dirent {
    uint64_t d_ino;
    uint64_t d_seekoff;
    uint16_t d_reclen;
    uint16_t d_namlen;
    uint8_t d_type;
    char d_name[SIM_PATH_MAX];
};
static_assert(offsetof(sim_dirent, d_ino) == 0);
static_assert(offsetof(sim_dirent, d_seekoff) == 8);
static_assert(offsetof(sim_dirent, d_reclen) == 16);
static_assert(offsetof(sim_dirent, d_namlen) == 18);
static_assert(offsetof(sim_dirent, d_type) == 20);
static_assert(offsetof(sim_dirent, d_name) == 21);

// Record length of an entry with a name of namlen bytes.
constexpr uint16_t sim_dirent_reclen(size_t namlen) { return static_cast<uint16_t>((namlen + 0x41F) & 0xFFF8); }
// Every record holds its header and its name with the NUL.
static_assert(sim_dirent_reclen(0) >= offsetof(sim_dirent, d_name) + 1);
static_assert(sim_dirent_reclen(SIM_NAME_MAX - 1) >= offsetof(sim_dirent, d_name) + SIM_NAME_MAX);

// Writes one entry at buf when room holds its whole record: the record
// length, or 0 (nothing written) when it does not fit.
size_t sim_dirent_put(void *buf, size_t room, uint64_t ino, const char *name, uint8_t type);

// ---- Operations table ----------------------------------------------------------
// Slot order is the table's contract. Every slot but mount takes the mount's
// private state first; "locked" tells the file system its own lock is held.
struct sim_ops {
    int (*load)(void *fs, uint64_t ino, int locked, void **node);                             // 0
    int (*write_back)(void *fs, void *node, int locked);                                      // 1
    int (*reclaim)(void *fs, void *node, int locked);                                         // 2
    int (*lookup)(void *fs, void *dir, const char *name, char **target, uint64_t *ino);       // 3
    int (*node_op)(void *fs, void *node);                                                     // 4
    int (*create)(void *fs, void *dir, const char *name, uint32_t flags, uint32_t mode,
                  uint64_t *ino, void **handle);                                              // 5
    int (*mkdir)(void *fs, void *dir, const char *name, uint32_t mode);                       // 6
    int (*symlink)(void *fs, void *dir, const char *name, const char *target);                // 7
    int (*link)(void *fs, void *dir, const char *name, void *src);                            // 8
    int (*rename)(void *fs, void *fdir, const char *fname, void *tdir, const char *tname);    // 9
    int (*remove)(void *fs, void *dir, const char *name);                                     // 10
    int (*rmdir)(void *fs, void *dir, const char *name);                                      // 11
    int (*readlink)(void *fs, void *node, char *buf, size_t *len);                            // 12
    int (*opendir)(void *fs, void *node, void **handle);                                      // 13
    int (*closedir)(void *fs, void *node, void *handle);                                      // 14
    int (*releasedir)(void *fs, void *node, void *handle);                                    // 15
    int (*rewinddir)(void *fs, void *node, void *handle);                                     // 16
    int (*readdir)(void *fs, void *node, void *handle, int *count, void *buf, size_t size);   // 17
    int (*open)(void *fs, void *node, uint32_t flags, void **handle);                         // 18
    int (*close)(void *fs, void *node, void *handle);                                         // 19
    int (*release)(void *fs, void *node, void *handle);                                       // 20
    int (*read)(void *fs, void *node, void *handle, uint64_t off, void *buf, size_t *len);    // 21
    int (*write)(void *fs, void *node, void *handle, uint64_t off, const void *buf,
                 size_t *len);                                                                // 22
    int (*fd_op)(void *fs, void *node, void *handle, uintptr_t word);                         // 23
    int (*getattr)(void *fs, void *node, sim_stat *st);                                       // 24
    int (*setattr)(void *fs, void *node, const sim_stat *st, uint32_t mask);                  // 25
    void *unused26;                                                                           // 26
    int (*clone)(void *fs, void *src, void *tdir, const char *name);                          // 27
    int (*fd_ctl)(void *fs, void *node, uintptr_t word, uintptr_t *inout);                    // 28
    int (*fd_query)(void *fs, void *node, uintptr_t w1, uint64_t v, uintptr_t w2,
                    uintptr_t *inout);                                                        // 29
    int (*fd_update)(void *fs, void *node, uintptr_t w1, uint64_t v, uintptr_t w2,
                     uintptr_t *inout);                                                       // 30
    int (*fd_remove)(void *fs, void *node, uintptr_t word);                                   // 31
    int (*mount)(uint64_t mount_id, const char *source, uintptr_t d0, uintptr_t d1, uintptr_t d2,
                 void **fs, uint64_t *root_ino);                                              // 32
    int (*unmount)(void *fs);                                                                 // 33
    int (*sync)(void *fs);                                                                    // 34
    int (*mount_query)(void *fs, void *record);                                               // 35
};
static_assert(sizeof(sim_ops) == 36 * sizeof(void *));

// ---- Layer objects -----------------------------------------------------------------
struct sim_mount;

enum sim_vlist : uint8_t { SIM_VL_FREE = 0, SIM_VL_CACHED = 1, SIM_VL_INUSE = 2 };

struct sim_vnode {
    uint64_t ino;
    sim_mount *mount;
    sim_mount *covered_by;
    uint8_t doomed;
    uint8_t busy;
    uint8_t list;
    sim_vnode *mprev, *mnext;
    sim_vnode *prev, *next;
    int32_t usecount;
    void *node;
};

struct sim_fstype {
    uint32_t number;
    uint8_t permanent;
    char name[32];
    int32_t refcount;
    sim_ops ops;
};

struct sim_mount {
    uint64_t id;
    uint64_t src_dev;
    uint64_t src_ino;
    sim_fstype *type;
    sim_vnode *vhead, *vtail;
    void *fs;
    sim_vnode *root;
    sim_vnode *covered;
    sim_mount *prev, *next;
    uint8_t unmounting;
};

// The pair-keyed hash table.
struct sim_hash_entry {
    void *value;
    uint64_t key1, key2;
    sim_hash_entry *bprev, *bnext;
    sim_hash_entry *prev, *next;
};
struct sim_hash {
    uint32_t nbuckets;
    uint32_t mask;
    uint32_t count;
    sim_hash_entry **buckets;
    sim_hash_entry *head, *tail;
};
sim_hash *sim_hash_create(void);
int sim_hash_insert(sim_hash *h, uint64_t key1, uint64_t key2, void *value);
int sim_hash_lookup(sim_hash *h, uint64_t key1, uint64_t key2, void **value);
int sim_hash_remove(sim_hash *h, uint64_t key1, uint64_t key2);
void sim_hash_destroy(sim_hash *h);

// ---- Program errors ------------------------------------------------------------------
// Logs the text and ends the program through the abort hook (default abort()).
[[noreturn]] void sim_panic(const char *text);
typedef void (*sim_abort_hook_t)(void);
void sim_set_abort_hook(sim_abort_hook_t hook);

// The thread's last error, like the C library's errno (read and set through
// the macro; the function keeps thread-local storage out of other objects).
int *sim_errno_location(void);
#define sim_errno (*sim_errno_location())

// ---- Start-up -------------------------------------------------------------------------
// Builds the tables, registers and mounts "rootfs": the root mount's status.
int sim_vfs_init(void);
// Tests only: unmounts everything, frees the tables, so sim_vfs_init starts afresh.
void sim_vfs_teardown(void);
extern const sim_ops rootfs_ops;

// ---- Vnodes ----------------------------------------------------------------------------
int vnode_get(uint64_t mount_id, uint64_t ino, void **node);
int new_vnode(uint64_t mount_id, uint64_t ino, void *node);
void vnode_rele(sim_vnode *vp, int locked);
int vnode_rele_by_id(uint64_t mount_id, uint64_t ino);
int vnode_doom(uint64_t mount_id, uint64_t ino);
int vnode_undoom(uint64_t mount_id, uint64_t ino);
int vnode_is_doomed(uint64_t mount_id, uint64_t ino);

// ---- File-system types ---------------------------------------------------------------------
sim_fstype *fstype_register(const sim_ops *ops, const char *name, int permanent);
sim_fstype *fstype_find(const char *name);
void fstype_release(sim_fstype *type);

// ---- Mounts ------------------------------------------------------------------------------------
void *sys_mount(int ctx, const char *type, int dirfd, const char *path, const char *source,
                uintptr_t d0, uintptr_t d1, uintptr_t d2);
int sys_unmount(int ctx, int dirfd, const char *path);
int sys_sync(void);

// ---- Paths and descriptors ---------------------------------------------------------------------
struct sim_file {
    uint16_t kind;  // SIM_FILE_REG or SIM_FILE_DIR
    sim_vnode *vnode;
    void *handle;
    int32_t usecount;
    int32_t opencount;
    uint64_t offset;
    uint32_t flags;
};
constexpr uint16_t SIM_FILE_REG = 1;
constexpr uint16_t SIM_FILE_DIR = 2;
constexpr uint16_t SIM_FILE_ANY = 7;

// A copy (free with std::free) of a checked path; none in, none out.
int sim_path_copy(const char *path, char **copy);
int lookup_path(int ctx, int dirfd, const char *path, int follow, sim_vnode **vp);
int get_dir_fd(int ctx, int dirfd, const char *path, char name[SIM_NAME_MAX], sim_vnode **dvp);
// path may be replaced by the walk (allocated with std::malloc); none starts and ends at the start vnode.
int namei(int ctx, int dirfd, char **path, int follow, sim_vnode **vp);
// The descriptor, or the error negated (no object or no context table: 9; full: 24).
int fd_alloc(int ctx, sim_file *f, int fdflag);
sim_file *fd_lookup(int ctx, int fd, uint16_t kinds);
int fd_close(int ctx, int fd, uint16_t kind);
void file_release(sim_file *f);

// ---- System calls ---------------------------------------------------------------------------------
int sys_open(int ctx, int dirfd, const char *path, uint32_t flags, uint32_t mode, int fdflag);
int64_t sys_read(int ctx, int fd, void *buf, size_t count);
int64_t sys_write(int ctx, int fd, const void *buf, size_t count);
int64_t sys_lseek(int ctx, int fd, int64_t offset, int whence);
int sys_close(int ctx, int fd);
int sys_closedir(int ctx, int fd);
int sys_opendir(int ctx, int dirfd, const char *path, int fdflag);
int sys_getdirentries(int ctx, int fd, void *buf, size_t size, int *count);
int sys_rewinddir(int ctx, int fd);
int sys_stat(int ctx, int dirfd, const char *path, sim_stat *st, int follow);
int sys_setattr(int ctx, int dirfd, const char *path, const sim_stat *st, uint32_t mask, int follow);
int sys_chdir(int ctx, int dirfd, const char *path);
int sys_mkdir(int ctx, int dirfd, const char *path, uint32_t mode);
int sys_rmdir(int ctx, int dirfd, const char *path);
int sys_unlink(int ctx, int dirfd, const char *path);
int sys_rename(int ctx, int dirfd, const char *from, int todirfd, const char *to);
int sys_link(int ctx, int dirfd, const char *src, int todirfd, const char *path);
int sys_symlink(int ctx, const char *target, int dirfd, const char *path);
int sys_readlink(int ctx, int dirfd, const char *path, char *buf, size_t len);
int sys_clone(int ctx, int dirfd, const char *src, const char *path);
int sys_nodeop(int ctx, int dirfd, const char *path);
int sys_mountquery(int ctx, int dirfd, const char *path, void *record);
int sys_fdop(int ctx, int fd, uintptr_t word);
int64_t sys_fdctl(int ctx, int fd, uintptr_t word, uintptr_t *inout);
int64_t sys_fdquery(int ctx, int fd, uintptr_t w1, uint64_t v, uintptr_t w2, uintptr_t *inout);
int64_t sys_fdupdate(int ctx, int fd, uintptr_t w1, uint64_t v, uintptr_t w2, uintptr_t *inout);
int sys_fdremove(int ctx, int fd, uintptr_t word);

// ---- Inspection (tests) ---------------------------------------------------------------------------
uint32_t sim_list_count(sim_vlist list);
sim_vnode *sim_root_vnode(void);
// The vnode of (mount, ino), or none; takes no reference.
sim_vnode *sim_vnode_find(uint64_t mount_id, uint64_t ino);
