// The compression interface: every identifier against every entry.
#include "compression/compression.h"
#include "tests/codec/lib/c_interface.h"
#include "tests/codec/lib/corpus.h"
#include "tests/codec/lib/stream_driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace codec_test;

namespace {

// What one identifier must give at each entry point. The single stream flag stands for both
// directions, so a row cannot describe an algorithm that streams one way only. A row with
// buffer_decode but not buffer_encode, such as 0x407, has no round trip here: only its sizes and
// the refusals are checked.
struct Row {
    int32_t alg;
    uint32_t enc_scratch, dec_scratch;
    bool buffer_encode;       // encodes (and decodes back)
    bool buffer_decode;       // decodes at all
    bool stream;              // stream init works for encode and decode
    // Compared only when stream is true. Zero does not mean that init fails: 0x900 has working
    // streams that report a state size of 0, and so does the encoder of 0x205.
    uint32_t enc_state, dec_state;
    // The number in each name is the operation passed to the call. Operation 1 has no field
    // because 0 is expected for each row.
    uint32_t op2, op3, op4;   // compression_stream_op_data_size
};

// The LZFSE rows (0x801, 0x881, 0x891) follow that back end.
const Row kRows[] = {
    {0x100, 32768, 0, true, true, true, 295224, 295224, 0, 0, 0},
    {0x101, 32768, 0, true, true, false, 0, 0, 0, 0, 0},
    {0x205, 0x42000, 0x20000, true, true, true, 0, 327788, 0, 0, 0},
    {0x306, 0, 0, false, false, false, 0, 0, 0, 0, 0},
    {0x407, 0, 394728, false, true, false, 0, 0, 0, 0, 0},
    {0x801, 684356, 47344, true, true, true, 2781552, 2144528, 2880, 720, 720},
    {0x881, 684356, 47344, true, true, true, 2781552, 2144528, 2880, 720, 720},
    {0x891, 684356, 22344, true, true, false, 0, 0, 2880, 720, 720},
    {0x900, 0x80000, 0, true, true, true, 0, 0, 0, 0, 0},
    {0x999, 0, 0, false, false, false, 0, 0, 0, 0, 0},
    {-1, 0, 0, false, false, false, 0, 0, 0, 0, 0},
};

} // namespace

