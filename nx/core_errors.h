// Error codes of the core library.
//
// The core's numbering is its own, not the host's <errno.h>: most of 1..34
// coincide with POSIX, but 11 is "deadlock avoided", 35 is "try again" and 36
// is "operation now in progress" (the reaper's "call again"). Every value the
// core returns is one of these; values from the host are translated once, at
// the OS call, by core_errno_from_os.
#pragma once

#include <cstdint>

constexpr int ZE_OK = 0;
constexpr int ZE_EPERM = 1;
constexpr int ZE_ENOENT = 2;
constexpr int ZE_ESRCH = 3;
constexpr int ZE_EINTR = 4;
constexpr int ZE_EIO = 5;
constexpr int ZE_ENXIO = 6;
constexpr int ZE_E2BIG = 7;
constexpr int ZE_ENOEXEC = 8;
constexpr int ZE_EBADF = 9;
constexpr int ZE_ECHILD = 10;
constexpr int ZE_EDEADLK = 11;
constexpr int ZE_ENOMEM = 12;
constexpr int ZE_EACCES = 13;
constexpr int ZE_EFAULT = 14;
constexpr int ZE_ENOTBLK = 15;
constexpr int ZE_EBUSY = 16;
constexpr int ZE_EEXIST = 17;
constexpr int ZE_EXDEV = 18;
constexpr int ZE_ENODEV = 19;
constexpr int ZE_ENOTDIR = 20;
constexpr int ZE_EISDIR = 21;
constexpr int ZE_EINVAL = 22;
constexpr int ZE_ENFILE = 23;
constexpr int ZE_EMFILE = 24;
constexpr int ZE_ENOTTY = 25;
constexpr int ZE_ETXTBSY = 26;
constexpr int ZE_EFBIG = 27;
constexpr int ZE_ENOSPC = 28;
constexpr int ZE_ESPIPE = 29;
constexpr int ZE_EROFS = 30;
constexpr int ZE_EMLINK = 31;
constexpr int ZE_EPIPE = 32;
constexpr int ZE_EDOM = 33;
constexpr int ZE_ERANGE = 34;
constexpr int ZE_EAGAIN = 35;
constexpr int ZE_EINPROGRESS = 36;
constexpr int ZE_ENOTSUP = 45;
constexpr int ZE_ELOOP = 62;
constexpr int ZE_ENAMETOOLONG = 63;
constexpr int ZE_ENOTEMPTY = 66;
constexpr int ZE_EDQUOT = 69;
constexpr int ZE_EFEATURE = 75;
constexpr int ZE_EBADMAGIC = 79;
constexpr int ZE_EOVERFLOW = 84;
constexpr int ZE_ECORRUPT = 92;

// Text of a core error code ("Unknown error %d" style text for others).
const char *core_strerror(int err);

// Translate a host errno value into the core's numbering.
int core_errno_from_os(int os_errno);
