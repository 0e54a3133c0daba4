// Error codes of the core library.
//
// The core's numbering is its own, not the host's <errno.h>: most of 1..34
// coincide with POSIX, but 11 is "deadlock avoided", 35 is "try again" and 36
// is "operation now in progress" (the reaper's "call again"). Every value the
// core returns is one of these; values from the host are translated once, at
// the OS call, by core_errno_from_os.
#pragma once

#include <cstdint>

enum : int {
    ZE_OK = 0,
    ZE_EPERM = 1,
    ZE_ENOENT = 2,
    ZE_ESRCH = 3,
    ZE_EINTR = 4,
    ZE_EIO = 5,
    ZE_ENXIO = 6,
    ZE_E2BIG = 7,
    ZE_ENOEXEC = 8,
    ZE_EBADF = 9,
    ZE_ECHILD = 10,
    ZE_EDEADLK = 11,
    ZE_ENOMEM = 12,
    ZE_EACCES = 13,
    ZE_EFAULT = 14,
    ZE_ENOTBLK = 15,
    ZE_EBUSY = 16,
    ZE_EEXIST = 17,
    ZE_EXDEV = 18,
    ZE_ENODEV = 19,
    ZE_ENOTDIR = 20,
    ZE_EISDIR = 21,
    ZE_EINVAL = 22,
    ZE_ENFILE = 23,
    ZE_EMFILE = 24,
    ZE_ENOTTY = 25,
    ZE_ETXTBSY = 26,
    ZE_EFBIG = 27,
    ZE_ENOSPC = 28,
    ZE_ESPIPE = 29,
    ZE_EROFS = 30,
    ZE_EMLINK = 31,
    ZE_EPIPE = 32,
    ZE_EDOM = 33,
    ZE_ERANGE = 34,
    ZE_EAGAIN = 35,
    ZE_EINPROGRESS = 36,
    ZE_ENOTSUP = 45,
    ZE_ELOOP = 62,
    ZE_ENAMETOOLONG = 63,
    ZE_ENOTEMPTY = 66,
    ZE_EDQUOT = 69,
    ZE_EFEATURE = 75,
    ZE_EBADMAGIC = 79,
    ZE_EOVERFLOW = 84,
    ZE_ECORRUPT = 92,
};

// Text of a core error code ("Unknown error %d" style text for others).
const char *core_strerror(int err);

// Translate a host errno value into the core's numbering.
int core_errno_from_os(int os_errno);
