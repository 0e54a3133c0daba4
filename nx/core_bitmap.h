// Word bitmaps: bit i is bit (i mod 64) of word i / 64, least significant
// first; a set bit means "in use". Positions and counts are 64-bit. The caller
// guarantees that every range lies inside its array.
#pragma once

#include <cstdint>

int bitmap_range_is_set(const uint64_t *bm, uint64_t start, uint64_t count);
int bitmap_range_is_clear(const uint64_t *bm, uint64_t start, uint64_t count);
void bitmap_set_range(uint64_t *bm, uint64_t start, uint64_t count);
void bitmap_clear_range(uint64_t *bm, uint64_t start, uint64_t count);
// First bit equal to value in [start, start + count): 1 and *pos, or 0 with
// *pos untouched.
int bitmap_find_next(int value, const uint64_t *bm, uint64_t start, uint64_t count, uint64_t *pos);
// Highest set bit in [start, start + count).
int bitmap_find_last_set(const uint64_t *bm, uint64_t start, uint64_t count, uint64_t *pos);
// First run of `wanted` clear bits in [start, end), else the first longest run
// met; 1 when the run has exactly the wanted length.
int bitmap_find_clear_run(const uint64_t *bm, int64_t wanted, uint64_t start, uint64_t end,
                          uint64_t *run_start, uint64_t *run_len);
uint64_t bitmap_count_bits(const uint64_t *bm, int value, uint64_t start, uint64_t end);
// Like memmove for bit ranges; bits outside the destination range are kept.
void bitmap_copy_bits(const uint64_t *src, uint64_t src_start, uint64_t *dst, uint64_t dst_start,
                      uint64_t count);
// Shift the whole content of a bitmap of `words` words; a shift of the
// bitmap's size or more clears it.
void bitmap_shift_up(uint64_t *bm, uint64_t words, uint64_t shift);
void bitmap_shift_down(uint64_t *bm, uint64_t words, uint64_t shift);
