// The reaper: the reaper object and its reap lists, queueing objects for
// deletion, running the queued work one step per transaction, and the
// checkpoint walk and fix-up over everything queued.
#include "nx/reaper.h"

#include <cstring>
#include <set>

#include "nx/core_util.h"
#include "nx/nx.h"
#include "nx/obj/obj_cache.h"
#include "nx/omap.h"
#include "nx/reaper_standin.h"
#include "nx/tx_standin.h"

namespace {

// The structs fix these at 112, 64 and 40 bytes, and slot and state offsets are computed from
// them. A 4096-byte reap list holds (4096 - 64) / 40 = 100 slots and leaves 32 bytes unused.
constexpr uint32_t kReaperHdr = sizeof(reaper_phys_t);
constexpr uint32_t kListHdr = sizeof(reap_list_phys_t);
constexpr uint32_t kEntry = sizeof(reap_list_entry_t);

// The state buffer gets what follows the header, rounded down to a multiple of 4: 4096 gives 3984,
// 115 gives 0. The size test keeps the unsigned subtraction from wrapping.
uint32_t state_size_for(uint32_t size) { return size >= kReaperHdr ? ((size - kReaperHdr) & ~3u) : 0; }

using lookup_fn = int (*)(uint32_t, uint32_t *, obj_class_t *);
// The container may supply its own class lookup for the objects being reaped; the reaper and its
// lists go through obj_class_lookup directly.
lookup_fn class_lookup(nx_t *nx) { return nx->nx_class_lookup ? nx->nx_class_lookup : obj_class_lookup; }

reap_list_phys_t *lphys(obj_t *l) { return static_cast<reap_list_phys_t *>(l->o_phys); }
reap_list_entry_t *entries(obj_t *l)
{
    return reinterpret_cast<reap_list_entry_t *>(static_cast<uint8_t *>(l->o_phys) + kListHdr);
}

// With nx_raw null the answer is false, so the request goes on to nx_reaper_get, which returns
// ZE_EINVAL.
bool uses_standin(nx_t *nx) { return !nx->nx_reaper && nx->nx_raw && !nx->nx_raw->nx_reaper_oid; }

int list_get(nx_t *nx, uint64_t oid, bool modify, uint64_t xid, obj_t **out)
{
    obj_class_t row;
    int err = obj_class_lookup(OBJ_TYPE_NX_REAP_LIST, nullptr, &row);
    if (err)
        return err;
    uint32_t gf = OBJ_EPHEMERAL | (modify ? uint32_t(OBJ_GET_MODIFY) : 0u);
    return obj_get(nx->nx_cache, gf, oid, &row, nullptr, nx_block_size(nx), nullptr, 0, 0, modify ? xid : 0, out);
}

int list_create(nx_t *nx, uint64_t xid, obj_t **out)
{
    obj_class_t row;
    int err = obj_class_lookup(OBJ_TYPE_NX_REAP_LIST, nullptr, &row);
    if (err)
        return err;
    err = obj_create(nx->nx_cache, OBJ_EPHEMERAL, 0, &row, nullptr, nx_block_size(nx), nullptr, xid, out);
    if (err)
        log_err("nx_reaper_add", __LINE__, "failed to create reap list: %d\n", err);
    return err;
}

// Free slots of a list, counting at most `want`; a chain that leaves the
// slots or meets a slot in use ends the count.
uint32_t free_slots(obj_t *l, uint32_t want)
{
    reap_list_phys_t *p = lphys(l);
    reap_list_entry_t *e = entries(l);
    uint32_t n = 0;
    // Stopping at `want` also bounds the loop when the free chain is circular. Nonzero flags mark
    // a slot in use, which is why take_entry clears a slot before freeing it.
    for (uint32_t i = p->nrl_free; n < want && i != REAP_LIST_NONE; i = e[i].rle_next) {
        if (i >= p->nrl_max || e[i].rle_flags)
            break;
        n++;
    }
    return n;
}

bool has_room(obj_t *l, uint32_t need)
{
    reap_list_phys_t *p = lphys(l);
    // The first test guards the subtraction: a count above nrl_max would wrap to a huge number of
    // free slots.
    return p->nrl_count <= p->nrl_max && p->nrl_max - p->nrl_count >= need;
}

uint32_t take_slot(obj_t *l)
{
    reap_list_phys_t *p = lphys(l);
    // There is no bounds check here: prepare_slots must already have walked as many free slots as
    // the caller will take. Until the caller reuses it, the slot's rle_next is its free-chain
    // link.
    uint32_t s = p->nrl_free;
    p->nrl_free = entries(l)[s].rle_next;
    p->nrl_count++;
    return s;
}

void fill(reap_list_entry_t &e, uint32_t flags, uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid,
          uint64_t xid)
{
    e.rle_flags = flags;
    e.rle_type = type;
    e.rle_size = size;
    e.rle_fs_oid = fs_oid;
    e.rle_oid = oid;
    e.rle_xid = xid;
}

void push_back(obj_t *l, uint32_t flags, uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid, uint64_t xid)
{
    reap_list_phys_t *p = lphys(l);
    reap_list_entry_t *e = entries(l);
    uint32_t s = take_slot(l);
    fill(e[s], flags, type, size, fs_oid, oid, xid);
    e[s].rle_next = REAP_LIST_NONE;
    // In an empty list nrl_last is REAP_LIST_NONE, and the new slot becomes first as well as last.
    if (p->nrl_last != REAP_LIST_NONE)
        e[p->nrl_last].rle_next = s;
    else
        p->nrl_first = s;
    p->nrl_last = s;
}

// Each push goes before the one made earlier, so entries that belong together must be pushed in
// reverse.
void push_front(obj_t *l, uint32_t flags, uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid, uint64_t xid)
{
    reap_list_phys_t *p = lphys(l);
    reap_list_entry_t *e = entries(l);
    uint32_t s = take_slot(l);
    fill(e[s], flags, type, size, fs_oid, oid, xid);
    e[s].rle_next = p->nrl_first;
    p->nrl_first = s;
    if (p->nrl_last == REAP_LIST_NONE)
        p->nrl_last = s;
}

// A type can be queued only when its class has an oc_reap callback. work_current tests this again,
// since entries are saved with checkpoints and may run much later.
int check_reapable(nx_t *nx, uint32_t type)
{
    obj_class_t row;
    int err = class_lookup(nx)(type, nullptr, &row);
    if (!err && !row.oc_reap)
        err = ZE_EINVAL;
    if (err)
        log_err("nx_reaper_add", __LINE__, "object type 0x%x not reapable: %d\n", type, err);
    return err;
}

int free_list_empty()
{
    log_err("nx_reaper_add", __LINE__, "reap list object free list erroneously empty?\n");
    return nx_corruption_detected();
}

// The list the new entries go in: `end` of the chain (tail or head) when it
// has `need` usable slots, else a new list; nothing changes on failure.
struct chain_slot {
    obj_t *end = nullptr;   // existing list at that end
    obj_t *fresh = nullptr; // new list
};

// Does the work that can fail before the chain is touched, so commit_slots and the pushes need no
// error path. On success either cs->end is to be filled, or cs->fresh is, with cs->end kept as the
// neighbour to link. The references stay in cs until release_slots.
int prepare_slots(nx_t *nx, reaper_phys_t *p, bool at_tail, uint32_t need, uint64_t xid, chain_slot *cs)
{
    uint64_t end_oid = at_tail ? p->nr_list_tail : p->nr_list_head;
    if ((p->nr_list_head == 0) != (p->nr_list_tail == 0))
        return nx_corruption_detected();
    if (end_oid) {
        int err = list_get(nx, end_oid, true, xid, &cs->end);
        if (err) {
            log_err("nx_reaper_add", __LINE__, at_tail ? "failed to get reap list tail: %d\n"
                                                        : "failed to get reap list head: %d\n", err);
            return err;
        }
        // A tail keeps one slot spare, as the format expects.
        uint32_t room_need = at_tail ? 2 : need;
        if (has_room(cs->end, room_need)) {
            // The count promised room, but the free chain may disagree. Walking it now keeps
            // take_slot from following a bad index.
            if (free_slots(cs->end, need) < need) {
                obj_release(cs->end);
                cs->end = nullptr;
                return free_list_empty();
            }
            return 0;
        }
    }
    // Reached when there is no list at that end or it is too full. A full tail stays referenced
    // and modifiable, because commit_slots writes its nrl_next.
    int err = list_create(nx, xid, &cs->fresh);
    if (err) {
        if (!at_tail)
            log_err("nx_reaper_add_sub_object", __LINE__, "failed to get reap list head: %d\n", err);
        if (cs->end)
            obj_release(cs->end);
        cs->end = nullptr;
        return err;
    }
    if (free_slots(cs->fresh, need) < need) {
        // The new list is in no chain yet, so it has to be deleted here or nothing would lead to
        // it.
        obj_delete(cs->fresh, xid);
        obj_invalidate(cs->fresh);
        obj_release(cs->fresh);
        cs->fresh = nullptr;
        if (cs->end)
            obj_release(cs->end);
        cs->end = nullptr;
        return free_list_empty();
    }
    return 0;
}

// Link what prepare_slots made into the chain; returns the list to fill.
obj_t *commit_slots(reaper_phys_t *p, bool at_tail, chain_slot *cs)
{
    // The repair comes before any increment: a full only list with a stored count of 0 is first
    // counted as 1, then as 2 once the new list is linked.
    if (p->nr_list_head && p->nr_list_count == 0 && p->nr_list_head == p->nr_list_tail)
        p->nr_list_count = 1;
    if (!cs->fresh)
        return cs->end;
    uint64_t oid = obj_oid(cs->fresh);
    // An empty chain gets the new list as both ends. At the tail the old last list points to the
    // new one; at the head the new list points to the old first one, which needs no change.
    if (!cs->end) {
        p->nr_list_head = p->nr_list_tail = oid;
        p->nr_list_count = 1;
    } else if (at_tail) {
        lphys(cs->end)->nrl_next = oid;
        p->nr_list_tail = oid;
        p->nr_list_count++;
    } else {
        lphys(cs->fresh)->nrl_next = p->nr_list_head;
        p->nr_list_head = oid;
        p->nr_list_count++;
    }
    return cs->fresh;
}

void release_slots(chain_slot *cs)
{
    if (cs->end)
        obj_release(cs->end);
    if (cs->fresh)
        obj_release(cs->fresh);
}

} // namespace

