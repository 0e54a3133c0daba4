/*
 * Both directions copy len bytes with memmove, so the buffers may overlap; a zero length or src
 * equal to dst touches nothing.
 */
#include "nx/crypto_transform.h"

#include <cstring>

#include "nx/core_errors.h"

int crypto_encrypt_blocks(crypto_state_t *, uint64_t, uint32_t, const void *src, size_t len, void *dst)
{
    if (len && src != dst)
        std::memmove(dst, src, len);
    return 0;
}

int crypto_decrypt_blocks(crypto_state_t *, uint64_t, uint32_t, const void *src, size_t len, void *dst)
{
    if (len && src != dst)
        std::memmove(dst, src, len);
    return 0;
}
