// Transactions: callers enter the open transaction, change objects and
// leave; the last leaver of a transaction asked to commit writes its
// checkpoint (dirty objects, ephemeral objects into the data ring, map blocks
// and the superblock copy into the descriptor ring, a barrier before the
// superblock). A checkpoint is durable at the next barrier.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "nx/checkpoint.h"
#include "nx/nx.h"
#include "nx/obj/obj.h"

// Manager state flags.
constexpr uint32_t TM_UNMOUNTING = 0x1;
constexpr uint32_t TM_CHECKPOINT_WRITTEN = 0x2;
constexpr uint32_t TM_FREEZE_COMMITTING = 0x4;
constexpr uint32_t TM_FROZEN = 0x8;

// Transaction record state flags.
constexpr uint32_t TX_OPEN = 0x1;
constexpr uint32_t TX_COMMIT_REQUESTED = 0x2;
constexpr uint32_t TX_FLUSHING = 0x4;
constexpr uint32_t TX_WRITING_SB = 0x8;
constexpr uint32_t TX_WRITTEN = 0x10;
constexpr uint32_t TX_WAIT = 0x20;
constexpr uint32_t TX_FULL_SYNC = 0x40;
constexpr uint32_t TX_WRITE_BLOCK0 = 0x80;

// Flags of tx_leave, tx_finish and tx_enter_internal.
constexpr uint32_t TXF_WAIT = 0x1;
constexpr uint32_t TXF_FROZEN_OK = 0x2;
constexpr uint32_t TXF_COMMIT = 0x4;
constexpr uint32_t TXF_UNMOUNT = 0x8;
constexpr uint32_t TXF_FULL_SYNC = 0x10;
constexpr uint32_t TXF_BLOCK0 = 0x20;

constexpr uint32_t TX_RECORDS = 4;
constexpr uint64_t TX_MAX_ENTERS = 100000;
// Tries of tx_unmount while callers are still inside.
constexpr uint32_t TX_UNMOUNT_TRIES = 3;

struct tx_record {
    struct tx_record *tx_next;
    uint64_t tx_xid;
    uint32_t tx_flags;
    uint32_t tx_active;
    uint64_t tx_enters;
    uint32_t tx_desc_start;
    uint32_t tx_data_start;
    uint32_t tx_map_blocks;
    uint32_t tx_data_blocks;
    uint32_t tx_skipped;
    uint32_t tx_desc_used;          // descriptor blocks taken so far (maps and superblock)
    nx_superblock_t *tx_sb;         // one block
    checkpoint_map_phys_t *tx_map;  // one block
};
typedef struct tx_record tx_t;

// A run of ring blocks [start, start + len) modulo the ring.
typedef struct tx_ring_run {
    uint32_t start;
    uint32_t len;
} tx_ring_run_t;

struct tx_mgr {
    pthread_mutex_t tm_lock;            // "tx-mgr-lock"
    uint64_t tm_next_xid;
    uint32_t tm_flags;
    uint32_t tm_report_flush;
    uint32_t tm_map_entries;
    uint32_t tm_desc_blocks;
    uint32_t tm_data_blocks;
    uint64_t tm_desc_base;
    uint64_t tm_data_base;
    uint32_t tm_desc_next;
    uint32_t tm_data_next;
    // The last durable checkpoint (start = block count: none).
    tx_ring_run_t tm_durable_desc;
    tx_ring_run_t tm_durable_data;
    tx_t *tm_free;
    tx_t *tm_pending;                   // oldest first
    tx_t *tm_open;
    uint32_t tm_block_size;
    uint32_t tm_lock_inited;
    int tm_failed;                      // a commit failed in a checkpoint phase: its error
    uint64_t tm_durable_xid;
    // Containers that only need transaction identifiers (tests of the layers
    // below) get a manager without rings: commits flush the cache only.
    uint32_t tm_bare;
    uint64_t tm_bare_open_xid;
    uint32_t tm_nest;
    uint32_t tm_enters;
};

int tx_mgr_init(nx_t *nx, uint32_t flags, uint64_t next_xid, struct tx_mgr **out);
int tx_mgr_prealloc(struct tx_mgr *tm, uint32_t block_size);
void tx_mgr_sync_geometry(nx_t *nx, struct tx_mgr *tm);
void tx_mgr_destroy(struct tx_mgr *tm, uint32_t block_size);
// The mount's chosen checkpoint becomes the last durable one.
void tx_mgr_set_durable(struct tx_mgr *tm, const nx_superblock_t *cp);

bool tx_xid_is_current(nx_t *nx, uint64_t xid);
uint64_t tx_open_xid(nx_t *nx);
uint64_t tx_durable_xid(nx_t *nx);
int tx_enter(nx_t *nx, uint64_t *xid);
int tx_enter_internal(nx_t *nx, uint64_t *xid, uint32_t flags);
int tx_leave(nx_t *nx, uint64_t xid, uint32_t flags);
int tx_finish(nx_t *nx, uint32_t flags);
int tx_freeze(nx_t *nx, uint64_t *xid);
int tx_thaw(nx_t *nx);
int tx_flush(nx_t *nx);
int tx_complete(nx_t *nx, uint32_t flags);
int tx_checkpoint_write(void *owner, tx_t *tx, obj_t *o);
int tx_checkpoint_desc_zero(nx_t *nx, uint32_t count);
int tx_unmount(nx_t *nx);

// The pause between tx_unmount's tries (default: one second).
void tx_set_unmount_sleep(void (*fn)(void));