// ---- Class operations ----------------------------------------------------------------

int nx_reaper_init_new(void *buf, uint32_t size, void *)
{
    if (!buf || size < kReaperHdr)
        return ZE_EINVAL;
    auto *r = static_cast<reaper_phys_t *>(buf);
    // The object header is left as it is. The rest starts as zero, the state buffer included, and
    // a zero nr_cur_oid means there is no current entry.
    std::memset(static_cast<uint8_t *>(buf) + sizeof(obj_phys_t), 0, size - sizeof(obj_phys_t));
    // Starting at 1 keeps nr_done_id below nr_next_id from the beginning, as validation demands,
    // and makes identifier 0 count as already done.
    r->nr_next_id = 1;
    r->nr_done_id = 0;
    r->nr_list_head = r->nr_list_tail = 0;
    r->nr_flags = NR_BHM_FLAG;
    r->nr_list_count = 0;
    r->nr_state_size = state_size_for(size);
    return 0;
}

int nx_reaper_phys_validate(const reaper_phys_t *r, uint32_t size)
{
    if (!r || size < kReaperHdr)
        return ZE_ECORRUPT;
    // The state buffer may be smaller than the space behind the header but not larger, or it would
    // overlap the header fields.
    if (r->nr_done_id >= r->nr_next_id || r->nr_state_size > state_size_for(size))
        return ZE_ECORRUPT;
    if ((r->nr_list_head == 0) != (r->nr_list_tail == 0))
        return ZE_ECORRUPT;
    // A count of 0 is repaired at the next add, but only for one list.
    if (r->nr_list_count <= 1 && r->nr_list_head != r->nr_list_tail)
        return ZE_ECORRUPT;
    return 0;
}

