// Command line, container lookup, mount decision and the run sequence.
#include "tools/fsck_zemt/fsck_zemt.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hfs/hfs_messages/hfs_messages.h"
#include "nx/core_errors.h"
#include "platform/crypto_mount.h"
#include "platform/mounts.h"
#include "platform/registry.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_log.h"
#include "tools/fsck_zemt/fsck_messages.h"
#include "tools/fsck_zemt/fsck_obj.h"
#include "tools/fsck_zemt/fsck_space.h"

namespace {

constexpr uint32_t OBJ_TYPE_ZEMT = 13;
// Block-0 field that gates space verification.
constexpr size_t NX_SV_GATE_OFF = 1272;

// Reduces a path to the bare device name, dropping "/dev/" and then the r of a raw device:
// "/dev/rdisk1" and "disk1" both give "disk1". The result points into the argument.
const char *strip_dev(const char *p)
{
    if (std::strncmp(p, "/dev/", 5) == 0)
        p += 5;
    if (*p == 'r')
        p++;
    return p;
}

// A mount source names the device itself or one of its partitions: "disk1"
// covers "disk1" and "disk1s2" but not "disk10s2"; on Linux also "sda1" for
// "sda" and "nvme0n1p1" for "nvme0n1".
bool names_device(const std::string &source, const std::string &dev)
{
    if (dev.empty() || source.compare(0, dev.size(), dev) != 0)
        return false;
    // What follows the device name decides. For "disk1", the source "disk10s2" leaves "0s2", which
    // fits none of the rules below.
    const char *rest = source.c_str() + dev.size();
    if (!*rest)
        return true;
    if (rest[0] == 's' && std::isdigit(static_cast<unsigned char>(rest[1])))
        return true;
    // A name ending in a letter takes the partition digits directly, while one ending in a digit
    // needs a p between them. That keeps "nvme0n12" from counting as a partition of "nvme0n1".
    char last = dev.back();
    auto all_digits = [](const char *s) {
        if (!*s)
            return false;
        for (; *s; s++)
            if (!std::isdigit(static_cast<unsigned char>(*s)))
                return false;
        return true;
    };
    if (std::isalpha(static_cast<unsigned char>(last)) && all_digits(rest))
        return true;
    if (std::isdigit(static_cast<unsigned char>(last)) && rest[0] == 'p' && all_digits(rest + 1))
        return true;
    return false;
}

// How a run ended, turned into an exit status by fsck_check_container. In a full run, soft is a
// reported problem that still exits clean unless strict is set, and hard is a failure.
// hard_no_summary fails without the closing message, stop ends clean without it, and no_context
// means the message context could not be set up.
enum class outcome { ok, soft, hard, hard_no_summary, stop, no_context };

// Everything one container check holds. fsck_cleanup releases it, so run_sequence and check_volume
// may return at any step without freeing anything. sb0 is block 0, and cp is the superblock found
// through the checkpoint, which the later phases work from.
struct run_state {
    nx_superblock_t *sb0 = nullptr;
    nx_superblock_t *cp = nullptr;
    void *reaper = nullptr;
    void *sm = nullptr;
    void *vsb = nullptr;
    void *counts = nullptr;
    fsck_crypto_state crypto;
    // Set when a repair run was turned into a verify-only one because the root file system is
    // mounted from the container; a failure then still exits clean.
    bool forced_ro = false;
    msg_ctx *msg = nullptr;
};

// Soft, unless the phase is one this build lacks.
outcome soft_or_missing(int err)
{
    return err == FSCK_NOT_BUILT ? outcome::hard : outcome::soft;
}

// Releases whatever the run got as far as acquiring. The order matters for an encrypted volume:
// o->device may be the decrypted view, which has to be closed before its mount is undone, and the
// container's own handle in crypto.saved goes after that.
void fsck_cleanup(fsck_options *o, run_state *r)
{
    if (o->device) {
        dev_close(o->device);
        o->device = nullptr;
    }
    std::free(r->sm);
    r->sm = nullptr;
    space_verify_free();
    if (r->msg) {
        msg_ctx_destroy(r->msg);
        r->msg = nullptr;
        // The shared run state points at the same context, so it is cleared too and does not
        // dangle.
        fsck_run().msg = nullptr;
    }
    if (r->crypto.up) {
        if (pf_crypto_unmount(pf_crypto_mount_cfg()->mountpoint) != 0)
            fsck_error("crypto unmount failure\n");
        r->crypto.up = false;
    }
    if (r->crypto.saved) {
        dev_close(r->crypto.saved);
        r->crypto.saved = nullptr;
    }
    std::free(r->reaper);
    std::free(r->vsb);
    std::free(r->counts);
    std::free(r->cp);
    std::free(r->sb0);
    r->reaper = r->vsb = r->counts = nullptr;
    r->cp = r->sb0 = nullptr;
}

// Checks one volume: its superblock, object map, root tree, snapshot metadata, extent-reference
// tree and object map snapshots, and last the counts gathered on the way. The first error ends it,
// and what it holds in r is left for fsck_cleanup.
outcome check_volume(fsck_options *o, run_state *r, const fsck_phase_table *ph, uint32_t slot, uint64_t fs_oid)
{
    msg_ctx *m = r->msg;
    const nx_superblock_t *cp = r->cp;
    const uint32_t bs = cp->nx_block_size;
    const uint64_t xid = cp->nx_o.o_xid;

    std::free(r->counts);
    // A zeroed block addressed with the same ZSB_ offsets as a volume superblock. The tree walks
    // receive it, and check_zemt_sb_counts gets it at the end together with the real superblock.
    r->counts = std::calloc(1, bs > 1024 ? bs : 1024);
    if (!r->counts)
        return outcome::hard;
    put_le64(r->counts, ZSB_NEXT_OBJ_ID, 16);
    msg_print_number(m, 205);

    uint64_t vaddr = 0;
    uint32_t vsize = 0;
    // The address and size are kept because a repaired superblock is written back to the same
    // place.
    r->vsb = read_obj(o->device, cp, nullptr, OBJ_VIRTUAL, fs_oid, xid, 0, OBJ_TYPE_ZEMT, 0, &vaddr, &vsize, 1,
                      nullptr);
    if (!r->vsb) {
        msg_print_number(m, 306);
        return outcome::hard;
    }
    // Shared by both superblock phases, so fixes from either lead to a single write after the
    // counts have been checked.
    int repair = 0;
    int err = ph->check_zemt_sb(o, cp, r->vsb, slot, &repair);
    // Not an error: the phase asks for the whole run to end, and fsck_check_container exits clean
    // without a closing message.
    if (err == FSCK_PHASE_STOP)
        return outcome::stop;
    if (err) {
        msg_print_number(m, 306);
        return soft_or_missing(err);
    }
    msg_print_number(m, 203);
    if ((err = ph->check_omap(o, cp, r->vsb))) {
        msg_print_number(m, 304);
        return outcome::hard;
    }
    const void *vsb = r->vsb;
    // The flag marks an unencrypted volume, so a clear bit means an encrypted one.
    bool encrypted = !(le64(vsb, ZSB_FS_FLAGS_OFF) & ZSB_FS_UNENCRYPTED);
    if (encrypted) {
        // On success o->device is the decrypted view, and the walks below read through it until
        // fsck_crypto_unmount brings the container device back.
        int c = fsck_crypto_mount(o, &r->crypto, slot, bs);
        if (c)
            return c == FSCK_SOFT_FAILURE ? outcome::soft : outcome::hard;
    }
    msg_print_number(m, 206);
    // One stored field holds both the storage class and the kind of a tree; the two helpers in the
    // call below take it apart.
    uint32_t t = le32(vsb, ZSB_ROOT_TREE_TYPE);
    if ((err = ph->tree_walk(o, cp, vsb, 14, le64(vsb, ZSB_ROOT_TREE_OID), xid, tree_type_storage(t),
                             tree_type_kind(t), ph->record_cb, ph->key_compare, r->counts, 0))) {
        msg_print_number(m, 307);
        return soft_or_missing(err);
    }
    uint64_t snap_oid = le64(vsb, ZSB_SNAP_META_TREE_OID);
    // Zero means the volume has no snapshot metadata tree, and the object map snapshot check
    // further down is skipped as well.
    if (snap_oid) {
        msg_print_number(m, 208);
        t = le32(vsb, ZSB_SNAP_META_TREE_TYPE);
        err = ph->snap_names_setup(o);
        // Its nodes are recorded like the extent-ref tree's: unrecorded, the
        // over-allocation pass would offer to free them. The second walk
        // records the same nodes for the same owners, which is no overlap.
        for (int pass = 0; !err && pass < 2; pass++)
            err = ph->tree_walk(o, cp, vsb, 16, snap_oid, xid, tree_type_storage(t), tree_type_kind(t), ph->record_cb,
                                ph->key_compare, r->counts, 1);
        // Runs after a failed setup or walk too, before the error is looked at, so the names never
        // outlive this step.
        ph->snap_names_teardown(o);
        if (err) {
            msg_print_number(m, 309);
            return soft_or_missing(err);
        }
    }
    msg_print_number(m, 207);
    t = le32(vsb, ZSB_EXTENTREF_TREE_TYPE);
    if ((err = ph->tree_walk(o, cp, vsb, 15, le64(vsb, ZSB_EXTENTREF_TREE_OID), xid, tree_type_storage(t),
                             tree_type_kind(t), ph->record_cb, ph->key_compare, r->counts, 1))) {
        msg_print_number(m, 308);
        return soft_or_missing(err);
    }
    if (snap_oid) {
        msg_print_number(m, 204);
        if ((err = ph->check_omap_snapshots(o, cp, vsb, r->counts))) {
            msg_print_number(m, 305);
            return soft_or_missing(err);
        }
    }
    // The counts check and the write-back below work on the container device again.
    if (encrypted)
        fsck_crypto_unmount(o, &r->crypto);
    if ((err = ph->check_zemt_sb_counts(o, cp, r->vsb, r->counts, &repair))) {
        msg_print_number(m, 306);
        return soft_or_missing(err);
    }
    // A read-only-compatible feature met after a repair was accepted turned
    // the run read-only: nothing may be written now.
    if (repair && !o->no_write && write_obj(o->device, cp, nullptr, r->vsb, 0, vaddr, vsize) != 0) {
        msg_print_number(m, 306);
        return outcome::hard;
    }
    std::free(r->vsb);
    // The next volume assigns its own superblock here without freeing the old one, so the pointer
    // must not be left behind.
    r->vsb = nullptr;
    return outcome::ok;
}

// Runs the phases over the whole container and returns at the first one that fails. The phases
// come from the table ph, so a caller can supply its own. Whatever has been opened or allocated
// stays in o and r for fsck_cleanup.
outcome run_sequence(fsck_options *o, run_state *r, const fsck_phase_table *ph)
{
    // Step 2: the run's message context.
    r->msg = msg_ctx_create(&fsck_msg_profile);
    if (!r->msg) {
        fsck_error("Could not initialize message output\n");
        return outcome::no_context;
    }
    msg_set_answer(r->msg, static_cast<uint32_t>(o->answer));
    msg_set_output(r->msg, static_cast<uint32_t>(o->output_format));
    if (msg_ctx_add_table(r->msg, fsck_msg_table) != 0) {
        fsck_error("Could not initialize ZEMT-specific messages\n");
        return outcome::no_context;
    }
    msg_set_log_writer(r->msg, msg_log_writer);
    fsck_run().msg = r->msg;
    msg_ctx *m = r->msg;

    // Steps 3-4: may the device be opened, and how.
    int mounted = 0, ro = 0, root = 0;
    int err = dev_is_mounted(o->container_path, &mounted, &ro, &root);
    if (err) {
        fsck_error("dev_is_mounted(%s) failed with error: %s.\n", o->container_path, core_strerror(err));
        return outcome::hard;
    }
    // A verify-only run opens read-only, while a repair asks for read-write with a shared lock.
    // The mount checks below can only lower this to read-only.
    int flags = o->no_write ? O_RDONLY : (FSCK_OPEN_SHLOCK | O_RDWR);
    // Mounted with write access, so the contents may change during the check. If one volume was
    // named and it is not itself mounted, it may still be verified. In the other cases the run
    // must be verify-only and must have been asked for with -l.
    if (mounted && !ro) {
        bool all_rules = true;
        if (o->volume_index != -1) {
            int vm = 0, vro = 0, vroot = 0;
            if ((err = dev_is_mounted(o->device_path, &vm, &vro, &vroot))) {
                fsck_error("dev_is_mounted(%s) failed with error: %s.\n", o->device_path, core_strerror(err));
                return outcome::hard;
            }
            if (!vm) {
                all_rules = false;
                if (!o->no_write) {
                    fsck_error("live repair of a volume is not supported yet.\n");
                    return outcome::hard;
                }
                // The container is in use even though this volume is not, so the device is opened
                // for reading only.
                flags = O_RDONLY;
            }
        }
        if (all_rules) {
            if (!o->no_write) {
                fsck_error("container %s is mounted with write access.\n", o->container_path);
                return outcome::hard;
            }
            if (!o->live) {
                fsck_error("container %s is mounted with write access. Re-run with (-l) to freeze volume.\n",
                           o->container_path);
                return outcome::hard;
            }
            flags = O_RDONLY;
        }
    } else if (mounted) {
        // Mounted read-only: verifying may go on as it is. A repair is refused, unless each mount
        // found for the container is the root file system; then the run continues as verify-only.
        if (!o->no_write) {
            if (!root) {
                fsck_error("container %s is mounted.\n", o->container_path);
                return outcome::hard;
            }
            o->answer = 1;
            o->no_write = 1;
            // The message context was given the old answer earlier, so changing o->answer alone
            // would leave it saying yes to questions.
            msg_set_answer(m, MSG_ANSWER_NO);
            r->forced_ro = true;
        }
        flags = O_RDONLY;
    }

    // Step 5.
    if ((err = fsck_open_device(o->container_path, flags, &o->device))) {
        fsck_error("device %s failed to open with error: %s.\n", o->container_path, core_strerror(err));
        return outcome::hard;
    }

    // Step 6: block 0.
    int damaged = 0;
    // A block 0 that can't be read ends the run here. One that was read but is reported damaged
    // goes on, because the checkpoint superblock may replace it later.
    if (ph->read_nx_sb(o, &r->sb0, &damaged, !o->quick) != 0 || !r->sb0)
        return outcome::hard_no_summary;

    msg_print_number(m, 101);
    msg_print_number(m, 201);
    if (!damaged && (err = ph->check_nx_sb(o, r->sb0))) {
        msg_print_number(m, 301);
        return outcome::hard;
    }
    // A block 0 reported damaged was not checked: never rescale the device
    // to a size no container can have.
    uint32_t bs0 = r->sb0->nx_block_size;
    // The last test is zero only for a power of two: 4096 & 4095 is 0, but 6144 & 6143 is 4096.
    if (bs0 < NX_MIN_BLOCK_SIZE || bs0 > NX_MAX_BLOCK_SIZE || (bs0 & (bs0 - 1))) {
        msg_print_number(m, 301);
        return outcome::hard;
    }
    // Set before the checkpoint is looked for, so that the device is already using the container's
    // own block size.
    dev_set_block_size(o->device, bs0);
    if ((err = ph->find_checkpoint(o, r->sb0, &r->cp)) || !r->cp) {
        msg_print_number(m, 303);
        return outcome::hard;
    }
    const nx_superblock_t *cp = r->cp;

    // A quick check ends once a checkpoint has been found. A damaged block 0 then makes the result
    // dirty, with no question asked and nothing written.
    if (o->quick) {
        if (damaged) {
            msg_print_number(m, 301);
            return outcome::soft;
        }
        return outcome::ok;
    }

    if (damaged) {
        // Any answer but yes fails the run, since the later steps expect a valid block 0.
        if (msg_ask(m, "Fix corrupt nx_sb? ") != 1) {
            msg_print_number(m, 301);
            return outcome::hard;
        }
        // Block 0 is replaced by the checkpoint's superblock in memory as well, because sb0 is
        // read again before space verification.
        std::memcpy(r->sb0, cp, sizeof(nx_superblock_t));
        if (write_obj(o->device, cp, nullptr, r->sb0, 0, 0, cp->nx_block_size) != 0) {
            msg_print_number(m, 301);
            return outcome::hard;
        }
    }

    if ((err = ph->read_reaper(o, cp, &r->reaper)))
        return outcome::hard;
    if ((err = ph->check_reaper(o, cp, r->reaper)))
        return soft_or_missing(err);

    msg_print_number(m, 202);
    if ((err = ph->read_spaceman(o, cp, &r->sm))) {
        msg_print_number(m, 302);
        return outcome::hard;
    }
    if ((err = ph->check_spaceman(o, cp, r->sm))) {
        msg_print_number(m, 302);
        return soft_or_missing(err);
    }

    msg_print_number(m, 203);
    if ((err = ph->check_omap(o, cp, nullptr))) {
        msg_print_number(m, 304);
        return outcome::hard;
    }

    // Volumes.
    uint32_t max_fs = cp->nx_max_file_systems < NX_MAX_FILE_SYSTEMS ? cp->nx_max_file_systems : NX_MAX_FILE_SYSTEMS;
    // max_fs is the stored limit capped at NX_MAX_FILE_SYSTEMS, so a bad value on disk can't take
    // the loop past the slot table.
    for (uint32_t slot = 0; slot < max_fs; slot++) {
        // An index of -1 selects all volumes; any other value selects that one slot.
        if (o->volume_index != -1 && static_cast<uint32_t>(o->volume_index) != slot)
            continue;
        uint64_t fs_oid = cp->nx_fs_oid[slot];
        // A zero object id marks an unused slot.
        if (!fs_oid)
            continue;
        outcome v = check_volume(o, r, ph, slot, fs_oid);
        // The first volume that doesn't come out ok ends the run, so later volumes and space
        // verification are skipped.
        if (v != outcome::ok)
            return v;
    }

    // Reached only when each check before it has passed, so the walks have finished recording. A
    // nonzero gate field in block 0 skips it.
    if (space_verify_enabled() && le64(r->sb0, NX_SV_GATE_OFF) == 0) {
        msg_print_number(m, 209);
        if ((err = ph->space_verify(o, cp, r->sm))) {
            msg_print_number(m, 310);
            return soft_or_missing(err);
        }
        // Needs the blocks of all volumes: after a check of one volume, those of the others would
        // look allocated but unowned. An error here is only a warning and leaves the outcome ok.
        if (o->volume_index == -1 && !damaged && (err = space_verify_overallocation(o->device, cp, r->sm)))
            fsck_warn("Error while verifying overallocation: %d,%s\n", err, core_strerror(err));
    }
    return outcome::ok;
}

} // namespace

