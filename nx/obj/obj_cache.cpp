// The object cache: lookup, creation, references, recycling and deletion.
#include <cstdlib>
#include <cstring>

#include "nx/obj/obj_cache_internal.h"

using namespace objc;

namespace {

// Keeps in-memory records of on-disk objects, found by identifier and version through hash chains,
// from creation or first read to their end. Callers get a referenced record from obj_get,
// obj_create or obj_load_ephemeral and return it with obj_release, which parks most clean ones on
// a list where obj_alloc may reuse them. Chains, lists and counts are shared under oc_mutex; disk
// reads, class inits and space or object map services run with it dropped, so records are flagged,
// referenced or still unhashed across those gaps. Content is guarded separately by the record's
// own lock.
constexpr const char *SRC = "nx/obj";

void stop(void) { std::abort(); }

// Counter for a list, or null for a list without one. OBJ_LIST_EPHEMERAL gets null, since
// ephemeral objects are counted in oc_eph_count when they are allocated.
uint32_t *list_count(obj_cache_t *oc, int list)
{
    switch (list) {
    case OBJ_LIST_CLEAN_VIRTUAL: return &oc->oc_clean_count;
    case OBJ_LIST_CLEAN_PHYSICAL: return &oc->oc_phys_clean_count;
    case OBJ_LIST_DIRTY_VIRTUAL: return &oc->oc_dirty_count;
    case OBJ_LIST_DIRTY_PHYSICAL: return &oc->oc_phys_dirty_count;
    default: return nullptr;
    }
}

// Blocks an object adds to a checkpoint: zero unless it is ephemeral and persistent. obj_alloc
// adds this and obj_destroy subtracts it, so a change of the flags in between must adjust
// oc_checkpoint_blocks itself, as obj_set_in_checkpoint does.
uint64_t eph_blocks(const obj_cache_t *oc, uint32_t flags, uint32_t size)
{
    if (!(flags & OBJ_EPHEMERAL) || !is_persistent(flags))
        return 0;
    return blocks_of(oc, size);
}

// Free the record's memory; the object is already off every list and chain.
void free_record(obj_t *o)
{
    rwlock_destroy(&o->o_lock);
    // The image pointer and both sizes live in the record, so the record goes last.
    core_obj_free(o->o_phys, o->o_size);
    core_obj_free(o, o->o_mem_size);
}

} // namespace

// ---- Lists and hash chains ---------------------------------------------------------

void objc::list_append(obj_cache_t *oc, obj_t *o, int list)
{
    // Adding at the tail keeps a clean list in order of release, oldest at the head, which is
    // where obj_alloc looks for a record to reuse.
    obj_list_t &l = oc->oc_lists[list];
    o->o_list_next = nullptr;
    o->o_list_prev = l.ol_tail;
    if (l.ol_tail)
        l.ol_tail->o_list_next = o;
    else
        l.ol_head = o;
    l.ol_tail = o;
    if (uint32_t *c = list_count(oc, list))
        ++*c;
}

void objc::list_unlink(obj_cache_t *oc, obj_t *o)
{
    if (!on_list(o))
        return;
    // The list is worked out from the object itself, so the state that picks it must not change
    // while the object is linked. obj_delete unlinks before it clears OBJ_F_DIRTY for this reason.
    int list = list_for(o);
    obj_list_t &l = oc->oc_lists[list];
    // A flush cursor parked on this object moves to the successor, or it would follow a link that
    // is about to be overwritten.
    if (oc->oc_flush_cursor == o)
        oc->oc_flush_cursor = o->o_list_next;
    if (o->o_list_prev)
        o->o_list_prev->o_list_next = o->o_list_next;
    else
        l.ol_head = o->o_list_next;
    if (o->o_list_next)
        o->o_list_next->o_list_prev = o->o_list_prev;
    else
        l.ol_tail = o->o_list_prev;
    // Null already marks the end of a list, so being on no list needs a value of its own.
    o->o_list_next = o->o_list_prev = OBJ_LIST_NONE;
    if (uint32_t *c = list_count(oc, list))
        --*c;
}

void objc::hash_insert(obj_cache_t *oc, obj_t *o)
{
    if (o->o_flags & OBJ_F_HASHED)
        return;
    // The bucket comes from the low bits of the identifier: with mask 1023, identifier 1030 lands
    // in bucket 6. o_oid must be set before this and stay fixed while the object is hashed.
    obj_t **head = &oc->oc_buckets[o->o_oid & oc->oc_bucket_mask];
    o->o_hash_prev = nullptr;
    o->o_hash_next = *head;
    if (*head)
        (*head)->o_hash_prev = o;
    *head = o;
    o->o_flags |= OBJ_F_HASHED;
}

void objc::hash_remove(obj_cache_t *oc, obj_t *o)
{
    if (!(o->o_flags & OBJ_F_HASHED))
        return;
    // No predecessor means the object heads its bucket, so the bucket pointer itself has to move
    // on.
    if (o->o_hash_prev)
        o->o_hash_prev->o_hash_next = o->o_hash_next;
    else
        oc->oc_buckets[o->o_oid & oc->oc_bucket_mask] = o->o_hash_next;
    if (o->o_hash_next)
        o->o_hash_next->o_hash_prev = o->o_hash_prev;
    o->o_hash_next = o->o_hash_prev = nullptr;
    o->o_flags &= ~OBJ_F_HASHED;
}

void *obj_owner(const obj_t *o)
{
    return owner_of(o->o_cache, o->o_fs);
}

// ---- Cache life ------------------------------------------------------------------------

int obj_cache_init(uint32_t buckets, uint32_t limit, obj_cache_t **out)
{
    *out = nullptr;
    // Zeroed memory gives empty lists, zero counts and no container.
    auto *oc = static_cast<obj_cache_t *>(core_calloc(1, sizeof(obj_cache_t)));
    if (!oc)
        return ZE_ENOMEM;
    uint64_t mask = 0;
    oc->oc_buckets = reinterpret_cast<obj_t **>(
        hashtable_alloc(buckets ? buckets : OBJ_CACHE_DEFAULT_BUCKETS, &mask));
    if (!oc->oc_buckets) {
        core_free(oc, sizeof(obj_cache_t));
        return ZE_ENOMEM;
    }
    oc->oc_bucket_mask = mask;
    // hashtable_alloc reports the size it chose as a mask, so the count is derived from it, 1023
    // giving 1024. The same count later sizes the free of the array.
    oc->oc_bucket_count = static_cast<uint32_t>(mask + 1);
    int err = mutex_init_named(&oc->oc_mutex, "object-cache-lock");
    // From here a failure has to give back both the bucket array and the cache; *out stays null.
    if (err) {
        core_free(oc->oc_buckets, oc->oc_bucket_count * sizeof(obj_t *));
        core_free(oc, sizeof(obj_cache_t));
        return err;
    }
    oc->oc_next_oid = NX_FIRST_OID;
    oc->oc_recycle_threshold = OBJ_CACHE_RECYCLE_THRESHOLD;
    oc->oc_limit = limit ? limit : OBJ_CACHE_DEFAULT_LIMIT;
    *out = oc;
    return 0;
}

void obj_cache_set_container(obj_cache_t *oc, nx_t *nx)
{
    oc->oc_nx = nx;
}

// Takes the object off its chain and list, runs its class destructor, corrects the counts and
// frees it. oc_mutex must be held, so o_destroy runs under it too. The reference count is not
// looked at: it is up to the caller to know that nobody uses the record.
void obj_destroy(obj_t *o)
{
    obj_cache_t *oc = o->o_cache;
    hash_remove(oc, o);
    list_unlink(oc, o);
    // Null until the class init has succeeded, so a record that fails halfway through creation or
    // loading is freed without its destructor. An init-loaded that fails must therefore undo its
    // own work.
    if (o->o_destroy) {
        int err = o->o_destroy(o);
        if (err)
            log_err("obj_destroy", __LINE__, OBJ_FMT " error destroying: %d\n", OBJ_ARGS(o), err);
    }
    if (obj_is_ephemeral(o)) {
        oc->oc_eph_count--;
        oc->oc_checkpoint_blocks -= eph_blocks(oc, o->o_flags, o->o_size);
    } else {
        oc->oc_count--;
    }
    // The container object lives in this cache like the others; forgetting it here keeps oc_nx
    // from pointing at freed memory.
    if (oc->oc_nx && o == &oc->oc_nx->nx_o)
        oc->oc_nx = nullptr;
    free_record(o);
}