int nx_reaper_validate(obj_t *o, void *)
{
    auto *r = reinterpret_cast<nx_reaper_t *>(o);
    // The fields behind nr_obj are written below, so the in-memory object must be large enough to
    // hold them.
    if (o->o_mem_size < sizeof(nx_reaper_t))
        return nx_corruption_detected();
    auto *p = static_cast<reaper_phys_t *>(o->o_phys);
    if (nx_reaper_phys_validate(p, o->o_size) != 0) {
        log_err("nx_reaper_validate", __LINE__, "reaper 0x%llx fails validation\n", (unsigned long long)obj_oid(o));
        return nx_corruption_detected();
    }
    r->nr_phys = p;
    // The buffer is measured back from the end: size 4096 with a state size of 3984 puts it at
    // offset 112, right behind the header. A smaller state size leaves a gap between them.
    r->nr_state = static_cast<uint8_t *>(o->o_phys) + o->o_size - p->nr_state_size;
    return 0;
}

int nx_reap_list_init_new(void *buf, uint32_t size, void *)
{
    if (!buf || size < kListHdr + kEntry)
        return ZE_EINVAL;
    std::memset(static_cast<uint8_t *>(buf) + sizeof(obj_phys_t), 0, size - sizeof(obj_phys_t));
    auto *l = static_cast<reap_list_phys_t *>(buf);
    l->nrl_max = (size - kListHdr) / kEntry;
    l->nrl_first = l->nrl_last = REAP_LIST_NONE;
    l->nrl_free = 0;
    auto *e = reinterpret_cast<reap_list_entry_t *>(static_cast<uint8_t *>(buf) + kListHdr);
    // Chains the slots in index order: with 100 slots, 0 leads to 1 and 99 ends the chain. The
    // memset has left their flags at zero, which free_slots requires of a free slot.
    for (uint32_t i = 0; i < l->nrl_max; i++)
        e[i].rle_next = i + 1 < l->nrl_max ? i + 1 : REAP_LIST_NONE;
    return 0;
}

int nx_reap_list_phys_validate(const reap_list_phys_t *l, uint32_t size)
{
    if (!l || size < kListHdr)
        return ZE_ECORRUPT;
    uint32_t max = l->nrl_max;
    // nrl_max may be below what the size allows but not above it, so an index checked against
    // nrl_max stays inside the object.
    if (max > (size - kListHdr) / kEntry || l->nrl_count > max)
        return ZE_ECORRUPT;
    // Only the three starting points are checked. The links between slots are not followed here,
    // so free_slots, take_entry and walk check indexes again as they go.
    for (uint32_t i : {l->nrl_first, l->nrl_last, l->nrl_free})
        if (i != REAP_LIST_NONE && i >= max)
            return ZE_ECORRUPT;
    if (l->nrl_count == 1 && l->nrl_first != l->nrl_last)
        return ZE_ECORRUPT;
    if (l->nrl_count == 0 && (l->nrl_first != REAP_LIST_NONE || l->nrl_last != REAP_LIST_NONE))
        return ZE_ECORRUPT;
    return 0;
}

int nx_reap_list_validate(obj_t *o, void *)
{
    if (nx_reap_list_phys_validate(static_cast<reap_list_phys_t *>(o->o_phys), o->o_size) != 0) {
        log_err("nx_reap_list_validate", __LINE__, "reap list 0x%llx fails validation\n",
                (unsigned long long)obj_oid(o));
        return nx_corruption_detected();
    }
    return 0;
}

// ---- The reaper object ---------------------------------------------------------------

