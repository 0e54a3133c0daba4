// Sequentially consistent read-modify-write counters; each returns the value
// the word held before.
#pragma once

#include <cstdint>

inline int32_t atomic_add_32(int32_t *word, int32_t addend)
{
    return __atomic_fetch_add(word, addend, __ATOMIC_SEQ_CST);
}

inline uint32_t atomic_add_32(uint32_t *word, int32_t addend)
{
    return __atomic_fetch_add(word, static_cast<uint32_t>(addend), __ATOMIC_SEQ_CST);
}

// A negative amount is passed in two's complement.
inline uint64_t atomic_add_64(uint64_t *word, uint64_t addend)
{
    return __atomic_fetch_add(word, addend, __ATOMIC_SEQ_CST);
}

inline int64_t atomic_add_64(int64_t *word, int64_t addend)
{
    return __atomic_fetch_add(word, addend, __ATOMIC_SEQ_CST);
}

inline uint32_t atomic_and_32(uint32_t *word, uint32_t mask)
{
    return __atomic_fetch_and(word, mask, __ATOMIC_SEQ_CST);
}

inline uint32_t atomic_or_32(uint32_t *word, uint32_t mask)
{
    return __atomic_fetch_or(word, mask, __ATOMIC_SEQ_CST);
}
