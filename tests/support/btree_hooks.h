// Test hooks for B-tree tests: dropping clean cached objects so the next get
// reads the image again, the cache's live-object count, failures injected
// into node creation and reads, and a structural walker of whole trees.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nx/btree.h"
#include "nx/core_util.h"
#include "tests/support/fake_objcache_env.h"

#include "tests/support/fake_clock.h"

namespace zemt_test {

// Destroys every unreferenced clean object; returns how many went.
unsigned btree_drop_clean(obj_cache_t *oc);
inline uint32_t btree_live_objects(const obj_cache_t *oc) { return obj_cache_live_count(oc); }

// The n-th node creation from now (1-based) fails with 28: virtual and
// physical nodes take space from the space manager when they are created.
void btree_fail_nth_create(ObjCacheEnv &env, unsigned n);
// The n-th object-map lookup from now fails with 5 (reads of virtual nodes).
void btree_fail_nth_get(ObjCacheEnv &env, unsigned n);
void btree_clear_failures(ObjCacheEnv &env);

using btree_entry = std::pair<std::vector<uint8_t>, std::vector<uint8_t>>;

struct btree_walk_result {
    std::string error;            // empty when the tree is sound
    uint64_t nodes = 0;
    uint32_t levels = 0;
    std::vector<btree_entry> entries; // in tree order; a ghost value reads as {0xfe, 0xff}
    std::vector<uint32_t> leaf_sizes; // entries per leaf, left to right
    std::vector<uint64_t> oids;       // every node, depth first
    std::vector<uint64_t> leaf_oids;  // leaves, left to right
};

// Walks the whole tree: keys ascending across leaves, each separator equal
// to its child's first key (or only not above it when strict is false),
// levels consistent, both footer counts equal to a recount, every node
// passing the read-time checks and its byte accounting.
btree_walk_result btree_walk(btree_node_t *root, bool strict_separators = true);

// Every byte of a node's data space belongs to exactly one of: table, free
// space, a free-list region, a live key or value. Empty when it holds.
std::string btree_node_accounting(btree_node_t *n);

} // namespace zemt_test

namespace zemt_test {


// Comparator of test trees: bytes, then length.
int btree_test_bytes_cmp(void *owner, const void *a, uint32_t alen, const void *b, uint32_t blen, int *res);
// Comparator that always fails with 22.
int btree_test_failing_cmp(void *owner, const void *a, uint32_t alen, const void *b, uint32_t blen, int *res);
// A big-endian 8-byte prefix then filler: byte order equals numeric order.
std::vector<uint8_t> btree_test_key(uint64_t v, size_t len);

} // namespace zemt_test

namespace zemt_test {

// Declared before the objects it watches: when it goes, the core's counted
// allocator must be back where it started.
struct AllocGuard {
    int64_t start = core_alloc_bytes();
    ~AllocGuard();
};

} // namespace zemt_test