// Destroys the cached objects except the container, whether referenced or not. A non-zero locked
// says that the caller holds oc_mutex already, as obj_cache_destroy does.
void obj_cache_purge(obj_cache_t *oc, int locked)
{
    if (!locked)
        pthread_mutex_lock(&oc->oc_mutex);
    obj_t *keep = oc->oc_nx ? &oc->oc_nx->nx_o : nullptr;
    for (uint32_t b = 0; b < oc->oc_bucket_count; b++) {
        obj_t *o = oc->oc_buckets[b];
        while (o) {
            // Read before the destroy, which frees the record that holds the link.
            obj_t *next = o->o_hash_next;
            if (o != keep)
                obj_destroy(o);
            o = next;
        }
    }
    // Unhashed objects still on a list (reverted ones, ephemeral leftovers).
    for (int l = 0; l < OBJ_LIST_COUNT; l++) {
        obj_t *o = oc->oc_lists[l].ol_head;
        while (o) {
            obj_t *next = o->o_list_next;
            if (o != keep)
                obj_destroy(o);
            o = next;
        }
    }
    oc->oc_flush_cursor = nullptr;
    if (!locked)
        pthread_mutex_unlock(&oc->oc_mutex);
}

void obj_cache_destroy(obj_cache_t *oc)
{
    if (!oc)
        return;
    pthread_mutex_lock(&oc->oc_mutex);
    oc->oc_destroying = 1;
    obj_cache_purge(oc, 1);
    // The container goes last, so the destructors of the other objects still run with oc_nx set.
    if (oc->oc_nx)
        obj_destroy(&oc->oc_nx->nx_o);
    // A mutex has to be unlocked before it may be destroyed.
    pthread_mutex_unlock(&oc->oc_mutex);
    core_free(oc->oc_buckets, oc->oc_bucket_count * sizeof(obj_t *));
    mutex_destroy(&oc->oc_mutex);
    core_free(oc, sizeof(obj_cache_t));
}

// ---- Allocation ---------------------------------------------------------------------------

obj_t *obj_alloc(obj_cache_t *oc, uint32_t mem_size, uint32_t size, uint32_t flags)
{
    // The result is a zeroed record and image with no references, unhashed and on no list; the
    // caller holds oc_mutex and fills in identity and flags. The counts are already updated, so a
    // caller that gives up must go through obj_destroy.
    if (mem_size < sizeof(obj_t) || size == 0)
        return nullptr;

    // Ephemeral objects take no part in recycling. The others try it once the count reaches the
    // threshold; below that they get fresh memory.
    if (!(flags & OBJ_EPHEMERAL) && oc->oc_count >= oc->oc_recycle_threshold) {
        bool phys = (flags & OBJ_PHYSICAL) != 0;
        obj_t *same = oc->oc_lists[phys ? OBJ_LIST_CLEAN_PHYSICAL : OBJ_LIST_CLEAN_VIRTUAL].ol_head;
        obj_t *other = oc->oc_lists[phys ? OBJ_LIST_CLEAN_VIRTUAL : OBJ_LIST_CLEAN_PHYSICAL].ol_head;
        uint64_t now = now_seconds();
        auto old_enough = [now](const obj_t *c) {
            // The first comparison rejects OBJ_RELEASE_NEVER and a clock that was set back, where
            // the unsigned subtraction would wrap to a huge age.
            return c && c->o_release_time <= now && now - c->o_release_time > OBJ_RECYCLE_AGE_SECS;
        };
        // Clean lists hold only unreferenced objects; never take anything else.
        if (same && same->o_refcnt)
            same = nullptr;
        if (other && other->o_refcnt)
            other = nullptr;
        obj_t *taken = nullptr;
        // An old record of the same storage kind is preferred, then an old one of the other kind.
        // If neither is old enough, a younger one is taken only when the count has reached
        // oc_limit, and then the one released earlier.
        if (old_enough(same))
            taken = same;
        else if (old_enough(other))
            taken = other;
        else if (oc->oc_count >= oc->oc_limit) {
            if (same && other)
                taken = other->o_release_time < same->o_release_time ? other : same;
            else
                taken = same ? same : other;
        }
        if (taken) {
            // Both sizes must match because the two buffers are reused as they are.
            if (taken->o_mem_size == mem_size && taken->o_size == size) {
                // Recycle in place: the count does not change.
                list_unlink(oc, taken);
                hash_remove(oc, taken);
                // The old identity ends here: its destructor and lock need fields that the wipe
                // below clears.
                if (taken->o_destroy) {
                    int err = taken->o_destroy(taken);
                    if (err)
                        log_err("obj_alloc", __LINE__, OBJ_FMT " error destroying: %d\n",
                                OBJ_ARGS(taken), err);
                }
                rwlock_destroy(&taken->o_lock);
                // Saved because wiping the record clears o_phys as well.
                void *buf = taken->o_phys;
                std::memset(buf, 0, size);
                std::memset(static_cast<void *>(taken), 0, mem_size);
                rwlock_init_named(&taken->o_lock, "object-lock");
                taken->o_cache = oc;
                taken->o_mem_size = mem_size;
                taken->o_size = size;
                taken->o_phys = buf;
                taken->o_list_next = taken->o_list_prev = OBJ_LIST_NONE;
                taken->o_release_time = OBJ_RELEASE_NEVER;
                return taken;
            }
            // A victim of another size cannot be reused as memory. At the limit it is destroyed,
            // so the new record does not raise the count; below the limit it stays cached.
            if (oc->oc_count >= oc->oc_limit)
                obj_destroy(taken);
        }
    }

    void *buf = core_obj_calloc(1, size);
    if (!buf)
        return nullptr;
    auto *o = static_cast<obj_t *>(core_obj_calloc(1, mem_size));
    if (!o) {
        core_obj_free(buf, size);
        return nullptr;
    }
    rwlock_init_named(&o->o_lock, "object-lock");
    if (flags & OBJ_EPHEMERAL) {
        oc->oc_eph_count++;
        oc->oc_checkpoint_blocks += eph_blocks(oc, flags, size);
    } else {
        oc->oc_count++;
    }
    o->o_cache = oc;
    o->o_mem_size = mem_size;
    o->o_size = size;
    o->o_phys = buf;
    o->o_list_next = o->o_list_prev = OBJ_LIST_NONE;
    o->o_release_time = OBJ_RELEASE_NEVER;
    // The checkpoint count of a persistent ephemeral object follows its flags.
    o->o_flags = flags & (OBJ_EPHEMERAL | OBJ_NONPERSISTENT);
    return o;
}

// ---- Lookup ----------------------------------------------------------------------------------

namespace {

// What a lookup asks for. Both fs and base are accepted as owner, while newest, version and exact
// matter for virtual objects, since find_locked returns the first match for the other kinds.
struct lookup {
    uint64_t oid;
    uint32_t want_type;     // type with storage bits; low bits 0 = any type
    uint32_t want_subtype;  // 0 = any
    uint32_t storage;       // OBJ_STORAGE_MASK bits wanted
    zemt_t *fs;
    zemt_t *base;
    bool newest;            // a lookup for the newest version
    uint64_t version;       // 0 = no filter; else newest transaction <= (or ==) it
    bool exact;
};

bool matches(const obj_t *o, const lookup &q)
{
    if (o->o_oid != q.oid)
        return false;
    if (o->o_flags & OBJ_F_READING)
        return false;   // held by a raw get: absent for everyone else
    // Types are compared when both query and object have one, and then in full, storage and flag
    // bits included. A query without a class has no type and matches any.
    if ((q.want_type & OBJ_TYPE_MASK) && (o->o_type & OBJ_TYPE_MASK) && o->o_type != q.want_type)
        return false;
    if (q.want_subtype && o->o_subtype != q.want_subtype)
        return false;
    if (o->o_fs != q.fs && o->o_fs != q.base)
        return false;
    return (o->o_flags & OBJ_STORAGE_MASK) == q.storage;
}

// Steps 3 and 4 of the lookup: the instance to use, or null.
obj_t *find_locked(obj_cache_t *oc, const lookup &q)
{
    obj_t *best = nullptr;
    uint64_t best_xid = 0;
    bool virt = q.storage == 0;
    // With versions 5, 9 and 12 in the chain, a request for 10 picks 9, or nothing if it must be
    // exact; a request without a version picks 12.
    for (obj_t *o = oc->oc_buckets[q.oid & oc->oc_bucket_mask]; o; o = o->o_hash_next) {
        if (!matches(o, q))
            continue;
        if (!virt)
            return o;
        uint64_t n = obj_xid(o);
        if (q.version) {
            if (q.exact ? n != q.version : n > q.version)
                continue;
        }
        if (!best || n > best_xid) {
            best = o;
            best_xid = n;
            continue;
        }
        if (n < best_xid)
            continue;
        // Equal transactions occur when a copy shares the chain with its source, since
        // copy_internal carries both transaction fields over.
        bool bh = best->o_flags & OBJ_F_HISTORICAL;
        bool oh = o->o_flags & OBJ_F_HISTORICAL;
        if (bh != oh) {
            // Newest lookups prefer the live instance, past ones the historical.
            if (q.newest ? bh : oh)
                best = o;
            continue;
        }
        best = o;   // otherwise the later one in the chain
    }
    return best;
}

// True for a file-system tree of a volume that is not reported as unencrypted; without a volume
// the service is not asked.
bool fs_encrypts(zemt_t *fs, uint32_t subtype)
{
    return fs && subtype == OBJ_SUBTYPE_FSTREE && !svc().fs_unencrypted(fs);
}

} // namespace