int nx_reaper_get(nx_t *nx, nx_reaper_t **out)
{
    *out = nullptr;
    if (!nx || !nx->nx_raw)
        return ZE_EINVAL;
    if (!nx->nx_reaper) {
        if (!nx->nx_raw->nx_reaper_oid)
            return ZE_ENOENT;
        obj_class_t row;
        int err = obj_class_lookup(OBJ_TYPE_NX_REAPER, nullptr, &row);
        if (err)
            return err;
        obj_t *o = nullptr;
        err = obj_get(nx->nx_cache, OBJ_EPHEMERAL, nx->nx_raw->nx_reaper_oid, &row, nullptr, nx_block_size(nx),
                      nullptr, 0, 0, 0, &o);
        if (err)
            return err;
        // A null nr_phys means nx_reaper_validate has not set up the in-memory fields, so the
        // object can't be used as a reaper.
        if (o->o_mem_size < sizeof(nx_reaper_t) || !reinterpret_cast<nx_reaper_t *>(o)->nr_phys) {
            obj_release(o);
            return nx_corruption_detected();
        }
        nx->nx_reaper = reinterpret_cast<nx_reaper_t *>(o); // the container's reference
    }
    // The caller gets a reference of its own besides the container's, so nx_reaper_stop can drop
    // the container's while the caller is still working.
    obj_retain(&nx->nx_reaper->nr_obj);
    *out = nx->nx_reaper;
    return 0;
}

void nx_reaper_stop(nx_t *nx)
{
    if (!nx || !nx->nx_reaper)
        return;
    nx_reaper_t *r = nx->nx_reaper;
    obj_lock(&r->nr_obj, OBJ_LOCK_WRITE);
    // run_batch looks at this after each transaction and ends. An unfinished entry stays in the
    // nr_cur_ fields with NR_CONTINUE set, from where it can be resumed.
    r->nr_stopped = 1;
    obj_unlock(&r->nr_obj, OBJ_LOCK_WRITE);
    nx->nx_reaper = nullptr;
    obj_release(&r->nr_obj);
}

// ---- Queueing ---------------------------------------------------------------------------

namespace {

// Holds the reaper write-locked for queueing an object of this type.
int lock_reaper_for(nx_t *nx, uint32_t type, nx_reaper_t **out)
{
    // On success the caller owns both the lock and a reference, and must unlock before releasing.
    // On failure it holds neither.
    nx_reaper_t *r = nullptr;
    int err = nx_reaper_get(nx, &r);
    if (err)
        return err;
    if ((err = check_reapable(nx, type)) != 0) {
        obj_release(&r->nr_obj);
        return err;
    }
    obj_lock(&r->nr_obj, OBJ_LOCK_WRITE);
    *out = r;
    return 0;
}

} // namespace

int nx_reaper_add(nx_t *nx, uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid, uint64_t xid,
                  uint32_t flags, uint64_t *reap_id)
{
    if (!nx)
        return ZE_EINVAL;
    if (uses_standin(nx))
        return reaper_standin_add(nx, type, size, fs_oid, oid, xid, flags, reap_id);
    nx_reaper_t *r = nullptr;
    int err = lock_reaper_for(nx, type, &r);
    if (err)
        return err;
    reaper_phys_t *p = r->nr_phys;
    chain_slot cs;
    // The reaper is made modifiable under xid before any of its fields change. The 2 asked of
    // prepare_slots covers the two entries each request queues.
    err = obj_modify(&r->nr_obj, 0, xid);
    if (!err)
        err = prepare_slots(nx, p, true, 2, xid, &cs);
    if (!err) {
        obj_t *l = commit_slots(p, true, &cs);
        uint64_t id = p->nr_next_id++;
        bool clean = flags & NX_REAPER_CLEANING;
        // The first entry does the reaping. 0x5 is NRLE_VALID and NRLE_REAP in mode 0; 0x15 adds
        // the cleaning bit, and (0x15 >> 3) & 3 gives mode 2. Its rle_xid is the transaction, not
        // a reap identifier.
        push_back(l, clean ? 0x15 : 0x5, type, size, fs_oid, oid, xid);
        // The second entry has NRLE_COMPLETE and the identifier in rle_xid, so finishing it moves
        // nr_done_id up to id. 0x3 lacks NRLE_REAP and does no work; 0xF reaps the object again in
        // mode 1, and 0x1F in mode 3 when cleaning.
        push_back(l, ((flags & NX_REAPER_TWO_PASS) ? 0xF : 0x3) | (clean ? 0x10 : 0), type, size, fs_oid, oid, id);
        if (reap_id)
            *reap_id = id;
    }
    release_slots(&cs);
    obj_unlock(&r->nr_obj, OBJ_LOCK_WRITE);
    obj_release(&r->nr_obj);
    return err;
}

