// Block and raw device paths named by one device operand, as the formatter
// and the mounter take it: "disk3s2", "/dev/disk3s2", "rdisk3s2" and
// "/dev/rdisk3s2" all name /dev/disk3s2 and /dev/rdisk3s2, but only when the
// rest after the prefix is one whitespace-free word, both paths fit and both
// exist; any other operand ("disk.img", "/dev/disk/by-id/x", an image file)
// serves unchanged as both paths.
#pragma once

#include <cstddef>

constexpr size_t PF_DEV_PATH_LEN = 1024;

typedef bool (*pf_path_exists_fn)(const char *path);

// 0, or 63 (name too long) when the operand itself does not fit a path
// buffer. exists null: the path can be examined (stat).
int pf_device_paths(const char *operand, char block[PF_DEV_PATH_LEN], char raw[PF_DEV_PATH_LEN],
                    pf_path_exists_fn exists);

// The registry's BSD name of a device path: a leading "/dev/" dropped.
const char *pf_bsd_name(const char *path);
