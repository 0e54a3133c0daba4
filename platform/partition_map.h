// Partition maps over libfdisk: the scheme and partition types of a device,
// and a one-partition GUID partition map built in memory and written only on
// request. A fake scheme can stand in for the library in tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Results besides 0 and errno values.
constexpr int PF_PMAP_OPEN_FAILED = -1001;   // the library could not open the device
constexpr int PF_PMAP_NO_MAP = -1002;        // the device has no partition map

struct pf_partition {
    std::string type;   // upper-case GUID for GPT, a hex code for MBR
    std::string name;
    uint64_t start_bytes;
    uint64_t size_bytes;
};

// The scheme ("GPT", "MBR", ...) and the partitions of its first section.
int pf_partition_probe(int fd, std::string *scheme, std::vector<pf_partition> *parts);

struct pf_gpt;
// A GPT over the whole device in sectors of sector_size, with one partition
// of the type and name spanning the first to the last usable sector. The
// descriptor is duplicated; nothing is written.
int pf_gpt_build(int fd, uint32_t sector_size, const char *type_guid, const char *name, pf_gpt **out,
                 uint64_t *start_bytes, uint64_t *size_bytes);
int pf_gpt_write(pf_gpt *g);
void pf_gpt_free(pf_gpt *g);

// Tests: a fixed answer for pf_partition_probe (null: back to the library).
struct pf_partition_fake {
    int result;
    std::string scheme;
    std::vector<pf_partition> parts;
};
void pf_partition_set_fake(const pf_partition_fake *fake);