int nx_reaper_add_sub_object(nx_t *nx, uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid, uint64_t xid,
                             uint32_t flags)
{
    if (!nx)
        return ZE_EINVAL;
    if (uses_standin(nx))
        return reaper_standin_add_sub_object(nx, type, size, fs_oid, oid, xid, flags);
    nx_reaper_t *r = nullptr;
    int err = lock_reaper_for(nx, type, &r);
    if (err)
        return err;
    reaper_phys_t *p = r->nr_phys;
    bool two = flags & NX_REAPER_TWO_PASS, clean = flags & NX_REAPER_CLEANING;
    chain_slot cs;
    err = obj_modify(&r->nr_obj, 0, xid);
    // The entry in progress lives in the nr_cur_ fields and not in a list, so objects queued at
    // the head wait for it to finish and then run next.
    if (!err)
        err = prepare_slots(nx, p, false, two ? 2 : 1, xid, &cs);
    if (!err) {
        obj_t *l = commit_slots(p, false, &cs);
        // Pushed in reverse, so that 0x5 (mode 0) ends up in front of 0xD (mode 1). Neither has
        // NRLE_COMPLETE, so finishing them leaves nr_done_id alone and the caller gets no
        // identifier.
        if (two)
            push_front(l, clean ? 0x1D : 0xD, type, size, fs_oid, oid, xid);
        push_front(l, clean ? 0x15 : 0x5, type, size, fs_oid, oid, xid);
    }
    release_slots(&cs);
    obj_unlock(&r->nr_obj, OBJ_LOCK_WRITE);
    obj_release(&r->nr_obj);
    return err;
}

// ---- Fetching an entry's object -------------------------------------------------------

namespace {

// any_map: an object map entry stands for its owner's map wherever that map
// is now (cleaning moves the map in every transaction it works in).
int reaper_obj_get(nx_t *nx, uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid, bool any_map, obj_t **out)
{
    *out = nullptr;
    const obj_cache_services_t *svc = obj_cache_services();
    zemt_t *fs = nullptr;
    if (fs_oid) {
        int err = svc->fs_get(nx, fs_oid, &fs);
        if (err) {
            log_err("nx_reaper_obj_get", __LINE__, "unable to get fs object 0x%llx: %d\n",
                    (unsigned long long)fs_oid, err);
            return err;
        }
    }
    int err = 0;
    // The mask keeps the physical bit and the low 16 bits of the type, so other storage flags
    // don't hide an object map.
    if ((type & 0x4000FFFFu) == (OBJ_PHYSICAL | OBJ_TYPE_OMAP)) {
        omap_t *om = nullptr;
        void *owner = fs ? static_cast<void *>(fs) : static_cast<void *>(nx);
        // A failing omap_get is not an error here: the lookup goes on by oid through the cache.
        // When the map is accepted, its reference passes to the caller, who drops it with
        // obj_release.
        if (omap_get(owner, 0, 0, &om) == 0) {
            if (any_map || obj_oid(&om->om_obj) == oid) {
                *out = &om->om_obj;
                goto done;
            }
            omap_put(om);
        }
    }
    {
        obj_class_t row;
        err = class_lookup(nx)(type, nullptr, &row);
        if (!err) {
            uint32_t storage = type & OBJ_FLAGS_MASK;
            // A physical object's oid is also its block address, so it is passed a second time as
            // the address.
            uint64_t paddr = (storage & OBJ_PHYSICAL) ? oid : 0;
            err = obj_get(nx->nx_cache, storage & ~uint32_t(OBJ_ENCRYPTED), oid, &row, nullptr, size, fs, 0, paddr, 0,
                          out);
        }
        if (err)
            log_err("nx_reaper_obj_get", __LINE__, "unable to get object 0x%llx: %d\n", (unsigned long long)oid, err);
    }
done:
    // The fs reference serves only the lookup and is dropped on success and failure alike.
    if (fs)
        svc->fs_release(fs);
    return err;
}

} // namespace

int nx_reaper_obj_get(nx_t *nx, uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid, obj_t **out)
{
    return reaper_obj_get(nx, type, size, fs_oid, oid, false, out);
}

// ---- Running --------------------------------------------------------------------------