// Returns a referenced object, from the cache or read from disk, optionally locked and prepared
// for changes. The checks come first, then the cache lookup, the read when nothing fits, a copy if
// a past version is to be modified, and last the lock and obj_modify. On error *out is null and
// the caller owes no release.
int obj_get(obj_cache_t *oc, uint32_t flags, uint64_t oid, const obj_class_t *cls, void *arg,
            uint32_t size, zemt_t *fs, uint64_t xid, uint64_t paddr, uint64_t txid, obj_t **out)
{
    *out = nullptr;
    uint32_t sflags = flags & OBJ_FLAGS_MASK;
    if (cls)
        sflags |= cls->oc_type & OBJ_FLAGS_MASK;
    uint32_t subtype = cls ? cls->oc_subtype : 0;
    if (fs_encrypts(fs, subtype))
        sflags |= OBJ_ENCRYPTED;

    // Changing a persistent object needs the current transaction; for one that is not persistent
    // txid is not checked here.
    if ((flags & OBJ_GET_MODIFY) && is_persistent(sflags) && !xid_is_current(oc, txid))
        return ZE_EINVAL;
    if (oid == 0)
        return ZE_EINVAL;
    if (!obj_storage_valid(sflags))
        return ZE_EINVAL;
    if ((flags & OBJ_GET_MODIFY) && readonly(oc))
        return ZE_EROFS;
    bool virt = (sflags & OBJ_STORAGE_MASK) == 0;
    // Virtual and ephemeral identifiers are handed out from oc_next_oid, so one at or above it
    // does not exist yet. Physical identifiers are addresses and not bound by that counter.
    if ((virt || (sflags & OBJ_EPHEMERAL)) && oid >= oc->oc_next_oid)
        return ZE_EINVAL;
    if (size > OBJ_MAX_SIZE)
        return ZE_EINVAL;

    lookup q;
    q.oid = oid;
    q.want_type = (cls ? (cls->oc_type & OBJ_TYPE_MASK) : 0) | sflags;
    q.want_subtype = subtype;
    q.storage = sflags & OBJ_STORAGE_MASK;
    q.fs = fs;
    q.base = base_of(fs);
    // Versions belong to virtual objects: a physical or ephemeral object is
    // the one at its identifier, whatever transaction a tree walk passes.
    if (!virt)
        xid = 0;
    q.newest = xid == 0;
    q.version = xid;
    // Exact matching needs a version to compare with, so the flag has no effect on a newest
    // lookup.
    q.exact = (flags & OBJ_GET_EXACT_XID) && xid != 0;

    // A physical object's identifier is its address.
    uint64_t hint = paddr ? paddr : ((sflags & OBJ_PHYSICAL) ? oid : 0);
    bool confirmed = false;     // the version wanted came from the object map just now
    obj_t *o = nullptr;
    bool fresh = false;         // read by this call (already referenced)

    pthread_mutex_lock(&oc->oc_mutex);
    for (;;) {
        o = find_locked(oc, q);
        if (!o)
            break;
        if (virt && !(o->o_flags & OBJ_F_CURRENT) && !confirmed) {
            // Confirm a possibly stale instance against the object map. The
            // reference keeps it off the clean lists (and out of recycling)
            // while the mutex is dropped.
            if (o->o_refcnt == 0 && !(o->o_flags & OBJ_F_DIRTY))
                list_unlink(oc, o);
            o->o_refcnt++;
            pthread_mutex_unlock(&oc->oc_mutex);
            uint64_t mpaddr = 0, found = 0;
            uint32_t mflags = 0;
            // The map is asked from the caller's point of view: 0 for the newest version, else the
            // past transaction.
            int err = svc().omap_get_mapping(obj_owner(o), oid, q.newest ? 0 : xid, &mpaddr,
                                             &mflags, &found);
            if (err) {
                // A full release instead of a bare decrement, so that a clean object taken off its
                // list above can go back to it.
                obj_release(o);
                return err;
            }
            // The map knows a newer version than the cached one: with 12 cached and 15 mapped, the
            // loop runs again for exactly 15 at the mapped address. obj_xid counts a pending
            // modification, so an object changed in 20 is not passed over for a mapped 15.
            if (found > obj_xid(o)) {
                obj_release(o);
                pthread_mutex_lock(&oc->oc_mutex);
                q.version = found;
                q.exact = true;
                hint = mpaddr;
                confirmed = true;
                continue;
            }
            pthread_mutex_lock(&oc->oc_mutex);
            o->o_refcnt--;  // the reference taken for the unlocked lookup
            // Deleted while the mutex was free: leave the loop without marking it current, and the
            // found branch below reports ZE_ENOENT.
            if (o->o_flags & OBJ_F_DELETED)
                break;
            // An answer about a past transaction says nothing about the newest version, so only a
            // newest lookup may set the flag.
            if (q.newest)
                o->o_flags |= OBJ_F_CURRENT;
        } else if (virt && confirmed && q.newest) {
            o->o_flags |= OBJ_F_CURRENT;
        }
        if (virt && !q.newest && !(o->o_flags & OBJ_F_HISTORICAL) && o->o_refcnt != 0) {
            // A live instance in use: read a separate one for the past version.
            if (!(o->o_flags & OBJ_F_DIRTY) && o->o_paddr)
                hint = o->o_paddr;
            o = nullptr;
        }
        break;
    }

    if (!o) {
        // Not cached (step 5 on).
        if (sflags & OBJ_EPHEMERAL) {
            // Ephemeral objects enter the cache by creation or through obj_load_ephemeral, so a
            // miss here is final.
            pthread_mutex_unlock(&oc->oc_mutex);
            return ZE_ENOENT;
        }
        // Without a class there is no init to run on what is read, which a raw get accepts and
        // others do not.
        if (!cls && !(flags & OBJ_GET_RAW)) {
            pthread_mutex_unlock(&oc->oc_mutex);
            return ZE_ENOENT;
        }
        uint32_t bs = block_size(oc);
        if (!size)
            size = cls && cls->oc_default_size ? cls->oc_default_size : bs;
        uint32_t mem = cls ? cls->oc_mem_size : static_cast<uint32_t>(sizeof(obj_t));
        // The size must be a whole number of blocks: with 4096-byte blocks 8192 passes and 6000
        // fails. A zero block size is caught first, before the remainder would divide by it.
        if (bs == 0 || size == 0 || size % bs || size > OBJ_MAX_SIZE || mem < sizeof(obj_t)) {
            pthread_mutex_unlock(&oc->oc_mutex);
            return ZE_EINVAL;
        }
        o = obj_alloc(oc, mem, size, sflags);
        if (!o) {
            pthread_mutex_unlock(&oc->oc_mutex);
            return ZE_ENOMEM;
        }
        // OBJ_F_READING hides the record from other lookups while the mutex is dropped for the
        // read and the init.
        o->o_flags |= sflags | OBJ_F_READING | (q.newest ? 0u : OBJ_F_HISTORICAL);
        o->o_type = q.want_type;
        o->o_subtype = subtype;
        o->o_oid = oid;
        o->o_fs = q.base;
        o->o_xid = q.version;
        o->o_paddr = hint;
        o->o_refcnt = 1;
        hash_insert(oc, o);
        pthread_mutex_unlock(&oc->oc_mutex);

        int err = obj_read(o, oid, q.version);

        pthread_mutex_lock(&oc->oc_mutex);
        if (!err && !(sflags & OBJ_NOHEADER)) {
            const obj_phys_t *h = obj_phys_ptr(o);
            // The header gives the real version, and also fills in a type or subtype that the
            // query left open, before the checks below.
            o->o_xid = h->o_xid;
            if (!o->o_subtype)
                o->o_subtype = h->o_subtype;
            if (!(o->o_type & OBJ_TYPE_MASK))
                o->o_type |= h->o_type & OBJ_TYPE_MASK;
            // Type and subtype, where asked for, and the identifier must agree with the header.
            // For a past lookup at 10 a header version of 9 is fine, while 11 counts as
            // corruption.
            if (((q.want_type & OBJ_TYPE_MASK) && h->o_type != q.want_type) ||
                (q.want_subtype && h->o_subtype != q.want_subtype) || h->o_oid != oid ||
                (!q.newest && h->o_xid > q.version))
                err = nx_corruption_detected();
        }
        if (err) {
            obj_destroy(o);
            pthread_mutex_unlock(&oc->oc_mutex);
            return err;
        }
        if (virt && q.newest)
            o->o_flags |= OBJ_F_CURRENT;
        if (flags & OBJ_GET_RAW) {
            // An invalid object is destroyed at its last release, so the result of a raw read does
            // not linger in the cache.
            o->o_flags |= OBJ_F_INVALID;    // keeps its being-read flag
        } else {
            pthread_mutex_unlock(&oc->oc_mutex);
            // cls cannot be null here, since a get with neither class nor OBJ_GET_RAW has returned
            // above.
            err = cls->oc_init_loaded ? cls->oc_init_loaded(o, arg) : 0;
            pthread_mutex_lock(&oc->oc_mutex);
            if (err) {
                obj_destroy(o);
                pthread_mutex_unlock(&oc->oc_mutex);
                return err;
            }
            o->o_destroy = cls->oc_destroy;
            o->o_flags &= ~OBJ_F_READING;
        }
        fresh = true;
    }

    if (!fresh) {
        // Step 9: found.
        if (o->o_flags & OBJ_F_DELETED) {
            pthread_mutex_unlock(&oc->oc_mutex);
            return ZE_ENOENT;
        }
        // Nobody else uses the instance, so it may switch between live and historical to suit this
        // lookup. One in use keeps its role.
        if (o->o_refcnt == 0) {
            if (q.newest)
                o->o_flags &= ~OBJ_F_HISTORICAL;
            else
                o->o_flags |= OBJ_F_HISTORICAL;
            // Dirty and ephemeral objects stay on their lists while referenced; clean ones have to
            // leave theirs, or obj_alloc would find a used record at the head.
            if (!(o->o_flags & OBJ_F_DIRTY) && !obj_is_ephemeral(o))
                list_unlink(oc, o);
        }
        o->o_refcnt++;
    }
    bool historical = o->o_flags & OBJ_F_HISTORICAL;
    pthread_mutex_unlock(&oc->oc_mutex);

    // A past version is not changed in place. The change goes to a copy without the historical
    // flag, and the caller's reference moves from the original to that copy.
    if (historical && (flags & OBJ_GET_MODIFY)) {
        obj_t *copy = nullptr;
        int err = copy_internal(o, cls, arg, &copy);
        obj_release(o);
        if (err)
            return err;
        o = copy;
    }

    bool locked = false;
    if (flags & OBJ_GET_LOCK) {
        // The lock comes before obj_modify, so other lock holders are kept out while the object is
        // prepared for the change.
        obj_lock(o, (flags & OBJ_GET_MODIFY) ? OBJ_LOCK_WRITE : OBJ_LOCK_READ);
        locked = true;
    }
    if (flags & OBJ_GET_MODIFY) {
        int err = obj_modify(o, flags & (OBJ_GET_MODIFY | OBJ_GET_RELOCATE), txid);
        if (err) {
            if (locked)
                obj_unlock(o, OBJ_LOCK_WRITE);
            obj_release(o);
            return err;
        }
    }
    *out = o;
    return 0;
}

