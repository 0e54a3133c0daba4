// The in-memory reap queue of containers without a reaper object:
// sub-objects at the head, other objects at the tail with consecutive reap
// identifiers.
#include <map>
#include <mutex>

#include "nx/core_util.h"
#include "nx/reaper_standin.h"

namespace {

// One container's queue and its identifier counter. Counting starts at 1 because reap_id 0 marks
// sub-objects.
struct standin_state {
    std::deque<reaper_standin_entry> queue;
    uint64_t next_id = 1;
};

std::mutex g_mutex;
std::map<nx_t *, standin_state> g_state;

int check_reapable(uint32_t type)
{
    obj_class_t row;
    int err = obj_class_lookup(type, nullptr, &row);
    // A failed lookup keeps its own error; a known type without oc_reap becomes ZE_EINVAL.
    if (!err && !row.oc_reap)
        err = ZE_EINVAL;
    if (err)
        log_err("nx_reaper_add", __LINE__, "object type 0x%x not reapable: %d\n", type, err);
    return err;
}

} // namespace

// An unknown container gets an empty queue. The mutex covers only the map lookup, not later use of
// the reference, which stays valid until reaper_standin_reset erases the entry.
std::deque<reaper_standin_entry> &reaper_standin_queue(nx_t *nx)
{
    std::lock_guard<std::mutex> g(g_mutex);
    return g_state[nx].queue;
}

void reaper_standin_reset(nx_t *nx)
{
    std::lock_guard<std::mutex> g(g_mutex);
    // The counter goes too, so the next add starts again at 1.
    g_state.erase(nx);
}

int reaper_standin_add(nx_t *nx, uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid, uint64_t xid,
                       uint32_t flags, uint64_t *reap_id)
{
    int err = check_reapable(type);
    if (err)
        return err;
    std::lock_guard<std::mutex> g(g_mutex);
    standin_state &st = g_state[nx];
    // Taken under the same lock as the push, so queue order matches identifier order.
    uint64_t id = st.next_id++;
    st.queue.push_back({type, size, fs_oid, oid, xid, flags, id});
    if (reap_id)
        *reap_id = id;
    return 0;
}

int reaper_standin_add_sub_object(nx_t *nx, uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid,
                                  uint64_t xid, uint32_t flags)
{
    int err = check_reapable(type);
    if (err)
        return err;
    std::lock_guard<std::mutex> g(g_mutex);
    // Adding A, then B leaves B at the head; next_id is untouched.
    g_state[nx].queue.push_front({type, size, fs_oid, oid, xid, flags, 0});
    return 0;
}
