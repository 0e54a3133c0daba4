// Resolution of paths taken from outside input beneath a root directory:
// nothing they name may lie outside the root, and with kConfinedNoSymlinks
// no symbolic link is followed on the way. Descriptors are O_CLOEXEC.
#pragma once

#include <sys/types.h>

#include <cstddef>

constexpr unsigned kConfinedNoSymlinks = 1;     // refuse every link on the way (ELOOP)
constexpr unsigned kConfinedCreateParents = 2;  // create missing directories on the way

// True when no component of the path is "..". Leading, doubled and
// trailing '/' and "." components are harmless and ignored by the calls.
bool confinedPathIsPlain(const char *rel);

// Opens a root directory for the calls below (O_PATH); -1 with errno.
int confinedOpenRoot(const char *root);

// Opens the directory holding the last component of `rel` beneath rootfd
// and copies that component to `leaf` (empty when rel names the root).
// Missing directories are created with `mode` under kConfinedCreateParents.
// The directory descriptor (O_PATH), or -1 with errno (ENAMETOOLONG when the
// leaf does not fit).
int confinedOpenParent(int rootfd, const char *rel, unsigned flags, mode_t mode, char *leaf, size_t leafSize);

// Opens `rel` itself beneath rootfd; the final component is not followed
// when it is a link (O_NOFOLLOW is added).
int confinedOpen(int rootfd, const char *rel, int openFlags, mode_t mode, unsigned flags);

// For tests: take the component walk even where openat2 exists.
void confinedUseWalkOnly(bool on);
