// Mounting a container at a checkpoint and unmounting it.
#include "nx/nx_mount.h"

#include <fcntl.h>

#include <cstring>
#include <initializer_list>

#include "nx/checkpoint.h"
#include "nx/core_util.h"
#include "nx/jobj/name_hash.h"
#include "nx/nx_blockout.h"
#include "nx/obj/obj_cache.h"
#include "nx/reaper.h"
#include "nx/spaceman.h"
#include "nx/tx.h"

int nx_mount_update(nx_t *) { return ZE_ENOTSUP; }

// Opens the device, or takes over the given handle, and reads block 0 at the container's own block
// size. On success the caller owns both the device and the buffer, which must be freed with the
// returned size. On failure the device is closed, including one that was passed in.
int nx_dev_init(const char *path, dev_handle_t *handle, int readonly, dev_handle_t **out_dev, void **out_sb,
                uint32_t *out_size)
{
    const char *F = "nx_dev_init";
    *out_dev = nullptr;
    *out_sb = nullptr;
    *out_size = 0;
    dev_handle_t *dev = handle;
    int err = 0;
    if (!dev) {
        err = dev_init(path, readonly ? O_RDONLY : O_RDWR, &dev);
        if (err) {
            log_err(F, __LINE__, "device initialization failed: %d\n", err);
            return err;
        }
    }
    const uint32_t dev_bs = dev_block_size(dev);
    const uint64_t dev_count = dev_block_count(dev);
    // The container's block size is not known until block 0 has been read, so the first read uses
    // 4096 bytes or the device block size, whichever is larger.
    uint32_t n = dev_bs > 4096 ? dev_bs : 4096;
    void *buf = nullptr;
    // The first pass may find that the guess was wrong, and the second reads again at the recorded
    // size. If the superblock says 16384, pass 0 reads 4096 bytes, sees the mismatch, and pass 1
    // reads 16384.
    for (int pass = 0; pass < 2; pass++) {
        if (!dev_bs || n % dev_bs) {
            log_err(F, __LINE__, "error: block size %d is not an even multiple of device block size %d\n", int(n),
                    int(dev_bs));
            err = ZE_EINVAL;
            break;
        }
        // One device block must equal n bytes, so that reading a single block fills the buffer.
        if (n > dev_bs && (err = dev_set_block_size(dev, n)))
            break;
        buf = core_malloc(n);
        if (!buf) {
            log_err(F, __LINE__, "couldn't allocate memory for superblock of size %d\n", int(n));
            err = ZE_ENOMEM;
            break;
        }
        err = dev_read(dev, 0, 1, buf, nullptr);
        if (err) {
            log_err(F, __LINE__, "couldn't read superblock of size %d\n", int(n));
            break;
        }
        const nx_superblock_t *sb = static_cast<const nx_superblock_t *>(buf);
        err = nx_superblock_sanity_check(sb, n, 0);
        // The container must fit on the device, and the products are taken in 128 bits because
        // both sizes and counts may be large. A container of 1000 blocks of 4096 bytes needs 8000
        // device blocks of 512, so 7999 is corruption.
        if (!err && (sb->nx_block_size % dev_bs ||
                     (unsigned __int128)sb->nx_block_size * sb->nx_block_count >
                         (unsigned __int128)dev_bs * dev_count))
            err = nx_corruption_detected();
        if (err) {
            log_err(F, __LINE__, "superblock failed sanity checks: %d\n", err);
            break;
        }
        if (sb->nx_block_size == n) {
            *out_dev = dev;
            *out_sb = buf;
            *out_size = n;
            return 0;
        }
        // Saved first, because sb points into the buffer that is freed next.
        uint32_t want = sb->nx_block_size;
        core_free(buf, n);
        buf = nullptr;
        // Back to the device's own block size, as a second pass with n equal to it would not set a
        // size itself.
        dev_set_block_size(dev, dev_bs);
        if (want < dev_bs) {
            log_err(F, __LINE__, "fs block size too small for device block size (%d < %d)\n", int(want), int(dev_bs));
            err = ZE_EINVAL;
            break;
        }
        n = want;
        // A second pass overwrites this value, so it survives only when that pass also ends in a
        // mismatch and the loop runs out.
        err = nx_corruption_detected();     // a second mismatch
    }
    // At this point buf is either null or exactly n bytes long, so n is the right size to free.
    core_free(buf, n);
    dev_close(dev);
    return err;
}