// Decrypted view of volume `slot` in place of the container device.
int fsck_crypto_mount(fsck_options *o, fsck_crypto_state *r, uint32_t slot, uint32_t block_size)
{
    // The container handle is parked here and o->device stays null until the view is open. On the
    // failure paths below it is fsck_cleanup that closes the parked handle.
    r->saved = o->device;
    o->device = nullptr;
    const char *cpath = o->container_path;
    // The volume's device is the container's raw path with "/dev/r" taken
    // off; any other path has no volume devices to mount.
    if (std::strncmp(cpath, "/dev/r", 6) != 0 || cpath[6] == '\0') {
        fsck_error("nowhere to mount crypto dev\n");
        return FSCK_SOFT_FAILURE;
    }
    char *voldev = nullptr;
    // Slots count from 0 and volume devices from 1: "/dev/rdisk2" with slot 0 gives
    // "/dev/disk2s1".
    if (asprintf(&voldev, "/dev/%ss%d", cpath + 6, static_cast<int>(slot + 1)) < 0) {
        fsck_error("asprintf: %s\n", core_strerror(ZE_ENOMEM));
        return FSCK_EXIT_FAILED;
    }
    std::string vol = voldev;
    std::free(voldev);
    const char *mp = pf_crypto_mount_cfg()->mountpoint;
    // A mountpoint outside the root file system is treated as having nowhere to mount, which is a
    // soft failure.
    if (!pf_path_on_root_fs(mp)) {
        fsck_error("nowhere to mount crypto dev\n");
        return FSCK_SOFT_FAILURE;
    }
    pf_crypto_mount_result m = pf_crypto_mount(vol.c_str());
    if (m.stage != PF_CM_OK) {
        // Stands for the stages that carry no system error of their own, an abnormal end or a
        // nonzero exit status.
        int err = ZE_EIO;
        switch (m.stage) {
        case PF_CM_SPAWN_FAILED:
            err = core_errno_from_os(m.err);
            fsck_error("mount_zemt: %s\n", core_strerror(err));
            break;
        case PF_CM_WAIT_FAILED:
            fsck_error("waitpid(mount_zemt) failed (pid=%d, errno=%d)\n", static_cast<int>(m.pid), m.err);
            err = core_errno_from_os(m.err);
            break;
        case PF_CM_ABNORMAL:
            fsck_error("mount_zemt didn't exit?\n");
            break;
        default:
            fsck_error("mount_zemt exit status %d\n", m.status);
            break;
        }
        fsck_error("device %s failed to open with error: %s.\n", vol.c_str(), core_strerror(err));
        return FSCK_SOFT_FAILURE;
    }
    // Set before the open, so that fsck_cleanup undoes the mount even when opening the view fails.
    r->up = true;
    // The mountpoint path itself is opened in place of a device, and without asking for the shared
    // lock.
    int err = fsck_open_device(mp, o->no_write ? O_RDONLY : O_RDWR, &o->device);
    if (err) {
        fsck_error("device %s failed to open with error: %s.\n", mp, core_strerror(err));
        return FSCK_EXIT_FAILED;
    }
    // The view has a new handle, which needs the container's block size set again.
    dev_set_block_size(o->device, block_size);
    return 0;
}

