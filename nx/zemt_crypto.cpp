// Crypto state cache, crypto ids and their CryptoState records. Shared by
// every build; the key-handling variants live under nx/keys/.
#include "nx/zemt_crypto.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nx/core_atomic.h"
#include "nx/core_util.h"
#include "nx/zemt.h"
#include "platform/osversion.h"

// Keeps a volume's crypto states in memory, counted by reference, and maintains the matching
// records in the volume's root tree. A lookup tries the cache first, then reads the record and
// caches a state built from it; the caller returns its reference through release_crypto_state. A
// state with no references stays cached until room is needed, the cache is over its limit, or its
// id goes away. One mutex per cache guards the chains, lists and counts, and the helpers ending in
// _locked expect it to be held. The setting below is read when a cache is created, so changing it
// does not affect existing caches.
int64_t crypto_cache_size_setting = CRYPTO_CACHE_DEFAULT_SIZE;

// ---- Cache ---------------------------------------------------------------------------------

namespace {

// Linked through the cs_list_prev and cs_list_next fields of the states. A state has one such
// pair, so it can be on one list at a time. Head and tail are both null when the list is empty.
struct cs_list {
    crypto_state_t *head = nullptr;
    crypto_state_t *tail = nullptr;
};

} // namespace

// Each cached state is in one hash chain and on one of the two lists: unreferenced when cs_refcnt
// is 0, referenced otherwise. count covers both lists.
struct crypto_cache {
    pthread_mutex_t lock; // "crypto_cache_lock"
    crypto_state_t **buckets;
    // One less than bucket_count; it turns an id into a bucket index.
    uint64_t mask;
    uint64_t bucket_count;
    uint32_t count; // entries cached
    uint32_t flags; // bit 0: an insertion waits for room
    uint32_t limit;
    cs_list unreferenced; // least recently released first
    cs_list referenced;   // newest first
};

namespace {

constexpr uint32_t CC_INSERT_WAITS = 0x1;

// Needs no search, but the caller must name the list the state is really on, because a state
// without a neighbour on one side rewrites that list's head or tail. Removing the sole entry
// leaves both null.
void list_remove(cs_list &l, crypto_state_t *cs)
{
    if (cs->cs_list_prev)
        cs->cs_list_prev->cs_list_next = cs->cs_list_next;
    else
        l.head = cs->cs_list_next;
    if (cs->cs_list_next)
        cs->cs_list_next->cs_list_prev = cs->cs_list_prev;
    else
        l.tail = cs->cs_list_prev;
    cs->cs_list_next = cs->cs_list_prev = nullptr;
}

// On an empty list the new entry becomes the tail as well.
void list_push_front(cs_list &l, crypto_state_t *cs)
{
    cs->cs_list_prev = nullptr;
    cs->cs_list_next = l.head;
    if (l.head)
        l.head->cs_list_prev = cs;
    else
        l.tail = cs;
    l.head = cs;
}

void list_push_back(cs_list &l, crypto_state_t *cs)
{
    cs->cs_list_next = nullptr;
    cs->cs_list_prev = l.tail;
    if (l.tail)
        l.tail->cs_list_next = cs;
    else
        l.head = cs;
    l.tail = cs;
}

// Uses the low 32 bits of the id. With a mask of 0xFF, ids 5 and 0x100000005 both land in bucket
// 5, so lookups must still compare the full cs_id.
crypto_state_t **bucket_of(crypto_cache_t *c, uint64_t id) { return &c->buckets[uint32_t(id) & c->mask]; }

// The first entry of a chain is found again through its id, so cs_id must not change while the
// state is cached.
void hash_remove(crypto_cache_t *c, crypto_state_t *cs)
{
    if (cs->cs_hash_prev)
        cs->cs_hash_prev->cs_hash_next = cs->cs_hash_next;
    else
        *bucket_of(c, cs->cs_id) = cs->cs_hash_next;
    if (cs->cs_hash_next)
        cs->cs_hash_next->cs_hash_prev = cs->cs_hash_prev;
    cs->cs_hash_next = cs->cs_hash_prev = nullptr;
}

// The cached entry of an id (lock held). A busy entry is never marked by
// these single-threaded tools; meeting one gives none rather than waiting.
crypto_state_t *find_locked(crypto_cache_t *c, uint64_t id)
{
    for (crypto_state_t *cs = *bucket_of(c, id); cs; cs = cs->cs_hash_next) {
        if (cs->cs_id != id)
            continue;
        if (cs->cs_flags & CS_BUSY) {
            log_info("crypto_cache_lookup", __LINE__, "crypto-id %lld is busy\n", (long long)id);
            return nullptr;
        }
        return cs;
    }
    return nullptr;
}

// Drop an unreferenced entry (lock held).
void drop_locked(crypto_cache_t *c, crypto_state_t *cs)
{
    // The state must have no references, as it is freed here. It leaves both the list and the
    // chain first, because the links are stored in the state itself.
    list_remove(c->unreferenced, cs);
    hash_remove(c, cs);
    c->count--;
    crypto_state_free(cs);
}

// A cache that had to take entries above its limit sheds them as they become
// unreferenced.
void trim_locked(crypto_cache_t *c)
{
    // With a limit of 2, four entries and one of them unreferenced, one is dropped and the loop
    // stops at 3, since the rest are in use.
    while (c->count > c->limit && c->unreferenced.head)
        drop_locked(c, c->unreferenced.head);
}

// Null for a null volume and for one without a crypto cache; callers test for it before locking.
crypto_cache_t *cache_of(zemt_t *fs) { return fs ? fs->zm_crypto_cache : nullptr; }

} // namespace

