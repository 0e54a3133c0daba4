// newfs_zemt: formats a device as a container and creates one volume in it,
// adds a volume to a container (-A), or reformats one volume of a container
// in place when the device named is a volume of a container.
#pragma once

#include <cstdint>
#include <string>

#include "platform/user_client.h"

// Exit statuses.
constexpr int NEWFS_EX_OK = 0;
constexpr int NEWFS_EX_DECLINED = 1;
constexpr int NEWFS_EX_USAGE = 64;
constexpr int NEWFS_EX_NOINPUT = 66;
constexpr int NEWFS_EX_UNAVAILABLE = 69;
constexpr int NEWFS_EX_CANTCREAT = 73;
constexpr int NEWFS_EX_CONFIG = 78;

// The user-client connection type and selectors of the container driver.
constexpr uint32_t NEWFS_CONNECTION_TYPE = 0;
constexpr uint32_t NEWFS_SELECTOR_CREATE = 0;   // in: the 440-byte volume record, out: 4 bytes
constexpr uint32_t NEWFS_SELECTOR_DELETE = 1;   // in: the volume index, 4 bytes

// The whole program but process start-up: argc, argv -> exit status.
// getopt is restarted (optind 0) by the caller between runs.
int newfs_zemt_run(int argc, char **argv);

// The err exit hook: after a usage error (64) prints the usage line.
void newfs_usage_on_exit(int status);

// The TazelZEMTContainer child of the device's registry entry: 0 and its id,
// or PF_REGISTRY_NOT_FOUND.
int find_container_service(const char *path, uint64_t *service);

// What the device hosts: the mount point of a file system mounted from it,
// "an ZEMT configuration" when it carries a container, else "another file
// system".
std::string device_host_description(const char *path);

// Removes the file-system signatures of the device open read-write on fd:
// container block 0 (and a container's checkpoint descriptor area), then
// every signature the signature prober knows. 0 or an error code.
int wipe_device(int fd);

// The errno a driver result carries: 0xC000 | e for e below 0x4000, the
// platform codes by table, 22 for anything else.
int newfs_kern_errno(pf_kern_return_t kr);

// The volume index named by a volume device: the number after a trailing "s"
// (not right after a "/") minus 1, else -1.
int32_t newfs_volume_index(const char *path);
