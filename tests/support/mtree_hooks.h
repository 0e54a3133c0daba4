// Test hooks for multi-level trees: a container with a small checkpoint data
// area so that stores come often, the cache's count of checkpoint blocks of
// persistent ephemeral objects, draining the reaper stand-in through each
// entry's class reap operation, and reading the trees inside.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "nx/mtree.h"
#include "nx/tree.h"
#include "tests/support/btree_hooks.h"
#include "tests/support/fake_objcache_env.h"

namespace zemt_test {

using mtree_bytes = std::vector<uint8_t>;

// U of the store decision: blocks the persistent ephemeral objects occupy.
uint64_t mtree_used_blocks(const obj_cache_t *oc);

// Checkpoint data area size (D) and minimum checkpoint blocks (M).
void mtree_set_budget(ObjCacheEnv &env, uint32_t data_blocks, uint32_t min_blocks);

// Reaps every queued entry head first; returns the first failure.
int mtree_drain_reaper(ObjCacheEnv &env);

// Every live (key, value) the tree answers, by repeated greater-than reads.
std::map<mtree_bytes, mtree_bytes> mtree_dump(mtree_t *mt, uint32_t kcap, uint32_t vcap, int *err);

// Entries of one inner tree (0 the base, 1.. the levels, -1 the changes tree).
btree_walk_result mtree_walk_tree(mtree_t *mt, int which);

// A flush and the next transaction.
void mtree_next_transaction(ObjCacheEnv &env);

} // namespace zemt_test