// Reverses fsck_crypto_mount: the view is closed before its mount is undone, and the parked
// container handle becomes o->device again. A failed unmount is reported but does not stop the
// run.
void fsck_crypto_unmount(fsck_options *o, fsck_crypto_state *r)
{
    if (o->device)
        dev_close(o->device);
    o->device = r->saved;
    r->saved = nullptr;
    if (r->up) {
        if (pf_crypto_unmount(pf_crypto_mount_cfg()->mountpoint) != 0)
            fsck_error("crypto unmount failure\n");
        r->up = false;
    }
}

void usage()
{
    fsck_print("usage: fsck_zemt [options] <device_path>\n");
    fsck_print("       -f            (IGNORED) force checking if volume was unmounted cleanly\n");
    fsck_print("       -q            quick check if the superblock and checkpoint superblock are valid.\n");
    fsck_print("       -y            always repair (answer \"yes\" to questions)\n");
    fsck_print("       -n            verify only (answer \"no\" to questions)\n");
}

// Returns 0 with device_path pointing into argv, or 1 after printing the usage. Options apply from
// left to right, and n, p, q and y each set answer, quick and no_write together, so the last of
// them wins: -q -y is a full repair run. An answer of 1 means no and 2 means yes.
int fsck_parse_args(int argc, char **argv, fsck_options *o, fsck_settings *s)
{
    // Starting at 0x100 keeps the long-only options clear of the single-character codes.
    enum { OPT_NEWFSCK = 0x100, OPT_NXCHECK };
    static const struct option longopts[] = {
        {"debug", no_argument, nullptr, 'd'},     {"force", no_argument, nullptr, 'f'},
        {"outputgui", no_argument, nullptr, 'g'}, {"no", no_argument, nullptr, 'n'},
        {"preen", no_argument, nullptr, 'p'},     {"quick", no_argument, nullptr, 'q'},
        {"outputxml", no_argument, nullptr, 'x'}, {"yes", no_argument, nullptr, 'y'},
        {"newfsck", no_argument, nullptr, OPT_NEWFSCK},
        {"nxcheck", no_argument, nullptr, OPT_NXCHECK},
        {nullptr, 0, nullptr, 0},
    };
    optind = 0;  // full reinitialisation: several runs may share a process
    // Turns off getopt's own messages; the usage text is printed instead.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "dfglpnqxyZ", longopts, nullptr)) != -1) {
        switch (c) {
        case 'd': o->debug = 1; break;
        case 'f': fsck_warn("option -f is not implemented, ignoring\n"); break;
        case 'g': o->output_format = FSCK_OUTPUT_GUI; break;
        case 'l': o->live = 1; break;
        case 'n': o->answer = 1; o->quick = 0; o->no_write = 1; break;
        case 'p': o->answer = 2; o->quick = 1; o->no_write = 0; break;
        case 'q': o->answer = 1; o->quick = 1; o->no_write = 1; break;
        case 'x': o->output_format = FSCK_OUTPUT_XML; break;
        case 'y': o->answer = 2; o->quick = 0; o->no_write = 0; break;
        case 'Z': s->strict = true; break;
        case OPT_NEWFSCK: s->check_mode = 0; break;
        case OPT_NXCHECK: s->check_mode = 1; break;
        default:
            usage();
            return 1;
        }
    }
    // Exactly one operand, the device path, must remain after the options.
    if (argc - optind != 1) {
        usage();
        return 1;
    }
    o->device_path = argv[optind];
    return 0;
}

