/*
 * Lets B-tree tests empty the object cache, make chosen storage calls fail and check a whole tree
 * for damage. A walk takes a read lock on the root and goes down depth first; each node must pass
 * its sanity check and a byte-by-byte accounting before its entries are read. What the walk
 * collects is then compared with the counters kept in the root. Errors are returned as text, where
 * an empty string means that none was found, and the first one ends the walk. The rest is
 * comparators, a key builder and a check for allocation leaks.
 */
#include "tests/support/btree_hooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <algorithm>

#include "nx/core_util.h"

#include "nx/btree_internal.h"

namespace zemt_test {

// Destroys the unreferenced objects on both clean lists and returns how many there were, so that
// later lookups cannot be served from them. The cache mutex is held throughout, including the
// calls to obj_destroy.
unsigned btree_drop_clean(obj_cache_t *oc)
{
    unsigned n = 0;
    pthread_mutex_lock(&oc->oc_mutex);
    for (int l : {OBJ_LIST_CLEAN_VIRTUAL, OBJ_LIST_CLEAN_PHYSICAL}) {
        obj_t *o = oc->oc_lists[l].ol_head;
        while (o) {
            // Read before the object may be destroyed, as its link cannot be used afterwards.
            obj_t *next = o->o_list_next;
            // An object with references is still in use by someone and is left alone.
            if (o->o_refcnt == 0) {
                obj_destroy(o);
                n++;
            }
            o = next;
        }
    }
    pthread_mutex_unlock(&oc->oc_mutex);
    return n;
}

// Counts from the present: with 7 reserve calls made so far and n = 1, call 8 fails. Reserve and
// alloc have separate counters, so each gets its own trigger.
void btree_fail_nth_create(ObjCacheEnv &env, unsigned n)
{
    env.sm.fail_code = 28;
    env.sm.fail_reserve_at = env.sm.reserve_calls + n;
    env.sm.fail_alloc_at = env.sm.alloc_calls + n;
}

void btree_fail_nth_get(ObjCacheEnv &env, unsigned n)
{
    env.omap.fail_code = 5;
    env.omap.fail_get_at = env.omap.get_calls + n;
}

// Zero disarms the triggers; the failure codes keep their last value.
void btree_clear_failures(ObjCacheEnv &env)
{
    env.sm.fail_reserve_at = env.sm.fail_alloc_at = 0;
    env.omap.fail_get_at = 0;
}

// Marks every byte of the data space with the region that owns it, which exposes overlaps and
// regions out of bounds. The recorded sizes must then add up to the usable space. A byte without
// an owner is no error in itself, but it has to be covered by one of those sizes.
std::string btree_node_accounting(btree_node_t *n)
{
    using namespace btree_detail;
    std::ostringstream err;
    std::vector<int> owner(n->bn_size, 0);
    // The data space of a root ends 40 bytes early, so in a 4096-byte root the limit is 4056.
    size_t end = n->bn_size - (is_root(n) ? 40 : 0);
    auto mark = [&](uint8_t *p, uint32_t len, int tag) {
        size_t off = size_t(p - base(n));
        if (off < 56 || off + len > end) {
            err << "region " << off << "+" << len << " outside the data space (tag " << tag << ")\n";
            return false;
        }
        for (size_t i = off; i < off + len; i++) {
            if (owner[i]) {
                err << "byte " << i << " owned twice (" << owner[i] << ", " << tag << ")\n";
                return false;
            }
            owner[i] = tag;
        }
        return true;
    };
    btree_node_phys_t *p = n->bn_phys;
    if (!mark(toc(n), table_len(n), 1) ||
        !mark(key_start(n) + p->btn_free_space.off, p->btn_free_space.len, 2))
        return err.str();
    for (uint16_t o = p->btn_key_free_list.off, steps = 0; o != 0xffff; steps++) {
        // Coming back to an entry that has a length already fails in mark as owned twice. The step
        // limit ends a cycle of zero-length entries, which mark would accept forever.
        if (steps > 2000)
            return "key free list does not end";
        free_list_entry_t e;
        std::memcpy(&e, key_at(n, o), 4);
        if (!mark(key_at(n, o), e.len, 3))
            return err.str();
        o = e.next;
    }
    for (uint16_t o = p->btn_val_free_list.off, steps = 0; o != 0xffff; steps++) {
        if (steps > 2000)
            return "value free list does not end";
        free_list_entry_t e;
        std::memcpy(&e, val_at(n, o), 4);
        if (!mark(val_at(n, o), e.len, 4))
            return err.str();
        o = e.next;
    }
    uint64_t live = 0;
    for (uint32_t i = 0; i < p->btn_nkeys; i++) {
        uint16_t ko, kl, vo, vl;
        toc_read(n, i, &ko, &kl, &vo, &vl);
        if (check_key_loc(n, ko, kl) || check_val_loc(n, vo, vl))
            return "entry " + std::to_string(i) + " outside its area";
        // The length from rnd is both marked and added to live, so the two checks agree on what an
        // entry occupies.
        if (!mark(key_at(n, ko), rnd(n, kl), 5))
            return err.str();
        live += rnd(n, kl);
        // These two offsets are markers and not positions, so such an entry has no value bytes to
        // mark or count.
        if (vo != 0xffff && vo != 0xfffe) {
            if (!mark(val_at(n, vo), rnd(n, vl), 6))
                return err.str();
            live += rnd(n, vl);
        }
    }
    // Uses the lengths recorded in the node header for the free lists, not the sum of the entries
    // walked above.
    uint64_t total = table_len(n) + p->btn_free_space.len + p->btn_key_free_list.len + p->btn_val_free_list.len + live;
    if (total != usable_space(n))
        return "bytes do not add up: " + std::to_string(total) + " of " + std::to_string(usable_space(n));
    return "";
}

namespace {

// Carries the state of one walk through the recursion. last_key outlives a single leaf, so the
// order is also checked from one leaf to the next.
struct walker {
    btree_node_t *root;
    bool strict;
    btree_walk_result r;
    std::vector<uint8_t> last_key;
    bool have_last = false;

