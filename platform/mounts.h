// Stand-in for the platform's mount table as the checker uses it. On Linux
// the table comes from /proc/self/mounts; tests install a fake lister.
#pragma once

#include <string>
#include <vector>

struct pf_mount {
    std::string source;       // device the file system is mounted from
    std::string mountpoint;
    bool readonly;
    bool is_root;             // the root file system
    std::string type;         // the file-system type ("zemt": a stand-in mount)
};

typedef int (*pf_mounts_lister)(std::vector<pf_mount> *out);

// 0 and every mounted file system, or an errno. "/dev/root" stands for the
// root's device and is replaced by the block device of the root's st_dev.
int pf_mounts_list(std::vector<pf_mount> *out);
// True when the path can be examined, lies on the root file system and has
// no file system mounted on it.
bool pf_path_on_root_fs(const char *path);

// Replace the lister (null: back to the real one).
void pf_mounts_set_fake(pf_mounts_lister lister);