// The new state is zeroed, has no references and is in no cache. The caller owns it until
// crypto_cache_add accepts it, and otherwise frees it. A null state argument leaves the wrapped
// state all zero.
crypto_state_t *crypto_state_alloc(uint64_t id, const jobj_wrapped_crypto_t *state)
{
    crypto_state_t *cs = static_cast<crypto_state_t *>(core_calloc(1, sizeof(crypto_state_t)));
    if (!cs)
        return nullptr;
    cs->cs_id = id;
    if (state)
        cs->cs_state = *state;
    return cs;
}

// Does not unlink: a cached state must be taken off its list and chain before this call.
void crypto_state_free(crypto_state_t *cs)
{
    if (!cs)
        return;
    if (cs->cs_key)
        core_free(cs->cs_key, 8);
    core_free(cs, sizeof *cs);
}

int crypto_cache_create(crypto_cache_t **out)
{
    *out = nullptr;
    // The zeroed memory stands in for the constructors, which do not run here: it gives empty
    // lists, a count of 0 and clear flags.
    crypto_cache_t *c = static_cast<crypto_cache_t *>(core_calloc(1, sizeof(crypto_cache_t)));
    if (!c)
        return ZE_ENOMEM;
    c->buckets = reinterpret_cast<crypto_state_t **>(hashtable_alloc(crypto_cache_size_setting, &c->mask));
    if (!c->buckets) {
        core_free(c, sizeof *c);
        return ZE_ENOMEM;
    }
    c->bucket_count = c->mask + 1;
    // The same setting sizes the table and caps the entries. The cap is soft: crypto_cache_add may
    // exceed it.
    c->limit = uint32_t(crypto_cache_size_setting);
    int err = mutex_init_named(&c->lock, "crypto_cache_lock");
    if (err) {
        core_free(c->buckets, c->bucket_count * sizeof(void *));
        core_free(c, sizeof *c);
        return err;
    }
    *out = c;
    return 0;
}

// Frees the entries whether referenced or not, so no holder may use a state afterwards. Null is
// accepted.
void crypto_cache_destroy(crypto_cache_t *c)
{
    if (!c)
        return;
    pthread_mutex_lock(&c->lock);
    while (c->unreferenced.head)
        drop_locked(c, c->unreferenced.head);
    // An unmount after a leaked hold: say so and free it all the same.
    while (crypto_state_t *cs = c->referenced.head) {
        log_err("crypto_cache_destroy", __LINE__, "crypto-id %lld still has refcount %d\n", (long long)cs->cs_id,
                cs->cs_refcnt);
        list_remove(c->referenced, cs);
        hash_remove(c, cs);
        c->count--;
        crypto_state_free(cs);
    }
    // The lock is released before it is destroyed, and it lives inside the cache, so the cache's
    // own memory goes last.
    pthread_mutex_unlock(&c->lock);
    core_free(c->buckets, c->bucket_count * sizeof(void *));
    mutex_destroy(&c->lock);
    core_free(c, sizeof *c);
}

