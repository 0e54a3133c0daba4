// The check phases of this build, as the run sequence calls them.
#include "tools/fsck_zemt/fsck_zemt.h"

#include "nx/core_errors.h"
#include "nx/nx_check.h"
#include "nx/nx_mount.h"
#include "tools/fsck_zemt/fsck_container.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_obj.h"
#include "tools/fsck_zemt/fsck_records.h"
#include "tools/fsck_zemt/fsck_space.h"

namespace {

// A null buffer is what makes this fail, and one that comes with err still 0 is turned into
// ZE_ECORRUPT so it cannot pass for success. A buffer returned with ZE_EBADMAGIC is still a
// success: the result is 0, *sb is set and *damaged is 1.
int read_nx_sb(fsck_options *o, nx_superblock_t **sb, int *damaged, int record)
{
    int err = 0;
    void *b = fsck_read_nx_sb(o->device, &err, record);
    if (!b)
        return err ? err : ZE_ECORRUPT;
    *sb = static_cast<nx_superblock_t *>(b);
    *damaged = err == ZE_EBADMAGIC;
    return 0;
}

int check_nx_sb(fsck_options *o, nx_superblock_t *sb)
{
    return fsck_nx_sb(sb, o, 0);
}

int find_checkpoint(fsck_options *o, const nx_superblock_t *sb0, nx_superblock_t **cp)
{
    return fsck_find_checkpoint(o->device, sb0, cp);
}

// The null pointer is the sole sign of failure, so any cause of a failed read comes back as
// ZE_ECORRUPT. The buffer is handed on through *reaper and is not freed here.
int read_reaper(fsck_options *o, const nx_superblock_t *cp, void **reaper)
{
    *reaper = fsck_read_reaper(o->device, cp, nullptr);
    return *reaper ? 0 : ZE_ECORRUPT;
}

int check_reaper(fsck_options *o, const nx_superblock_t *cp, void *reaper)
{
    return fsck_reaper(o->device, cp, reaper);
}

int read_spaceman(fsck_options *o, const nx_superblock_t *cp, void **sm)
{
    *sm = fsck_read_spaceman(o->device, cp, nullptr);
    return *sm ? 0 : ZE_ECORRUPT;
}

int check_spaceman(fsck_options *o, const nx_superblock_t *cp, void *sm)
{
    // The copy is as long as its checkpoint-map entry says; the read just
    // succeeded through that same entry.
    uint64_t paddr = 0;
    uint32_t size = 0;
    // If the lookup fails, the length given to fsck_spaceman falls back to one container block.
    if (_xp_get_obj_addr_and_size(o->device, cp, cp->nx_spaceman_oid, 0, OBJ_TYPE_SPACEMAN, &paddr, &size) != 0)
        size = cp->nx_block_size;
    return fsck_spaceman(cp, sm, size);
}

int check_omap(fsck_options *o, const nx_superblock_t *cp, const void *vsb)
{
    return fsck_omap(o->device, cp, vsb);
}

// The arguments change places on the way to fsck_mtree: subtype moves behind kind, and cmp goes
// before cb there but after it here.
int tree_walk(fsck_options *o, const nx_superblock_t *cp, const void *vsb, uint32_t subtype, uint64_t oid,
              uint64_t xid, uint32_t storage, uint32_t kind, fsck_record_cb cb, tree_key_compare_fn cmp, void *counts,
              int record)
{
    return fsck_mtree(o->device, cp, vsb, storage, oid, xid, kind, subtype, cmp, cb, counts, 0, 0, 0, nullptr, record,
                      nullptr);
}

// The number found goes into counts at the superblock offset ZSB_NUM_SNAPSHOTS, and only after a
// clean walk; a null counts just drops it.
int check_omap_snapshots(fsck_options *o, const nx_superblock_t *cp, const void *vsb, void *counts)
{
    uint64_t n = 0;
    int err = fsck_omap_snapshots(o->device, cp, vsb, &n);
    if (!err && counts)
        put_le64(counts, ZSB_NUM_SNAPSHOTS, n);
    return err;
}

int check_zemt_sb(fsck_options *o, const nx_superblock_t *cp, void *vsb, uint32_t slot, int *repair)
{
    return fsck_zemt_sb(cp, vsb, slot, repair, o);
}

int check_zemt_sb_counts(fsck_options *, const nx_superblock_t *, void *vsb, const void *counts, int *repair)
{
    return fsck_zemt_sb_counts(vsb, counts, repair);
}

// Pairs with snap_names_teardown: between the two calls fsck_snap_metadata also walks the
// snapshots' own extent-reference trees.
int snap_names_setup(fsck_options *)
{
    snap_name_table_init();
    return 0;
}

void snap_names_teardown(fsck_options *)
{
    snap_name_table_free();
}

// space_verify_run does not look at the build's off switch itself. With nothing recorded it has no
// extent to test.
int space_verify(fsck_options *o, const nx_superblock_t *cp, const void *sm)
{
    return space_verify_run(o->device, cp, sm);
}

// The "nxcheck" path: the core mounts the container read-only whatever the
// options say, without its own check at mount, so the check runs once.
int core_mount(const char *path, void **out)
{
    nx_mount_options_t mo;
    // mo has no initialiser and the two |= below read it, so the parse must come first.
    nx_mount_options_parse(nullptr, &mo);
    mo.nmo_flags |= NX_MOUNT_OPT_SKIP_SANITY;
    mo.nmo_mount_flags |= ZMNT_RDONLY;
    // Starts at null because *out is written on failure too.
    nx_t *nx = nullptr;
    int err = nx_mount(path, nullptr, &mo, &nx);
    *out = nx;
    return err;
}
int core_check(void *nx) { return nx_check(static_cast<nx_t *>(nx)); }
void core_unmount(void *nx) { nx_unmount(static_cast<nx_t *>(nx)); }

// The handle travels as void * and is cast back without a check, so core_check and core_unmount
// must be given what core_mount stored.
const fsck_core_ops kCoreOps = {core_mount, core_check, core_unmount};

} // namespace

// Filled by position, so the order must follow the members of fsck_phase_table. Entries of one
// signature, such as read_reaper and read_spaceman, can be swapped without a compile error.
const fsck_phase_table fsck_phase_ops = {
    read_nx_sb,    check_nx_sb,          find_checkpoint, read_reaper,       check_reaper,
    read_spaceman, check_spaceman,       check_omap,      tree_walk,         check_omap_snapshots,
    check_zemt_sb, check_zemt_sb_counts, fsck_fs_record,  fs_key_compare_cb, snap_names_setup,
    snap_names_teardown, space_verify,
};

// The pointer itself is not const and can be aimed at another table.
const fsck_core_ops *fsck_core = &kCoreOps;
