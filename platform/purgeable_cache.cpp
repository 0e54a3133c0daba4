/*
 * Keeps values under 64-bit keys with a reference count each, and discards unheld ones when the
 * total cost passes the budget or a purge is requested. A stored entry sits in three containers at
 * once: by key, by value and in recency order. One that is removed or replaced while held stays in
 * the by-value map alone until its last reference comes back. Calls change this state under the
 * cache's lock and collect the values that fell out; the release callbacks run after unlocking,
 * because the mutex is not recursive and a callback that used the cache would block on itself.
 */
#include "platform/purgeable_cache.h"

#include <cerrno>
#include <iterator>
#include <list>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Allocated by pf_cache_set_and_retain and deleted by forget or pf_cache_destroy. refs counts the
// references callers hold; an entry above 0 is passed over by the budget and by purges.
struct Entry {
    uint64_t key;
    void *value;
    uint64_t cost;
    uint32_t refs;
    bool stored;                       // still reachable by its key
    std::list<Entry *>::iterator lru;  // valid while stored
};

} // namespace

// lock guards the maps, the list, cost and the fields of the entries. by_key and lru hold the same
// entries, and cost is the sum over them, so the three must change together.
struct pf_cache {
    std::string name;
    pf_cache_callbacks cb;
    uint64_t budget;
    mutable std::mutex lock;
    std::unordered_map<uint64_t, Entry *> by_key;
    std::unordered_map<void *, Entry *> by_value;   // stored ones and those removed but still held
    std::list<Entry *> lru;                         // stored ones, most recently used first
    uint64_t cost = 0;                              // of the stored ones
};

namespace {

// Where both locks are held, this one is taken before a cache's own lock; the opposite order could
// deadlock.
std::mutex g_caches_lock;
std::set<pf_cache *> g_caches;

// Values whose release callback runs once the cache's lock is dropped.
using Released = std::vector<void *>;

void run_releases(pf_cache *c, const Released &r)
{
    for (void *v : r)
        c->cb.value_release(v, c->cb.user_data);
}

// Last step of an entry's life. The caller must have taken it out of by_key and lru already, or
// they would keep a dangling pointer.
void forget(pf_cache *c, Entry *e, Released *out)
{
    c->by_value.erase(e->value);
    out->push_back(e->value);
    delete e;
}

// Takes a stored entry away from its key; freed now unless still held.
void unstore(pf_cache *c, Entry *e, Released *out)
{
    c->by_key.erase(e->key);
    c->lru.erase(e->lru);
    c->cost -= e->cost;
    e->stored = false;
    // A held entry stays in by_value, where pf_cache_release_value finds it and frees it with the
    // last reference.
    if (e->refs == 0)
        forget(c, e, out);
}

// Drops unheld values from the least recently used end while `more` says so.
template <typename More>
uint64_t drop_unheld(pf_cache *c, More more, Released *out)
{
    uint64_t n = 0;
    auto after = c->lru.end();
    // Everything from `after` to the end has been passed over because it is held. With A, B, C
    // from most to least recent and only C held, C is skipped, then B and A are dropped in turn
    // for as long as more() agrees.
    while (after != c->lru.begin() && more()) {
        auto at = std::prev(after);
        if ((*at)->refs) {
            after = at;
            continue;
        }
        unstore(c, *at, out);   // erases at only: `after` stays valid
        n++;
    }
    return n;
}

} // namespace

int pf_cache_create(const char *name, const pf_cache_callbacks *cb, uint64_t budget_bytes, pf_cache_t **out)
{
    if (!out)
        return EINVAL;
    *out = nullptr;
    if (!name || !cb || !cb->value_release)
        return EINVAL;
    auto *c = new (std::nothrow) pf_cache;
    if (!c)
        return ENOMEM;
    try {
        c->name = name;
        std::lock_guard<std::mutex> g(g_caches_lock);
        g_caches.insert(c);
    } catch (const std::bad_alloc &) {
        delete c;
        return ENOMEM;
    }
    c->cb = *cb;
    c->budget = budget_bytes;
    *out = c;
    return 0;
}

void pf_cache_destroy(pf_cache_t *c)
{
    if (!c)
        return;
    {
        // Leaving the global set first keeps later purges from finding the cache. A purge already
        // under way holds this lock, so destruction waits until it has finished.
        std::lock_guard<std::mutex> g(g_caches_lock);
        g_caches.erase(c);
    }
    Released r;
    {
        std::lock_guard<std::mutex> g(c->lock);
        // by_value holds the stored entries as well as the removed ones still held, so this one
        // walk reaches each entry exactly once.
        for (auto &[v, e] : c->by_value) {
            r.push_back(v);
            delete e;
        }
        c->by_value.clear();
        c->by_key.clear();
        c->lru.clear();
    }
    run_releases(c, r);
    delete c;
}

const char *pf_cache_name(const pf_cache_t *c) { return c ? c->name.c_str() : nullptr; }

