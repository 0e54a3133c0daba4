// Phases of the run sequence that this build does not carry yet. The
// container checks fail hard, so no run reports a container it could not
// examine as sound; the volume-record checks accept what they are given.
#include "tools/fsck_zemt/fsck_zemt.h"

#include "nx/core_errors.h"
#include "tools/fsck_zemt/fsck_log.h"

namespace {

// The container-level entries below end here: the name passed in reaches the log and
// FSCK_NOT_BUILT goes back as the result. Their output pointers stay unwritten, so a caller must
// not read them after this result.
int not_built(const char *routine)
{
    fsck_error("%s: not built yet\n", routine);
    return FSCK_NOT_BUILT;
}

int read_nx_sb(fsck_options *, nx_superblock_t **, int *, int) { return not_built("fsck_read_nx_sb"); }
int check_nx_sb(fsck_options *, nx_superblock_t *) { return not_built("fsck_nx_sb"); }
int find_checkpoint(fsck_options *, const nx_superblock_t *, nx_superblock_t **)
{
    return not_built("fsck_find_checkpoint");
}
int read_reaper(fsck_options *, const nx_superblock_t *, void **) { return not_built("fsck_read_reaper"); }
int check_reaper(fsck_options *, const nx_superblock_t *, void *) { return not_built("fsck_reaper"); }
int read_spaceman(fsck_options *, const nx_superblock_t *, void **) { return not_built("fsck_read_spaceman"); }
int check_spaceman(fsck_options *, const nx_superblock_t *, void *) { return not_built("fsck_spaceman"); }
int check_omap(fsck_options *, const nx_superblock_t *, const void *) { return not_built("fsck_omap"); }
int tree_walk(fsck_options *, const nx_superblock_t *, const void *, uint32_t, uint64_t, uint64_t, uint32_t, uint32_t,
              fsck_record_cb, tree_key_compare_fn, void *, int)
{
    return not_built("fsck_mtree");
}
int check_omap_snapshots(fsck_options *, const nx_superblock_t *, const void *, void *)
{
    return not_built("fsck_omap_snapshots");
}

// The volume-record entries report success without reading a record. The trailing int is not
// written, so a caller that reads it must set it first.
int check_zemt_sb(fsck_options *, const nx_superblock_t *, void *, int *) { return 0; }
int check_zemt_sb_counts(fsck_options *, const nx_superblock_t *, void *, const void *, int *) { return 0; }
int record_cb(dev_handle_t *, const nx_superblock_t *, const void *, const void *, uint32_t, const void *, uint32_t,
              void *, int *)
{
    return 0;
}
int snap_names_setup(fsck_options *) { return 0; }
void snap_names_teardown(fsck_options *) {}
int space_verify(fsck_options *, const nx_superblock_t *) { return 0; }

// The handle pointer is left unwritten on this refusal, so core_unmount has nothing to release.
int core_mount(const char *, void **) { return ZE_ENOTSUP; }
int core_check(void *) { return ZE_ENOTSUP; }
void core_unmount(void *) {}

const fsck_core_ops kCoreOps = {core_mount, core_check, core_unmount};

} // namespace

// The initialisers are positional and must follow the member order of fsck_phase_table. Entries
// with equal signatures, such as read_reaper and read_spaceman, would swap without a compile
// error. fs_key_compare_cb is the one entry not defined in the namespace above.
const fsck_phase_table fsck_phase_ops = {
    read_nx_sb,   check_nx_sb,       find_checkpoint, read_reaper,          check_reaper,
    read_spaceman, check_spaceman,   check_omap,      tree_walk,            check_omap_snapshots,
    check_zemt_sb, check_zemt_sb_counts, record_cb,   fs_key_compare_cb,    snap_names_setup,
    snap_names_teardown, space_verify,
};

// The pointer itself is not const, so another table can be put in its place at run time.
const fsck_core_ops *fsck_core = &kCoreOps;
