// Pull decoder for one xz stream at an offset of a file: every read hands
// out exactly the bytes asked for, or fails.
#pragma once

#include <cstdint>

struct LZMA_StreamDecoder;

LZMA_StreamDecoder *LZMA_StreamDecoderOpen(const char *path, uint64_t offset);
// count bytes, 0 for a count of 0, or -1 (also when the stream or the file
// ends first); after -1 only Close may be called.
int64_t LZMA_StreamDecoderRead(LZMA_StreamDecoder *decoder, void *buffer, uint32_t count);
void LZMA_StreamDecoderClose(LZMA_StreamDecoder *decoder);