namespace {

// Move the first queued entry with an object into the current entry;
// emptied lists before it are deleted.
int take_entry(nx_t *nx, nx_reaper_t *r, uint64_t xid)
{
    reaper_phys_t *p = r->nr_phys;
    // Taken once, before deletions lower the count. With a count of 3, two empty lists may be
    // passed; a third that still names a successor means the chain is longer than recorded.
    uint32_t limit = p->nr_list_count ? p->nr_list_count : 1;
    uint32_t passed = 0;
    while (p->nr_list_head) {
        obj_t *l = nullptr;
        int err = list_get(nx, p->nr_list_head, true, xid, &l);
        if (err) {
            log_err("nx_reaper", __LINE__, "failed to get reap list head: %d\n", err);
            return err;
        }
        reap_list_phys_t *lp = lphys(l);
        if (lp->nrl_count == 0 || lp->nrl_first == REAP_LIST_NONE) {
            uint64_t next = lp->nrl_next;
            // The last list stays in the chain even when empty, ready for the next add. Since
            // nr_cur_oid is still 0, run_batch sees that there is no work.
            if (!next) {
                obj_release(l);
                return 0;
            }
            if (++passed >= limit || next == p->nr_list_head) {
                log_err("nx_reaper", __LINE__,
                        "reap list expected %u objects, but haven't seen last reap list object yet\n",
                        p->nr_list_count);
                obj_release(l);
                return nx_corruption_detected();
            }
            obj_delete(l, xid);
            obj_invalidate(l);
            obj_release(l);
            // Keeps nr_list_tail from naming the list just deleted.
            if (p->nr_list_tail == p->nr_list_head)
                p->nr_list_tail = next;
            p->nr_list_head = next;
            if (p->nr_list_count)
                p->nr_list_count--;
            continue;
        }
        reap_list_entry_t *ents = entries(l);
        uint32_t i = lp->nrl_first;
        reap_list_entry_t &e = ents[i];
        // The link is checked along with the slot, because it becomes nrl_first below.
        if (i >= lp->nrl_max || !(e.rle_flags & NRLE_VALID) ||
            (e.rle_next != REAP_LIST_NONE && e.rle_next >= lp->nrl_max)) {
            log_err("nx_reaper", __LINE__, "reap list 0x%llx entry %u is damaged\n",
                    (unsigned long long)obj_oid(l), i);
            obj_release(l);
            return nx_corruption_detected();
        }
        // The entry moves into the reaper object before its slot is cleared, so a checkpoint
        // between two steps still finds it there.
        p->nr_cur_flags = e.rle_flags;
        p->nr_cur_type = e.rle_type;
        p->nr_cur_size = e.rle_size;
        p->nr_cur_fs_oid = e.rle_fs_oid;
        p->nr_cur_oid = e.rle_oid;
        p->nr_cur_xid = e.rle_xid;
        lp->nrl_first = e.rle_next;
        if (lp->nrl_last == i || lp->nrl_first == REAP_LIST_NONE) {
            lp->nrl_first = lp->nrl_last = REAP_LIST_NONE;
        }
        // The zeroed flags let free_slots count the slot again. It goes to the front of the free
        // chain, so the next take_slot on this list reuses it first.
        std::memset(&e, 0, sizeof e);
        e.rle_next = lp->nrl_free;
        lp->nrl_free = i;
        lp->nrl_count--;
        if (lp->nrl_count == 0)
            lp->nrl_first = lp->nrl_last = REAP_LIST_NONE;
        obj_release(l);
        // An entry with oid 0 is dropped and the search goes on, because a zero nr_cur_oid would
        // read as no current entry.
        if (p->nr_cur_oid)
            return 0;
    }
    return 0;
}

// Reap the current entry once; true when it is finished.
bool work_current(nx_t *nx, nx_reaper_t *r, uint64_t xid)
{
    reaper_phys_t *p = r->nr_phys;
    // A bare completion marker such as 0x3 ends here, leaving run_batch to advance nr_done_id.
    if (!(p->nr_cur_flags & NRLE_REAP))
        return true;
    uint32_t type = p->nr_cur_type;
    uint64_t oid = p->nr_cur_oid;
    obj_class_t row;
    int err = class_lookup(nx)(type, nullptr, &row);
    if (!err && !row.oc_reap)
        err = ZE_EINVAL;
    // Failures here and below count as finished: the entry is logged and dropped, so one bad
    // object doesn't hold up the queue, and a completing entry still advances nr_done_id.
    if (err) {
        log_err("nx_reaper", __LINE__, "object type 0x%x not reapable?: %d\n", type, err);
        return true;
    }
    obj_t *o = nullptr;
    // Bit 2 of the mode is the same 0x10 that the checkpoint walk reads as NRLE_NO_TRAVERSE: 0x15
    // >> 3 is 2, while 0xD >> 3 is 1 and not cleaning.
    bool cleaning = (p->nr_cur_flags >> NRLE_MODE_SHIFT) & 2;
    err = reaper_obj_get(nx, type, p->nr_cur_size, p->nr_cur_fs_oid, oid, cleaning, &o);
    if (err) {
        log_err("nx_reaper", __LINE__, "unable to get object 0x%llx of type 0x%x: %d\n", (unsigned long long)oid, type,
                err);
        return true;
    }
    // A new entry starts with cleared state, while one that returned ZE_EINPROGRESS finds what it
    // left. Flag and buffer both lie in the reaper's block and are saved with it.
    if (!(p->nr_flags & NR_CONTINUE))
        std::memset(r->nr_state, 0, p->nr_state_size);
    uint32_t mode = (p->nr_cur_flags >> NRLE_MODE_SHIFT) & 3;
    // The add functions take this same lock, so it is dropped while the callback runs. nr_running
    // stays set, which keeps a second batch away from the current entry and the state buffer in
    // the meantime.
    obj_unlock(&r->nr_obj, OBJ_LOCK_WRITE);
    err = row.oc_reap(o, mode, r->nr_state, p->nr_state_size, xid);
    obj_lock(&r->nr_obj, OBJ_LOCK_WRITE);
    obj_release(o);
    if (err == ZE_EINPROGRESS) {
        p->nr_flags |= NR_CONTINUE;
        return false;
    }
    if (err)
        log_err("nx_reaper", __LINE__, "error reaping object 0x%llx of type 0x%x: %d\n", (unsigned long long)oid, type,
                err);
    return true;
}

// One batch, with the reaper locked; 0 when it worked on something, 2
// when there was nothing to do.
int run_batch(nx_t *nx, nx_reaper_t *r, uint64_t target)
{
    if (r->nr_running || r->nr_stopped)
        return ZE_EBUSY;
    r->nr_running = 1;
    reaper_phys_t *p = r->nr_phys;
    bool worked = false;
    int err = 0;
    for (;;) {
        uint64_t xid = 0;
        // Callers of the add functions already have an xid when they take this lock, so the order
        // is transaction first, lock second. Entering or leaving with the lock held would reverse
        // it and could deadlock.
        obj_unlock(&r->nr_obj, OBJ_LOCK_WRITE);
        err = tx_enter(nx, &xid);
        obj_lock(&r->nr_obj, OBJ_LOCK_WRITE);
        if (err)
            break;
        bool stop = false, finished = false;
        // An entry left unfinished by the previous step is taken up again; a new one is fetched
        // only when there is none and the reaper has not been stopped.
        if (!p->nr_cur_oid) {
            if (r->nr_stopped)
                stop = true;
            else if ((err = obj_modify(&r->nr_obj, 0, xid)) == 0)
                err = take_entry(nx, r, xid);
            if (!err && !p->nr_cur_oid)
                stop = true;
        }
        if (!err && !stop) {
            worked = true;
            finished = work_current(nx, r, xid);
            if (finished) {
                // Both bounds keep the rules that validation checks: nr_done_id only grows here
                // and stays below nr_next_id. An identifier outside that range is ignored.
                if ((p->nr_cur_flags & NRLE_COMPLETE) && p->nr_cur_xid > p->nr_done_id &&
                    p->nr_cur_xid < p->nr_next_id)
                    p->nr_done_id = p->nr_cur_xid;
                // Clearing both makes the next round fetch another entry and start it with zeroed
                // state.
                p->nr_flags &= ~NR_CONTINUE;
                p->nr_cur_oid = 0;
            }
        }
        obj_unlock(&r->nr_obj, OBJ_LOCK_WRITE);
        // The transaction is left even after a failed step, since entering it succeeded. An
        // earlier error takes precedence over one from leaving.
        int lerr = tx_leave(nx, xid, 0);
        obj_lock(&r->nr_obj, OBJ_LOCK_WRITE);
        if (!err)
            err = lerr;
        if (err || stop || r->nr_stopped)
            break;
        // Tested only after a finished entry, because nr_done_id does not move otherwise.
        if (finished && p->nr_done_id >= target)
            break;
    }
    r->nr_running = 0;
    if (err)
        return err;
    return worked ? 0 : ZE_ENOENT;
}

} // namespace