// ---- Creation ----------------------------------------------------------------------------------

int obj_create_internal(obj_cache_t *oc, uint32_t flags, uint64_t oid, const obj_class_t *cls,
                        void *arg, uint32_t size, zemt_t *fs, uint64_t xid, obj_t **out,
                        int bootstrap)
{
    *out = nullptr;
    // Creation runs in steps: take or reserve space, allocate the record, fill in identity and
    // header, run the class inits, then publish the object in the hash. Bootstrap leaves out the
    // space calls and the block size, read-only and transaction checks, which rely on an existing
    // container.
    if (!cls || cls->oc_mem_size < sizeof(obj_t))
        return ZE_EINVAL;
    uint32_t bs = block_size(oc);
    if (!size)
        size = cls->oc_default_size ? cls->oc_default_size : bs;
    if (!size)
        return ZE_EINVAL;
    if (!bootstrap && (bs == 0 || size % bs))
        return ZE_EINVAL;

    uint32_t sflags = (cls->oc_type | flags) & OBJ_FLAGS_MASK;
    if (fs_encrypts(fs, cls->oc_subtype))
        sflags |= OBJ_ENCRYPTED;
    if (!obj_storage_valid(sflags))
        return ZE_EINVAL;
    if (!bootstrap && is_persistent(sflags)) {
        if (readonly(oc))
            return ZE_EROFS;
        if (!xid_is_current(oc, xid))
            return ZE_EINVAL;
    }

    bool phys = sflags & OBJ_PHYSICAL;
    bool virt = (sflags & OBJ_STORAGE_MASK) == 0;
    zemt_t *base = base_of(fs);
    void *owner = owner_of(oc, base);
    uint64_t blocks = blocks_of(oc, size);
    uint64_t paddr = 0;
    bool allocated = false, reserved = false;
    if (!bootstrap) {
        // A physical object without a given identifier gets its blocks now, since their address
        // becomes the identifier. A virtual one has no address yet, so its blocks are reserved. A
        // physical object with a given identifier takes no space here.
        if (phys && !oid) {
            uint32_t smf = (sflags & OBJ_ENCRYPTED) ? OBJ_ALLOC_ENCRYPTED : OBJ_ALLOC_UNENCRYPTED;
            int err = svc().spaceman_alloc(owner, smf, blocks, xid, &paddr, nullptr);
            if (err) {
                log_err("obj_create_internal", __LINE__,
                        "flags 0x%x type 0x%x/0x%x sm_flags 0x%x error allocating new physical location %d\n",
                        sflags, cls->oc_type | sflags, cls->oc_subtype, smf, err);
                return err;
            }
            allocated = true;
        } else if (virt) {
            int err = svc().spaceman_reserve(owner, static_cast<int64_t>(blocks), xid);
            if (err) {
                log_err("obj_create_internal", __LINE__,
                        "flags 0x%x type 0x%x/0x%x error reserving %d blocks of space: %d\n",
                        sflags, cls->oc_type | sflags, cls->oc_subtype, static_cast<int>(blocks), err);
                return err;
            }
            reserved = true;
        }
    }
    // Undoes whichever of the two was done; for ephemeral and bootstrap objects it does nothing.
    auto give_back = [&]() {
        if (allocated)
            svc().spaceman_free(owner, paddr, static_cast<int64_t>(blocks), xid);
        if (reserved)
            svc().spaceman_unreserve(owner, static_cast<int64_t>(blocks));
    };

    pthread_mutex_lock(&oc->oc_mutex);
    obj_t *o = obj_alloc(oc, cls->oc_mem_size, size, sflags);
    if (!o) {
        pthread_mutex_unlock(&oc->oc_mutex);
        give_back();
        return ZE_ENOMEM;
    }
    o->o_flags |= sflags | OBJ_F_NEW;
    // A new virtual object is its own newest version, so obj_get can skip the confirmation against
    // the object map.
    if (virt)
        o->o_flags |= OBJ_F_CURRENT | (reserved ? OBJ_F_RESERVED : 0u);
    // A given identifier wins, then the allocated address, then the next number from the counter.
    // The mutex is held, so two creations cannot draw the same number.
    if (oid)
        o->o_oid = oid;
    else if (phys)
        o->o_oid = paddr;
    else
        o->o_oid = oc->oc_next_oid++;
    if (phys)
        o->o_paddr = o->o_oid;
    o->o_type = (cls->oc_type & OBJ_TYPE_MASK) | sflags;
    o->o_subtype = cls->oc_subtype;
    o->o_fs = base;
    o->o_xid = xid;
    o->o_mod_xid = 0;
    o->o_refcnt = 1;
    // A bootstrap size is not checked against the block size and may be smaller than the header,
    // so the length is tested before writing one.
    if (!(sflags & OBJ_NOHEADER) && size >= sizeof(obj_phys_t)) {
        obj_phys_t *h = obj_phys_ptr(o);
        h->o_oid = o->o_oid;
        h->o_xid = xid;
        h->o_type = o->o_type;
        h->o_subtype = o->o_subtype;
    }
    pthread_mutex_unlock(&oc->oc_mutex);

    // The object is not hashed yet, so no lookup can see it while the inits run without the mutex.
    // The first init gets the bare image, the second the record built over it.
    int err = cls->oc_init_new ? cls->oc_init_new(o->o_phys, size, arg) : 0;
    if (!err && cls->oc_init_loaded)
        err = cls->oc_init_loaded(o, arg);
    pthread_mutex_lock(&oc->oc_mutex);
    if (err) {
        obj_destroy(o);
        pthread_mutex_unlock(&oc->oc_mutex);
        // Comes after the unlock, as the space services are called without the mutex. The object
        // is already gone, so the captured address and block count are used.
        give_back();
        return err;
    }
    o->o_destroy = cls->oc_destroy;
    hash_insert(oc, o);
    if (obj_is_ephemeral(o))
        list_append(oc, o, OBJ_LIST_EPHEMERAL);
    // The first superblock created or loaded becomes the cache's container; later ones leave oc_nx
    // as it is. The cast relies on nx_t beginning with its obj_t.
    if ((cls->oc_type & OBJ_TYPE_MASK) == OBJ_TYPE_NX_SUPERBLOCK && !oc->oc_nx)
        oc->oc_nx = reinterpret_cast<nx_t *>(o);
    pthread_mutex_unlock(&oc->oc_mutex);
    if (flags & OBJ_CREATE_LOCK)
        obj_lock(o, OBJ_LOCK_WRITE);
    *out = o;
    return 0;
}

