// The reaper: deletions too large for one transaction queued as work on
// reap lists and carried out one step per transaction. The reaper object and
// its chain of reap lists are ephemeral objects saved with every checkpoint.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nx/obj/obj.h"

// Request flags of the add operations.
enum : uint32_t {
    NX_REAPER_TWO_PASS = 0x1,
    NX_REAPER_CLEANING = 0x2,
};

// ---- On disk ---------------------------------------------------------------------
typedef struct reaper_phys {
    obj_phys_t nr_o;
    uint64_t nr_next_id;
    uint64_t nr_done_id;
    uint64_t nr_list_head;
    uint64_t nr_list_tail;
    uint32_t nr_flags;
    uint32_t nr_list_count;
    uint32_t nr_cur_type;
    uint32_t nr_cur_size;
    uint64_t nr_cur_fs_oid;
    uint64_t nr_cur_oid;
    uint64_t nr_cur_xid;
    uint32_t nr_cur_flags;
    uint32_t nr_state_size;
    // state buffer: the last nr_state_size bytes of the object
} reaper_phys_t;

static_assert(offsetof(reaper_phys_t, nr_next_id) == 32);
static_assert(offsetof(reaper_phys_t, nr_done_id) == 40);
static_assert(offsetof(reaper_phys_t, nr_list_head) == 48);
static_assert(offsetof(reaper_phys_t, nr_list_tail) == 56);
static_assert(offsetof(reaper_phys_t, nr_flags) == 64);
static_assert(offsetof(reaper_phys_t, nr_list_count) == 68);
static_assert(offsetof(reaper_phys_t, nr_cur_type) == 72);
static_assert(offsetof(reaper_phys_t, nr_cur_size) == 76);
static_assert(offsetof(reaper_phys_t, nr_cur_fs_oid) == 80);
static_assert(offsetof(reaper_phys_t, nr_cur_oid) == 88);
static_assert(offsetof(reaper_phys_t, nr_cur_xid) == 96);
static_assert(offsetof(reaper_phys_t, nr_cur_flags) == 104);
static_assert(offsetof(reaper_phys_t, nr_state_size) == 108);
static_assert(sizeof(reaper_phys_t) == 112);

typedef struct reap_list_entry {
    uint32_t rle_next;
    uint32_t rle_flags;
    uint32_t rle_type;
    uint32_t rle_size;
    uint64_t rle_fs_oid;
    uint64_t rle_oid;
    uint64_t rle_xid;
} reap_list_entry_t;

static_assert(offsetof(reap_list_entry_t, rle_flags) == 4);
static_assert(offsetof(reap_list_entry_t, rle_type) == 8);
static_assert(offsetof(reap_list_entry_t, rle_size) == 12);
static_assert(offsetof(reap_list_entry_t, rle_fs_oid) == 16);
static_assert(offsetof(reap_list_entry_t, rle_oid) == 24);
static_assert(offsetof(reap_list_entry_t, rle_xid) == 32);
static_assert(sizeof(reap_list_entry_t) == 40);

typedef struct reap_list_phys {
    obj_phys_t nrl_o;
    uint64_t nrl_next;
    uint32_t nrl_flags;
    uint32_t nrl_max;
    uint32_t nrl_count;
    uint32_t nrl_first;
    uint32_t nrl_last;
    uint32_t nrl_free;
    // reap_list_entry_t nrl_entries[nrl_max];
} reap_list_phys_t;

static_assert(offsetof(reap_list_phys_t, nrl_next) == 32);
static_assert(offsetof(reap_list_phys_t, nrl_flags) == 40);
static_assert(offsetof(reap_list_phys_t, nrl_max) == 44);
static_assert(offsetof(reap_list_phys_t, nrl_count) == 48);
static_assert(offsetof(reap_list_phys_t, nrl_first) == 52);
static_assert(offsetof(reap_list_phys_t, nrl_last) == 56);
static_assert(offsetof(reap_list_phys_t, nrl_free) == 60);
static_assert(sizeof(reap_list_phys_t) == 64);

constexpr uint32_t REAP_LIST_NONE = 0xFFFFFFFFu;

// nr_flags
constexpr uint32_t NR_BHM_FLAG = 0x1;
constexpr uint32_t NR_CONTINUE = 0x2;
// Entry flags
constexpr uint32_t NRLE_VALID = 0x1;
constexpr uint32_t NRLE_COMPLETE = 0x2;
constexpr uint32_t NRLE_REAP = 0x4;
constexpr uint32_t NRLE_MODE_SHIFT = 3;
constexpr uint32_t NRLE_NO_TRAVERSE = 0x10;

// ---- In memory -----------------------------------------------------------------------
typedef struct nx_reaper {
    obj_t nr_obj;
    reaper_phys_t *nr_phys;
    uint8_t *nr_state;          // inside the object's block
    uint32_t nr_running;
    uint32_t nr_stopped;
} nx_reaper_t;

// Class operations of types 0x11 and 0x12; a failed validation is 92.
int nx_reaper_init_new(void *buf, uint32_t size, void *arg);
int nx_reaper_validate(obj_t *o, void *arg);
int nx_reap_list_init_new(void *buf, uint32_t size, void *arg);
int nx_reap_list_validate(obj_t *o, void *arg);
// The same checks over bare images (size: the object's size).
int nx_reaper_phys_validate(const reaper_phys_t *r, uint32_t size);
int nx_reap_list_phys_validate(const reap_list_phys_t *l, uint32_t size);

// The container's reaper, referenced (release with obj_release).
int nx_reaper_get(nx_t *nx, nx_reaper_t **out);
// Queue an object at the tail; *reap_id receives its reap identifier.
int nx_reaper_add(nx_t *nx, uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid, uint64_t xid,
                  uint32_t flags, uint64_t *reap_id);
// Queue an object at the head, to be reaped before everything queued so far.
int nx_reaper_add_sub_object(nx_t *nx, uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid,
                             uint64_t xid, uint32_t flags);
// Run until nr_done_id reaches reap_id: 0; 2 when the work ran out first;
// 16 when running or stopped.
int nx_reaper(nx_t *nx, uint64_t reap_id);
// The object an entry names (a volume's or the container's object map by
// way of its owner when it is the current one).
int nx_reaper_obj_get(nx_t *nx, uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid, obj_t **out);
int nx_reaper_checkpoint_traverse(nx_t *nx, void *ctx, nx_reaper_t *r, int phase);
int nx_reaper_checkpoint_fixup(void *owner, nx_reaper_t *r, uint64_t xid);
void nx_reaper_stop(nx_t *nx);
