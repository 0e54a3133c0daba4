// The reaper and its chain of reap-list objects: structure only, never the
// records.
#include <cstdlib>

#include "nx/core_errors.h"
#include "nx/reaper.h"
#include "tools/fsck_zemt/fsck_container.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_log.h"
#include "tools/fsck_zemt/fsck_obj.h"

namespace {

using ull = unsigned long long;

// An index names a slot only below the list's maximum; 0xFFFFFFFF names none.
bool index_ok(const void *rl, size_t off, const char *what, uint64_t oid, uint32_t max)
{
    uint32_t v = le32(rl, off);
    if (v == REAP_LIST_NONE || v < max)
        return true;
    // Both branches reject; they differ in wording. With max 10, index 9 passes, 10 names no slot
    // and 11 is larger than max.
    if (v > max)
        fsck_error("reap list object 0x%llx %s index %u larger than max %u\n", static_cast<ull>(oid), what, v, max);
    else
        fsck_error("reap list object 0x%llx %s index %u names no slot (max %u)\n", static_cast<ull>(oid), what, v,
                   max);
    return false;
}

} // namespace

void *fsck_read_reaper(dev_handle_t *dev, const nx_superblock_t *nx, const void *vsb)
{
    // The reaper is an ephemeral object, looked up by its identifier with the checkpoint
    // superblock's own transaction.
    void *r = read_obj(dev, nx, vsb, OBJ_EPHEMERAL, nx->nx_reaper_oid, nx->nx_o.o_xid, 0, OBJ_TYPE_NX_REAPER, 0,
                       nullptr, nullptr, 1, nullptr);
    if (!r)
        fsck_error("verification/reading of the nx_reaper object failed\n");
    return r;
}

// Tests the reaper's own fields first, then follows the chain from head to tail. The first finding
// ends the check with ZE_ECORRUPT.
int fsck_reaper(dev_handle_t *dev, const nx_superblock_t *nx, const void *reaper)
{
    const uint64_t next_id = le64(reaper, offsetof(reaper_phys_t, nr_next_id));
    const uint64_t done = le64(reaper, offsetof(reaper_phys_t, nr_done_id));
    // The completed ID must lie strictly below the next one: next 5 with done 4 passes, done 5
    // does not, and a next of 0 can never pass.
    if (done >= next_id) {
        fsck_error("reaper completed ID 0x%llx not less than next reap ID 0x%llx\n", static_cast<ull>(done),
                   static_cast<ull>(next_id));
        return ZE_ECORRUPT;
    }
    uint32_t flags = le32(reaper, offsetof(reaper_phys_t, nr_flags));
    if (!(flags & NR_BHM_FLAG)) {
        fsck_error("reaper needs more cowbell, flags 0x%x\n", flags);
        return ZE_ECORRUPT;
    }
    const uint64_t head = le64(reaper, offsetof(reaper_phys_t, nr_list_head));
    const uint64_t tail = le64(reaper, offsetof(reaper_phys_t, nr_list_tail));
    // The opposite case, a head with a zero tail, is caught in the loop, where the last object
    // cannot match tail 0.
    if (head == 0 && tail != 0) {
        fsck_error("reaper has tail with no head\n");
        return ZE_ECORRUPT;
    }
    const uint32_t expected = le32(reaper, offsetof(reaper_phys_t, nr_list_count));
    uint32_t left = expected;
    // Reap lists live in the checkpoint data area: a chain longer than the
    // area holds objects loops.
    const uint32_t limit = nx->nx_xp_data_len;
    uint32_t seen = 0;
    for (uint64_t cur = head; cur != 0;) {
        // Tested before the read, so a chain of exactly limit objects still ends normally. With a
        // limit of 4, a fifth object is refused unread.
        if (seen == limit) {
            fsck_error("reap list chain does not end after %u objects\n", limit);
            return ZE_ECORRUPT;
        }
        seen++;
        void *rl = read_obj(dev, nx, nullptr, OBJ_EPHEMERAL, cur, nx->nx_o.o_xid, 0, OBJ_TYPE_NX_REAP_LIST, 0,
                            nullptr, nullptr, 1, nullptr);
        if (!rl) {
            fsck_error("verification/reading of the nx_reaper object failed\n");
            return ZE_ECORRUPT;
        }
        // Frees the object on each return below and at the end of the iteration. The link to the
        // next object is copied out before that.
        struct guard {
            void *p;
            ~guard() { std::free(p); }
        } g{rl};
        const uint32_t max = le32(rl, offsetof(reap_list_phys_t, nrl_max));
        const uint32_t count = le32(rl, offsetof(reap_list_phys_t, nrl_count));
        // A count equal to max is a full list and passes, unlike an index equal to max.
        if (count > max) {
            fsck_error("reap list object 0x%llx record count %d larger than max %d\n", static_cast<ull>(cur),
                       static_cast<int>(count), static_cast<int>(max));
            return ZE_ECORRUPT;
        }
        if (!index_ok(rl, offsetof(reap_list_phys_t, nrl_first), "first", cur, max) ||
            !index_ok(rl, offsetof(reap_list_phys_t, nrl_last), "last", cur, max) ||
            !index_ok(rl, offsetof(reap_list_phys_t, nrl_free), "free", cur, max))
            return ZE_ECORRUPT;
        uint64_t next = le64(rl, offsetof(reap_list_phys_t, nrl_next));
        // This test and the next one together require the tail and the end of the chain to be the
        // same object. For 0x10 -> 0x11 -> 0 the tail must be 0x11; a tail of 0x10 fails at the
        // first object, which still has a successor.
        if (next == 0 && cur != tail) {
            fsck_error("last reap list object 0x%llx doesn't match tail 0x%llx\n", static_cast<ull>(cur),
                       static_cast<ull>(tail));
            return ZE_ECORRUPT;
        }
        if (next != 0 && cur == tail) {
            fsck_error("reap list tail 0x%llx is not last reap list object, next 0x%llx\n", static_cast<ull>(cur),
                       static_cast<ull>(next));
            return ZE_ECORRUPT;
        }
        // A stored count of 0 turns the count test off. With 3 expected, left runs 2, 1, 0 and the
        // third object must have no successor; a chain that ends at the second leaves 1 and fails.
        if (expected) {
            left--;
            if (left == 0 && next != 0) {
                fsck_error("reap list expected %u objects, but haven't seen last reap list object yet\n", expected);
                return ZE_ECORRUPT;
            }
            if (next == 0 && left != 0) {
                fsck_error("reap list expected %u objects, but got last reap list object with %u more objects left\n",
                           expected, left);
                return ZE_ECORRUPT;
            }
        }
        cur = next;
    }
    return 0;
}
