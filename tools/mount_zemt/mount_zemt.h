// mount_zemt: the mount program of the container file system. Its command
// line becomes one mount call of type "zemt" with a mount_args record, or,
// for an update of a mounted crypto volume with "-c", one conversion-context
// switch through fsctl. The run function returns the exit status; nothing
// below main exits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/mounter.h"
#include "platform/mounts.h"

// The platform services a run uses; tests replace any of them. The device
// registry is reached through pf_registry_* (tests install a fake table).
struct mount_zemt_services {
    const pf_mounter *mounter;    // null: the mounter in force
    int (*fsctl)(const char *path, uint32_t command, void *data, uint32_t options);   // 0, or -1 and errno
    int (*mounts_list)(std::vector<pf_mount> *out);
    int (*role_find)(const char *disk, uint16_t role, std::vector<std::string> *names);
    const char *state_dir;        // the stand-in's records; null: the build's own
};

// The platform's own services.
mount_zemt_services mount_zemt_default_services();

// Exit statuses.
constexpr int MZ_EX_USAGE = 64;
constexpr int MZ_EX_NOINPUT = 66;
constexpr int MZ_EX_NOUSER = 67;
constexpr int MZ_EX_CANTCREAT = 73;
constexpr int MZ_EX_CONFIG = 78;

constexpr size_t MZ_DEV_PATH_LEN = 1024;

int mount_zemt_run(int argc, char **argv, const mount_zemt_services *svc);

// Writes the device path the first operand names into buf (at most size - 1
// bytes): "ROLE=name" through the role finder, "disk..." and "/dev/disk..."
// as /dev/disk... when that path exists or the registry knows it, anything
// else unchanged. 0, or the exit status after the message; a path that does
// not fit is refused rather than cut.
int resolve_device_arg(const mount_zemt_services *svc, const char *arg, char *buf, size_t size);

// The exit hook: the usage line after every status-64 failure.
void mount_usage_on_exit(int status);
