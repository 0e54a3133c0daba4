// A caller written in C (c_interface.c).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Frames the input with 0x100 through the buffer call and decodes it with a
 * stream; the size of compression_stream as C sees it, or -1. */
int codec_c_round_trip(const uint8_t *in, uint32_t size);

#ifdef __cplusplus
}
#endif
