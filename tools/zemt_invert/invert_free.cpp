// Step 7 of zemt_invert: the outer blocks that the old extent-reference
// tree holds and the new one does not go back to the space manager.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "nx/core_errors.h"
#include "nx/jobj/fs_records.h"
#include "nx/spaceman.h"
#include "tools/zemt_invert/zemt_invert.h"

namespace {

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// ---- Step 7's walks --------------------------------------------------------------------

struct ext_walk {
    tree_iter_t it;
    uint8_t key[JOBJ_KEY_BUF];
    uint8_t val[JOBJ_KEY_BUF];
};

void iter_lengths(const tree_iter_t &it, uint32_t *klen, uint32_t *vlen)
{
    if (obj_type(it.ti_tree) == OBJ_TYPE_MTREE) {
        *klen = it.ti_mtree.mi_key_len;
        *vlen = it.ti_mtree.mi_val_len;
    } else {
        *klen = it.ti_btree.bi_key_len;
        *vlen = it.ti_btree.bi_val_len;
    }
}

// The extent the walk stands on, [*start, *end); 92 for an entry that is no
// extent record or a range that is empty or wraps.
int current_extent(ext_walk &w, uint64_t *start, uint64_t *end)
{
    uint32_t klen, vlen;
    iter_lengths(w.it, &klen, &vlen);
    if (klen != sizeof(j_key_t) || vlen != sizeof(phys_ext_val_t))
        return ZE_ECORRUPT;
    j_key_t k;
    phys_ext_val_t v;
    std::memcpy(&k, w.key, sizeof k);
    std::memcpy(&v, w.val, sizeof v);
    uint64_t s = jkey_obj_id(k.obj_id_and_type), len = v.len_and_kind & PEXT_LEN_MASK;
    if (jkey_kind(k.obj_id_and_type) != JOBJ_PHYS_EXTENT || !len || s + len < s)
        return ZE_ECORRUPT;
    *start = s;
    *end = s + len;
    return 0;
}

int walk_init(ext_walk &w, tree_t *t, uint64_t block, uint32_t flags)
{
    j_key_t k{jkey_make(block, JOBJ_PHYS_EXTENT)};
    std::memcpy(w.key, &k, sizeof k);
    return tree_iter_init(&w.it, t, 0, flags, w.key, sizeof k, sizeof w.key, w.val, sizeof w.val);
}

struct free_counts {
    uint64_t freed = 0;
    uint64_t errors = 0;
};

void free_range(invert_ctx *ctx, uint64_t start, uint64_t end, free_counts *fc)
{
    if (start >= end)
        return;
    int err = spaceman_free(ctx->outer, start, end - start, ctx->xid);
    if (err) {
        say("Error! spaceman_free(%llu, %llu) returned %d! Continuing...\n", (unsigned long long)start,
            (unsigned long long)(end - start), err);
        fc->errors++;
        return;
    }
    fc->freed += end - start;
}

// Frees the blocks of the old extent [s, e) that no new extent holds.
void free_gaps(invert_ctx *ctx, uint64_t s, uint64_t e, free_counts *fc)
{
    // The first new extent that may overlap: the last one starting at or
    // before s, else the first one after it.
    j_key_t probe{jkey_make(s, JOBJ_PHYS_EXTENT)};
    uint8_t kbuf[JOBJ_KEY_BUF], vbuf[JOBJ_KEY_BUF];
    std::memcpy(kbuf, &probe, sizeof probe);
    uint32_t klen = sizeof probe, vlen = sizeof vbuf;
    uint64_t from = s;
    int err = tree_lookup_le(ctx->new_extentref, 0, kbuf, &klen, sizeof kbuf, vbuf, &vlen, nullptr);
    if (!err && klen == sizeof(j_key_t)) {
        j_key_t found;
        std::memcpy(&found, kbuf, sizeof found);
        from = jkey_obj_id(found.obj_id_and_type);
    } else if (err && err != ZE_ENOENT) {
        say("Error! find_first_overlapping_phys_extent() returned %d! Continuing...\n", err);
        fc->errors++;
        return;
    }
    ext_walk w;
    err = walk_init(w, ctx->new_extentref, from, 0);
    if (err == ZE_ENOENT) {
        free_range(ctx, s, e, fc);
        return;
    }
    if (err) {
        say("Error! tree_iterator_init(new_ti) returned %d! Continuing... \n", err);
        fc->errors++;
        return;
    }
    uint64_t cur = s;
    while (!tree_iter_done(&w.it)) {
        uint64_t n, ne;
        if ((err = current_extent(w, &n, &ne))) {
            say("Error! tree_iterator_next(new_ti) returned %d! Continuing...\n", err);
            fc->errors++;
            return;
        }
        if (n >= e)
            break;
        if (ne > cur) {
            free_range(ctx, cur, std::min(n, e), fc);
            cur = std::max(cur, ne);
        }
        if ((err = tree_iter_next(&w.it))) {
            say("Error! tree_iterator_next(new_ti) returned %d! Continuing...\n", err);
            fc->errors++;
            return;
        }
    }
    free_range(ctx, cur, e, fc);
}

} // namespace

// ---- Step 7 ----------------------------------------------------------------------------------

int free_unused_outer_blocks(invert_ctx *ctx)
{
    say("\n*** Cleaning up unused blocks...\n");
    free_counts fc;
    ext_walk old;
    int err = walk_init(old, ctx->old_extentref, 0, BTREE_ITER_START_AFTER);
    // Only an empty tree means there is nothing to free; committing after any
    // other failure would leak every block the old trees held.
    if (err && err != ZE_ENOENT) {
        say("Couldn't lookup first extent in the old outer volume extentref tree, err=%d\n", err);
        return err;
    }
    while (!err && !tree_iter_done(&old.it)) {
        uint64_t s, e;
        if ((err = current_extent(old, &s, &e))) {
            say("Error! tree_iterator_next(old_ti) returned %d! Giving up.\n", err);
            fc.errors++;
            break;
        }
        free_gaps(ctx, s, e, &fc);
        if ((err = tree_iter_next(&old.it))) {
            say("Error! tree_iterator_next(old_ti) returned %d! Giving up.\n", err);
            fc.errors++;
            break;
        }
    }
    ctx->freed_blocks += fc.freed;
    if (fc.errors) {
        say("Hit %llu total errors\n", (unsigned long long)fc.errors);
        return ZE_EIO;
    }
    say("    Freed %llu data blocks and kept %llu data blocks\n", (unsigned long long)ctx->freed_blocks,
        (unsigned long long)ctx->kept_blocks);
    return 0;
}

