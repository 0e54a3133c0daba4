// Stand-in for the platform device registry as the checker uses it: entries
// found by BSD name, their class, location and parent in the service plane,
// and their BSD name property. This machine has no registry, so the real
// table is empty; tests install a fake table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct pf_registry_entry {
    uint64_t id;
    const char *bsd_name;     // null when the entry has none
    const char *class_name;
    const char *location;     // location in the service plane, null: none
    uint64_t parent;          // 0: no parent
};

// Registry error numbers of the requests below.
constexpr int PF_REGISTRY_NOT_FOUND = 0x2c0;   // no such entry or property

// 0 and the entry's id, or PF_REGISTRY_NOT_FOUND.
int pf_registry_find_bsd(const char *bsd_name, uint64_t *id);
bool pf_registry_conforms_to(uint64_t id, const char *class_name);
int pf_registry_location(uint64_t id, std::string *location);
int pf_registry_parent(uint64_t id, uint64_t *parent);
// Properties of the entry; *bsd_name is empty when it has no BSD name.
int pf_registry_properties(uint64_t id, std::string *bsd_name);

// Replace the registry with a table (null: back to the real, empty one).
void pf_registry_set_fake(const pf_registry_entry *entries, size_t count);