namespace {

const char *const M = "nx_mount";

// The flag is kept in two copies and both must change: nx_mount consults sb0 to choose between the
// recorded position and a scan, while nx_raw is the container's live superblock.
void clear_clean_flag(nx_t *nx, nx_superblock_t *sb0)
{
    sb0->nx_flags &= ~NX_FLAG_CLEAN_UNMOUNT;
    nx->nx_raw->nx_flags &= ~NX_FLAG_CLEAN_UNMOUNT;
}

// A checkpoint named by descriptor index.
int mount_given(nx_t *nx, nx_superblock_t *sb0, uint32_t N, nx_superblock_t *cp)
{
    // The ring's size and location come from block 0, since cp has not been read yet.
    const uint32_t D = sb0->nx_xp_desc_blocks, bs = sb0->nx_block_size;
    if (N >= D) {
        log_err(M, __LINE__, "checkpoint descriptor index %d out of range [0...%d]\n", int(N), int(D - 1));
        return nx_corruption_detected();
    }
    int err = dev_read(nx->nx_dev, sb0->nx_xp_desc_base + N, 1, cp, nullptr);
    if (err) {
        log_err(M, __LINE__, "couldn't read checkpoint descriptor block %d\n", int(N));
        return err;
    }
    // The descriptor area can hold blocks other than superblocks, so the type is tested before the
    // contents are read as one.
    if (cp->nx_o.o_subtype != 0 || cp->nx_o.o_type != (OBJ_EPHEMERAL | OBJ_TYPE_NX_SUPERBLOCK)) {
        log_err(M, __LINE__, "checkpoint descriptor block %d is not a valid superblock\n", int(N));
        return nx_corruption_detected();
    }
    err = nx_superblock_sanity_check(cp, bs, 1);
    if (err) {
        log_err(M, __LINE__, "checkpoint descriptor block %d superblock failed sanity checks: %d\n", int(N), err);
        return err;
    }
    // Both copies are tested, because either may carry a feature bit outside
    // NX_INCOMPAT_FORMATTED.
    for (uint64_t f : {sb0->nx_incompatible_features, cp->nx_incompatible_features})
        if (f & ~NX_INCOMPAT_FORMATTED) {
            log_err(M, __LINE__, "unsupported nx_incompatible_features (0x%llx): unable to mount\n",
                    (unsigned long long)f);
            return ZE_EFEATURE;
        }
    if (!nx_checkpoint_superblock_agrees_with_main_superblock(sb0, cp)) {
        log_err(M, __LINE__, "checkpoint descriptor block %d doesn't agree with main superblock\n", int(N));
        return ZE_EINVAL;
    }
    // A checkpoint's superblock is the last block of its run in the ring, and the run may wrap.
    // With 8 blocks, index 6 and length 4, it lies at (6 + 4 - 1) % 8 = 1. The sum is taken in 64
    // bits so that it cannot overflow.
    uint32_t own = uint32_t((uint64_t(cp->nx_xp_desc_index) + cp->nx_xp_desc_len - 1) % D);
    if (own != N) {
        log_err(M, __LINE__, "checkpoint superblock index %d doesn't match index block was found at: %d\n",
                int(own), int(N));
        return nx_corruption_detected();
    }
    err = nx_checkpoint_validate_maps(nx->nx_dev, cp);
    if (err) {
        log_err(M, __LINE__, "validation failed for checkpoint at index %d: %d\n", int(N), err);
        return err;
    }
    log_info(M, __LINE__, "checkpoint: given checkpoint xid %lld, best xid %lld @ %d\n", (long long)cp->nx_o.o_xid,
             (long long)cp->nx_o.o_xid, int(N));
    if (cp->nx_o.o_xid != sb0->nx_o.o_xid)
        log_info(M, __LINE__, "reloading older checkpoint, checkpoint xid %lld, superblock xid %lld\n",
                 (long long)cp->nx_o.o_xid, (long long)sb0->nx_o.o_xid);
    // The first step that changes nx. Earlier failures just return, while those from here on put
    // the container back to sb0 with nx_checkpoint_reset.
    err = nx_checkpoint_load_data(nx, cp, nullptr, nullptr);
    if (err) {
        log_err(M, __LINE__, "data for checkpoint at index %d couldn't be loaded: %d\n", int(N), err);
        nx_checkpoint_reset(nx, sb0);
        return err;
    }
    // The live superblock is replaced only once the data has loaded, and before the fixup, which
    // is given nothing but nx.
    std::memcpy(nx->nx_raw, cp, bs);
    nx->nx_cache->oc_next_oid = cp->nx_next_oid;
    err = nx_checkpoint_fixup(nx);
    if (err)
        log_err(M, __LINE__, "failed to fix up checkpoint data: %d\n", err);
    // Runs after the fixup because it follows the oids in the newly installed superblock. Storage
    // that is not marked untrusted skips it.
    if (!err && nx->nx_untrusted) {
        err = nx_check_recent_sanity(nx);
        if (err)
            log_err(M, __LINE__, "sanity check of recently-changed structures failed: %d\n", err);
    }
    if (err)
        nx_checkpoint_reset(nx, sb0);
    return err;
}

} // namespace

