/*
 * Answers transaction identifier queries from a zero-filled manager whose open and durable
 * identifiers are set by hand; without a container or manager both read as 0. Checkpoint writes
 * touch no disk and only append object identifiers to a log. That log and its failure setting are
 * globals shared by all containers, so they carry over until reset.
 */
#include "nx/tx_standin.h"

#include "nx/core_util.h"
#include "nx/nx.h"

#include <vector>

int tx_standin_attach(nx_t *nx)
{
    if (nx->nx_tx_mgr)
        return 0;
    auto *tm = static_cast<tx_mgr *>(core_calloc(1, sizeof(tx_mgr)));
    if (!tm)
        return ZE_ENOMEM;
    nx->nx_tx_mgr = tm;
    return 0;
}

void tx_standin_detach(nx_t *nx)
{
    core_free(nx->nx_tx_mgr, sizeof(tx_mgr));
    nx->nx_tx_mgr = nullptr;
}

void tx_standin_set_open(nx_t *nx, uint64_t xid)
{
    if (nx->nx_tx_mgr)
        nx->nx_tx_mgr->tm_open_xid = xid;
}

void tx_standin_set_durable(nx_t *nx, uint64_t xid)
{
    if (nx->nx_tx_mgr)
        nx->nx_tx_mgr->tm_durable_xid = xid;
}

uint64_t tx_open_xid(nx_t *nx)
{
    return nx && nx->nx_tx_mgr ? nx->nx_tx_mgr->tm_open_xid : 0;
}

uint64_t tx_durable_xid(nx_t *nx)
{
    return nx && nx->nx_tx_mgr ? nx->nx_tx_mgr->tm_durable_xid : 0;
}

bool tx_xid_is_current(nx_t *nx, uint64_t xid)
{
    if (!nx)
        return false;
    // While formatting, the raw superblock's next identifier decides and the manager is not
    // consulted.
    if (nx->nx_formatting)
        return nx->nx_raw && xid == nx->nx_raw->nx_next_xid;
    uint64_t open = tx_open_xid(nx);
    return open != 0 && open == xid;
}

namespace {
std::vector<uint64_t> g_cp_writes;
unsigned g_cp_fail_at = 0;
int g_cp_fail_err = 0;
} // namespace

// Until checkpoints exist the objects are only recorded, in order.
int tx_checkpoint_write(void *owner, tx_t *tx, obj_t *o)
{
    (void)owner;
    (void)tx;
    // A refused write is not logged, so with fail_at 3 two writes succeed and every later one
    // fails until reset.
    if (g_cp_fail_at && g_cp_writes.size() + 1 == g_cp_fail_at)
        return g_cp_fail_err;
    g_cp_writes.push_back(obj_oid(o));
    return 0;
}

const std::vector<uint64_t> &tx_standin_checkpoint_writes() { return g_cp_writes; }

void tx_standin_checkpoint_reset(unsigned fail_at, int err)
{
    g_cp_writes.clear();
    g_cp_fail_at = fail_at;
    g_cp_fail_err = err;
}