int obj_create(obj_cache_t *oc, uint32_t flags, uint64_t oid, const obj_class_t *cls, void *arg,
               uint32_t size, zemt_t *fs, uint64_t xid, obj_t **out)
{
    return obj_create_internal(oc, flags, oid, cls, arg, size, fs, xid, out, 0);
}

// Creation for the time before a container is set up. A zero block size is accepted, but then the
// size has to come from the argument or the class.
int obj_create_bootstrap(obj_cache_t *oc, uint32_t flags, uint64_t oid, const obj_class_t *cls,
                         void *arg, uint32_t size, zemt_t *fs, uint64_t xid, obj_t **out)
{
    return obj_create_internal(oc, flags, oid, cls, arg, size, fs, xid, out, 1);
}

// ---- Ephemeral objects ------------------------------------------------------------------------

int obj_load_ephemeral(obj_cache_t *oc, uint32_t flags, uint64_t oid, const obj_class_t *cls,
                       uint32_t size, uint64_t paddr, uint64_t xid, obj_t **out)
{
    *out = nullptr;
    if (!cls || cls->oc_mem_size < sizeof(obj_t) || oid == 0)
        return ZE_EINVAL;
    // The size comes from a checkpoint map: check it before allocating.
    uint32_t bs = block_size(oc);
    if (bs == 0 || size == 0 || size % bs || size > OBJ_MAX_SIZE)
        return ZE_EINVAL;
    // The ephemeral bit is forced on, so the storage check that follows also rejects a class or
    // flags marked physical.
    uint32_t sflags = ((cls->oc_type | flags) & OBJ_FLAGS_MASK) | OBJ_EPHEMERAL;
    if (!obj_storage_valid(sflags))
        return ZE_EINVAL;

    pthread_mutex_lock(&oc->oc_mutex);
    obj_t *o = obj_alloc(oc, cls->oc_mem_size, size, sflags);
    if (!o) {
        pthread_mutex_unlock(&oc->oc_mutex);
        return ZE_ENOMEM;
    }
    o->o_flags |= sflags | OBJ_F_READING;
    o->o_type = (cls->oc_type & OBJ_TYPE_MASK) | sflags;
    o->o_subtype = cls->oc_subtype;
    o->o_oid = oid;
    o->o_paddr = paddr;
    o->o_xid = xid;
    o->o_refcnt = 1;
    pthread_mutex_unlock(&oc->oc_mutex);

    // A zero address cannot be read. Failing through err lets the common path below destroy the
    // record.
    int err = paddr ? obj_read(o, oid, xid) : ZE_EINVAL;
    if (!err && !(sflags & (OBJ_NOHEADER | OBJ_ENCRYPTED))) {
        const obj_phys_t *h = obj_phys_ptr(o);
        // All four fields must agree with what the caller passed. Unlike in obj_get, the version
        // has to be equal, not merely no newer.
        if (h->o_type != o->o_type || h->o_subtype != o->o_subtype || h->o_oid != oid ||
            h->o_xid != xid)
            err = nx_corruption_detected();
    }
    pthread_mutex_lock(&oc->oc_mutex);
    if (err) {
        obj_destroy(o);
        pthread_mutex_unlock(&oc->oc_mutex);
        return err;
    }
    // Hashed before init-loaded runs, yet still flagged as being read, so lookups skip it. If the
    // init fails, obj_destroy takes it off chain and list again and clears oc_nx if that was set
    // here.
    hash_insert(oc, o);
    list_append(oc, o, OBJ_LIST_EPHEMERAL);
    if ((cls->oc_type & OBJ_TYPE_MASK) == OBJ_TYPE_NX_SUPERBLOCK && !oc->oc_nx)
        oc->oc_nx = reinterpret_cast<nx_t *>(o);
    pthread_mutex_unlock(&oc->oc_mutex);
    // No argument is passed, so an init-loaded used on this path has to accept null.
    err = cls->oc_init_loaded ? cls->oc_init_loaded(o, nullptr) : 0;
    pthread_mutex_lock(&oc->oc_mutex);
    if (err) {
        obj_destroy(o);
        pthread_mutex_unlock(&oc->oc_mutex);
        return err;
    }
    o->o_destroy = cls->oc_destroy;
    o->o_flags &= ~OBJ_F_READING;
    pthread_mutex_unlock(&oc->oc_mutex);
    *out = o;
    return 0;
}

int obj_set_in_checkpoint(obj_t *o, int include)
{
    if (!obj_is_ephemeral(o))
        return ZE_EINVAL;
    obj_cache_t *oc = o->o_cache;
    pthread_mutex_lock(&oc->oc_mutex);
    uint64_t blocks = blocks_of(oc, o->o_size);
    // Acts on a real change alone, so a repeated call does not count the blocks twice. The bit is
    // kept in both the flags and the type word, and the two change together.
    if (include && (o->o_flags & OBJ_NONPERSISTENT)) {
        o->o_flags &= ~OBJ_NONPERSISTENT;
        o->o_type &= ~OBJ_NONPERSISTENT;
        oc->oc_checkpoint_blocks += blocks;
    } else if (!include && !(o->o_flags & OBJ_NONPERSISTENT)) {
        o->o_flags |= OBJ_NONPERSISTENT;
        o->o_type |= OBJ_NONPERSISTENT;
        oc->oc_checkpoint_blocks -= blocks;
    }
    pthread_mutex_unlock(&oc->oc_mutex);
    return 0;
}

