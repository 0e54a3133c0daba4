// Mounting volumes of the container file system: mount (with the update
// form), unmount and statfs as one narrow interface. This machine has no
// kernel driver (mount(2) of type "zemt" gives ENODEV), so the default
// mounter is a stand-in that serves device and crypto mounts with the
// special files "nx" and "zemt" in the mount directory and keeps one record
// per mount in a state directory. The crypto mount that names its device in
// the record ("-C", the converter's conversion mount) takes a disk that holds
// no container yet; every other form needs one there. Tests install a fake.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/mount_args.h"

struct pf_statfs_info {
    uint32_t flags = 0;           // ZMNT_* mount flags; 0x1 read-only
    std::string type;             // "zemt" for a stand-in mount
    std::string source;
};

// Every call returns 0 or an error in the system's numbering (the core's:
// 45 not supported, 63 name too long), not the host's.
struct pf_mounter {
    // The device path travels beside the record (mount_args cannot hold a
    // 64-bit address); null when the record names no source.
    int (*mount)(const char *type, const char *dir, uint32_t flags, const mount_args_t *args, const char *source);
    int (*unmount)(const char *dir, int flags);
    int (*statfs)(const char *dir, pf_statfs_info *out);
};

int pf_mounter_mount(const char *type, const char *dir, uint32_t flags, const mount_args_t *args, const char *source);
int pf_mounter_unmount(const char *dir, int flags);
int pf_mounter_statfs(const char *dir, pf_statfs_info *out);

// Replace the mounter (null: back to the stand-in).
void pf_mounter_set(const pf_mounter *m);
extern const pf_mounter pf_mounter_standin;

// ---- The stand-in's own surface -------------------------------------------------

// The state directory of the stand-in's records: the build-time default
// unless a test passes its own (null: back to the default). It is created
// 0700 when missing and refused when it is a symbolic link or not the
// caller's.
void pf_standin_set_state_dir(const char *dir);
const char *pf_standin_state_dir();

struct pf_standin_mount {
    std::string dir;              // the mount directory's real path
    std::string source;           // the container's path
    uint32_t flags = 0;           // the recorded mount flags
    mount_args_t args{};          // the record the mount was made with
    bool has_conv_ctx = false;
    conv_ctx_args_t conv_ctx{};   // the last conversion context sent
};

// 0 and the stand-in mount of a directory, or 22 when it is none.
int pf_standin_find(const char *dir, pf_standin_mount *out);
// Every stand-in mount of the caller; 0 or an errno.
int pf_standin_list(std::vector<pf_standin_mount> *out);

// The file-system control calls a stand-in mount serves: ZEMTIOC_SET_CONV_CTX
// on its directory (fsctl) or on a descriptor of one of its special files
// (ffsctl) stores the context. True when the call was served, *err its
// result; false leaves the call to the "no driver" answers.
bool pf_standin_fsctl(const char *path, uint32_t command, const void *data, int *err);
bool pf_standin_ffsctl(int fd, uint32_t command, const void *data, int *err);

// ---- The fake -------------------------------------------------------------------

struct pf_mount_call {
    std::string type, dir;
    bool has_source = false;
    std::string source;
    uint32_t flags = 0;
    mount_args_t args{};
};

struct pf_mounter_fake {
    std::vector<pf_mount_call> mounts;
    std::vector<std::string> unmounts;
    std::vector<std::string> statfs_calls;
    int mount_result = 0;
    int unmount_result = 0;
    int statfs_result = 0;
    uint32_t statfs_flags = 0;    // what statfs reports
};

// Calls go to the fake until it is replaced (null: back to the stand-in).
void pf_mounter_set_fake(pf_mounter_fake *fake);
