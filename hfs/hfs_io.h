// Positioned transfers of the converter: whole transfers, retried over
// signals and partial calls; a short count only at a real end of the file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Bytes moved; *os_errno is the host errno of a failed call, else 0.
size_t hfs_pread_full(int fd, void *buf, size_t len, uint64_t off, int *os_errno);
size_t hfs_pwrite_full(int fd, const void *buf, size_t len, uint64_t off, int *os_errno);

// fsync of a descriptor: 0 or the host errno.
int hfs_fsync(int fd);

// Tests: replace the calls under these transfers (null: the system's).
struct hfs_io_hooks {
    ssize_t (*pread)(int fd, void *buf, size_t len, off_t off);
    ssize_t (*pwrite)(int fd, const void *buf, size_t len, off_t off);
    int (*fsync)(int fd);
};
void hfs_io_set_hooks(const hfs_io_hooks *hooks);