int obj_ephemeral_hold(obj_t *o)
{
    if (!obj_is_ephemeral(o))
        return nx_corruption_detected();
    obj_cache_t *oc = o->o_cache;
    pthread_mutex_lock(&oc->oc_mutex);
    // A hold is one flag plus one reference, so a second hold gets ZE_EBUSY instead of stacking.
    if (o->o_flags & OBJ_F_CHECKPOINT_HOLD) {
        pthread_mutex_unlock(&oc->oc_mutex);
        return ZE_EBUSY;
    }
    o->o_flags |= OBJ_F_CHECKPOINT_HOLD;
    pthread_mutex_unlock(&oc->oc_mutex);
    // obj_retain locks oc_mutex itself, so it runs after the unlock. The caller's own reference
    // has to cover the gap.
    obj_retain(o);
    return 0;
}

int obj_ephemeral_unhold(obj_t *o)
{
    if (!obj_is_ephemeral(o))
        return nx_corruption_detected();
    obj_cache_t *oc = o->o_cache;
    pthread_mutex_lock(&oc->oc_mutex);
    if (!(o->o_flags & OBJ_F_CHECKPOINT_HOLD)) {
        pthread_mutex_unlock(&oc->oc_mutex);
        return ZE_EINVAL;
    }
    // An invalidation that was put off during the hold takes effect now. It must be set before
    // obj_release, which destroys an ephemeral object at its last reference only if it is invalid.
    bool inval = o->o_flags & OBJ_F_INVALIDATE_ON_UNHOLD;
    o->o_flags &= ~(OBJ_F_CHECKPOINT_HOLD | OBJ_F_INVALIDATE_ON_UNHOLD);
    if (inval)
        o->o_flags |= OBJ_F_INVALID;
    pthread_mutex_unlock(&oc->oc_mutex);
    obj_release(o);
    return 0;
}

// ---- Copies -------------------------------------------------------------------------------------

int objc::copy_internal(obj_t *o, const obj_class_t *cls, void *arg, obj_t **out)
{
    *out = nullptr;
    obj_cache_t *oc = o->o_cache;
    obj_class_t row{};
    if (!cls) {
        // The table's row, unless the record was not made by it: never run an
        // init-loaded over a record of another size.
        if (obj_class_lookup(o->o_type, nullptr, &row) == 0 && row.oc_mem_size == o->o_mem_size)
            cls = &row;
    }
    pthread_mutex_lock(&oc->oc_mutex);
    // The storage bits go to obj_alloc so that the copy is counted as its own kind.
    uint32_t sflags = o->o_flags & OBJ_FLAGS_MASK;
    obj_t *n = obj_alloc(oc, o->o_mem_size, o->o_size, sflags);
    if (!n) {
        pthread_mutex_unlock(&oc->oc_mutex);
        return ZE_ENOMEM;
    }
    // Dirty, reserved and historical flags stay behind: the copy has no reservation to give back
    // and counts as a live instance.
    n->o_flags |= sflags | (o->o_flags & (OBJ_F_CURRENT | OBJ_F_NEW));
    n->o_type = o->o_type;
    n->o_subtype = o->o_subtype;
    n->o_fs = o->o_fs;
    n->o_oid = o->o_oid;
    n->o_xid = o->o_xid;
    n->o_mod_xid = o->o_mod_xid;
    n->o_paddr = o->o_paddr;
    n->o_refcnt = 1;
    std::memcpy(n->o_phys, o->o_phys, o->o_size);
    hash_insert(oc, n);
    if (obj_is_ephemeral(n))
        list_append(oc, n, OBJ_LIST_EPHEMERAL);
    pthread_mutex_unlock(&oc->oc_mutex);
    // Fields of the class beyond obj_t are not copied, so init-loaded has to build them again over
    // the copied image.
    int err = cls && cls->oc_init_loaded ? cls->oc_init_loaded(n, arg) : 0;
    if (err) {
        pthread_mutex_lock(&oc->oc_mutex);
        obj_destroy(n);
        pthread_mutex_unlock(&oc->oc_mutex);
        return err;
    }
    n->o_destroy = o->o_destroy;
    *out = n;
    return 0;
}

int obj_copy(obj_t *o, obj_t **out)
{
    return copy_internal(o, nullptr, nullptr, out);
}

// ---- References ------------------------------------------------------------------------------

void objc::release_locked(obj_t *o, release_after *after)
{
    // Drops one reference with oc_mutex held. Work that calls a service or may start a flush is
    // noted in after, for release_finish to do once the mutex is free.
    obj_cache_t *oc = o->o_cache;
    if (o->o_refcnt == 0) {
        log_err(after->func, __LINE__, OBJ_FMT " released with no references\n", OBJ_ARGS(o));
        return;
    }
    if (--o->o_refcnt)
        return;
    // An ephemeral object stays cached at zero references unless it is invalid, and it is not
    // moved to a clean list.
    if (obj_is_ephemeral(o)) {
        if (o->o_flags & OBJ_F_INVALID)
            obj_destroy(o);
        return;
    }
    uint32_t f = o->o_flags;
    // The reservation pays for a coming write, so a dirty, valid object keeps it. A clean or
    // invalid one has no write ahead and gives it back.
    if ((f & OBJ_F_RESERVED) && !((f & OBJ_F_DIRTY) && !(f & OBJ_F_INVALID))) {
        o->o_flags &= ~OBJ_F_RESERVED;
        // Copied out because the record may be destroyed just below, before release_finish uses
        // these values.
        after->unreserve_owner = obj_owner(o);
        after->unreserve_blocks = static_cast<int64_t>(obj_blocks(o));
        after->oid = o->o_oid;
        after->flags = o->o_flags;
        after->type = o->o_type;
        after->subtype = o->o_subtype;
    }
    if (f & OBJ_F_INVALID) {
        obj_destroy(o);
    } else if (!(f & OBJ_F_DIRTY)) {
        // Volume objects are kept off the clean lists, which puts them out of reach of the
        // recycling in obj_alloc.
        if (obj_type(o) != OBJ_TYPE_FS && !on_list(o)) {
            o->o_release_time = now_seconds();
            list_append(oc, o, list_for(o));
        }
    } else if (!oc->oc_flushing) {
        // Not asked for during a flush, so a release made in the course of one does not start
        // another.
        after->throttle = true;
        after->physical = obj_is_physical(o);
    }
}

void objc::release_finish(obj_cache_t *oc, const release_after &after)
{
    if (after.unreserve_blocks) {
        int err = svc().spaceman_unreserve(after.unreserve_owner, after.unreserve_blocks);
        if (err)
            log_err(after.func, __LINE__,
                    "oid %llx flags 0x%x type 0x%x/0x%x error unreserving space on non-dirty release: %d\n",
                    static_cast<unsigned long long>(after.oid), after.flags, after.type, after.subtype,
                    err);
    }
    if (after.throttle)
        obj_cache_flush_throttle(oc, after.physical);
}

void obj_release(obj_t *o)
{
    // Taken now, as the object may be gone by the time release_finish needs the cache.
    obj_cache_t *oc = o->o_cache;
    release_after after;
    pthread_mutex_lock(&oc->oc_mutex);
    release_locked(o, &after);
    pthread_mutex_unlock(&oc->oc_mutex);
    release_finish(oc, after);
}

void obj_retain(obj_t *o)
{
    obj_cache_t *oc = o->o_cache;
    pthread_mutex_lock(&oc->oc_mutex);
    // One more reference would wrap the count to zero and make a used object look free, so the
    // process stops instead.
    if (o->o_refcnt == UINT32_MAX) {
        log_err("obj_retain", __LINE__, "Reference count overflowed for object %p!\n",
                static_cast<void *>(o));
        stop();
    }
    o->o_refcnt++;
    pthread_mutex_unlock(&oc->oc_mutex);
}

void obj_invalidate(obj_t *o)
{
    obj_cache_t *oc = o->o_cache;
    pthread_mutex_lock(&oc->oc_mutex);
    // This only marks the object; the destroy comes with its last release. Call it with a
    // reference held, or no release follows to act on the mark.
    o->o_flags |= OBJ_F_INVALID;
    pthread_mutex_unlock(&oc->oc_mutex);
}

// ---- Locks ---------------------------------------------------------------------------------------