// Opens the device and returns 0 or a core error. If the lock can't be taken, the handle is closed
// and *dev set to null, so the caller never gets a device without the lock it asked for.
int fsck_open_device(const char *path, int flags, dev_handle_t **dev)
{
    // The lock request is ours, not open(2)'s: open read-write, then share-
    // lock the descriptor so that no one opens the device exclusively.
    bool lock = flags & FSCK_OPEN_SHLOCK;
    int err = dev_init(path, flags & ~FSCK_OPEN_SHLOCK, dev);
    if (err)
        return err;
    // LOCK_NB makes a conflicting lock fail at once instead of waiting for its holder.
    if (lock && flock((*dev)->dh_fd, LOCK_SH | LOCK_NB) != 0) {
        err = core_errno_from_os(errno);
        dev_close(*dev);
        *dev = nullptr;
        return err;
    }
    return 0;
}

// Looks a disk name up in the registry and returns the raw path of its container, allocated for
// the caller to free, or null after a warning. *volume_index becomes the slot when the name is a
// volume, and stays -1 when it is the container or the lookup fails.
char *get_container_device(const char *device_path, int32_t *volume_index)
{
    *volume_index = -1;
    const char *name = strip_dev(device_path);
    if (std::strncmp(name, "disk", 4) != 0) {
        fsck_warn("%s: not a valid disk name/path\n", device_path);
        return nullptr;
    }
    uint64_t entry;
    if (pf_registry_find_bsd(name, &entry) != 0) {
        fsck_warn("%s: couldn't find ZEMT container\n", name);
        return nullptr;
    }
    uint64_t container = entry;
    int32_t index = -1;
    if (pf_registry_conforms_to(entry, "TazelZEMTVolume")) {
        std::string loc;
        int e = pf_registry_location(entry, &loc);
        if (e) {
            fsck_warn("%s: registry error 0x%x from %s\n", name, e, "pf_registry_location");
            return nullptr;
        }
        // The location text counts volumes from 1, so "3" becomes slot 2.
        index = static_cast<int32_t>(std::strtol(loc.c_str(), nullptr, 10)) - 1;
        uint64_t p1, p2;
        // The container is two levels above the volume in the registry, hence the two parent
        // lookups.
        if ((e = pf_registry_parent(entry, &p1)) || (e = pf_registry_parent(p1, &p2))) {
            fsck_warn("%s: registry error 0x%x from %s\n", name, e, "pf_registry_parent");
            return nullptr;
        }
        container = p2;
    }
    std::string bsd;
    if (int e = pf_registry_properties(container, &bsd)) {
        fsck_warn("%s: registry error 0x%x from %s\n", name, e, "pf_registry_properties");
        return nullptr;
    }
    if (bsd.empty()) {
        fsck_warn("%s: can't get BSD name of container\n", name);
        return nullptr;
    }
    // With "/dev/r" and the terminator, the longest path takes 6 + 25 + 1 = 32 bytes.
    if (bsd.size() > 25) {
        fsck_warn("%s: can't create path to container\n", name);
        return nullptr;
    }
    std::string path = "/dev/r" + bsd;
    char *out = strdup(path.c_str());
    // Set only when the path could be copied, so a null result leaves the index at -1.
    if (out)
        *volume_index = index;
    return out;
}