// Takes each row through the size queries, the buffer calls and the life of a stream. Identifiers
// that support nothing stay in the table, so that a refusal is tested as strictly as a success.
TEST(Interface, EveryIdentifierAgainstEveryEntry)
{
    Bytes in = make_corpus(CorpusKind::text, 20000, 51);
    for (const Row &r : kRows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.alg);
        EXPECT_EQ(compression_encode_scratch_buffer_size(r.alg), r.enc_scratch);
        EXPECT_EQ(compression_decode_scratch_buffer_size(r.alg), r.dec_scratch);
        EXPECT_EQ(compression_stream_op_data_size(2, r.alg), r.op2);
        EXPECT_EQ(compression_stream_op_data_size(3, r.alg), r.op3);
        EXPECT_EQ(compression_stream_op_data_size(4, r.alg), r.op4);
        EXPECT_EQ(compression_stream_op_data_size(1, r.alg), 0u);

        // The 0x5A fill makes stray writes visible: an encoder that refuses must leave all 30000
        // bytes as they are.
        Bytes enc(30000, 0x5A);
        uint32_t n = compression_encode_buffer(enc.data(), 30000, in.data(), 20000, nullptr, r.alg);
        if (r.buffer_encode) {
            ASSERT_GT(n, 0u);
            enc.resize(n);
            EXPECT_TRUE(decode_buffer(r.alg, enc, 20000) == in);
            // A caller scratch of the reported size works the same.
            std::vector<uint8_t> scratch(std::max<uint32_t>(r.enc_scratch, 1));
            Bytes again(30000);
            // The first call passed a null scratch, this one a buffer of the reported size. Only
            // the encoded length is compared, not the bytes.
            EXPECT_EQ(compression_encode_buffer(again.data(), 30000, in.data(), 20000, scratch.data(), r.alg), n);
        } else {
            EXPECT_EQ(n, 0u);
            EXPECT_EQ(enc, Bytes(30000, 0x5A)); // dst untouched
        }
        // The input here is plain text, not an encoded stream. That is enough, since an identifier
        // without a decoder must return 0 whatever it is given.
        if (!r.buffer_decode) {
            Bytes out(100);
            EXPECT_EQ(compression_decode_buffer(out.data(), 100, in.data(), 100, nullptr, r.alg), 0u);
        }

        for (int32_t op : {0, 1}) {
            compression_stream s;
            // Filling the record with 0x11 gives state a non-null junk value, so the null expected
            // after a failed init must have been written by init. The same pattern in src_size
            // later shows whether init touched the buffer fields.
            std::memset(&s, 0x11, sizeof s);
            int32_t rc = compression_stream_init(&s, op, r.alg);
            if (!r.stream) {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(s.state, nullptr);
                continue;
            }
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(compression_stream_is_state_valid(s.state), 1);
            EXPECT_EQ(compression_stream_get_state_size(&s), op == 0 ? r.enc_state : r.dec_state);
            // The state block begins with this header, so the test can read the tag, operation and
            // algorithm and also tamper with them.
            auto *h = static_cast<compression_state_header *>(s.state);
            EXPECT_EQ(h->operation, static_cast<uint32_t>(op));
            // An LZFSE decoder is the same for 0x801 and 0x881.
            uint32_t want_alg = op == 1 && r.alg == 0x881 ? 0x801u : static_cast<uint32_t>(r.alg);
            EXPECT_EQ(h->algorithm, want_alg) << "operation " << op;
            // LZ4 and zlib leave the buffer fields as they were; the others clear them.
            bool leaves = r.alg == 0x100 || r.alg == 0x205;
            EXPECT_EQ(s.src_size, leaves ? 0x1111111111111111u : 0u);
            uint32_t tag = h->tag;
            h->tag = 0xABCD0004;
            EXPECT_EQ(compression_stream_is_state_valid(s.state), 0);
            // The tag goes back before the operation is changed, so the second 0 can only come
            // from the bad operation. Both fields are whole again before destroy, which must then
            // succeed.
            h->tag = tag;
            h->operation = 5;
            EXPECT_EQ(compression_stream_is_state_valid(s.state), 0);
            h->operation = static_cast<uint32_t>(op);
            EXPECT_EQ(compression_stream_destroy(&s), 0);
            EXPECT_EQ(s.state, nullptr);
            EXPECT_EQ(compression_stream_destroy(&s), -1); // no second free
            EXPECT_EQ(compression_stream_process(&s, 0), -1);
        }
        compression_stream s{};
        // Plain init takes only operations 0 and 1. Operation 2 is refused even for the algorithms
        // that report option data for it.
        EXPECT_EQ(compression_stream_init(&s, 2, r.alg), -1);
    }
}

// Options belong to an operation and algorithm together: 1 and 5 are refused with options for
// LZFSE, while 2 and 3 are refused here because of the algorithm. The buffer has 2880 bytes, the
// largest option size in kRows.
TEST(Interface, InitWithOptions)
{
    compression_stream s{};
    uint8_t opts[2880] = {};
    EXPECT_EQ(compression_stream_init_with_options(&s, 1, COMPRESSION_LZFSE, opts), -1);
    EXPECT_EQ(compression_stream_init_with_options(&s, 5, COMPRESSION_LZFSE, opts), -1);
    EXPECT_EQ(compression_stream_init_with_options(&s, 2, COMPRESSION_LZVN, opts), -1);
    EXPECT_EQ(compression_stream_init_with_options(&s, 3, COMPRESSION_LZFSE_HASH3, opts), -1);
    // With null options, the call must set up an ordinary decoder.
    ASSERT_EQ(compression_stream_init_with_options(&s, 1, COMPRESSION_LZ4, nullptr), 0);
    EXPECT_EQ(compression_stream_is_state_valid(s.state), 1);
    EXPECT_EQ(compression_stream_destroy(&s), 0);
    EXPECT_EQ(compression_stream_build_shared_dict(COMPRESSION_LZVN, opts, opts), -1);
}

