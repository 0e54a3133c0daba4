// nxtool's volume sessions, shared by the verbs that work inside a volume:
// the container of an image mounted with one of its volumes, the free count
// printed after the mount and before the unmount, and path lookup.
#pragma once

#include <cstdint>

#include "nx/nx.h"
#include "nx/zemt.h"

struct nx_vol_session {
    nx_t *nx = nullptr;
    zemt_t *fs = nullptr;
};

// Prints "WHAT failed: ERR - TEXT"; 1, the verbs' exit status for it.
int nxtool_fail(const char *what, int err);
// A volume slot index (0 to NX_MAX_FILE_SYSTEMS - 1) in decimal.
bool nxtool_parse_index(const char *s, int *out);
// The slot of a trailing "-v INDEX" after a verb's `fixed` operands (-1
// without one); false for anything else after them.
bool nxtool_volume_tail(int argc, char **argv, int fixed, int *index);

// The container's free blocks (the space manager's figure, bitmap plus
// queued).
uint64_t nxtool_free_blocks(nx_t *nx);
void nxtool_print_free(nx_t *nx);
// Mounts the image's container and the volume of slot index (-1: the first
// one), read-only unless writable, and prints the free count. 0, or 1 after
// printing why (nothing stays mounted).
int nxtool_open_volume(const char *img, int index, bool writable, nx_vol_session *s);
// Commits what is open, prints the free count and unmounts both.
void nxtool_close_volume(nx_vol_session *s);
// The inode a path names from the root ("" and "/": the root); 2, 20 or 22.
int nxtool_lookup_path(zemt_t *fs, const char *path, jobj_inode_t **out);

int cmd_mkvol(int argc, char **argv);
int cmd_mkdir(int argc, char **argv);
int cmd_ls(int argc, char **argv);
int cmd_rmvol(int argc, char **argv);
int cmd_clone(int argc, char **argv);
// nxtool_data.cpp: a host file into a volume and back.
int cmd_put(int argc, char **argv);
int cmd_get(int argc, char **argv);
int cmd_snap(int argc, char **argv);
int cmd_snaps(int argc, char **argv);
int cmd_rmsnap(int argc, char **argv);
// get --snap NAME: the file as the named snapshot has it.
int nxtool_get_snapshot(const char *img, const char *path, const char *host, const char *snap, int index);