uint32_t crypto_cache_count(const crypto_cache_t *c) { return c ? c->count : 0; }

// Returns the cached state with one more reference, or null when the id is 0, unknown or busy, or
// the volume has no cache. It does not read the record; get_crypto_state_for_id does that.
crypto_state_t *crypto_cache_get(zemt_t *fs, uint64_t id)
{
    crypto_cache_t *c = cache_of(fs);
    if (!id || !c)
        return nullptr;
    pthread_mutex_lock(&c->lock);
    crypto_state_t *cs = find_locked(c, id);
    // Only the step from 0 to 1 changes lists. A second get takes the count from 1 to 2 and leaves
    // the state where it is.
    if (cs && cs->cs_refcnt++ == 0) {
        list_remove(c->unreferenced, cs);
        list_push_front(c->referenced, cs);
    }
    pthread_mutex_unlock(&c->lock);
    return cs;
}

// 0 means cached but unreferenced, and -1 means no usable entry. The count may change as soon as
// the lock is dropped.
int32_t crypto_cache_refcount(zemt_t *fs, uint64_t id)
{
    crypto_cache_t *c = cache_of(fs);
    if (!id || !c)
        return -1;
    pthread_mutex_lock(&c->lock);
    crypto_state_t *cs = find_locked(c, id);
    int32_t n = cs ? cs->cs_refcnt : -1;
    pthread_mutex_unlock(&c->lock);
    return n;
}

// On success the cache owns the state and the caller holds one reference to it. On any error the
// state still belongs to the caller.
int crypto_cache_add(zemt_t *fs, crypto_state_t *cs)
{
    crypto_cache_t *c = cache_of(fs);
    if (!c)
        return ZE_EINVAL;
    pthread_mutex_lock(&c->lock);
    // Walks the chain itself instead of using find_locked, so that a busy entry also counts as a
    // duplicate and not as absent.
    for (crypto_state_t *e = *bucket_of(c, cs->cs_id); e; e = e->cs_hash_next)
        if (e->cs_id == cs->cs_id) {
            pthread_mutex_unlock(&c->lock);
            return ZE_EEXIST;
        }
    // Full: the least recently released entry makes room. With every entry
    // referenced one thread cannot wait for a release, so the new one goes
    // in above the limit and is trimmed later.
    if (c->count >= c->limit && c->unreferenced.head)
        drop_locked(c, c->unreferenced.head);
    cs->cs_refcnt = 1;
    cs->cs_hash_prev = nullptr;
    crypto_state_t **b = bucket_of(c, cs->cs_id);
    // The bucket's head is read after the eviction above, which may have removed that very entry.
    cs->cs_hash_next = *b;
    if (*b)
        (*b)->cs_hash_prev = cs;
    *b = cs;
    list_push_front(c->referenced, cs);
    c->count++;
    pthread_mutex_unlock(&c->lock);
    return 0;
}

// Gives back one reference. The caller must not touch the state afterwards: if the cache is over
// its limit, the trim below can free it at once.
int crypto_cache_release(zemt_t *fs, crypto_state_t *cs)
{
    crypto_cache_t *c = cache_of(fs);
    if (!c)
        return ZE_EINVAL;
    pthread_mutex_lock(&c->lock);
    // A count below zero means one release too many. The lists can no longer be relied on then, so
    // the process stops.
    if (--cs->cs_refcnt < 0) {
        log_err("crypto_cache_release", __LINE__, "crypto state retain count %d is not valid (crypto-id %lld, zemt %p)\n",
                cs->cs_refcnt, (long long)cs->cs_id, static_cast<void *>(fs));
        std::abort();
    }
    if (cs->cs_refcnt == 0) {
        list_remove(c->referenced, cs);
        // Released entries join at the tail and evictions take the head, which gives the least
        // recently released first.
        list_push_back(c->unreferenced, cs);
        c->flags &= ~CC_INSERT_WAITS;
        trim_locked(c);
    }
    pthread_mutex_unlock(&c->lock);
    return 0;
}

