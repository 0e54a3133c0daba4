/*
 * Answers device registry requests by forwarding each public call to the current provider. The
 * built-in provider searches an array of entries from front to back. That array is borrowed from
 * pf_registry_set_fake, not copied, so it must stay alive while installed; without one, every
 * search comes up empty. Setting the table also makes it the provider again, while setting a
 * provider leaves the table in place.
 */
#include "platform/registry.h"

#include <cstring>

namespace {

const pf_registry_entry *g_entries = nullptr;
size_t g_count = 0;

// When ids repeat, the first entry wins.
const pf_registry_entry *by_id(uint64_t id)
{
    for (size_t i = 0; i < g_count; i++)
        if (g_entries[i].id == id)
            return &g_entries[i];
    return nullptr;
}

int table_find_bsd(const char *bsd_name, uint64_t *id)
{
    for (size_t i = 0; i < g_count; i++)
        if (g_entries[i].bsd_name && std::strcmp(g_entries[i].bsd_name, bsd_name) == 0) {
            *id = g_entries[i].id;
            return 0;
        }
    return PF_REGISTRY_NOT_FOUND;
}

// Compares with the single class name the entry carries; superclasses are not considered.
bool table_conforms_to(uint64_t id, const char *class_name)
{
    const pf_registry_entry *e = by_id(id);
    return e && e->class_name && std::strcmp(e->class_name, class_name) == 0;
}

// The pointer to member lets one body serve every text field. An unknown id and a null field give
// the same error, and *out is untouched in both cases.
int copy_field(uint64_t id, const char *pf_registry_entry::*field, std::string *out)
{
    const pf_registry_entry *e = by_id(id);
    if (!e || !(e->*field))
        return PF_REGISTRY_NOT_FOUND;
    *out = e->*field;
    return 0;
}

int table_location(uint64_t id, std::string *location)
{
    return copy_field(id, &pf_registry_entry::location, location);
}

int table_parent(uint64_t id, uint64_t *parent)
{
    const pf_registry_entry *e = by_id(id);
    // A parent counts only if it has an entry of its own in the table; an id that leads nowhere is
    // reported as not found.
    if (!e || !e->parent || !by_id(e->parent))
        return PF_REGISTRY_NOT_FOUND;
    *parent = e->parent;
    return 0;
}

int table_properties(uint64_t id, std::string *bsd_name)
{
    const pf_registry_entry *e = by_id(id);
    if (!e)
        return PF_REGISTRY_NOT_FOUND;
    *bsd_name = e->bsd_name ? e->bsd_name : "";
    return 0;
}

int table_children(uint64_t id, std::vector<uint64_t> *children)
{
    children->clear();
    if (!by_id(id))
        return PF_REGISTRY_NOT_FOUND;
    for (size_t i = 0; i < g_count; i++)
        if (g_entries[i].parent == id)
            children->push_back(g_entries[i].id);
    return 0;
}

int table_name(uint64_t id, std::string *name)
{
    return copy_field(id, &pf_registry_entry::name, name);
}

int table_string_property(uint64_t id, const char *key, std::string *value)
{
    if (std::strcmp(key, PF_REGISTRY_KEY_UUID) == 0)
        return copy_field(id, &pf_registry_entry::uuid, value);
    if (std::strcmp(key, PF_REGISTRY_KEY_BSD_NAME) == 0)
        return copy_field(id, &pf_registry_entry::bsd_name, value);
    return PF_REGISTRY_NOT_FOUND;
}

// The order must follow the members of pf_registry_provider. Several have the same signature, such
// as location and name, so a swap would still compile.
constexpr pf_registry_provider kTable = {
    table_find_bsd, table_conforms_to, table_location, table_parent,
    table_properties, table_children, table_name, table_string_property,
};

const pf_registry_provider *g_provider = &kTable;

} // namespace

void pf_registry_set_provider(const pf_registry_provider *provider)
{
    // Only the pointer is kept, so the provider must outlive its use.
    g_provider = provider ? provider : &kTable;
}

void pf_registry_set_fake(const pf_registry_entry *entries, size_t count)
{
    g_entries = entries;
    // A null table forces the count to 0, which keeps the loops from indexing a null pointer.
    g_count = entries ? count : 0;
    g_provider = &kTable;
}

int pf_registry_find_bsd(const char *bsd_name, uint64_t *id)
{
    return g_provider->find_bsd(bsd_name, id);
}

bool pf_registry_conforms_to(uint64_t id, const char *class_name)
{
    return g_provider->conforms_to(id, class_name);
}

int pf_registry_location(uint64_t id, std::string *location)
{
    return g_provider->location(id, location);
}

int pf_registry_parent(uint64_t id, uint64_t *parent)
{
    return g_provider->parent(id, parent);
}

int pf_registry_properties(uint64_t id, std::string *bsd_name)
{
    return g_provider->properties(id, bsd_name);
}

int pf_registry_children(uint64_t id, std::vector<uint64_t> *children)
{
    return g_provider->children(id, children);
}

int pf_registry_name(uint64_t id, std::string *name)
{
    return g_provider->name(id, name);
}

int pf_registry_string_property(uint64_t id, const char *key, std::string *value)
{
    return g_provider->string_property(id, key, value);
}
