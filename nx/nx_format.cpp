// Creating an empty container: layout, container object, space manager,
// transaction manager, reaper and container object map in a first
// transaction, then block 0.
#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "nx/checkpoint.h"
#include "nx/core_util.h"
#include "nx/nx_mount.h"
#include "nx/obj/obj_cache.h"
#include "nx/omap.h"
#include "nx/reaper.h"
#include "nx/spaceman.h"
#include "nx/tx.h"

// The message needs a %d followed by a %s, for the code and its text. The argument e is evaluated
// twice, so it must have no side effects.
#define FMT_FAIL(msg, e) std::printf(msg, (e), core_strerror(e))

// Device bytes compared without overflow: block size x count may exceed 64 bits.
uint32_t nx_format_default_block_size(uint32_t dev_bs, uint64_t dev_count)
{
    // One operand is widened before multiplying; otherwise the product would already have been cut
    // to 64 bits.
    unsigned __int128 bytes = (unsigned __int128)dev_bs * dev_count;
    // The larger limit is tested first, since a device past 2^59 bytes is also past 2^50. For
    // example, 2^38 blocks of 4096 bytes make exactly 2^50 and give 16384.
    uint32_t bs = NX_DEFAULT_BLOCK_SIZE;
    if (bytes >= ((unsigned __int128)1 << 59))
        bs = 65536;
    else if (bytes >= ((unsigned __int128)1 << 50))
        bs = 16384;
    // A size below the device's own would be refused by nx_format, so the device block size is the
    // floor.
    return dev_bs > bs ? dev_bs : bs;
}