// Releases by id for a caller that has no pointer. An id that is not cached gives ZE_ENOENT, while
// a cached one that has no references or is of another class is left alone and gives 0.
int crypto_cache_release_id(zemt_t *fs, uint64_t id, uint32_t prot_class)
{
    crypto_cache_t *c = cache_of(fs);
    if (!id || !c)
        return ZE_ENOENT;
    pthread_mutex_lock(&c->lock);
    crypto_state_t *cs = find_locked(c, id);
    // A prot_class of 0 matches any class. Otherwise both sides are masked first, so bits outside
    // CP_CLASS_MASK do not matter.
    bool match = cs && cs->cs_refcnt > 0 &&
                 (!prot_class || (cs->cs_state.persistent_class & CP_CLASS_MASK) == (prot_class & CP_CLASS_MASK));
    pthread_mutex_unlock(&c->lock);
    if (!cs)
        return ZE_ENOENT;
    return match ? crypto_cache_release(fs, cs) : 0;
}

// The meta state is part of the volume and is neither counted nor on a cache list, so it must not
// reach crypto_cache_release. Callers can therefore pass whatever get_crypto_state_for_id
// returned, null included.
void release_crypto_state(zemt_t *fs, crypto_state_t *cs)
{
    if (cs && cs != &fs->zm_meta_crypto)
        crypto_cache_release(fs, cs);
}

// ---- States --------------------------------------------------------------------------------

namespace {
// 0: not computed yet (an empty setting leaves it so).
uint32_t g_os_version = 0;
bool g_os_version_known = false;
pthread_mutex_t g_os_version_lock = PTHREAD_MUTEX_INITIALIZER;

// "14A123": major number, one letter, minor number.
bool parse_os_version(const char *s, uint32_t *out)
{
    // Packs the major number into the top byte, the letter into the next and the minor number into
    // the low 16 bits: "14A123" becomes 0x0E41007B. Text after the minor number is ignored.
    const char *p = s;
    uint32_t major = 0, minor = 0;
    if (*p < '0' || *p > '9')
        return false;
    while (*p >= '0' && *p <= '9')
        major = major * 10 + uint32_t(*p++ - '0');
    // If the string ends here, the letter is the zero byte and fails the test below, so nothing
    // past the end is read.
    char letter = *p++;
    if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z')))
        return false;
    if (*p < '0' || *p > '9')
        return false;
    while (*p >= '0' && *p <= '9')
        minor = minor * 10 + uint32_t(*p++ - '0');
    *out = (major & 0xFF) << 24 | uint32_t(uint8_t(letter)) << 16 | (minor & 0xFFFF);
    return true;
}
} // namespace

// Asks the platform once and remembers the answer. A failed or empty reply gives 0 and is not
// remembered, so the next call asks again.
uint32_t cp_os_version(void)
{
    pthread_mutex_lock(&g_os_version_lock);
    if (!g_os_version_known) {
        char buf[64];
        if (pf_sysctl_osversion(buf, sizeof buf) == 0 && buf[0]) {
            uint32_t v = 0;
            if (!parse_os_version(buf, &v)) {
                log_err("cp_os_version", __LINE__, "cp_os_version: unable to parse osversion `%s'\n", buf);
                // An unreadable version is remembered as 1, which keeps it apart from the 0 of a
                // version not yet known and logs the message just once until a reset.
                v = 1;
            }
            g_os_version = v;
            g_os_version_known = true;
        }
    }
    uint32_t v = g_os_version_known ? g_os_version : 0;
    pthread_mutex_unlock(&g_os_version_lock);
    return v;
}

void cp_os_version_reset(void)
{
    pthread_mutex_lock(&g_os_version_lock);
    g_os_version = 0;
    g_os_version_known = false;
    pthread_mutex_unlock(&g_os_version_lock);
}

// Changes the in-memory state only; nothing is written to a record.
void crypto_state_mark_unencrypted(crypto_state_t *cs) { cs->cs_state.cpflags |= CP_FLAG_UNENCRYPTED; }
bool crypto_state_is_unencrypted(const crypto_state_t *cs) { return (cs->cs_state.cpflags & CP_FLAG_UNENCRYPTED) != 0; }