void obj_lock(obj_t *o, int mode)
{
    int err;
    switch (mode) {
    case OBJ_LOCK_READ:
        err = pthread_rwlock_rdlock(&o->o_lock);
        // The function has no way to report failure, and a caller going on without the lock could
        // read content while it changes.
        if (err) {
            log_err("obj_lock", __LINE__, "%s:%d: rw-lock-read failed %d\n", SRC, __LINE__, err);
            stop();
        }
        break;
    case OBJ_LOCK_WRITE:
        err = pthread_rwlock_wrlock(&o->o_lock);
        if (err) {
            log_err("obj_lock", __LINE__, "%s:%d: rw-lock-write failed %d\n", SRC, __LINE__, err);
            stop();
        }
        // Written while the write lock is held, so one thread at a time sets it.
        o->o_lock_writer = static_cast<uintptr_t>(pthread_self());
        break;
    default:
        log_err("obj_lock", __LINE__, "invalid flags: 0x%x\n", static_cast<unsigned>(mode));
        break;
    }
}

void obj_unlock(obj_t *o, int mode)
{
    if (mode != OBJ_LOCK_READ && mode != OBJ_LOCK_WRITE) {
        log_err("obj_unlock", __LINE__, "invalid flags: 0x%x\n", static_cast<unsigned>(mode));
        return;
    }
    // Cleared while the lock is still held. After the unlock the next writer may already have
    // stored its own thread here, and this would erase it.
    if (mode == OBJ_LOCK_WRITE)
        o->o_lock_writer = 0;
    int err = pthread_rwlock_unlock(&o->o_lock);
    if (err) {
        log_err("obj_unlock", __LINE__, mode == OBJ_LOCK_READ ? "%s:%d: rw-lock-read failed %d\n"
                                                            : "%s:%d: rw-lock-write failed %d\n",
                SRC, __LINE__, err);
        stop();
    }
}

// ---- Deletion -------------------------------------------------------------------------------------

void obj_delete(obj_t *o, uint64_t xid)
{
    // Marks the object deleted and gives back its space or mapping, while the record itself lives
    // on until it is released. Fields change under oc_mutex; the service calls follow without it
    // and use values copied out before.
    obj_cache_t *oc = o->o_cache;
    pthread_mutex_lock(&oc->oc_mutex);
    // An invalid object may be deleted under any transaction; others need the current one.
    if (!(o->o_flags & OBJ_F_INVALID) && !xid_is_current(oc, xid)) {
        pthread_mutex_unlock(&oc->oc_mutex);
        log_err("obj_delete", __LINE__, "can not delete an object w/a non-current xid %lld o == %p\n",
                static_cast<long long>(xid), static_cast<void *>(o));
        return;
    }
    if (o->o_flags & OBJ_F_WRITING) {
        // One thread: only a re-entry from the write itself gets here.
        pthread_mutex_unlock(&oc->oc_mutex);
        log_err("obj_delete", __LINE__, OBJ_FMT " is being written; not deleted\n", OBJ_ARGS(o));
        return;
    }
    bool virt = obj_is_virtual(o);
    // A virtual object whose last write failed after it was mapped has a
    // second mapping at its modified transaction.
    uint64_t pending = virt ? o->o_new_paddr : 0;
    // Saved before o_mod_xid is overwritten with the deleting transaction.
    uint64_t pending_xid = o->o_mod_xid;
    o->o_flags |= OBJ_F_DELETED;
    o->o_mod_xid = xid;
    // For an ephemeral object the mark is the whole deletion; no space call follows.
    if (obj_is_ephemeral(o)) {
        pthread_mutex_unlock(&oc->oc_mutex);
        return;
    }
    // A virtual object's address is the place it was last known at, its pending one being handled
    // apart. For a physical object the address allocated for the next write wins over the old one.
    uint64_t loc = virt ? o->o_paddr : (o->o_new_paddr ? o->o_new_paddr : o->o_paddr);
    o->o_new_paddr = 0;
    o->o_paddr = 0;
    // No write is due any more. With the dirty flag gone, release_locked also returns a
    // reservation the object still holds.
    if (o->o_flags & OBJ_F_DIRTY) {
        list_unlink(oc, o);
        o->o_flags &= ~OBJ_F_DIRTY;
    }
    bool is_new = o->o_flags & OBJ_F_NEW;
    void *owner = obj_owner(o);
    uint64_t version = o->o_xid;
    pthread_mutex_unlock(&oc->oc_mutex);

    if (pending) {
        int err = svc().omap_delete_mapping(owner, o->o_oid, pending_xid, pending, o->o_size,
                                            is_new ? 1 : 0, xid);
        if (err)
            log_err("obj_delete", __LINE__, OBJ_FMT " error deleting mapping %d\n", OBJ_ARGS(o), err);
        // A new object has no older mapping, so it is finished here. Otherwise the mapping of the
        // version it was loaded with goes next.
        if (is_new)
            return;
    }
    // The record does not know its address, so the map is asked, and the version it reports then
    // names the mapping to delete.
    if (virt && !is_new && !loc) {
        uint32_t mflags = 0;
        uint64_t found = 0;
        int err = svc().omap_get_mapping(owner, o->o_oid, version, &loc, &mflags, &found);
        if (err) {
            log_err("obj_delete", __LINE__, OBJ_FMT " error getting mapping to free %d\n",
                    OBJ_ARGS(o), err);
            return;
        }
        version = found;
    }
    // A new object that was not placed yet has no address and so nothing to free.
    if (!loc)
        return;
    if (obj_is_physical(o)) {
        int err = svc().spaceman_free(owner, loc, static_cast<int64_t>(obj_blocks(o)), xid);
        if (err)
            log_err("obj_delete", __LINE__, OBJ_FMT " error freeing space %d\n", OBJ_ARGS(o), err);
    } else {
        int err = svc().omap_delete_mapping(owner, o->o_oid, version, loc, o->o_size, 1, xid);
        if (err)
            log_err("obj_delete", __LINE__, OBJ_FMT " error deleting mapping %d\n", OBJ_ARGS(o), err);
    }
}

namespace {

// Cache-only lookup by identifier: no class row, no read, no confirmation.
obj_t *find_cached_ref(obj_cache_t *oc, uint32_t storage, zemt_t *fs, uint64_t oid, uint64_t xid,
                       bool exact)
{
    // The caller holds oc_mutex and owes a release for the result. With want_type zero, any type
    // with this identifier, owner and storage kind fits.
    lookup q;
    q.oid = oid;
    q.want_type = 0;
    q.want_subtype = 0;
    q.storage = storage & OBJ_STORAGE_MASK;
    q.fs = fs;
    q.base = base_of(fs);
    q.newest = xid == 0;
    q.version = xid;
    q.exact = exact && xid != 0;
    obj_t *o = find_locked(oc, q);
    if (!o)
        return nullptr;
    if (o->o_refcnt == 0 && !(o->o_flags & OBJ_F_DIRTY) && !obj_is_ephemeral(o))
        list_unlink(oc, o);
    o->o_refcnt++;
    return o;
}

} // namespace

// Deletes an object known by its identifier. If it is cached, obj_delete does the work on the
// record; if not, the space or mapping is released directly, without reading the object.
int obj_delete_and_free_by_oid(obj_cache_t *oc, uint32_t type, uint32_t size, uint64_t fs_oid,
                               uint64_t oid, uint64_t xid, uint64_t free_xid)
{
    obj_class_t row{};
    uint32_t tflags = type;
    // tflags comes back with the storage bits of the class row added, and these choose the branch
    // below.
    int err = obj_class_lookup(type, &tflags, &row);
    if (err)
        return err;
    zemt_t *fs = nullptr;
    if (fs_oid) {
        // On success the volume is held, and the paths from here on all run through the fs_release
        // at the end.
        err = svc().fs_get(oc->oc_nx, fs_oid, &fs);
        if (err) {
            log_err("obj_delete_and_free_by_oid", __LINE__, "unable to get fs object 0x%llx: %d\n",
                    static_cast<unsigned long long>(fs_oid), err);
            return err;
        }
    }
    if (!size)
        size = row.oc_default_size ? row.oc_default_size : block_size(oc);

    pthread_mutex_lock(&oc->oc_mutex);
    obj_t *o = find_cached_ref(oc, tflags, fs, oid, xid, false);
    pthread_mutex_unlock(&oc->oc_mutex);
    if (o) {
        obj_delete(o, free_xid);
        // Makes the last release destroy the record instead of parking it on a clean list.
        obj_invalidate(o);
        obj_release(o);
        err = 0;
    } else {
        void *owner = owner_of(oc, base_of(fs));
        int64_t blocks = static_cast<int64_t>(blocks_of(oc, size));
        if (tflags & OBJ_EPHEMERAL) {
            err = 0;
        } else if (tflags & OBJ_PHYSICAL) {
            err = svc().spaceman_free(owner, oid, blocks, free_xid);
            if (err)
                log_err("obj_delete_and_free_by_oid", __LINE__,
                        "oid %llx flags 0x%x type 0x%x error freeing space %d\n",
                        static_cast<unsigned long long>(oid), tflags & OBJ_FLAGS_MASK, tflags, err);
        } else {
            uint64_t paddr = 0, found = 0;
            uint32_t mflags = 0;
            // The map supplies both the address and the version, and the mapping is then deleted
            // at exactly that version.
            err = svc().omap_get_mapping(owner, oid, 0, &paddr, &mflags, &found);
            if (err) {
                log_err("obj_delete_and_free_by_oid", __LINE__,
                        "oid %llx flags 0x%x type 0x%x error getting mapping to free %d\n",
                        static_cast<unsigned long long>(oid), tflags & OBJ_FLAGS_MASK, tflags, err);
            } else {
                err = svc().omap_delete_mapping(owner, oid, found, paddr, size, 1, free_xid);
                if (err)
                    log_err("obj_delete_and_free_by_oid", __LINE__,
                            "oid %llx flags 0x%x type 0x%x error deleting mapping %d\n",
                            static_cast<unsigned long long>(oid), tflags & OBJ_FLAGS_MASK, tflags,
                            err);
            }
        }
    }
    if (fs)
        svc().fs_release(fs);
    return err;
}