// Creates the container object in the cache and seeds it from block 0's superblock, which remains
// the caller's. On failure it releases neither the cache nor the device; nx_mount does both.
int nx_object_bootstrap(obj_cache_t *oc, dev_handle_t *dev, const nx_superblock_t *sb0, uint32_t bs, bool readonly,
                        bool untrusted, bool demo, nx_t **out)
{
    *out = nullptr;
    nx_init_args_t ia{};
    const uint32_t pbs = dev_phys_block_size(dev);
    // The physical block size is used only if it is nonzero and divides bs; otherwise bs stands
    // in. For bs 4096, 512 is kept, while 0 and 8192 both give 4096.
    ia.ia_dev_block_size = pbs && pbs <= bs && bs % pbs == 0 ? pbs : bs;
    ia.ia_block_size = bs;
    ia.ia_block_count = sb0->nx_block_count;
    ia.ia_dev = dev;
    ia.ia_next_xid = 1;
    ia.ia_readonly = readonly;
    ia.ia_untrusted = untrusted;
    ia.ia_demo_mode = demo;
    std::memcpy(ia.ia_uuid, sb0->nx_uuid, 16);
    obj_class_t cls;
    obj_class_lookup(OBJ_TYPE_NX_SUPERBLOCK, nullptr, &cls);
    obj_t *obj = nullptr;
    int err = obj_create_bootstrap(oc, OBJ_EPHEMERAL, NX_SUPERBLOCK_OID, &cls, &ia, bs, nullptr, 1, &obj);
    if (err)
        return err;
    nx_t *nx = reinterpret_cast<nx_t *>(obj);
    obj_release(obj); // the cache keeps the container object until it is destroyed
    // Replaces the contents set at creation with block 0's. This is the starting state until a
    // checkpoint is chosen.
    std::memcpy(nx->nx_raw, sb0, bs);
    oc->oc_next_oid = sb0->nx_next_oid;
    *out = nx;
    return 0;
}

