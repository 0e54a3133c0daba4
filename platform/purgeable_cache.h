// Stand-in for the platform's purgeable key-value cache: values the system
// may discard under memory pressure while no one holds them. This machine has
// none, so the stand-in is an LRU of values with reference counts and a byte
// budget: going over the budget, or a purge (the memory-pressure hook),
// drops values nobody holds, least recently used first. Keys are 64-bit
// integers. All calls are safe from several threads.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct pf_cache pf_cache_t;

struct pf_cache_callbacks {
    // The cache no longer needs the value: free it. Called without the
    // cache's lock held, once per value stored.
    void (*value_release)(void *value, void *user_data);
    // A value nobody holds may be discarded from now on / is held again.
    // make_nonpurgeable answers false when the value's contents were lost
    // meanwhile; the get then misses and the value is dropped.
    void (*value_make_purgeable)(void *value, void *user_data);
    bool (*value_make_nonpurgeable)(void *value, void *user_data);
    void *user_data;
};

// 0, or EINVAL for a missing name or callbacks (value_release is required;
// the others may be null), ENOMEM without memory. budget_bytes 0: no budget.
int pf_cache_create(const char *name, const pf_cache_callbacks *cb, uint64_t budget_bytes, pf_cache_t **out);
// Releases every value and frees the cache; the caller holds none of them.
void pf_cache_destroy(pf_cache_t *c);
const char *pf_cache_name(const pf_cache_t *c);

// Stores value under key with the caller holding one reference; cost counts
// against the budget. A value already under the key is replaced (released
// once unreferenced). EINVAL for a null value or one already stored, ENOMEM
// without memory (nothing stored, the caller keeps the value).
int pf_cache_set_and_retain(pf_cache_t *c, uint64_t key, void *value, uint64_t cost);
// 0 and the value under key with one more reference, or ENOENT.
int pf_cache_get_and_retain(pf_cache_t *c, uint64_t key, void **value);
// Gives back one reference taken by set or get; EINVAL for a value the
// cache does not know or that nobody holds.
int pf_cache_release_value(pf_cache_t *c, void *value);
// 0 when a value was under key (freed once unreferenced), else ENOENT.
int pf_cache_remove(pf_cache_t *c, uint64_t key);
void pf_cache_remove_all(pf_cache_t *c);

// Counts of the cache: values stored (held or not) and their total cost.
uint64_t pf_cache_count(const pf_cache_t *c);
uint64_t pf_cache_cost(const pf_cache_t *c);

// The memory-pressure hook: every live cache drops the values nobody holds.
// Returns the number of values dropped.
uint64_t pf_cache_purge_all();
