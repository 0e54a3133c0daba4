// Memory of the null-scratch path, alone in this file so that a test can
// link its own pair in its place.
#include "compression/codec_internal.h"

#include <cstdlib>

extern "C" void *compression_scratch_acquire(size_t size) { return std::malloc(size); }
extern "C" void compression_scratch_release(void *block, size_t) { std::free(block); }
