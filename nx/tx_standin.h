// What the container layer needs of transactions before the transaction
// manager exists: the open and the last durable transaction identifiers of a
// container, and the checkpoint-write entry the checkpoint phases call.
#pragma once

#include <cstdint>
#include <vector>

#include "nx/obj/obj.h"

struct tx_mgr {
    uint64_t tm_open_xid;       // 0 when no transaction is open
    uint64_t tm_durable_xid;    // newest transaction on stable storage
};

struct tx_record;
typedef struct tx_record tx_t;

// Give the container a manager (12 when memory is short); detach frees it.
int tx_standin_attach(nx_t *nx);
void tx_standin_detach(nx_t *nx);
void tx_standin_set_open(nx_t *nx, uint64_t xid);
void tx_standin_set_durable(nx_t *nx, uint64_t xid);

// The open transaction (0 when none or no manager).
uint64_t tx_open_xid(nx_t *nx);
uint64_t tx_durable_xid(nx_t *nx);
// While formatting, xid equals nx_next_xid; otherwise a transaction is open
// with this xid.
bool tx_xid_is_current(nx_t *nx, uint64_t xid);
// Write one ephemeral object into the checkpoint. Until checkpoints exist the
// stand-in records the identifiers written, in order.
int tx_checkpoint_write(void *owner, tx_t *tx, obj_t *o);
const std::vector<uint64_t> &tx_standin_checkpoint_writes();
// Clear the record; with fail_at > 0 that write (1-based) fails with err.
void tx_standin_checkpoint_reset(unsigned fail_at, int err);
