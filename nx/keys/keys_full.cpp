// Key handling of the converter's build: fresh crypto states are made (with
// no key material), and wiping the volume keys walks the volumes before it
// reports that there is no key store.
#include <cstring>

#include "nx/core_util.h"
#include "nx/nx.h"
#include "nx/zemt.h"

namespace {

void fresh_state(jobj_wrapped_crypto_t *out, uint32_t prot_class)
{
    // Clears the whole record first, so that fields not set below hold zero instead of whatever
    // the caller's buffer held.
    std::memset(out, 0, sizeof *out);
    out->major_version = CP_MAJOR_VERSION;
    out->minor_version = 0;
    out->cpflags = 0;
    out->persistent_class = prot_class;
    out->key_os_version = cp_os_version();
    out->key_revision = 1;
    out->key_len = 0;
}

} // namespace

int init_crypto_state(jobj_wrapped_crypto_t *out)
{
    fresh_state(out, 0);
    return 0;
}

int init_class_f_crypto_state(const void *, jobj_wrapped_crypto_t *out)
{
    fresh_state(out, CP_CLASS_F);
    return 0;
}

void log_class_f_alloc_failure(uint64_t id)
{
    log_err("change_crypto_id_prot_class", __LINE__, "couldn't initialize class F crypto state (crypto id %llu)\n",
            (unsigned long long)id);
}

int wipe_volume_keys(nx_t *nx)
{
    const nx_superblock_t *sb = nx->nx_raw;
    // Capped at NX_MAX_FILE_SYSTEMS, so a larger count in the superblock cannot drive the loop
    // past that many slots.
    const uint32_t n = sb->nx_max_file_systems < NX_MAX_FILE_SYSTEMS ? sb->nx_max_file_systems : NX_MAX_FILE_SYSTEMS;
    // At least one pointer is allocated even when n is 0, so a null result means out of memory.
    // core_free below must be given the same size.
    zemt_t **vols = static_cast<zemt_t **>(core_calloc(n ? n : 1, sizeof(zemt_t *)));
    if (!vols)
        return ZE_ENOMEM;
    uint32_t count = 0;
    for (uint32_t i = 0; i < n; i++) {
        zemt_t *fs = nullptr;
        // Empty slots and volumes that cannot be opened are passed over without an error.
        if (!sb->nx_fs_oid[i] || zemt_get(nx, sb->nx_fs_oid[i], &fs))
            continue;
        if (zemt_is_unencrypted(fs)) {
            zemt_release(fs);
            continue;
        }
        pthread_mutex_lock(&fs->zm_rec.flags_lock);
        fs->zm_rec.state_flags |= ZEMT_STATE_OBLITERATING;
        pthread_mutex_unlock(&fs->zm_rec.flags_lock);
        // The reference from zemt_get is kept here and dropped in the second loop, so all
        // collected volumes carry the flag together before the first one is cleared.
        vols[count++] = fs;
    }
    log_info("wipe_volume_keys", __LINE__, "wiping all (%d) ZEMT volume keys in the keybag\n", int(count));
    for (uint32_t i = 0; i < count; i++) {
        pthread_mutex_lock(&vols[i]->zm_rec.flags_lock);
        vols[i]->zm_rec.state_flags &= ~ZEMT_STATE_OBLITERATING;
        pthread_mutex_unlock(&vols[i]->zm_rec.flags_lock);
        zemt_release(vols[i]);
    }
    core_free(vols, (n ? n : 1) * sizeof(zemt_t *));
    return ZE_ENOTSUP; // no key store to wipe
}