// Reads block 0, creates the container, selects and loads a checkpoint, starts the transaction
// manager and checks the result before the steps that write to the device. Until the container
// object exists, errors are cleaned up by hand; after that they go through fail and nx_unmount.
int nx_mount(const char *path, dev_handle_t *handle, const nx_mount_options_t *opts, nx_t **out)
{
    *out = nullptr;
    crc32c_init();
    nx_mount_options_t o{};
    if (opts)
        o = *opts;
    else
        o.nmo_checkpoint = -1;
    // The handle argument is ignored unless this flag is set, and the path is opened instead.
    const bool given = (o.nmo_flags & NX_MOUNT_OPT_DEV_HANDLE) != 0;
    const int ro_opt = (o.nmo_mount_flags & ZMNT_RDONLY) != 0;
    dev_handle_t *dev = nullptr;
    void *sb0v = nullptr;
    uint32_t bs = 0;
    int err = nx_dev_init(path, given ? handle : nullptr, ro_opt, &dev, &sb0v, &bs);
    if (err) {
        log_err(M, __LINE__, "device initialization failed: %d\n", err);
        return err;
    }
    nx_superblock_t *sb0 = static_cast<nx_superblock_t *>(sb0v);
    const int writable = dev_is_writable(dev);
    const int external = dev_is_external(dev);
    obj_cache_t *oc = nullptr;
    err = obj_cache_init(0x8000, 0x10000, &oc);
    if (err) {
        log_err(M, __LINE__, "object cache initialization failed: %d\n", err);
        core_free(sb0v, bs);
        dev_close(dev);
        return err;
    }
    nx_t *nx = nullptr;
    err = nx_object_bootstrap(oc, dev, sb0, bs, ro_opt || !writable, external != 0,
                              (o.nmo_flags & NX_MOUNT_OPT_DEMO_MODE) != 0, &nx);
    if (err) {
        log_err(M, __LINE__, "object cache bootstrap failed: %d\n", err);
        obj_cache_destroy(oc);
        core_free(sb0v, bs);
        dev_close(dev);
        return err;
    }
    void *cpbuf = core_calloc(1, bs);

    // Marking the container read-only makes nx_unmount skip tx_unmount, so a half-mounted
    // container is not committed. nx_unmount also closes the device and destroys the cache, so
    // callers of fail must not do so themselves.
    auto fail = [&](int e) {
        nx->nx_readonly = 1;
        core_free(cpbuf, bs);
        core_free(sb0v, bs);
        nx_unmount(nx);
        return e;
    };
    if (!cpbuf) {
        log_err(M, __LINE__, "failed to allocate buffer for checkpoint superblock\n");
        return fail(ZE_ENOMEM);
    }

    // A clean unmount lets the search start from the position recorded in block 0 instead of
    // scanning the ring. That shortcut is dropped for untrusted storage or when a recorded length
    // is zero.
    if (sb0->nx_flags & NX_FLAG_CLEAN_UNMOUNT) {
        nx->nx_rewrite_block0 = 1;
        const char *why = nullptr;
        if (nx->nx_untrusted)
            why = "Storage is untrusted. Container cleanly-unmounted flag ignored\n";
        else if (!sb0->nx_xp_desc_len)
            why = "Checkpoint descriptor length is bad.  Container cleanly-unmounted flag ignored\n";
        else if (!sb0->nx_xp_data_len)
            why = "Checkpoint data length is bad.  Container cleanly-unmounted flag ignored\n";
        if (why) {
            log_err(M, __LINE__, "%s", why);
            clear_clean_flag(nx, sb0);
        }
    }

    nx_superblock_t *cp = static_cast<nx_superblock_t *>(cpbuf);
    uint32_t index = 0;
    // Set only by the search below. A checkpoint named by the caller leaves it false, so mounting
    // an older one does not rewrite block 0.
    bool reloaded = false;
    if (o.nmo_checkpoint < 0) {
        // Runs at most twice: the retry clears the clean flag, and without that flag the condition
        // for retrying cannot hold.
        for (;;) {
            uint32_t start = 0;
            uint64_t largest = 0;
            if (sb0->nx_flags & NX_FLAG_CLEAN_UNMOUNT) {
                log_notice(M, __LINE__, "Container cleanly-unmounted flag set.\n");
                // The last block of the recorded checkpoint, wrapping with the ring: with 8
                // blocks, index 7 and length 2, the search starts at block 0.
                start = uint32_t((uint64_t(sb0->nx_xp_desc_index) + sb0->nx_xp_desc_len - 1) %
                                 sb0->nx_xp_desc_blocks);
                largest = sb0->nx_o.o_xid;
            } else {
                err = nx_checkpoint_find_highest_xid(dev, sb0, &start, &largest);
                if (err) {
                    log_err(M, __LINE__, "failed to scan checkpoint descriptor area for largest xid: %d\n", err);
                    return fail(err);
                }
            }
            err = nx_checkpoint_find_valid_checkpoint(nx, sb0, start, cpbuf, &index);
            if (err == ZE_EAGAIN && (sb0->nx_flags & NX_FLAG_CLEAN_UNMOUNT)) {
                log_err(M, __LINE__,
                        "Couldn't load checkpoint from cleanly-unmounted state.  Falling back to descriptor scan.\n");
                clear_clean_flag(nx, sb0);
                continue;
            }
            if (err) {
                log_err(M, __LINE__, "failed to find valid checkpoint: %d\n", err);
                return fail(err);
            }
            log_info(M, __LINE__, "checkpoint search: largest xid %lld, best xid %lld @ %d\n", (long long)largest,
                     (long long)nx->nx_raw->nx_o.o_xid, int(index));
            // The search leaves its result in nx_raw, so a different xid in sb0 means that block 0
            // is out of date and has to be rewritten below.
            if (nx->nx_raw->nx_o.o_xid != sb0->nx_o.o_xid) {
                log_info(M, __LINE__, "reloading after unclean unmount, checkpoint xid %lld, superblock xid %lld\n",
                         (long long)nx->nx_raw->nx_o.o_xid, (long long)sb0->nx_o.o_xid);
                reloaded = true;
            }
            break;
        }
    } else {
        err = mount_given(nx, sb0, uint32_t(o.nmo_checkpoint), cp);
        if (err)
            return fail(err);
        index = uint32_t(o.nmo_checkpoint);
    }
    nx_superblock_t *sb = nx->nx_raw;
    std::memcpy(cp, sb, bs);    // the chosen checkpoint, before its xp fields are cleared

    // Either copy naming a feature this code does not know makes the mount read-only.
    if (uint64_t rocompat = sb->nx_readonly_compatible_features | sb0->nx_readonly_compatible_features) {
        log_info(M, __LINE__, "unsupported nx_readonly_compatible_features (0x%llx): mount r/o\n",
                 (unsigned long long)rocompat);
        nx->nx_readonly = 1;
    }
    // The live superblock no longer describes a checkpoint on disk. The copy in cp keeps the
    // values for tx_mgr_set_durable.
    sb->nx_xp_desc_index = sb->nx_xp_desc_len = sb->nx_xp_data_index = sb->nx_xp_data_len = 0;
    sb->nx_flags &= ~NX_FLAG_CLEAN_UNMOUNT;

    // Demo mode works with a separate copy of the space manager, held in nx_spaceman_demo until
    // nx_unmount drops it.
    if (nx->nx_demo_mode) {
        spaceman_t *sm = nullptr;
        obj_t *copy = nullptr;
        err = spaceman_get(nx, &sm);
        if (!err) {
            err = obj_copy(&sm->sm_obj, &copy);
            // The reference to the original is returned whether or not the copy succeeded; the
            // result is tested afterwards.
            obj_release(&sm->sm_obj);
        }
        if (err) {
            log_err(M, __LINE__, "failed to set up spaceman for demo mode: %d\n", err);
            return fail(err);
        }
        nx->nx_spaceman_demo = reinterpret_cast<spaceman_t *>(copy);
    }

    tx_mgr *tm = nullptr;
    // Numbering continues from the loaded checkpoint: after xid 41 the next transaction is 42.
    err = tx_mgr_init(nx, 0, cp->nx_o.o_xid + 1, &tm);
    if (err) {
        log_err(M, __LINE__, "tx manager initialization failed: %d\n", err);
        return fail(err);
    }
    nx->nx_tx_mgr = tm;
    tx_mgr_set_durable(tm, cp);

    if (!(o.nmo_flags & NX_MOUNT_OPT_SKIP_SANITY)) {
        log_notice(M, __LINE__, "sanity checking all nx state... please be patient.\n");
        err = nx_check(nx);
        if (err) {
            log_err(M, __LINE__, "failed nx_check sanity: %d\n", err);
            return fail(err);
        }
    }
    // Only after the check: trimming a container whose space records are
    // wrong would discard blocks the check is there to report.
    if (!nx->nx_readonly && !nx->nx_demo_mode) {
        // A failed trim is only logged and does not fail the mount, hence the separate error
        // variable.
        int terr = spaceman_trim_free_blocks(nx);
        if (terr)
            log_err("nx_mount_initiate_free_space_trims", __LINE__, "*** trim'ing free blocks returned: %d\n", terr);
    }
    // Brings block 0 into step with the checkpoint that was found. This waits until the checks
    // have passed, so a container that fails them keeps its old block 0.
    if (reloaded && !nx->nx_readonly && !nx->nx_demo_mode) {
        nx_superblock_checksum_set(nx);
        err = dev_write(dev, 0, 1, sb, nullptr);
        if (err) {
            log_err(M, __LINE__, "failed to write superblock to block 0: %d\n", err);
            return fail(err);
        }
        // Block 0 has just been written without the clean flag, so no further rewrite is due.
        nx->nx_rewrite_block0 = 0;
    }
    // A nonzero count records a range that is still blocked out. A read-only mount leaves it as it
    // is.
    if (!nx->nx_readonly && sb->nx_blocked_out_prange.pr_block_count) {
        err = nx_unblock_physical_range(nx);
        if (err) {
            log_err(M, __LINE__, "nx_unblock_physical_range failed with error: %d\n", err);
            return fail(err);
        }
    }
    core_free(cpbuf, bs);
    core_free(sb0v, bs);
    *out = nx;
    return 0;
}

