// The null-scratch path: the buffer calls take memory of the reported size
// and hand it back zeroed. This binary links its own pair of memory
// functions in place of the library's.
#include "compression/codec_internal.h"
#include "compression/compression.h"
#include "tests/codec/lib/corpus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

using namespace codec_test;

namespace {
// Both buffer calls are given a null scratch, so their memory comes from the two hooks defined
// here, which record the requested sizes and scan each returned block. The tests compare those
// sizes with a table per algorithm and then read the zero flag. Hooks and tests share these
// globals, so a test must reset them before the calls it measures.
std::vector<size_t> g_sizes;
bool g_all_zero = true;
bool g_fail = false;
} // namespace

extern "C" void *compression_scratch_acquire(size_t size)
{
    if (g_fail)
        return nullptr;
    g_sizes.push_back(size);
    void *p = std::malloc(size);
    // Fresh malloc memory may already be zero, which would hide a missing wipe; the non-zero fill
    // makes it show.
    std::memset(p, 0xC3, size);
    return p;
}

extern "C" void compression_scratch_release(void *block, size_t size)
{
    const uint8_t *b = static_cast<const uint8_t *>(block);
    for (size_t i = 0; i < size; i++)
        if (b[i]) {
            g_all_zero = false;
            break;
        }
    std::free(block);
}

TEST(ScratchWipe, SizesAndZeroing)
{
    Bytes in = make_corpus(CorpusKind::text, 10000, 61);
    struct Case {
        int32_t alg;
        size_t enc, dec; // 0: no allocation
    };
    const Case cases[] = {
        {COMPRESSION_LZ4, 32768, 0},    {COMPRESSION_LZ4_RAW, 32768, 0}, {COMPRESSION_ZLIB, 0x42000, 0},
        {COMPRESSION_LZFSE, 684356, 47344}, {COMPRESSION_LZFSE_SMALL_BLOCKS, 684356, 22344},
        {COMPRESSION_LZVN, 0x80000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.alg);
        Bytes enc(20000), dec(10000);
        g_sizes.clear();
        g_all_zero = true;
        uint32_t n = compression_encode_buffer(enc.data(), 20000, in.data(), 10000, nullptr, c.alg);
        ASSERT_GT(n, 0u);
        EXPECT_EQ(g_sizes, std::vector<size_t>{c.enc});
        g_sizes.clear();
        EXPECT_EQ(compression_decode_buffer(dec.data(), 10000, enc.data(), n, nullptr, c.alg), 10000u);
        // A 0 in the table means no request at all: a call that asked for zero bytes would record
        // {0} and fail against the empty list.
        EXPECT_EQ(g_sizes, c.dec ? std::vector<size_t>{c.dec} : std::vector<size_t>{});
        // Read only after the decode, so one flag covers the blocks of both calls.
        EXPECT_TRUE(g_all_zero);
        EXPECT_TRUE(dec == in);
    }
    // LZX decode takes its state from the scratch too.
    g_sizes.clear();
    Bytes out(1);
    uint8_t one = 'x';
    EXPECT_EQ(compression_decode_buffer(out.data(), 1, &one, 1, nullptr, COMPRESSION_LZX), 1u);
    EXPECT_EQ(g_sizes, std::vector<size_t>{394728});
}

TEST(ScratchWipe, AllocationFailureIsZero)
{
    Bytes in = make_corpus(CorpusKind::text, 10000, 62);
    Bytes enc(20000);
    g_fail = true;
    EXPECT_EQ(compression_encode_buffer(enc.data(), 20000, in.data(), 10000, nullptr, COMPRESSION_LZ4), 0u);
    EXPECT_EQ(compression_encode_buffer(enc.data(), 20000, in.data(), 10000, nullptr, COMPRESSION_LZVN), 0u);
    // The flag outlives this test, so leaving it set would starve later ones in the same process.
    g_fail = false;
}