    int cmp(const std::vector<uint8_t> &a, const void *b, uint32_t bl)
    {
        int res = 0;
        btree_detail::cmp_keys(root, a.data(), uint32_t(a.size()), b, bl, &res);
        return res;
    }

    // Keeps only the first message, and returns false so that a check can fail and return in one
    // statement.
    bool fail(const std::string &s, btree_node_t *n)
    {
        if (r.error.empty())
            r.error = "node " + std::to_string(obj_oid(&n->bn_obj)) + ": " + s;
        return false;
    }

    // The caller must hold the lock on n. sep is the parent's key for this node, or null at the
    // root. Children are visited from left to right, so the entries are collected in key order.
    bool visit(btree_node_t *n, const std::vector<uint8_t> *sep, uint16_t want_level)
    {
        r.nodes++;
        if (btree_node_sanity(n, nullptr) != 0)
            return fail("read-time checks fail", n);
        std::string acc = btree_node_accounting(n);
        if (!acc.empty())
            return fail(acc, n);
        if (n->bn_phys->btn_level != want_level)
            return fail("level " + std::to_string(n->bn_phys->btn_level) + " where " + std::to_string(want_level) +
                            " belongs",
                        n);
        bool leaf = n->bn_phys->btn_flags & BTNODE_LEAF;
        if (leaf != (want_level == 0))
            return fail("leaf flag and level disagree", n);
        uint32_t nk = n->bn_phys->btn_nkeys;
        r.oids.push_back(obj_oid(&n->bn_obj));
        if (leaf) {
            r.leaf_sizes.push_back(nk);
            r.leaf_oids.push_back(obj_oid(&n->bn_obj));
        }
        // Only a root that is itself a leaf may be empty, which is how an empty tree looks.
        if (nk == 0 && (!leaf || n != root))
            return fail("empty node", n);
        for (uint32_t i = 0; i < nk; i++) {
            const void *k, *v;
            uint32_t kl, vl;
            if (btree_node_get_key(n, int(i), &k, &kl) || btree_node_get_val(n, int(i), &v, &vl))
                return fail("entry unreadable", n);
            if (i == 0 && sep) {
                int c = cmp(*sep, k, kl);
                // With a separator of 10 and a first key of 12, the loose check passes and the
                // strict one fails. A separator of 13 fails both.
                if (strict ? c != 0 : c > 0)
                    return fail(strict ? "separator differs from the child's first key"
                                       : "separator above the child's first key",
                                n);
            }
            if (leaf) {
                // Equality fails too, so duplicate keys are reported.
                if (have_last && cmp(last_key, k, kl) >= 0)
                    return fail("keys not ascending", n);
                last_key.assign(static_cast<const uint8_t *>(k), static_cast<const uint8_t *>(k) + kl);
                have_last = true;
                std::vector<uint8_t> val;
                // This length is a marker, recorded as the two bytes fe ff to tell it from an
                // empty value.
                if (vl == 0xfffe)
                    val = {0xfe, 0xff};
                else if (vl)
                    val.assign(static_cast<const uint8_t *>(v), static_cast<const uint8_t *>(v) + vl);
                r.entries.emplace_back(last_key, std::move(val));
            } else {
                if (i > 0) {
                    const void *pk;
                    uint32_t pkl;
                    btree_node_get_key(n, int(i) - 1, &pk, &pkl);
                    std::vector<uint8_t> prev(static_cast<const uint8_t *>(pk), static_cast<const uint8_t *>(pk) + pkl);
                    if (cmp(prev, k, kl) >= 0)
                        return fail("separators not ascending", n);
                }
                uint64_t cid;
                if (btree_node_child_id(n, int(i), &cid))
                    return fail("child identifier unreadable", n);
                btree_node_t *c = nullptr;
                if (btree_node_get(root, cid, 0, BTREE_GET_LOCK, uint16_t(want_level - 1), 0, &c))
                    return fail("child " + std::to_string(cid) + " unreadable", n);
                std::vector<uint8_t> s(static_cast<const uint8_t *>(k), static_cast<const uint8_t *>(k) + kl);
                bool ok = visit(c, &s, uint16_t(want_level - 1));
                // Released before the result is looked at, so a failure deeper down leaves no
                // child locked.
                btree_node_put(c, OBJ_LOCK_READ);
                if (!ok)
                    return false;
            }
        }
        return true;
    }
};

} // namespace

btree_walk_result btree_walk(btree_node_t *root, bool strict)
{
    walker w{root, strict, {}, {}, false};
    obj_lock(&root->bn_obj, OBJ_LOCK_READ);
    uint16_t lvl = root->bn_phys->btn_level;
    // Levels count from 0 at the leaves, so a tree of a single leaf has one.
    w.r.levels = lvl + 1u;
    w.visit(root, nullptr, lvl);
    obj_unlock(&root->bn_obj, OBJ_LOCK_READ);
    // After a failed walk the totals are incomplete, and comparing them would only add a
    // misleading error.
    if (w.r.error.empty()) {
        if (root->bn_info->bt_key_count != w.r.entries.size())
            w.r.error = "bt_key_count " + std::to_string(root->bn_info->bt_key_count) + " but " +
                        std::to_string(w.r.entries.size()) + " entries";
        else if (root->bn_info->bt_node_count != w.r.nodes)
            w.r.error = "bt_node_count " + std::to_string(root->bn_info->bt_node_count) + " but " +
                        std::to_string(w.r.nodes) + " nodes";
    }
    return w.r;
}

} // namespace zemt_test