// Tears down a container and also serves as the failure path of nx_mount, so members that may not
// be set up yet are tested first. The nx pointer must not be used after it returns.
void nx_unmount(nx_t *nx)
{
    if (!nx)
        return;
    // Copied out now because nx lives inside the cache that is destroyed at the end.
    obj_cache_t *oc = nx->nx_cache;
    dev_handle_t *dev = nx->nx_dev;
    // The reaper is stopped while the transaction manager still exists.
    if (nx->nx_raw && nx->nx_raw->nx_reaper_oid)
        nx_reaper_stop(nx);
    if (nx->nx_tx_mgr) {
        // A read-only container has nothing to commit; a failed mount relies on this too.
        if (!nx->nx_readonly)
            tx_unmount(nx);
        tx_mgr_destroy(nx->nx_tx_mgr, nx_block_size(nx));
        nx->nx_tx_mgr = nullptr;
    }
    // The container's own references are given up before the cache that holds the objects is
    // destroyed.
    if (nx->nx_spaceman) {
        obj_release(&nx->nx_spaceman->sm_obj);
        nx->nx_spaceman = nullptr;
    }
    if (nx->nx_spaceman_demo) {
        obj_t *c = &nx->nx_spaceman_demo->sm_obj;
        nx->nx_spaceman_demo = nullptr;
        // Unlike the real space manager, which is only released, the demo copy is invalidated
        // first.
        obj_invalidate(c);
        obj_release(c);
    }
    if (nx->nx_reaper) {
        obj_release(&nx->nx_reaper->nr_obj);
        nx->nx_reaper = nullptr;
    }
    // The container has owned the device since the mount, so it is closed even if the caller
    // supplied the handle.
    dev_close(dev);
    obj_cache_destroy(oc);
}
