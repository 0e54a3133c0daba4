// File output through the platform's transparent compression, or plain
// when no compressor is wanted or no queue exists.
#pragma once

#include "platform/pc_file_compression.h"

#include <cstdint>

struct CompressorState {
    PCStreamCompressor *compressor;  // none: plain writes
    int fd;
};

int createCompressor(CompressorState *state, int fd, const char *path, uint64_t expectedSize,
                     PCFileCompressionQueue **queue, int compress);
int writeToCompressor(CompressorState *state, const void *bytes, uint64_t count);
// Closes the compressor, drains the queue and closes the descriptor.
int destroyCompressor(CompressorState *state, PCFileCompressionQueue **queue);