// No key material: nothing to unwrap.
int unwrap_meta_crypto_state(zemt_t *) { return 0; }
// The state is not re-wrapped for its new class: there is no key to wrap.
int crypto_state_prepare_class_change(zemt_t *, crypto_state_t *) { return 0; }

namespace {
// Hooks without key material: the key-creation check accepts.
int key_creation_check(zemt_t *, uint32_t, bool) { return 0; }
} // namespace

// ---- Crypto ids ------------------------------------------------------------------------------

int get_new_crypto_id(zemt_t *fs, uint64_t xid, uint32_t prot_class, bool create_key, uint64_t *id)
{
    // These volumes use no ids of their own: 0 is returned as the id, with success, and no record
    // is made.
    if (zemt_fs_flags(fs) & (ZEMT_FS_UNENCRYPTED | ZEMT_FS_EFFACEABLE)) {
        *id = 0;
        return 0;
    }
    int err = key_creation_check(fs, prot_class, create_key);
    if (err)
        return err;
    // *id is input as well: a nonzero value is used as given, and 0 asks for a new one, so the
    // caller must set it before the call.
    if (!*id)
        *id = fs_alloc_obj_id(fs);
    jobj_crypto_t *rec = reinterpret_cast<jobj_crypto_t *>(jobj_alloc(JOBJ_CRYPTO_STATE, 0, *id));
    if (!rec) {
        *id = 0;
        return ZE_ENOMEM;
    }
    rec->refcnt = 1; // the wrapped state stays all zero: no key
    err = insert_jobj(fs, FS_TREE_ROOT, &rec->hdr, xid);
    if (err) {
        jobj_release(&rec->hdr);
        *id = 0;
        return err;
    }
    // The meta id gets its record but no cache entry, because get_crypto_state_for_id answers for
    // it from the volume's own zm_meta_crypto.
    if (*id == CRYPTO_ID_META) {
        jobj_release(&rec->hdr);
        return 0;
    }
    crypto_state_t *cs = crypto_state_alloc(*id, &rec->state);
    jobj_release(&rec->hdr);
    if (!cs)
        return ZE_ENOMEM;
    err = crypto_cache_add(fs, cs);
    if (err) {
        log_err("get_new_crypto_id", __LINE__, "crypto_hash_insert of new crypto_id %lld should not have failed (ret %d)\n",
                (long long)*id, err);
        crypto_state_free(cs);
        return err;
    }
    // The creator keeps no reference: the entry stays cached, unreferenced.
    crypto_cache_release(fs, cs);
    return 0;
}

// Returns a state to be given back with release_crypto_state, or null. prepared is an optional
// state the caller has already built; it is taken over only when the returned pointer equals it,
// and in every other case the caller still owns it.
crypto_state_t *get_crypto_state_for_id(zemt_t *fs, uint64_t id, uint32_t lookup_flags, crypto_state_t *prepared)
{
    // On an effaceable volume every id resolves to the meta state, even 0, which is why this test
    // comes before the one for a zero id.
    if (id == CRYPTO_ID_META || zemt_is_effaceable(fs))
        return &fs->zm_meta_crypto;
    if (!id)
        return nullptr;
    if (crypto_state_t *cs = crypto_cache_get(fs, id))
        return cs;
    crypto_state_t *cs = prepared;
    if (!cs) {
        jobj_t *q = jobj_alloc(JOBJ_CRYPTO_STATE, 0, id);
        if (!q)
            return nullptr;
        jobj_t *found = nullptr;
        int err = lookup_jobj_current(fs, FS_TREE_ROOT, lookup_flags, q, &found);
        jobj_release(q);
        if (err)
            return nullptr;
        // The wrapped state is copied out of the record, so the record can be released straight
        // away.
        cs = crypto_state_alloc(id, &reinterpret_cast<jobj_crypto_t *>(found)->state);
        jobj_release(found);
        if (!cs)
            return nullptr;
        // Unwrapping needs a key store these tools do not have: it succeeds.
    }
    int err = crypto_cache_add(fs, cs);
    if (err == ZE_EEXIST) {
        // Another caller cached it meanwhile.
        if (cs != prepared)
            crypto_state_free(cs);
        // The entry cached first is the one to share, so it is fetched again with a reference and
        // the state built here is dropped.
        return crypto_cache_get(fs, id);
    }
    if (err) {
        if (cs != prepared)
            crypto_state_free(cs);
        return nullptr;
    }
    return cs;
}

