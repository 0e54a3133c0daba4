/* LZX decoder for data cut into 32 KiB chunks behind a chunk table. */
#ifndef ZEMT_COMPRESSION_LZX_H
#define ZEMT_COMPRESSION_LZX_H

#include "compression/compression.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Total bytes decoded (= dst_size) or 0 on any failure. The scratch holds
 * lzx_decode_scratch_size() bytes. */
size_t lzx_decode_buffer(uint8_t *dst, size_t dst_size, const uint8_t *src,
                         size_t src_size, void *scratch);
size_t lzx_decode_scratch_size(void);
/* Undoes the E8 call translation in place, positions from data. */
void lzx_e8_translation(uint8_t *data, size_t size);

#ifdef __cplusplus
}
#endif

#endif