int nx_reaper(nx_t *nx, uint64_t reap_id)
{
    nx_reaper_t *r = nullptr;
    int err = nx_reaper_get(nx, &r);
    if (err)
        return err;
    obj_lock(&r->nr_obj, OBJ_LOCK_WRITE);
    // If the queue runs dry after some work, run_batch returns 0, and the next round finds nothing
    // and ends the loop with ZE_ENOENT. A reap_id of 0, or one already done, returns 0 without
    // running anything.
    while (!err && r->nr_phys->nr_done_id < reap_id)
        err = run_batch(nx, r, reap_id);
    obj_unlock(&r->nr_obj, OBJ_LOCK_WRITE);
    obj_release(&r->nr_obj);
    return err;
}

// ---- Checkpoints --------------------------------------------------------------------------

namespace {

// One walk serves both checkpoint jobs. Traversal applies a phase to the reaper, its lists and the
// queued objects; fix-up works on the queued objects alone and does not use the phase.
struct walk_ops {
    bool fixup;
    int phase;
    void *ctx;      // checkpoint context (traverse) or owner (fix-up)
};

int apply_phase(nx_t *nx, obj_t *o, const walk_ops &w)
{
    // walk calls this for the reaper before reading a list, so an unknown phase fails before
    // anything is held or written.
    switch (w.phase) {
    case 1: return obj_ephemeral_hold(o);
    case 2: return tx_checkpoint_write(nx, static_cast<tx_t *>(w.ctx), o);
    case 3: return obj_ephemeral_unhold(o);
    default: return ZE_EINVAL;
    }
}

bool wants(uint32_t type, uint32_t flags, const walk_ops &w)
{
    // Cleaning entries carry this bit and are left out. Fix-up applies a further test by full
    // type, so it visits no entry that a traversal would skip.
    if (flags & NRLE_NO_TRAVERSE)
        return false;
    if (!obj_kind_needs_traverse(type))
        return false;
    return !w.fixup || obj_type_needs_traverse(type);
}

int visit_entry(nx_t *nx, uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid, const walk_ops &w)
{
    obj_t *o = nullptr;
    // An object map must match its oid to be taken from its owner here; the looser match is kept
    // for cleaning in work_current.
    int err = nx_reaper_obj_get(nx, type, size, fs_oid, oid, &o);
    if (err) {
        if (w.fixup)
            log_err("nx_reaper_checkpoint_fixup", __LINE__, "failed to get object oid %lld\n", (long long)oid);
        return err;
    }
    if (w.fixup) {
        err = obj_checkpoint_fixup_by_type(nx, o, w.ctx);
        if (err)
            log_err("nx_reaper_checkpoint_fixup", __LINE__, "failed to fix up contents of object oid %lld\n",
                    (long long)oid);
    } else {
        err = obj_checkpoint_traverse_by_type(nx, w.phase, o, w.ctx);
    }
    obj_release(o);
    return err;
}

int walk(nx_t *nx, nx_reaper_t *r, const walk_ops &w)
{
    const char *fn = w.fixup ? "nx_reaper_checkpoint_fixup" : "nx_reaper_checkpoint_traverse";
    reaper_phys_t *p = r->nr_phys;
    int err = 0;
    if (!w.fixup && (err = apply_phase(nx, &r->nr_obj, w)) != 0)
        return err;
    // The current entry has left its list, so the loop below would miss it and it is visited
    // first.
    bool has_cur = p->nr_cur_oid != 0;
    if (has_cur && wants(p->nr_cur_type, p->nr_cur_flags, w) &&
        (err = visit_entry(nx, p->nr_cur_type, p->nr_cur_size, p->nr_cur_fs_oid, p->nr_cur_oid, w)) != 0)
        return err;
    uint32_t count = p->nr_list_count;
    uint32_t seen = 0;
    std::set<uint64_t> lists;
    for (uint64_t loid = p->nr_list_head; loid;) {
        // seen counts the lists already walked: with a count of 2 a third list trips this, and a
        // count of 0 allows one. Traversal fails, while fix-up warns at most once and walks on.
        if (count ? seen >= count : seen >= 1) {
            if (!w.fixup) {
                log_err(fn, __LINE__, "reap list expected %u objects, but haven't seen last reap list object yet\n",
                        count);
                return nx_corruption_detected();
            }
            if (seen == count)
                log_warn(fn, __LINE__, "reap list expected %u objects, but haven't seen last reap list object yet\n",
                         count);
        }
        // Fix-up may go past the count, so this set is what stops it on a circular chain.
        if (!lists.insert(loid).second) {
            log_err(fn, __LINE__, "reap list 0x%llx appears twice in the chain\n", (unsigned long long)loid);
            return nx_corruption_detected();
        }
        obj_t *l = nullptr;
        if ((err = list_get(nx, loid, false, 0, &l)) != 0)
            return err;
        if (!w.fixup && (err = apply_phase(nx, l, w)) != 0) {
            obj_release(l);
            return err;
        }
        reap_list_phys_t *lp = lphys(l);
        reap_list_entry_t *e = entries(l);
        const reap_list_entry_t *prev = nullptr;
        uint32_t steps = 0;
        for (uint32_t i = lp->nrl_first; i != REAP_LIST_NONE && !err; i = e[i].rle_next) {
            // A sound chain passes each slot once at most, so more than nrl_max steps mean a loop.
            if (i >= lp->nrl_max || ++steps > lp->nrl_max) {
                log_err(fn, __LINE__, "reap list 0x%llx entry chain leaves its %u slots\n",
                        (unsigned long long)loid, lp->nrl_max);
                err = nx_corruption_detected();
                break;
            }
            const reap_list_entry_t &x = e[i];
            // A two-pass request queues the same object twice in a row, and the first of the pair
            // may already be the current entry. Either way one visit is enough.
            bool same_cur = has_cur && x.rle_type == p->nr_cur_type && x.rle_oid == p->nr_cur_oid;
            bool same_prev = prev && x.rle_type == prev->rle_type && x.rle_oid == prev->rle_oid;
            prev = &x;
            // A marker such as 0x3 is skipped because the entry before it does the reaping; once
            // that has finished, the object may be gone and fetching it could fail.
            if (same_cur || same_prev || (x.rle_flags & (NRLE_COMPLETE | NRLE_REAP)) == NRLE_COMPLETE ||
                !wants(x.rle_type, x.rle_flags, w))
                continue;
            err = visit_entry(nx, x.rle_type, x.rle_size, x.rle_fs_oid, x.rle_oid, w);
        }
        // Read before the release, because lp points into the list's memory.
        loid = lp->nrl_next;
        obj_release(l);
        if (err)
            return err;
        seen++;
    }
    // A chain shorter than the count is only warned about: with a count of 3 and 2 lists walked, 1
    // is reported as left.
    if (count && seen < count)
        log_warn(fn, __LINE__, "reap list expected %u objects, but got last reap list object with %u more objects left\n",
                 count, count - seen);
    return 0;
}

} // namespace

