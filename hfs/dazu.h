// The Dazu volume manager: a device divided into at most 1024 equal chunks,
// with a map at its start that gives each slice its chunks in any order.
#pragma once

#include <cstdint>

#include "hfs/vm.h"

constexpr uint32_t DAZU_HEADER_SIZE = 4096;
constexpr uint32_t DAZU_MAX_CHUNKS = 1024;
constexpr uint32_t DAZU_MAX_SLICES = 12;   // partition records that fit before the chunk map
constexpr uint16_t DAZU_FREE_ENTRY = 0xF000;
constexpr uint64_t DAZU_MAX_MEDIA = 0x40000000000ull;   // 4 TiB
constexpr uint32_t DAZU_MIN_SECTOR = 4096;
constexpr uint32_t DAZU_MAX_SECTOR = 16384;

#pragma pack(push, 1)
struct dazu_partition_record {
    uint8_t reserved[32];
    uint64_t start;   // bytes
    uint64_t end;
    uint8_t rest[128 - 48];
};
static_assert(sizeof(dazu_partition_record) == 128);
static_assert(offsetof(dazu_partition_record, start) == 32);
static_assert(offsetof(dazu_partition_record, end) == 40);

struct dazu_header {
    uint8_t type[16];
    uint8_t reserved1[24];
    uint32_t slice_count;
    uint32_t crc;
    uint8_t reserved2[512 - 48];
    dazu_partition_record partitions[DAZU_MAX_SLICES];
    uint16_t chunk_map[DAZU_MAX_CHUNKS];
};
static_assert(sizeof(dazu_header) == DAZU_HEADER_SIZE);
static_assert(offsetof(dazu_header, slice_count) == 40);
static_assert(offsetof(dazu_header, crc) == 44);
static_assert(offsetof(dazu_header, partitions) == 512);
static_assert(offsetof(dazu_header, chunk_map) == 2048);
#pragma pack(pop)

// Header types as stored (GUIDs in the mixed-endian form of GPT).
extern const uint8_t DAZU_TYPE_CRC[16];     // 6A9088CF-8AFD-630A-E351-E24887E0B98B
extern const uint8_t DAZU_TYPE_NO_CRC[16];  // B189A519-4F59-4B1D-AD44-1E127AAF4539
// The container partition type of the GPT laid over the device.
extern const char DAZU_CONTAINER_TYPE[];

struct dazu_geometry {
    uint64_t dev_size;
    uint32_t chunk_count;
    uint32_t sector_size;
    uint32_t sector_shift;
    uint64_t chunk_size;   // 64 bits: 4 TiB media have chunks of 4 GiB
    uint32_t chunk_shift;
};

// 0 valid, -1 CRC mismatch, -2 unknown type.
int dazu_header_check(const uint8_t *header);
void dazu_header_set_crc(uint8_t *header);
// 0 or 22 (with a verbose warning).
int dazu_geometry_init(dazu_geometry *geo, uint64_t dev_size, uint32_t sector_size);
// 0 when the slice count, partition records and chunk map agree, else 22.
int dazu_header_validate(const uint8_t *header, const dazu_geometry *geo);