// Combines the mounts of the device and its partitions into three flags. One writable mount clears
// readonly, and one mount that isn't the root clears root. Returns a core error if the mount list
// can't be read.
int dev_is_mounted(const char *path, int *mounted, int *readonly, int *root)
{
    *mounted = 0;
    *readonly = 1;
    *root = 0;
    std::string dev = strip_dev(path);
    std::vector<pf_mount> mounts;
    if (int e = pf_mounts_list(&mounts))
        return core_errno_from_os(e);
    bool all_root = true;
    for (const auto &mnt : mounts) {
        if (!names_device(strip_dev(mnt.source.c_str()), dev))
            continue;
        *mounted = 1;
        if (!mnt.readonly)
            *readonly = 0;
        if (!mnt.is_root)
            all_root = false;
    }
    // readonly began as 1 and no mount was there to clear it, so an unmounted device is set to 0
    // here.
    if (!*mounted)
        *readonly = 0;
    *root = *mounted && all_root;
    return 0;
}

// The check chosen by --nxcheck: mounts the container through fsck_core, runs its checker and
// unmounts before the result is looked at. Returns 1 if the mount or the check fails.
int fsck_nx_check(fsck_options *o)
{
    fsck_print("Checking %s\n", o->container_path);
    void *nx = nullptr;
    int err = fsck_core->mount(o->container_path, &nx);
    if (err) {
        fsck_error("can't mount nx: %s\n", core_strerror(err));
        return 1;
    }
    fsck_print("Checking with nx_check.\n");
    err = fsck_core->check(nx);
    fsck_core->unmount(nx);
    return err ? 1 : 0;
}