// Drops the cached virtual object whose version is exactly free_xid, leaving its mapping and
// written blocks alone. If others still hold references, the record goes when the last one is
// released.
void obj_cache_forget(obj_cache_t *oc, zemt_t *fs, uint64_t oid, uint64_t free_xid)
{
    pthread_mutex_lock(&oc->oc_mutex);
    obj_t *o = find_cached_ref(oc, OBJ_VIRTUAL, fs, oid, free_xid, true);
    pthread_mutex_unlock(&oc->oc_mutex);
    if (!o)
        return;
    obj_invalidate(o);
    obj_release(o);
}

uint64_t obj_cache_unplaced_blocks(obj_cache_t *oc, zemt_t *fs)
{
    if (!oc || !fs)
        return 0;
    auto *fso = reinterpret_cast<obj_t *>(fs);
    uint64_t blocks = 0;
    pthread_mutex_lock(&oc->oc_mutex);
    for (uint32_t b = 0; b < oc->oc_bucket_count; b++) {
        for (obj_t *o = oc->oc_buckets[b]; o; o = o->o_hash_next) {
            // Counts objects with neither an old nor a pending address, so a modified object that
            // already has a place on disk adds nothing. Deleted and invalid ones are left out, and
            // so is the volume's own object.
            if (o != fso && o->o_fs == fs && obj_is_virtual(o) && (o->o_flags & OBJ_F_DIRTY) &&
                !(o->o_flags & (OBJ_F_DELETED | OBJ_F_INVALID)) && !o->o_paddr && !o->o_new_paddr)
                blocks += obj_blocks(o);
        }
    }
    pthread_mutex_unlock(&oc->oc_mutex);
    return blocks;
}

// Drops the volume's virtual objects whose obj_xid lies between first and last, both included. An
// object read at 10 and modified in 14 counts as 14, so a range of 12 to 20 takes it.
void obj_cache_remove_reverted_fs_objects(obj_cache_t *oc, zemt_t *fs, uint64_t first, uint64_t last)
{
    const char *fn = "obj_cache_remove_reverted_fs_objects";
    auto *fso = reinterpret_cast<obj_t *>(fs);
    long long fs_oid = static_cast<long long>(fso->o_oid);
    log_info(fn, __LINE__, "removing reverted fs objects for fs %lld: %lld - %lld\n", fs_oid,
             static_cast<long long>(first), static_cast<long long>(last));
    int64_t blocks = 0;
    pthread_mutex_lock(&oc->oc_mutex);
    for (uint32_t b = 0; b < oc->oc_bucket_count; b++) {
        obj_t *o = oc->oc_buckets[b];
        while (o) {
            // Saved first, since both branches below cut or free the object's own link.
            obj_t *next = o->o_hash_next;
            uint64_t n = obj_xid(o);
            if (o != fso && o->o_fs == fs && obj_is_virtual(o) && n >= first && n <= last) {
                if (o->o_flags & OBJ_F_DIRTY)
                    log_err(fn, __LINE__, "danger: oid %lld type 0x%x/0x%x flags 0x%x xid %lld refs %d - is dirty\n",
                            static_cast<long long>(o->o_oid), o->o_type, o->o_subtype, o->o_flags,
                            static_cast<long long>(n), static_cast<int>(o->o_refcnt));
                if (o->o_refcnt) {
                    log_err(fn, __LINE__, "danger: oid %lld type 0x%x/0x%x flags 0x%x xid %lld refs %d - has refs\n",
                            static_cast<long long>(o->o_oid), o->o_type, o->o_subtype, o->o_flags,
                            static_cast<long long>(n), static_cast<int>(o->o_refcnt));
                    // Still in use, so it cannot be freed yet. Unhashing hides it from lookups,
                    // and the invalid flag makes the last release destroy it and return its
                    // reservation.
                    o->o_flags |= OBJ_F_INVALID;
                    hash_remove(oc, o);
                } else {
                    // obj_destroy does not return a reservation, so the blocks are summed here and
                    // given back in one call after the unlock.
                    if (o->o_flags & OBJ_F_RESERVED)
                        blocks += static_cast<int64_t>(obj_blocks(o));
                    obj_destroy(o);
                }
            }
            o = next;
        }
    }
    pthread_mutex_unlock(&oc->oc_mutex);
    if (blocks) {
        log_info(fn, __LINE__, "unreserving %lld blocks for reverted fs objects for fs %lld\n",
                 static_cast<long long>(blocks), fs_oid);
        int err = svc().spaceman_unreserve(fs, blocks);
        if (err)
            log_err(fn, __LINE__, "error unreserving space, %lld blocks: %d\n",
                    static_cast<long long>(blocks), err);
    }
}

// ---- Check values -----------------------------------------------------------------------------------

void obj_checksum_set(obj_t *o)
{
    auto *h = obj_phys_ptr(o);
    // The sum starts at offset 8 to leave out the check value itself: an object of 4096 bytes has
    // 4088 bytes summed.
    fletcher64_store(h, reinterpret_cast<uint8_t *>(h) + 8, o->o_size - 8);
    nx_t *nx = o->o_cache ? o->o_cache->oc_nx : nullptr;
    // Without a container or its image there is no counter to raise; the check value is stored all
    // the same.
    if (nx && nx->nx_raw)
        nx->nx_raw->nx_counters[NX_COUNTER_CKSUM_SET]++;
}

int obj_checksum_verify(obj_t *o)
{
    auto *h = obj_phys_ptr(o);
    // The size is tested first, because with a size under 8 the subtraction would wrap to a huge
    // length.
    if (o->o_size >= sizeof(obj_phys_t) &&
        fletcher64_verify(h, reinterpret_cast<uint8_t *>(h) + 8, o->o_size - 8) == 0)
        return 0;
    log_err("obj_checksum_verify", __LINE__, "failed: cksum 0x%016llx, oid 0x%llx, size %d\n",
            static_cast<unsigned long long>(h->o_cksum), static_cast<unsigned long long>(h->o_oid),
            static_cast<int>(o->o_size));
    nx_t *nx = o->o_cache ? o->o_cache->oc_nx : nullptr;
    if (nx && nx->nx_raw)
        nx->nx_raw->nx_counters[NX_COUNTER_CKSUM_FAIL]++;
    return nx_corruption_detected();
}

void obj_cache_adopt_ephemeral(obj_cache_t *oc, uint64_t oid, zemt_t *fs)
{
    pthread_mutex_lock(&oc->oc_mutex);
    // obj_load_ephemeral leaves o_fs null, and matches compares the owner, so a lookup for the
    // volume misses such an object until this sets it. Objects that already have an owner are
    // passed over.
    for (obj_t *o = oc->oc_buckets[oid & oc->oc_bucket_mask]; o; o = o->o_hash_next)
        if (o->o_oid == oid && obj_is_ephemeral(o) && !o->o_fs) {
            o->o_fs = fs;
            break;
        }
    pthread_mutex_unlock(&oc->oc_mutex);
}
