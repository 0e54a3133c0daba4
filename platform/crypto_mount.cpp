/*
 * Runs an external mount program and folds its outcome into one result record: the stage reached,
 * an error number, the pid and the exit status. Mount and unmount calls go to an installed
 * replacement if there is one; otherwise mounting spawns the configured program and unmounting
 * goes through pf_mounter_unmount. The configuration is held as a borrowed pointer, so the
 * caller's struct must outlive its use.
 */
#include "platform/crypto_mount.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "platform/mounter.h"

#ifndef ZEMT_MOUNT_PROGRAM
#define ZEMT_MOUNT_PROGRAM "/sbin/mount_zemt"
#endif

namespace {

const pf_crypto_mount_config kDefault = {ZEMT_MOUNT_PROGRAM, "/private/var"};
const pf_crypto_mount_config *g_cfg = &kDefault;
pf_crypto_mounter g_mounter = nullptr;
pf_crypto_unmounter g_unmounter = nullptr;

pf_crypto_mount_result spawn_wait(const char *program, char *const argv[])
{
    // The pid stays -1 until a process has been started.
    pf_crypto_mount_result r{PF_CM_OK, 0, -1, 0};
    char *envp[] = {nullptr};
    pid_t pid;
    // posix_spawn returns the error number instead of setting errno.
    int e = posix_spawn(&pid, program, nullptr, nullptr, argv, envp);
    if (e != 0) {
        r.stage = PF_CM_SPAWN_FAILED;
        r.err = e;
        return r;
    }
    r.pid = pid;
    int status = 0;
    pid_t w;
    // A signal can interrupt the wait; without the retry the child would be reported as a failed
    // wait and left unreaped.
    while ((w = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (w < 0) {
        r.stage = PF_CM_WAIT_FAILED;
        r.err = errno;
        return r;
    }
    if (!WIFEXITED(status)) {
        r.stage = PF_CM_ABNORMAL;
        return r;
    }
    if (WEXITSTATUS(status) != 0) {
        r.stage = PF_CM_EXIT_STATUS;
        r.status = WEXITSTATUS(status);
    }
    return r;
}

pf_crypto_mount_result real_mount(const pf_crypto_mount_config *cfg, const char *device)
{
    char *argv[] = {const_cast<char *>("mount_zemt"), const_cast<char *>("-c"), const_cast<char *>(device),
                    const_cast<char *>(cfg->mountpoint), nullptr};
    return spawn_wait(cfg->program, argv);
}

// Through the mounter, so a mount the stand-in made is the one undone.
int real_unmount(const char *mountpoint)
{
    return pf_mounter_unmount(mountpoint, 0);
}

} // namespace

const pf_crypto_mount_config *pf_crypto_mount_cfg()
{
    return g_cfg;
}

void pf_crypto_mount_set_config(const pf_crypto_mount_config *cfg)
{
    g_cfg = cfg ? cfg : &kDefault;
}

pf_crypto_mount_result pf_crypto_mount(const char *device)
{
    return g_mounter ? g_mounter(g_cfg, device) : real_mount(g_cfg, device);
}

int pf_crypto_unmount(const char *mountpoint)
{
    return g_unmounter ? g_unmounter(mountpoint) : real_unmount(mountpoint);
}

pf_crypto_mount_result pf_crypto_spawn_wait(const pf_crypto_mount_config *cfg, char *const argv[])
{
    // Only the program is taken from the configuration; the mountpoint is not added, so argv must
    // already carry it.
    return spawn_wait((cfg ? cfg : g_cfg)->program, argv);
}

void pf_crypto_mount_set_fake(pf_crypto_mounter mounter, pf_crypto_unmounter unmounter)
{
    g_mounter = mounter;
    g_unmounter = unmounter;
}