// Fills in the shared run state, runs the sequence and turns its outcome into an exit status.
// Cleanup comes last because the closing messages still need r.msg.
int fsck_check_container(fsck_options *o, const fsck_settings *s, const fsck_phase_table *ph)
{
    fsck_run_state &run = fsck_run();
    run.debug = o->debug;
    run.device_name = o->device_path;
    // Recording has to be set up before the phases run. A quick run never reaches the tree walks,
    // so it goes without.
    if (!o->quick)
        space_verify_init();

    run_state r;
    outcome out = run_sequence(o, &r, ph);

    int status;
    if (out == outcome::stop) {
        status = FSCK_EXIT_CLEAN;
    } else if (out == outcome::hard_no_summary) {
        status = FSCK_EXIT_FAILED;
    } else if (o->quick) {
        if (out == outcome::ok) {
            fsck_print("QUICKCHECK ONLY; FILESYSTEM CLEAN\n");
            status = FSCK_EXIT_CLEAN;
        } else {
            fsck_print("QUICKCHECK ONLY; FILESYSTEM DIRTY\n");
            status = FSCK_EXIT_DIRTY;
        }
    } else if (out == outcome::no_context) {
        // Tested ahead of the branches that print through r.msg, which may be null here.
        status = FSCK_EXIT_FAILED;
    } else if (out == outcome::ok) {
        msg_print_number(r.msg, 104, o->device_path);
        status = FSCK_EXIT_CLEAN;
    } else {
        msg_print_number(r.msg, 106, o->device_path);
        int code = out == outcome::soft ? (s->strict ? FSCK_EXIT_FAILED : FSCK_SOFT_FAILURE) : FSCK_EXIT_FAILED;
        // A soft failure has been reported by now but exits clean, and so does any failure of a
        // run that was forced to verify-only. With strict set, a soft failure becomes a failed
        // exit instead.
        if (code == FSCK_SOFT_FAILURE || r.forced_ro)
            status = FSCK_EXIT_CLEAN;
        else
            status = FSCK_EXIT_FAILED;
    }
    fsck_cleanup(o, &r);
    return status;
}

