/*
 * Passes key deletions to an installed fake, or reports PF_EFFACEABLE_NO_SERVICE.
 */
#include "platform/effaceable.h"

#include <atomic>

namespace {
std::atomic<pf_effaceable_fake_fn> g_fake{nullptr};
}

int pf_effaceable_delete_key(uint64_t tag)
{
    // Loaded once, so test and call see the same pointer.
    pf_effaceable_fake_fn fn = g_fake.load();
    if (!fn)
        return PF_EFFACEABLE_NO_SERVICE;
    return fn(tag);
}

void pf_effaceable_set_fake(pf_effaceable_fake_fn fn)
{
    g_fake.store(fn);
}
