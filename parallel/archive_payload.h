// Payload lists: which pbz archive payloads a mount map combines, where
// each lies in its file and where its entries go in the combined tree.
#pragma once

#include "parallel/pc_buffers.h"

#include <cstddef>
#include <cstdint>

constexpr size_t kPayloadTextMax = 1022;
constexpr uint64_t kPayloadSizeUnset = UINT64_MAX;

struct ArchivePayload {
    char file[kPayloadTextMax + 1];
    char path[kPayloadTextMax + 1];
    size_t pathLength;
    uint64_t offset;
    uint64_t size;   // kPayloadSizeUnset: to the end of the file
    int32_t prune;
    int32_t decoder; // codec table index, -1 until checked
};

struct ArchivePayloadList {
    size_t count;
    size_t capacity;
    ArchivePayload *payloads;
};

// 0 when the whole stream was read, -1 at the first error; records
// accepted before an error stay in the list.
int parsePayloadList(ReadProc read, void *state, ArchivePayloadList *list, int verbosity);
int reserveArchivePayload(ArchivePayloadList *list);
void freeArchivePayloadList(ArchivePayloadList *list);
