// The user-space registry and user client of the tools: the container driver
// is not on this machine, so the core stands in for it.
//
// Registry: an existing path (as given, else "/dev/" + a bare name) is a disk
// entry. When its block 0 holds a valid container superblock the disk has a
// TazelZEMTContainer child, under which each used volume slot N-1 is a
// TazelZEMTVolume entry "<path>s<N>" at location N, named after the volume,
// its UUID as upper-case text in "UUID". The "<path>s<N>" names exist only in
// the registry: a real file of that name is a disk of its own.
//
// User client (on a container entry): opening takes a non-blocking exclusive
// flock on the device path; a held lock, or a mounted file system whose
// source is the path, gives PF_KERN_BUSY. Selector 0 creates a volume from
// the 440-byte volume record, selector 1 deletes the volume at the 4-byte
// index, both through the core; results are 0 or 0xC000 | error.
#pragma once

#include <cstdint>
#include <string>

#include "platform/registry.h"
#include "platform/user_client.h"

constexpr uint32_t PF_USER_SELECTOR_CREATE = 0;
constexpr uint32_t PF_USER_SELECTOR_DELETE = 1;

extern const pf_registry_provider pf_user_registry;
extern const pf_user_client_provider pf_user_client;

// Install both (a program's main does this; tests install fakes).
void pf_user_install(void);

// The device path behind an entry of the user-space registry.
int pf_user_registry_path(uint64_t id, std::string *path);
