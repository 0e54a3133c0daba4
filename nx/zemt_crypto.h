// Content protection of a volume: the in-memory crypto state entry, the
// per-volume crypto state cache, crypto ids and their CryptoState records,
// protection-class changes. These tools hold no key material: the transforms
// copy data unchanged and the key-handling hooks succeed doing nothing.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "nx/crypto_transform.h"
#include "nx/jobj/jobj.h"

struct nx;
typedef struct nx nx_t;

// Reserved crypto ids.
constexpr uint64_t CRYPTO_ID_NONE = 0;
constexpr uint64_t CRYPTO_ID_META = 5; // the volume's own metadata state

constexpr uint32_t CP_FLAG_UNENCRYPTED = 0x1; // cpflags: data stored in plain form
constexpr uint32_t CP_CLASS_MASK = 0x1F;
constexpr uint32_t CP_CLASS_B = 2;
constexpr uint32_t CP_CLASS_D = 4; // resource-fork data moves here
constexpr uint32_t CP_CLASS_F = 6;
constexpr uint16_t CP_MAJOR_VERSION = 5;

// Entry flags.
constexpr uint32_t CS_BUSY = 0x1;
constexpr uint32_t CS_WAITER = 0x2;

// Default number of cache buckets and entries (a process-wide setting).
constexpr int64_t CRYPTO_CACHE_DEFAULT_SIZE = 2048;
extern int64_t crypto_cache_size_setting;

struct crypto_state {
    uint64_t cs_id;
    jobj_wrapped_crypto_t cs_state;
    uint32_t cs_flags;
    int32_t cs_refcnt;
    crypto_state *cs_hash_next;
    crypto_state *cs_hash_prev;
    crypto_state *cs_list_next;
    crypto_state *cs_list_prev;
    uint8_t *cs_key; // 8-byte key-material buffer; never present in these tools
};

typedef struct crypto_cache crypto_cache_t;

// ---- Cache ---------------------------------------------------------------------------------
int crypto_cache_create(crypto_cache_t **out);
void crypto_cache_destroy(crypto_cache_t *cache);
crypto_state_t *crypto_cache_get(zemt_t *fs, uint64_t id);
int32_t crypto_cache_refcount(zemt_t *fs, uint64_t id);
int crypto_cache_add(zemt_t *fs, crypto_state_t *cs);
int crypto_cache_release(zemt_t *fs, crypto_state_t *cs);
int crypto_cache_release_id(zemt_t *fs, uint64_t id, uint32_t prot_class);
void release_crypto_state(zemt_t *fs, crypto_state_t *cs);
// Entries the cache holds, referenced or not (tests and messages).
uint32_t crypto_cache_count(const crypto_cache_t *cache);
crypto_state_t *crypto_state_alloc(uint64_t id, const jobj_wrapped_crypto_t *state);
void crypto_state_free(crypto_state_t *cs);

// ---- States --------------------------------------------------------------------------------
uint32_t cp_os_version(void);
// Forget the computed OS version so the next call asks again (tests).
void cp_os_version_reset(void);
int init_crypto_state(jobj_wrapped_crypto_t *out);
int init_class_f_crypto_state(const void *key_args, jobj_wrapped_crypto_t *out);
// The message of a class change that could not allocate a class-F state
// (absent from the checker's build).
void log_class_f_alloc_failure(uint64_t id);
void crypto_state_mark_unencrypted(crypto_state_t *cs);
bool crypto_state_is_unencrypted(const crypto_state_t *cs);
int unwrap_meta_crypto_state(zemt_t *fs);
int wipe_volume_keys(nx_t *nx);
int crypto_state_prepare_class_change(zemt_t *fs, crypto_state_t *cs);

// ---- Crypto ids ------------------------------------------------------------------------------
int get_new_crypto_id(zemt_t *fs, uint64_t xid, uint32_t prot_class, bool create_key, uint64_t *id);
crypto_state_t *get_crypto_state_for_id(zemt_t *fs, uint64_t id, uint32_t lookup_flags, crypto_state_t *prepared);
int increment_crypto_state_refcnt(zemt_t *fs, uint64_t id, uint64_t xid);
int decrement_crypto_state_refcnt(zemt_t *fs, uint64_t id, uint64_t xid);
int change_crypto_id_prot_class(zemt_t *fs, uint64_t id, uint64_t new_id, uint32_t new_class, uint64_t xid);

// In-memory inode state: the file's class-B crypto states are held.
constexpr uint64_t INODE_STATE_CRYPTO_HELD = 0x20000;

// Class change of one file's extents.
constexpr uint32_t CRYPTO_CONV_GROW = 16;
constexpr uint32_t CRYPTO_CONV_MAX = 160;
typedef struct crypto_conv_ctx {
    zemt_t *fs;
    jobj_inode_t *inode;
    uint64_t xid;
    uint64_t error_id;
    uint64_t *old_ids;
    uint64_t *new_ids;
    uint32_t count;
    uint32_t capacity;
} crypto_conv_ctx_t;
int crypto_id_converter(jobj_t *j, void *ctx);
int change_dstream_prot_class(zemt_t *fs, jobj_inode_t *inode, uint64_t xid);
int fixup_resource_fork_if_needed(zemt_t *fs, jobj_inode_t *inode, uint64_t xid);
int change_prot_class(zemt_t *fs, jobj_inode_t *inode, uint64_t xid);
int hold_file_crypto_states(zemt_t *fs, jobj_inode_t *inode, int mode);

// Distinct crypto ids of a file's extents other than 0 and the default one.
typedef struct crypto_id_list {
    uint64_t default_id;
    uint64_t *ids;
    uint32_t count;
    uint32_t capacity;
} crypto_id_list_t;
int collect_extent_crypto_ids_cb(jobj_t *j, void *ctx);
