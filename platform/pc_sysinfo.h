// System queries and file controls the parallel library needs, in the form
// it expects them.
#pragma once

#include <sys/types.h>

// Number of logical processors available to this process; 0 or -1 (errno set).
int pc_sysctl_logical_cpu(int *count);

// Create/open a file in a data-protection class. Classes have no meaning
// here: this is a plain open with mode 0644.
int pc_open_protected(const char *path, int flags, int protection_class);
// The same beneath a directory descriptor.
int pc_openat_protected(int dirfd, const char *name, int flags, int protection_class);

// Mark a descriptor as holding static content. Nothing to do on this system.
int pc_set_static_content(int fd, int value);
