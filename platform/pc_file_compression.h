// The platform's transparent file compression, reached by role: a queue,
// and per file a stream compressor that takes the file's bytes in order.
// Here the bytes are stored as given (readers see them unchanged, as with
// any transparent compression) and closing marks the file compressed in
// the flags word; what the callers rely on is that and the failures.
#pragma once

#include <cstdint>

struct PCFileCompressionQueue;
struct PCStreamCompressor;

PCFileCompressionQueue *pc_compression_queue_create(int allowLargeResourceForks);
// Waits for the queue's work; 0 or -1.
int pc_compression_queue_drain(PCFileCompressionQueue *queue);
void pc_compression_queue_finish(PCFileCompressionQueue *queue);

PCStreamCompressor *pc_stream_compressor_create(PCFileCompressionQueue *queue, int fd, const char *path,
                                                uint64_t expectedSize);
// All bytes taken: 0; else a non-zero status.
int pc_stream_compressor_write(PCStreamCompressor *compressor, const void *bytes, uint64_t count);
// Finishes the file and frees the compressor; 0 or -1.
int pc_stream_compressor_close(PCStreamCompressor *compressor);

// Failure switch for tests: the given call fails once its countdown
// reaches 0 (n more successes first); a negative n turns it off.
enum class PCCompressionFault { QueueCreate, CompressorCreate, Write, Close };
void pc_file_compression_fail_after(PCCompressionFault which, int n);
