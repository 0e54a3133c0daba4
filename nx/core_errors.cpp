/*
 * Turns core error codes into text and host errno values into core codes. Codes 0 to 36 index a
 * table, the sparse higher ones go through a switch, and unknown ones are formatted into a
 * per-thread buffer. The host translation handles the differing values by name before it lets the
 * common range through.
 */
#include "nx/core_errors.h"

#include <cerrno>
#include <cstdio>

namespace {

// The position is the code, so the order must follow the constants from 0 to ZE_EINPROGRESS (36);
// an entry added or dropped in between shifts all later texts.
const char *const kText[] = {
    "Undefined error: 0",
    "Operation not permitted",
    "No such file or directory",
    "No such process",
    "Interrupted system call",
    "Input/output error",
    "Device not configured",
    "Argument list too long",
    "Exec format error",
    "Bad file descriptor",
    "No child processes",
    "Resource deadlock avoided",
    "Cannot allocate memory",
    "Permission denied",
    "Bad address",
    "Block device required",
    "Resource busy",
    "File exists",
    "Cross-device link",
    "Operation not supported by device",
    "Not a directory",
    "Is a directory",
    "Invalid argument",
    "Too many open files in system",
    "Too many open files",
    "Inappropriate ioctl for device",
    "Text file busy",
    "File too large",
    "No space left on device",
    "Illegal seek",
    "Read-only file system",
    "Too many links",
    "Broken pipe",
    "Numerical argument out of domain",
    "Result too large",
    "Resource temporarily unavailable",
    "Operation now in progress",
};

} // namespace

const char *core_strerror(int err)
{
    if (err >= 0 && err < static_cast<int>(sizeof kText / sizeof kText[0]))
        return kText[err];
    switch (err) {
    case ZE_ENOTSUP: return "Operation not supported";
    case ZE_ELOOP: return "Too many levels of symbolic links";
    case ZE_ENAMETOOLONG: return "File name too long";
    case ZE_ENOTEMPTY: return "Directory not empty";
    case ZE_EDQUOT: return "Disc quota exceeded";
    case ZE_EFEATURE: return "Unsupported feature";
    case ZE_EBADMAGIC: return "Not a container superblock";
    case ZE_EOVERFLOW: return "Value too large to be stored in data type";
    case ZE_ECORRUPT: return "Corrupt object";
    default: break;
    }
    // Shared buffer per thread: unknown codes are rare and only printed.
    static thread_local char buf[32];
    // The longest result, for the lowest 32-bit int, takes 27 bytes with its terminator. The text
    // holds until the same thread asks for another unknown code.
    std::snprintf(buf, sizeof buf, "Unknown error: %d", err);
    return buf;
}

int core_errno_from_os(int e)
{
    // These cases must precede the range test: Linux's EAGAIN is 11, which would otherwise pass
    // through as ZE_EDEADLK.
    switch (e) {
    case 0: return 0;
    case EAGAIN: return ZE_EAGAIN;
    case EDEADLK: return ZE_EDEADLK;
    case ENAMETOOLONG: return ZE_ENAMETOOLONG;
    case ELOOP: return ZE_ELOOP;
    case ENOTEMPTY: return ZE_ENOTEMPTY;
    case EOPNOTSUPP: return ZE_ENOTSUP;
    case EDQUOT: return ZE_EDQUOT;
    case EINPROGRESS: return ZE_EINPROGRESS;
    default: break;
    }
    if (e >= 1 && e <= 34)
        return e;
    // Anything else, negative values included, becomes an I/O error, so a failure cannot turn into
    // 0.
    return ZE_EIO;
}
