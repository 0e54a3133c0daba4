// Stand-in for the platform device registry: entries found by BSD name, their
// class, location, parent and children in the service plane, their name and
// their string properties ("BSD Name", "UUID"). This machine has no registry:
// the default provider answers from a table, empty unless a test installs a
// fake one; programs may install a provider of their own (platform/user).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct pf_registry_entry {
    uint64_t id;
    const char *bsd_name;     // null when the entry has none
    const char *class_name;
    const char *location;     // location in the service plane, null: none
    uint64_t parent;          // 0: no parent
    const char *name;         // the entry's name, null: none
    const char *uuid;         // the "UUID" property as text, null: none
};

// Registry error numbers of the requests below.
constexpr int PF_REGISTRY_NOT_FOUND = 0x2c0;   // no such entry or property

// Property keys the string-property request knows.
constexpr const char *PF_REGISTRY_KEY_BSD_NAME = "BSD Name";
constexpr const char *PF_REGISTRY_KEY_UUID = "UUID";

// 0 and the entry's id, or PF_REGISTRY_NOT_FOUND.
int pf_registry_find_bsd(const char *bsd_name, uint64_t *id);
bool pf_registry_conforms_to(uint64_t id, const char *class_name);
int pf_registry_location(uint64_t id, std::string *location);
int pf_registry_parent(uint64_t id, uint64_t *parent);
// Properties of the entry; *bsd_name is empty when it has no BSD name.
int pf_registry_properties(uint64_t id, std::string *bsd_name);
// The entry's children in the service plane, in registry order (none: empty).
int pf_registry_children(uint64_t id, std::vector<uint64_t> *children);
int pf_registry_name(uint64_t id, std::string *name);
int pf_registry_string_property(uint64_t id, const char *key, std::string *value);

// One registry implementation: every request of the list above.
struct pf_registry_provider {
    int (*find_bsd)(const char *bsd_name, uint64_t *id);
    bool (*conforms_to)(uint64_t id, const char *class_name);
    int (*location)(uint64_t id, std::string *location);
    int (*parent)(uint64_t id, uint64_t *parent);
    int (*properties)(uint64_t id, std::string *bsd_name);
    int (*children)(uint64_t id, std::vector<uint64_t> *children);
    int (*name)(uint64_t id, std::string *name);
    int (*string_property)(uint64_t id, const char *key, std::string *value);
};

// Install a provider (null: back to the table).
void pf_registry_set_provider(const pf_registry_provider *provider);
// Answer from a table (null: back to the real, empty one); also makes the
// table the provider again.
void pf_registry_set_fake(const pf_registry_entry *entries, size_t count);
