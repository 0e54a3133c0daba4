// Transforms applied to blocks read and written through a crypto state, in
// units of the device's physical block size starting at a byte position.
// These tools hold no key material: both copy the data unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

struct crypto_state;
typedef struct crypto_state crypto_state_t;

int crypto_encrypt_blocks(crypto_state_t *cs, uint64_t byte_pos, uint32_t unit_size,
                          const void *src, size_t len, void *dst);
int crypto_decrypt_blocks(crypto_state_t *cs, uint64_t byte_pos, uint32_t unit_size,
                          const void *src, size_t len, void *dst);