int nx_reaper_checkpoint_traverse(nx_t *nx, void *ctx, nx_reaper_t *r, int phase)
{
    if (!nx || !r || !r->nr_phys)
        return ZE_EINVAL;
    // Held for the whole walk, so the add functions and take_entry can't change the chain midway.
    obj_lock(&r->nr_obj, OBJ_LOCK_WRITE);
    int err = walk(nx, r, walk_ops{false, phase, ctx});
    obj_unlock(&r->nr_obj, OBJ_LOCK_WRITE);
    return err;
}

int nx_reaper_checkpoint_fixup(void *owner, nx_reaper_t *r, uint64_t)
{
    if (!owner || !r || !r->nr_phys)
        return ZE_EINVAL;
    auto *o = static_cast<obj_t *>(owner);
    // The owner is either the container itself or an object whose cache leads to it, and the
    // direct cast holds only for the superblock type.
    nx_t *nx = obj_type(o) == OBJ_TYPE_NX_SUPERBLOCK ? static_cast<nx_t *>(owner) : o->o_cache->oc_nx;
    obj_lock(&r->nr_obj, OBJ_LOCK_WRITE);
    int err = walk(nx, r, walk_ops{true, 0, owner});
    obj_unlock(&r->nr_obj, OBJ_LOCK_WRITE);
    return err;
}
