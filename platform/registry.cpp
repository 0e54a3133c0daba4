#include "platform/registry.h"

#include <cstring>

namespace {

const pf_registry_entry *g_entries = nullptr;
size_t g_count = 0;

const pf_registry_entry *by_id(uint64_t id)
{
    for (size_t i = 0; i < g_count; i++)
        if (g_entries[i].id == id)
            return &g_entries[i];
    return nullptr;
}

} // namespace

void pf_registry_set_fake(const pf_registry_entry *entries, size_t count)
{
    g_entries = entries;
    g_count = entries ? count : 0;
}

int pf_registry_find_bsd(const char *bsd_name, uint64_t *id)
{
    for (size_t i = 0; i < g_count; i++)
        if (g_entries[i].bsd_name && std::strcmp(g_entries[i].bsd_name, bsd_name) == 0) {
            *id = g_entries[i].id;
            return 0;
        }
    return PF_REGISTRY_NOT_FOUND;
}

bool pf_registry_conforms_to(uint64_t id, const char *class_name)
{
    const pf_registry_entry *e = by_id(id);
    return e && e->class_name && std::strcmp(e->class_name, class_name) == 0;
}

int pf_registry_location(uint64_t id, std::string *location)
{
    const pf_registry_entry *e = by_id(id);
    if (!e || !e->location)
        return PF_REGISTRY_NOT_FOUND;
    *location = e->location;
    return 0;
}

int pf_registry_parent(uint64_t id, uint64_t *parent)
{
    const pf_registry_entry *e = by_id(id);
    if (!e || !e->parent || !by_id(e->parent))
        return PF_REGISTRY_NOT_FOUND;
    *parent = e->parent;
    return 0;
}

int pf_registry_properties(uint64_t id, std::string *bsd_name)
{
    const pf_registry_entry *e = by_id(id);
    if (!e)
        return PF_REGISTRY_NOT_FOUND;
    *bsd_name = e->bsd_name ? e->bsd_name : "";
    return 0;
}