namespace {

// Changes a record's reference count by inserting a record marked as a count update, with the
// delta in the refcnt field. A delta of -1 travels as 0xFFFFFFFF.
int merge_crypto_refcnt(zemt_t *fs, uint64_t id, uint64_t xid, int32_t delta, uint32_t *before)
{
    jobj_crypto_t *rec = reinterpret_cast<jobj_crypto_t *>(jobj_alloc(JOBJ_CRYPTO_STATE, 0, id));
    if (!rec)
        return ZE_ENOMEM;
    rec->hdr.state = PEXT_KIND_REFCNT_UPD;
    rec->refcnt = uint32_t(delta);
    int err = insert_jobj(fs, FS_TREE_ROOT, &rec->hdr, xid);
    // The field that carried the delta is read back after the insert as the count before the
    // change; it is passed on only on success.
    if (!err && before)
        *before = rec->refcnt;
    jobj_release(&rec->hdr);
    return err;
}

// Ids for which no count is kept; the increment and decrement below succeed without touching the
// tree.
bool no_crypto_ids(zemt_t *fs, uint64_t id) { return id == CRYPTO_ID_NONE || id == CRYPTO_ID_META || zemt_is_effaceable(fs); }

} // namespace

int increment_crypto_state_refcnt(zemt_t *fs, uint64_t id, uint64_t xid)
{
    if (no_crypto_ids(fs, id))
        return 0;
    return merge_crypto_refcnt(fs, id, xid, 1, nullptr);
}

// Lowers the count and deletes the record when the last reference goes. A count of 2 before the
// call leaves the record in place; 1 goes on to the removal below.
int decrement_crypto_state_refcnt(zemt_t *fs, uint64_t id, uint64_t xid)
{
    if (no_crypto_ids(fs, id))
        return 0;
    uint32_t before = 0;
    int err = merge_crypto_refcnt(fs, id, xid, -1, &before);
    if (err) {
        log_err("decrement_crypto_state_refcnt", __LINE__, "was NOT able to update/decrement crypto state %lld, err = %d\n",
                (long long)id, err);
        return err;
    }
    if (before == 0)
        log_err("decrement_crypto_state_refcnt", __LINE__, "danger - crypto id %lld had refcnt %d\n", (long long)id,
                int(before));
    if (before > 1)
        return 0;
    jobj_crypto_t *rec = reinterpret_cast<jobj_crypto_t *>(jobj_alloc(JOBJ_CRYPTO_STATE, 0, id));
    if (!rec)
        return ZE_ENOMEM;
    rec->hdr.state = PEXT_KIND_DEAD;
    err = remove_jobj(fs, FS_TREE_ROOT, &rec->hdr, xid);
    jobj_release(&rec->hdr);
    // The cached state of an id that no longer exists goes too.
    crypto_cache_t *c = cache_of(fs);
    // Done only once the record is gone. An entry somebody still references stays cached, as
    // freeing it would leave that holder with a dangling pointer.
    if (!err && c) {
        pthread_mutex_lock(&c->lock);
        crypto_state_t *cs = find_locked(c, id);
        if (cs && cs->cs_refcnt == 0)
            drop_locked(c, cs);
        pthread_mutex_unlock(&c->lock);
    }
    return err;
}