int pf_cache_set_and_retain(pf_cache_t *c, uint64_t key, void *value, uint64_t cost)
{
    if (!c || !value)
        return EINVAL;
    Released r;
    {
        std::lock_guard<std::mutex> g(c->lock);
        if (c->by_value.count(value))
            return EINVAL;      // one value, one entry
        // Everything that allocates comes first, so a failure leaves the
        // cache as it was.
        Entry *e = new (std::nothrow) Entry{key, value, cost, 1, true, {}};
        if (!e)
            return ENOMEM;
        auto old = c->by_key.find(key);
        try {
            c->by_value.emplace(value, e);
            try {
                c->lru.push_front(e);
                if (old == c->by_key.end())
                    c->by_key.emplace(key, e);
            } catch (const std::bad_alloc &) {
                if (c->lru.front() == e)
                    c->lru.pop_front();
                c->by_value.erase(value);
                throw;
            }
        } catch (const std::bad_alloc &) {
            delete e;
            return ENOMEM;
        }
        e->lru = c->lru.begin();
        // The new entry takes over the old one's slot in by_key. That is why unstore is not used
        // here: it would erase the slot. A held predecessor lives on in by_value.
        if (old != c->by_key.end()) {
            Entry *prev = old->second;
            old->second = e;
            c->lru.erase(prev->lru);
            c->cost -= prev->cost;
            prev->stored = false;
            if (prev->refs == 0)
                forget(c, prev, &r);
        }
        c->cost += cost;
        // The new entry has refs 1, so it survives this pass even when its cost alone exceeds the
        // budget.
        if (c->budget)
            drop_unheld(c, [&] { return c->cost > c->budget; }, &r);
    }
    run_releases(c, r);
    return 0;
}

int pf_cache_get_and_retain(pf_cache_t *c, uint64_t key, void **value)
{
    if (!c || !value)
        return EINVAL;
    *value = nullptr;
    Released r;
    int err = 0;
    {
        std::lock_guard<std::mutex> g(c->lock);
        auto it = c->by_key.find(key);
        if (it == c->by_key.end()) {
            err = ENOENT;
        } else {
            Entry *e = it->second;
            // Only the step from 0 to 1 reference needs the callback. It runs under the cache's
            // lock, so it must not call into this cache. When it answers false, refs is still 0
            // and unstore queues the value for release.
            if (e->refs == 0 && c->cb.value_make_nonpurgeable &&
                !c->cb.value_make_nonpurgeable(e->value, c->cb.user_data)) {
                unstore(c, e, &r);
                err = ENOENT;
            } else {
                e->refs++;
                // splice relinks the node without allocating, so e->lru stays valid.
                c->lru.splice(c->lru.begin(), c->lru, e->lru);
                *value = e->value;
            }
        }
    }
    run_releases(c, r);
    return err;
}

int pf_cache_release_value(pf_cache_t *c, void *value)
{
    if (!c || !value)
        return EINVAL;
    Released r;
    {
        std::lock_guard<std::mutex> g(c->lock);
        auto it = c->by_value.find(value);
        if (it == c->by_value.end() || it->second->refs == 0)
            return EINVAL;
        Entry *e = it->second;
        if (--e->refs == 0) {
            if (!e->stored)
                forget(c, e, &r);
            else if (c->cb.value_make_purgeable)
                c->cb.value_make_purgeable(e->value, c->cb.user_data);
        }
        // Held values can push the cost over the budget, so a release has to check again. With a
        // budget of 100 and two held values of cost 60, the cost stays at 120; releasing one drops
        // it at once and leaves 60.
        if (c->budget)
            drop_unheld(c, [&] { return c->cost > c->budget; }, &r);
    }
    run_releases(c, r);
    return 0;
}

int pf_cache_remove(pf_cache_t *c, uint64_t key)
{
    if (!c)
        return EINVAL;
    Released r;
    {
        std::lock_guard<std::mutex> g(c->lock);
        auto it = c->by_key.find(key);
        if (it == c->by_key.end())
            return ENOENT;
        unstore(c, it->second, &r);
    }
    run_releases(c, r);
    return 0;
}

void pf_cache_remove_all(pf_cache_t *c)
{
    if (!c)
        return;
    Released r;
    {
        std::lock_guard<std::mutex> g(c->lock);
        while (!c->lru.empty())
            unstore(c, c->lru.front(), &r);
    }
    run_releases(c, r);
}

uint64_t pf_cache_count(const pf_cache_t *c)
{
    if (!c)
        return 0;
    std::lock_guard<std::mutex> g(c->lock);
    return c->by_key.size();
}

uint64_t pf_cache_cost(const pf_cache_t *c)
{
    if (!c)
        return 0;
    std::lock_guard<std::mutex> g(c->lock);
    return c->cost;
}

uint64_t pf_cache_purge_all()
{
    uint64_t n = 0;
    // Held for the whole walk, so that no cache can be destroyed while it is being visited.
    std::lock_guard<std::mutex> all(g_caches_lock);
    for (pf_cache *c : g_caches) {
        Released r;
        {
            std::lock_guard<std::mutex> g(c->lock);
            n += drop_unheld(c, [] { return true; }, &r);
        }
        run_releases(c, r);
    }
    return n;
}