// All four bytes count, not just the prefix: "bvx1" gives 0x801 but "bvx2" gives -1, and changing
// the last byte from 0x0E to 0x0F loses 0x900.
TEST(Interface, Identification)
{
    struct Case {
        const char *bytes;
        int32_t want;
    };
    const Case cases[] = {
        {"bvx1", 0x801}, {"bvx-", 0x801}, {"bvx$", 0x801}, {"bvx2", -1}, {"bvxn", -1},
        {"bv41", 0x100}, {"bv4-", 0x100}, {"bv4$", 0x100}, {"\x0E\x16\x16\x0E", 0x900},
        {"\x0E\x16\x16\x0F", -1}, {"abcd", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(compression_stream_identify_algorithm(reinterpret_cast<const uint8_t *>(c.bytes)), c.want)
            << c.bytes;
}

// The record is zeroed and never initialised, so the null state comes from the caller and not from
// an earlier destroy.
TEST(Interface, NullStateAndUnknownAlgorithm)
{
    compression_stream s{};
    EXPECT_EQ(compression_stream_process(&s, 0), -1);
    EXPECT_EQ(compression_stream_destroy(&s), -1);
    EXPECT_EQ(compression_stream_get_state_size(&s), 0u);
    EXPECT_EQ(compression_stream_is_state_valid(nullptr), 0);
    // A state whose identifier was overwritten is refused, not dispatched.
    ASSERT_EQ(compression_stream_init(&s, 1, COMPRESSION_LZVN), 0);
    auto *h = static_cast<compression_state_header *>(s.state);
    h->algorithm = 0x999;
    EXPECT_EQ(compression_stream_process(&s, 0), -1);
    // The real identifier must be back before destroy, which is expected to return 0.
    h->algorithm = COMPRESSION_LZVN;
    EXPECT_EQ(compression_stream_destroy(&s), 0);
}

TEST(Interface, StreamsReportEndOnlyOnce)
{
    // After 1, further calls give 1 without moving bytes.
    std::mt19937_64 rng(1);
    Bytes in = make_corpus(CorpusKind::text, 5000, 52);
    for (int32_t alg : {COMPRESSION_LZ4, COMPRESSION_ZLIB, COMPRESSION_LZVN}) {
        SCOPED_TRACE(alg);
        StreamRun e = run_stream(0, alg, in, {}, rng);
        ASSERT_EQ(e.status, 1);
        compression_stream s{};
        ASSERT_EQ(compression_stream_init(&s, 1, alg), 0);
        // Twice the size of the decoded text, so lack of room cannot be why the second call writes
        // nothing.
        Bytes out(10000);
        s.src_ptr = e.out.data();
        s.src_size = e.out.size();
        s.dst_ptr = out.data();
        s.dst_size = out.size();
        ASSERT_EQ(compression_stream_process(&s, COMPRESSION_STREAM_FINALIZE), 1);
        // An unchanged dst_size after the repeated call shows that no more output was produced.
        size_t left = s.dst_size;
        EXPECT_EQ(compression_stream_process(&s, COMPRESSION_STREAM_FINALIZE), 1);
        EXPECT_EQ(s.dst_size, left);
        compression_stream_destroy(&s);
    }
}

TEST(Interface, SizesAboveFourGigabytesAreNotWrapped)
{
    // A room of 2^32 + 100 is taken as UINT32_MAX, not as 100: the whole
    // output comes out in one call.
    if (sizeof(size_t) < 8)
        GTEST_SKIP();
    std::mt19937_64 rng(1);
    Bytes in = make_corpus(CorpusKind::text, 1000, 53);
    for (int32_t alg : {COMPRESSION_LZ4, COMPRESSION_ZLIB, COMPRESSION_LZVN}) {
        SCOPED_TRACE(alg);
        StreamRun e = run_stream(0, alg, in, {}, rng);
        ASSERT_EQ(e.status, 1);
        compression_stream s{};
        ASSERT_EQ(compression_stream_init(&s, 1, alg), 0);
        Bytes out(2000);
        // Cut to 32 bits, this would be 100, and decoding would stop after 100 of the 1000 bytes.
        // The buffer really has 2000 bytes, so the decoded text must stay below that.
        const size_t big = (size_t{1} << 32) + 100;
        s.src_ptr = e.out.data();
        s.src_size = e.out.size();
        s.dst_ptr = out.data();
        s.dst_size = big;
        EXPECT_EQ(compression_stream_process(&s, COMPRESSION_STREAM_FINALIZE), 1);
        EXPECT_EQ(big - s.dst_size, in.size());
        EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
        compression_stream_destroy(&s);
    }
}

TEST(Interface, CallableFromC)
{
    // The same five-word record on both sides, and a working round trip.
    Bytes in = make_corpus(CorpusKind::text, 2000, 54);
    // On success the C side returns the size of the record as C sees it, so one comparison checks
    // both the round trip and the layout. With 8-byte pointers the size is 40.
    EXPECT_EQ(codec_c_round_trip(in.data(), static_cast<uint32_t>(in.size())),
              static_cast<int>(sizeof(compression_stream)));
    static_assert(sizeof(compression_stream) == 5 * sizeof(void *));
}