// Builds the container in memory, commits it in one transaction and writes block 0 last. With conv
// set, block 0 is left alone until nx_conversion_complete. On success the container is returned in
// out; on failure out stays null and a device opened here is closed, while a handle passed in
// stays open.
int nx_format(const char *path, dev_handle_t *handle, const nx_format_options_t *opts,
              const spaceman_alloc_source_t *conv, nx_t **out)
{
    *out = nullptr;
    dev_handle_t *dev = handle;
    int err = 0;
    if (!dev) {
        err = dev_init(path, O_RDWR, &dev);
        if (err) {
            FMT_FAIL("device initialization failed: %d - %s\n", err);
            return err;
        }
    }
    obj_cache_t *oc = nullptr;
    nx_t *nx = nullptr;
    // Undoes whatever has been set up so far; it captures by reference, so it sees the current oc
    // and nx. The transaction manager goes first and the cache last, because nx itself lives in
    // the cache and is still read for the block size.
    auto fail = [&](int e) {
        if (nx && nx->nx_tx_mgr) {
            tx_mgr_destroy(nx->nx_tx_mgr, nx_block_size(nx));
            nx->nx_tx_mgr = nullptr;
        }
        if (nx && nx->nx_spaceman) {
            obj_release(&nx->nx_spaceman->sm_obj);
            nx->nx_spaceman = nullptr;
        }
        if (nx && nx->nx_reaper) {
            obj_release(&nx->nx_reaper->nr_obj);
            nx->nx_reaper = nullptr;
        }
        obj_cache_destroy(oc);
        if (!handle)
            dev_close(dev);
        return e;
    };
    if (!dev_is_writable(dev)) {
        std::printf("error: device is not writable!\n");
        return fail(ZE_EROFS);
    }
    const uint32_t dev_bs = dev_block_size(dev);
    const uint64_t dev_count = dev_block_count(dev);
    uint32_t bs = opts ? opts->nfo_block_size : 0;
    // Zero, or no options, selects the default for the device. Sizes below NX_MIN_BLOCK_SIZE are
    // refused, while those between it and NX_DEFAULT_BLOCK_SIZE only draw a warning.
    if (bs == 0) {
        bs = nx_format_default_block_size(dev_bs, dev_count);
    } else if (bs < NX_MIN_BLOCK_SIZE) {
        std::printf("warning: fs block size too small (%d < %d)\n", int(bs), int(NX_MIN_BLOCK_SIZE));
        return fail(ZE_EINVAL);
    } else if (bs < NX_DEFAULT_BLOCK_SIZE) {
        std::printf("warning: fs block size smaller than default (%d < %d)\n", int(bs), int(NX_DEFAULT_BLOCK_SIZE));
    }
    if (bs < dev_bs) {
        std::printf("warning: fs block size too small for device block size (%d < %d)\n", int(bs), int(dev_bs));
        return fail(ZE_EINVAL);
    }
    // A zero device block size is caught first, as the remainder would divide by it. A 6144-byte
    // block on a 4096-byte device leaves 2048 and is refused.
    if (!dev_bs || bs % dev_bs) {
        std::printf("error: block size %d is not an even multiple of device block size %d\n", int(bs), int(dev_bs));
        return fail(ZE_EINVAL);
    }
    uint64_t count = dev_count;
    if (bs > dev_bs) {
        err = dev_set_block_size(dev, bs);
        if (err) {
            FMT_FAIL("device initialization failed: %d - %s\n", err);
            return fail(err);
        }
        // The device now counts in container blocks, so the count is scaled to match and a partial
        // block at the end is dropped: 1003 blocks of 512 bytes give 125 of 4096.
        count = dev_count / (bs / dev_bs);
    }

    nx_metadata_params_t mp{};
    err = calc_metadata_params(bs, count, 0, &mp);
    if (err) {
        FMT_FAIL("metadata space calculation failed: %d - %s\n", err);
        return fail(err);
    }
    err = obj_cache_init(51200, 50000, &oc);
    if (err) {
        FMT_FAIL("object cache initialization failed: %d - %s\n", err);
        return fail(err);
    }

    nx_init_args_t ia{};
    ia.ia_dev_block_size = dev_bs;
    ia.ia_block_size = bs;
    ia.ia_block_count = count;
    ia.ia_dev = dev;
    ia.ia_next_xid = 1;
    static const uint8_t zero[16] = {};
    // A missing or all-zero UUID in the options means that a new one is generated.
    if (opts && std::memcmp(opts->nfo_uuid, zero, 16))
        std::memcpy(ia.ia_uuid, opts->nfo_uuid, 16);
    else
        core_uuid_generate(ia.ia_uuid);
    obj_class_t cls;
    obj_class_lookup(OBJ_TYPE_NX_SUPERBLOCK, nullptr, &cls);
    obj_t *o = nullptr;
    err = obj_create_bootstrap(oc, OBJ_EPHEMERAL, NX_SUPERBLOCK_OID, &cls, &ia, bs, nullptr, 1, &o);
    if (err) {
        FMT_FAIL("object cache bootstrap failed: %d - %s\n", err);
        return fail(err);
    }
    nx = reinterpret_cast<nx_t *>(o);
    obj_release(o);     // the cache keeps the container object until it is destroyed
    nx->nx_formatting = 1;
    nx_superblock_t *sb = nx->nx_raw;
    // sb points at the container's live superblock, so the values set from here on are the ones
    // that reach block 0 at the end.
    sb->nx_max_file_systems = uint32_t(mp.mp_max_file_systems);
    sb->nx_xp_desc_blocks = uint32_t(mp.mp_xp_desc_blocks);
    sb->nx_xp_data_blocks = uint32_t(mp.mp_xp_data_blocks);
    sb->nx_ephemeral_info = nx_ephemeral_info_make(uint32_t(mp.mp_min_checkpoint_blocks));
    // nx_conversion_complete refuses a container without this flag.
    if (conv)
        nx->nx_converting = 1;
    // Brings the cache's oid counter into step with the superblock before the space manager,
    // reaper and object map are created.
    oc->oc_next_oid = sb->nx_next_oid;

    if (!conv) {
        // An older container's block 0 must not survive above rings and
        // metadata this format is about to overwrite.
        void *z = core_calloc(1, bs);
        err = z ? dev_write(dev, 0, 1, z, nullptr) : ZE_ENOMEM;
        core_free(z, bs);
        if (!err) {
            // Asks the device to keep the zeroed block ahead of the writes that follow. A device
            // without barriers is accepted, and there the order is not enforced.
            err = dev_barrier(dev, 0);
            if (err == ZE_ENOTSUP)
                err = 0;
        }
        if (err) {
            FMT_FAIL("failed to write superblock to block 0: %d - %s\n", err);
            return fail(err);
        }
    }

    uint64_t sm_oid = 0;
    err = spaceman_create(nx, &mp, conv, 1, &sm_oid);
    if (err) {
        FMT_FAIL("spaceman initialization failed: %d - %s\n", err);
        return fail(err);
    }
    sb->nx_spaceman_oid = sm_oid;

    tx_mgr *tm = nullptr;
    err = tx_mgr_init(nx, 0, 1, &tm);
    if (err) {
        FMT_FAIL("tx manager initialization failed: %d - %s\n", err);
        return fail(err);
    }
    // Stored before tx_enter, which is given only nx, and so that fail can destroy it.
    nx->nx_tx_mgr = tm;
    // Clears the descriptor area before the first transaction. Mounting scans this area for the
    // highest xid, so superblocks left by an earlier container could otherwise be found there.
    err = tx_checkpoint_desc_zero(nx, sb->nx_xp_desc_blocks);
    if (err) {
        FMT_FAIL("tx checkpoint descriptor area initialization failed: %d - %s\n", err);
        return fail(err);
    }

    uint64_t xid = 0;
    // From here until tx_leave below, an error path must leave the transaction before calling
    // fail, which destroys the manager.
    err = tx_enter(nx, &xid);
    if (err) {
        FMT_FAIL("tx_enter for initialization failed: %d - %s\n", err);
        return fail(err);
    }
    obj_class_t rcls;
    obj_t *ro = nullptr;
    err = obj_class_lookup(OBJ_EPHEMERAL | OBJ_TYPE_NX_REAPER, nullptr, &rcls);
    if (!err)
        err = obj_create(oc, OBJ_EPHEMERAL, 0, &rcls, nullptr, bs, nullptr, xid, &ro);
    if (err) {
        tx_leave(nx, xid, 0);
        FMT_FAIL("reaper initialization failed: %d - %s\n", err);
        return fail(err);
    }
    // The oid is read while the reference is still held; the same order is kept for the object map
    // below.
    sb->nx_reaper_oid = obj_oid(ro);
    obj_release(ro);
    omap_t *om = nullptr;
    err = omap_create(nx, OBJ_PHYSICAL, OMAP_MANUALLY_MANAGED,
                      opts && opts->nfo_omap_type ? opts->nfo_omap_type : NX_OMAP_TYPE_DEFAULT, xid, &om);
    if (err) {
        tx_leave(nx, xid, 0);
        FMT_FAIL("omap initialization failed: %d - %s\n", err);
        return fail(err);
    }
    sb->nx_omap_oid = obj_oid(&om->om_obj);
    omap_put(om);
    err = tx_leave(nx, xid, 0);
    if (err) {
        FMT_FAIL("tx_leave for omap initialization failed: %d - %s\n", err);
        return fail(err);
    }
    // Block 0 is written only after this succeeds. An interruption before then leaves no
    // superblock there that points at an unfinished container.
    err = tx_finish(nx, 0);
    if (err) {
        FMT_FAIL("failed to finish first transaction: %d - %s\n", err);
        return fail(err);
    }
    // A conversion stops here with nx_converting still set, and block 0 has not been touched. The
    // caller finishes it with nx_conversion_complete.
    if (conv) {
        nx->nx_formatting = 0;
        *out = nx;
        return 0;
    }
    // The checksum covers the superblock's final contents, so it is set after the last field
    // change and directly before the write.
    nx_superblock_checksum_set(nx);
    err = dev_write(dev, 0, 1, sb, nullptr);
    if (err) {
        FMT_FAIL("failed to write superblock to block 0: %d - %s\n", err);
        return fail(err);
    }
    nx->nx_formatting = 0;
    *out = nx;
    return 0;
}

// The final step of a conversion started by nx_format: it writes the superblock to block 0. It is
// accepted only while nx_converting is set, so a second call returns ZE_EINVAL.
int nx_conversion_complete(nx_t *nx)
{
    if (!nx || !nx->nx_converting)
        return ZE_EINVAL;
    nx_superblock_checksum_set(nx);
    int err = dev_write(nx->nx_dev, 0, 1, nx->nx_raw, nullptr);
    if (err)
        FMT_FAIL("failed to write superblock to block 0: %d - %s\n", err);
    nx->nx_converting = 0;
    return err;
}