namespace zemt_test {

// Compares bytes first and lets the shorter key win a tie, so "ab" sorts before "abc".
int btree_test_bytes_cmp(void *, const void *a, uint32_t al, const void *b, uint32_t bl, int *res)
{
    int c = std::memcmp(a, b, std::min(al, bl));
    *res = c ? (c < 0 ? -1 : 1) : (al < bl ? -1 : (al > bl ? 1 : 0));
    return 0;
}

// Returns an error and leaves *res untouched, for tests of how a failing comparator is handled.
int btree_test_failing_cmp(void *, const void *, uint32_t, const void *, uint32_t, int *) { return 22; }

// The value is stored high byte first, so byte order equals numeric order, and bytes past the
// eighth are 0x2e. A length below 8 drops the low bytes: with 4, the values 1 and 2 give the same
// key.
std::vector<uint8_t> btree_test_key(uint64_t v, size_t len)
{
    std::vector<uint8_t> k(len, 0x2e);
    for (size_t i = 0; i < len && i < 8; i++)
        k[i] = uint8_t(v >> (8 * (7 - i)));
    return k;
}

} // namespace zemt_test

namespace zemt_test {

AllocGuard::~AllocGuard()
{
    int64_t now = core_alloc_bytes();
    // Any difference counts, whether bytes were left over or too many were released. ADD_FAILURE
    // records it without leaving the destructor early.
    if (now != start)
        ADD_FAILURE() << "counted allocator at " << now << ", started at " << start;
}

} // namespace zemt_test
