/*
 * Forwards key comparisons to fs_key_compare, dropping the search context it is passed.
 */
#include "nx/jobj/jobj.h"
#include "tools/fsck_zemt/fsck_zemt.h"

int fs_key_compare_cb(fsck_search_ctx *, const void *a, uint32_t alen, const void *b, uint32_t blen, int *result)
{
    return fs_key_compare(nullptr, a, alen, b, blen, result);
}
