// Byte streams of the parallel library. Every stream is a procedure and an
// opaque state (the stream record); create operations return the record or
// null, destroy operations free it.
#pragma once

#include "parallel/pc_buffers.h"

#include <cstdint>

int64_t IZeroStreamRead(void *state, void *buffer, uint64_t size);
int64_t ONullStreamWrite(void *state, const void *buffer, uint64_t size);

// Forwards every non-empty write; swallows the end signal.
struct OBlockEOFStream;
OBlockEOFStream *createOBlockEOFStream(WriteProc write, void *state);
int64_t OBlockEOFStreamWrite(void *stream, const void *buffer, uint64_t size);
void destroyOBlockEOFStream(OBlockEOFStream *stream);

// Hashes every byte with SHA-1 and forwards it (null: discard).
struct OSHA1Stream;
OSHA1Stream *createOSHA1Stream(WriteProc write, void *state);
int64_t OSHA1StreamWrite(void *stream, const void *buffer, uint64_t size);
void destroyOSHA1Stream(OSHA1Stream *stream, uint8_t digest[20]);

// Reads the first n bytes at creation and replays them before the rest.
struct IMagicStream;
IMagicStream *createIMagicStream(ReadProc read, void *state, uint32_t n);
const uint8_t *getIMagicStreamMagic(const IMagicStream *stream);
int64_t IMagicStreamRead(void *stream, void *buffer, uint64_t size);
void destroyIMagicStream(IMagicStream *stream);

// File input from a start offset with a byte limit (UINT64_MAX: none).
struct IFileStream;
IFileStream *createIFileStreamWithFilename(const char *path, uint64_t offset, uint64_t size);
IFileStream *createIFileStreamWithFD(int fd, uint64_t offset, uint64_t size);
int64_t IFileStreamRead(void *stream, void *buffer, uint64_t size);
void destroyIFileStream(IFileStream *stream);

struct OFileStream;
OFileStream *createOFileStreamWithFilename(const char *path, uint64_t limit);
OFileStream *createOFileStreamWithFD(int fd, uint64_t limit);
int64_t OFileStreamWrite(void *stream, const void *buffer, uint64_t size);
void destroyOFileStream(OFileStream *stream);

struct OMemStream;
OMemStream *createOMemStream(void *address, uint32_t room);
int64_t OMemStreamWrite(void *stream, const void *buffer, uint64_t size);
uint32_t getOMemStreamNWritten(const OMemStream *stream);
void destroyOMemStream(OMemStream *stream);

struct IMemStream;
IMemStream *createIMemStream(const void *address, uint32_t size);
int64_t IMemStreamRead(void *stream, void *buffer, uint64_t size);
uint32_t getIMemStreamNRead(const IMemStream *stream);
void destroyIMemStream(IMemStream *stream);

// pbzx or xz data held in memory, decoded on read.
struct ILZMAMemStream;
ILZMAMemStream *createILZMAMemStream(const void *data, uint64_t size);
int64_t ILZMAMemStreamRead(void *stream, void *buffer, uint64_t size);
void destroyILZMAMemStream(ILZMAMemStream *stream);

// A pbz source decoded on a thread of its own. A decoding failure shows as
// -1 from the read that reaches the end.
struct IDecoderStream;
IDecoderStream *createIDecoderStream(ReadProc read, void *state, uint32_t capacity, uint32_t threads);
int64_t IDecoderStreamRead(void *stream, void *buffer, uint64_t size);
int destroyIDecoderStream(IDecoderStream *stream);

// A pbz encoder on a thread of its own. Writes after an encoder failure and
// destroy of a failed encoder return -1.
struct OEncoderStream;
OEncoderStream *createOEncoderStream(WriteProc write, void *state, uint32_t capacity, uint32_t codec,
                                     uint64_t blockSize, uint32_t threads);
int64_t OEncoderStreamWrite(void *stream, const void *buffer, uint64_t size);
int destroyOEncoderStream(OEncoderStream *stream);

struct IFileDecoderStream;
IFileDecoderStream *createIFileDecoderStreamWithFilename(const char *path, uint64_t offset, uint64_t size,
                                                         uint32_t capacity, uint32_t threads);
int64_t IFileDecoderStreamRead(void *stream, void *buffer, uint64_t size);
int destroyIFileDecoderStream(IFileDecoderStream *stream);

struct OFileEncoderStream;
OFileEncoderStream *createOFileEncoderStreamWithFD(int fd, uint64_t limit, uint32_t capacity, uint32_t codec,
                                                   uint64_t blockSize, uint32_t threads);
OFileEncoderStream *createOFileEncoderStreamWithFilename(const char *path, uint64_t limit, uint32_t capacity,
                                                         uint32_t codec, uint64_t blockSize, uint32_t threads);
int64_t OFileEncoderStreamWrite(void *stream, const void *buffer, uint64_t size);
int destroyOFileEncoderStream(OFileEncoderStream *stream);

// Positional reads over a sequential source, within a sliding window.
struct IHistoryStream;
IHistoryStream *createIHistoryStream(ReadProc read, void *state, uint32_t capacity);
int64_t IHistoryStreamPRead(void *stream, void *buffer, uint64_t size, uint64_t offset);
void destroyIHistoryStream(IHistoryStream *stream);

// Recognises pbz, xz, bzip2, zlib and gzip input and decodes it on the
// caller's thread.
struct ISingleThreadDecoderStream;
ISingleThreadDecoderStream *createISingleThreadDecoderStream(ReadProc read, void *state, uint32_t capacity);
int64_t ISingleThreadDecoderStreamRead(void *stream, void *buffer, uint64_t size);
void destroyISingleThreadDecoderStream(ISingleThreadDecoderStream *stream);