// With new_id 0 the existing record is updated to the new class. With a nonzero new_id, a copy
// under that id is inserted and the old record stays as it was.
int change_crypto_id_prot_class(zemt_t *fs, uint64_t id, uint64_t new_id, uint32_t new_class, uint64_t xid)
{
    const char *F = "change_crypto_id_prot_class";
    if (!id || zemt_is_effaceable(fs))
        return 0;
    // This reference keeps the state alive until the end of the function, so the paths below must
    // reach release_crypto_state.
    crypto_state_t *cs = get_crypto_state_for_id(fs, id, 0, nullptr);
    if (!cs)
        return ZE_ENOENT;
    jobj_t *q = jobj_alloc(JOBJ_CRYPTO_STATE, 0, id);
    jobj_t *found = nullptr;
    int err = q ? lookup_jobj_current(fs, FS_TREE_ROOT, 0, q, &found) : int(ZE_ENOMEM);
    if (q)
        jobj_release(q);
    if (err) {
        release_crypto_state(fs, cs);
        // Any lookup failure other than lack of memory is reported as a missing id.
        return err == ZE_ENOMEM ? err : int(ZE_ENOENT);
    }
    jobj_crypto_t *rec = reinterpret_cast<jobj_crypto_t *>(found);
    if (new_id)
        rec->hdr.oid = new_id;
    rec->state.persistent_class = new_class;
    err = crypto_state_prepare_class_change(fs, cs);
    if (!err) {
        if (new_id) {
            // The copied record carries the old id's count, while the new id starts with a single
            // user.
            rec->refcnt = 1;
            rec->hdr.state = PEXT_KIND_NEW;
            err = insert_jobj(fs, FS_TREE_ROOT, &rec->hdr, xid);
        } else {
            err = update_jobj(fs, FS_TREE_ROOT, &rec->hdr, xid);
        }
        if (err)
            log_err(F, __LINE__, "failed to %s crypto-id %lld (ret %d)\n", new_id ? "insert" : "update",
                    (long long)(new_id ? new_id : id), err);
    }
    if (!err && (new_class == CP_CLASS_B || new_class == CP_CLASS_F)) {
        // Classes B and F keep their in-memory state apart: rebuild it for
        // the (new) id, class F from a fresh state, class B from the current.
        const uint64_t target = new_id ? new_id : id;
        jobj_wrapped_crypto_t zero{};
        crypto_state_t *fresh = crypto_state_alloc(target, new_class == CP_CLASS_F ? &zero : &cs->cs_state);
        if (!fresh && new_class == CP_CLASS_F) {
            log_class_f_alloc_failure(target);
            err = ZE_ENOMEM;
        } else if (!fresh) {
            log_err(F, __LINE__, "error initializing class B/F crypto state (crypto id %llu, prot_class %d)\n",
                    (unsigned long long)target, int(new_class));
            err = ZE_EINVAL;
        } else {
            // The state copied for class B still carries the old class, so the new one is set
            // before the state is cached.
            fresh->cs_state.persistent_class = new_class;
            crypto_cache_t *c = cache_of(fs);
            if (c) {
                pthread_mutex_lock(&c->lock);
                crypto_state_t *old = find_locked(c, target);
                if (old && old->cs_refcnt == 0)
                    drop_locked(c, old);
                pthread_mutex_unlock(&c->lock);
            }
            if (c && crypto_cache_add(fs, fresh) == 0)
                crypto_cache_release(fs, fresh);
            else
                crypto_state_free(fresh);
        }
    }
    jobj_release(found);
    release_crypto_state(fs, cs);
    return err;
}

// Record callback that gathers the distinct crypto ids of file extents in the order met, skipping
// 0 and the list's default id. It returns 0 to go on and -1 when memory runs out, with the ids
// gathered so far intact.
int collect_extent_crypto_ids_cb(jobj_t *j, void *arg)
{
    crypto_id_list_t *l = static_cast<crypto_id_list_t *>(arg);
    if (j->kind != JOBJ_FILE_EXTENT)
        return 0;
    const uint64_t id = reinterpret_cast<jobj_file_extent_t *>(j)->crypto_id;
    if (!id || id == l->default_id)
        return 0;
    // A linear search, so the cost grows with the number of distinct ids.
    for (uint32_t i = 0; i < l->count; i++)
        if (l->ids[i] == id)
            return 0;
    if (l->count == l->capacity) {
        // Grows by four slots: a full list of 4 moves to 8 when a fifth distinct id arrives. The
        // old array is freed after the copy, with its old capacity as the size.
        uint32_t cap = l->capacity + 4;
        uint64_t *n = static_cast<uint64_t *>(core_malloc(cap * sizeof(uint64_t)));
        if (!n)
            return -1;
        if (l->count)
            std::memcpy(n, l->ids, l->count * sizeof(uint64_t));
        core_free(l->ids, l->capacity * sizeof(uint64_t));
        l->ids = n;
        l->capacity = cap;
    }
    l->ids[l->count++] = id;
    return 0;
}
