// Transactions for containers that have no checkpoint rings (tests of the
// layers below the mount): a manager without records whose commits only
// flush the cache, and a record of the objects checkpoint traversals write
// when they run outside a commit.
#pragma once

#include <cstdint>
#include <vector>

#include "nx/tx.h"

// Give the container such a manager (12 when memory is short); detach frees
// whichever manager it has.
int tx_standin_attach(nx_t *nx);
void tx_standin_detach(nx_t *nx);
void tx_standin_set_open(nx_t *nx, uint64_t xid);
void tx_standin_set_durable(nx_t *nx, uint64_t xid);
// Objects tx_checkpoint_write received without a transaction record, in
// order; clear the record, and with fail_at > 0 make that write (1-based)
// fail with err.
const std::vector<uint64_t> &tx_standin_checkpoint_writes();
void tx_standin_checkpoint_reset(unsigned fail_at, int err);