// Parses the arguments, finds the container and runs one of the two checks. The phase table lets a
// caller replace the phases; null selects fsck_phase_ops.
int fsck_main_with(int argc, char **argv, const fsck_phase_table *phases)
{
    fsck_options o;
    fsck_settings s;
    if (fsck_parse_args(argc, argv, &o, &s) != 0)
        return FSCK_EXIT_USAGE;
    if (access(o.device_path, F_OK) != 0) {
        fsck_error("unable to access %s: %s\n", o.device_path, core_strerror(core_errno_from_os(errno)));
        return FSCK_EXIT_USAGE;
    }
    o.container_path = get_container_device(o.device_path, &o.volume_index);
    // A path for which no container was found is taken as the container itself, with all its
    // volumes. Copying it means container_path is heap memory in both cases and can be freed
    // below.
    if (!o.container_path) {
        o.container_path = strdup(o.device_path);
        o.volume_index = -1;
        if (!o.container_path)
            return FSCK_EXIT_FAILED;
    }
    fsck_run().line_buffering = false;
    fsck_run().buffered_mode = false;
    int status = s.check_mode == 1 ? fsck_nx_check(&o)
                                   : fsck_check_container(&o, &s, phases ? phases : &fsck_phase_ops);
    std::free(o.container_path);
    return status;
}

int fsck_main(int argc, char **argv)
{
    return fsck_main_with(argc, argv, nullptr);
}
