// Stand-in for mounting an encrypted volume's decrypted view: runs the mount
// program ("mount_zemt -c DEVICE MOUNTPOINT", no environment) and waits for
// it. Tests install a fake mounter.
#pragma once

#include <sys/types.h>

enum pf_crypto_mount_stage {
    PF_CM_OK = 0,
    PF_CM_SPAWN_FAILED,    // err: errno of the start
    PF_CM_WAIT_FAILED,     // pid and err: errno of waitpid
    PF_CM_ABNORMAL,        // the program did not exit normally
    PF_CM_EXIT_STATUS,     // status: its non-zero exit status
};

struct pf_crypto_mount_result {
    pf_crypto_mount_stage stage;
    int err;
    pid_t pid;
    int status;
};

struct pf_crypto_mount_config {
    const char *program;      // ZEMT_MOUNT_PROGRAM, "/sbin/mount_zemt" when installed
    const char *mountpoint;   // "/private/var"
};

typedef pf_crypto_mount_result (*pf_crypto_mounter)(const pf_crypto_mount_config *cfg, const char *device);
typedef int (*pf_crypto_unmounter)(const char *mountpoint);

// The configuration in force (defaults above unless replaced).
const pf_crypto_mount_config *pf_crypto_mount_cfg();
void pf_crypto_mount_set_config(const pf_crypto_mount_config *cfg);

pf_crypto_mount_result pf_crypto_mount(const char *device);
// Starts the configuration's program with this argument list (null-ended,
// argv[0] included) and no environment, and waits for it: the same stages.
pf_crypto_mount_result pf_crypto_spawn_wait(const pf_crypto_mount_config *cfg, char *const argv[]);
// 0 or an errno.
int pf_crypto_unmount(const char *mountpoint);

// Replace mounter and unmounter (null: back to the real ones).
void pf_crypto_mount_set_fake(pf_crypto_mounter mounter, pf_crypto_unmounter unmounter);
