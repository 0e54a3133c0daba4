// LZFSE streams: pieces of every size, window moves, equality with the
// buffer encoder, the shared-table operations and truncated input.
#include "compression/lzfse_internal.h"
#include "tests/codec/lzfse_test_util.h"
#include "tests/common/test_env.h"

#include <gtest/gtest.h>

using namespace lzfse_test;

namespace {

// Feeds LZFSE streams through one helper and compares the results with the original input or with
// the buffer calls. The helper offers input and output space in pieces, collects what each call
// writes and keeps the last result, so a test can chain an encoding run (operation 0 or 3) into a
// decoding run (1 or 4). Operation 2 gathers counts, from which the tables shared by operations 3
// and 4 are built. Tests that need their own flags or look into the state drive a
// compression_stream directly.
struct StreamResult {
    int status = 0;  // last result: 1, -1, or 0 when a call made no progress
    Bytes out;
};

// Drives one stream over the input. in_piece/out_piece 0 draws random piece
// sizes from 1 to max_piece.
StreamResult run(int op, const Bytes &in, size_t in_piece, size_t out_piece, void *options = nullptr,
        uint64_t seed = 1, size_t max_piece = 70000, int three_byte_hash = 0)
{
    std::mt19937_64 rng(seed);
    compression_stream s{};
    StreamResult r;
    int rc = options ? lzfse_stream_init_with_options(&s, op, options)
                     : lzfse_stream_init(&s, op, three_byte_hash, 0);
    if (rc != 0) {
        // -2 differs from the process results 1, 0 and -1, so a refused init cannot pass for a
        // decoding error.
        r.status = -2;
        return r;
    }
    EXPECT_EQ(s.src_size, 0u);
    EXPECT_EQ(s.dst_size, 0u);
    size_t pos = 0;
    Bytes buf;
    for (;;) {
        size_t ip = in_piece ? in_piece : 1 + rng() % max_piece;
        size_t opz = out_piece ? out_piece : 1 + rng() % max_piece;
        size_t n = std::min(ip, in.size() - pos);
        buf.resize(opz);
        s.src_ptr = in.data() + pos;
        s.src_size = n;
        s.dst_ptr = buf.data();
        s.dst_size = opz;
        // Finalize goes with the piece that reaches the end of the input and is repeated on later
        // passes, because bytes left unread are offered again from pos. An empty input gets it on
        // the first call.
        int fin = pos + n == in.size() ? COMPRESSION_STREAM_FINALIZE : 0;
        rc = lzfse_stream_process(&s, fin);
        size_t used = n - s.src_size;
        size_t made = opz - s.dst_size;
        pos += used;
        // Append before looking at rc: the call that returns 1 may also have written the last
        // bytes.
        r.out.insert(r.out.end(), buf.data(), buf.data() + made);
        if (rc != 0) {
            r.status = rc;
            break;
        }
        if (used == 0 && made == 0 && fin) {
            r.status = 0;  // stuck: no progress with everything offered
            break;
        }
    }
    EXPECT_EQ(lzfse_stream_end(&s), 0);
    return r;
}

TEST(LzfseStream, TenMegabytesInOneBytePieces)
{
    Bytes in = make_input(Kind::mixed, 10'000'000, 11);
    StreamResult enc = run(0, in, 1, 1);
    ASSERT_EQ(enc.status, 1);
    EXPECT_TRUE(decode(enc.out, in.size(), false) == in);
    StreamResult dec = run(1, enc.out, 1, 1);
    ASSERT_EQ(dec.status, 1);
    EXPECT_TRUE(dec.out == in);
}

TEST(LzfseStream, RandomPiecesBothWays)
{
    const size_t sizes[] = {0, 5, 4095, 4096, 70000, 1'500'000, 3'300'000};
    uint64_t seed = zemt_test::seed();
    for (unsigned round = 0; round < zemt_test::scale(); round++) {
        for (size_t n : sizes) {
            for (Kind k : {Kind::text, Kind::random, Kind::mixed}) {
                Bytes in = make_input(k, n, n + round);
                // The odd sizes, 5 and 4095, turn on the three-byte hash through n % 2. The
                // decoder gets another seed, so its cuts do not follow the encoder's.
                StreamResult enc = run(0, in, 0, 0, nullptr, seed + n, 70000, n % 2);
                ASSERT_EQ(enc.status, 1) << n;
                BlockSummary s;
                EXPECT_EQ(walk_blocks(enc.out, false, false, &s), "") << n;
                StreamResult dec = run(1, enc.out, 0, 0, nullptr, seed + n + 1);
                ASSERT_EQ(dec.status, 1) << n;
                ASSERT_TRUE(dec.out == in) << n;
            }
        }
    }
}

TEST(LzfseStream, OneCallEqualsTheBufferEncoder)
{
    const size_t sizes[] = {0, 7, 100, 4095, 4096, 100000, 500000};
    for (size_t n : sizes) {
        for (Kind k : kKinds) {
            for (int hash3 = 0; hash3 < 2; hash3++) {
                Bytes in = make_input(k, n, 4);
                // in.size() + 1 offers the whole input at once and stays nonzero for an empty
                // input, where 0 would ask for random pieces. The 4 MiB of output space is over
                // eight times the largest input.
                StreamResult enc = run(0, in, in.size() + 1, 4 << 20, nullptr, 1, 1, hash3);
                ASSERT_EQ(enc.status, 1);
                EXPECT_TRUE(enc.out == encode(hash3 ? Variant::hash3 : Variant::normal, in))
                    << n << " kind " << static_cast<int>(k);
            }
        }
    }
}

TEST(LzfseStream, BackReferenceAcrossWindowMoves)
{
    // 1.5 MiB where everything past the first 200 KiB repeats what lies 200
    // KiB back, interleaved with fresh bytes so that only those long
    // distances can compress it.
    const size_t dist = 200 * 1024;
    Bytes in = make_input(Kind::random, 1'500'000, 21);
    // Seven of eight 1000-byte runs become copies. At i = 204800 the run number is 204, which
    // leaves 4 modulo 8, so in[0] is copied; run 208 leaves 0, so bytes 208000 to 208999 stay
    // random.
    for (size_t i = dist; i < in.size(); i++)
        if ((i / 1000) % 8 != 0)
            in[i] = in[i - dist];
    Bytes enc = encode(Variant::normal, in);
    // Random bytes hardly compress: the first 204,800 and an eighth of the other 1,295,200 make
    // about 366,700, under the limit of 750,000. Without the 200 KiB matches the size would stay
    // near 1.5 million.
    ASSERT_LT(enc.size(), in.size() / 2);
    for (size_t piece : {size_t{4096}, size_t{0}}) {
        StreamResult dec = run(1, enc, piece, piece, nullptr, 3, 300000);
        ASSERT_EQ(dec.status, 1);
        EXPECT_TRUE(dec.out == in) << piece;
    }
    StreamResult enc2 = run(0, in, 4096, 4096);
    ASSERT_EQ(enc2.status, 1);
    EXPECT_LT(enc2.out.size(), in.size() / 2);
    EXPECT_TRUE(decode(enc2.out, in.size(), false) == in);
}

TEST(LzfseStream, SharedTablesRoundTrip)
{
    std::vector<uint64_t> stats(360, 0);
    Bytes family[3] = {make_input(Kind::text, 300000, 1), make_input(Kind::text, 50000, 2),
                       make_input(Kind::mixed, 200000, 3)};
    // Operation 2 writes no blocks for inputs that reach LZFSE.
    for (const Bytes &in : family) {
        StreamResult st = run(2, in, 0, 0, stats.data());
        ASSERT_EQ(st.status, 1);
        EXPECT_TRUE(st.out.empty());
    }
    uint64_t total = 0;
    for (uint64_t c : stats)
        total += c;
    EXPECT_GT(total, 0u);

    uint16_t tables[360];
    ASSERT_EQ(lzfse_stream_build_shared_dict(tables, stats.data()), 0);
    // Operations 3 and 4 must get the same tables, because these blocks carry none of their own.
    for (const Bytes &in : family) {
        StreamResult enc = run(3, in, 0, 0, tables);
        ASSERT_EQ(enc.status, 1);
        BlockSummary s;
        EXPECT_EQ(walk_blocks(enc.out, false, true, &s), "");
        // The raw sizes declared by the blocks must add up to the input, which catches a lost or
        // repeated block.
        EXPECT_EQ(s.raw_bytes, in.size());
        // Without the tables the blocks cannot be read.
        EXPECT_EQ(decode(enc.out, in.size(), false).size(), 0u);
        StreamResult dec = run(4, enc.out, 0, 0, tables);
        ASSERT_EQ(dec.status, 1);
        EXPECT_TRUE(dec.out == in);
    }
    // Under 4096 bytes, statistics mode still writes an LZVN or raw block.
    Bytes small = make_input(Kind::text, 1000, 4);
    StreamResult st = run(2, small, 0, 0, stats.data());
    ASSERT_EQ(st.status, 1);
    EXPECT_TRUE(decode(st.out, small.size(), false) == small);
}

TEST(LzfseStream, InitChecksOperationsAndTables)
{
    compression_stream s{};
    uint16_t tables[360];
    std::vector<uint64_t> stats(360, 0);
    lzfse_stream_build_shared_dict(tables, stats.data());

    EXPECT_EQ(lzfse_stream_init_with_options(&s, 5, tables), -1);
    EXPECT_EQ(lzfse_stream_init(&s, 2, 0, 0), -1);
    EXPECT_EQ(lzfse_stream_init_with_options(&s, 2, nullptr), -1);
    uint16_t bad[360];
    std::memcpy(bad, tables, sizeof bad);
    bad[zemt_lzfse::kFreqD + 5] = 0;  // a D symbol that cannot be coded
    EXPECT_EQ(lzfse_stream_init_with_options(&s, 3, bad), -1);
    ASSERT_EQ(lzfse_stream_init_with_options(&s, 4, bad), 0) << "decoding needs only the sums";
    lzfse_stream_end(&s);
    // Start again from the good tables, so that the M sum is the one defect.
    std::memcpy(bad, tables, sizeof bad);
    bad[zemt_lzfse::kFreqM + 1]++;  // M sums to 65
    EXPECT_EQ(lzfse_stream_init_with_options(&s, 3, bad), -1);
    EXPECT_EQ(lzfse_stream_init_with_options(&s, 4, bad), -1);

    ASSERT_EQ(lzfse_stream_init(&s, 0, 0, 0), 0);
    EXPECT_EQ(lzfse_stream_get_state_size(&s), 2781552u);
    auto *h = static_cast<compression_state_header *>(s.state);
    EXPECT_EQ(h->operation, 0u);
    EXPECT_EQ(h->algorithm, 0x801u);
    EXPECT_EQ(h->tag, COMPRESSION_STATE_TAG);
    lzfse_stream_end(&s);
    ASSERT_EQ(lzfse_stream_init_with_options(&s, 4, tables), 0);
    EXPECT_EQ(lzfse_stream_get_state_size(&s), 2144528u);
    // Operation 4 is recorded as 1, the number of plain decoding.
    EXPECT_EQ(static_cast<compression_state_header *>(s.state)->operation, 1u);
    lzfse_stream_end(&s);
    ASSERT_EQ(lzfse_stream_init(&s, 0, 1, 0), 0);
    // The three-byte hash appears as bit 0x80: 0x801 | 0x80 = 0x881.
    EXPECT_EQ(static_cast<compression_state_header *>(s.state)->algorithm, 0x881u);
    lzfse_stream_end(&s);
    s.state = nullptr;
    EXPECT_EQ(lzfse_stream_get_state_size(&s), 0u);
}

TEST(LzfseStream, EndRepeatsAndTruncationFails)
{
    Bytes stream;
    // The four-byte end marker is cut from each encoding so that the parts join into one stream,
    // which then gets a single marker. Decoded, they give 300 + 3000 + 20000 = 23300 bytes.
    for (Bytes part : {encode(Variant::normal, make_input(Kind::random, 300, 1)),
                       encode(Variant::normal, make_input(Kind::text, 3000, 2)),
                       encode(Variant::normal, make_input(Kind::text, 20000, 3))})
        stream.insert(stream.end(), part.begin(), part.end() - 4);
    stream.insert(stream.end(), {'b', 'v', 'x', '$'});

    // After the end, process keeps returning 1.
    compression_stream s{};
    ASSERT_EQ(lzfse_stream_init(&s, 1, 0, 0), 0);
    Bytes out(30000);
    s.src_ptr = stream.data();
    s.src_size = stream.size();
    s.dst_ptr = out.data();
    s.dst_size = out.size();
    ASSERT_EQ(lzfse_stream_process(&s, 0), 1);
    EXPECT_EQ(out.size() - s.dst_size, 23300u);
    EXPECT_EQ(lzfse_stream_process(&s, 1), 1);
    lzfse_stream_end(&s);

    // Every proper prefix, offered whole with finalize, is an error.
    for (size_t n = 0; n < stream.size(); n += n < 64 ? 1 : 7) {
        Bytes pre(stream.begin(), stream.begin() + static_cast<long>(n));
        // Adding 1 keeps the piece size nonzero for the empty prefix. The 65536 bytes of output
        // space exceed the 23300 decoded, so lack of room cannot stop the stream.
        StreamResult r = run(1, pre, pre.size() + 1, 1 << 16);
        ASSERT_EQ(r.status, -1) << n;
    }
}

TEST(LzfseStream, BlockLargerThanTheInputBufferFails)
{
    // A header declaring 2 MiB of payloads can never be held whole.
    Bytes head = encode(Variant::normal, make_input(Kind::text, 30000, 5));
    uint64_t f0, f1;
    std::memcpy(&f0, &head[8], 8);
    std::memcpy(&f1, &head[16], 8);
    // The payload sizes are 20-bit fields, at bit 20 of the word at offset 8 and bit 40 of the
    // word at offset 16. The OR sets each to 1,048,575 and leaves the neighbouring fields as
    // encoded; together they declare 2,097,150 bytes.
    f0 |= 0xFFFFFull << 20;
    f1 |= 0xFFFFFull << 40;
    std::memcpy(&head[8], &f0, 8);
    std::memcpy(&head[16], &f1, 8);
    // 3 MiB is more than the block declares, so the failure cannot come from the data running out.
    head.resize(3 << 20, 0);

    compression_stream s{};
    ASSERT_EQ(lzfse_stream_init(&s, 1, 0, 0), 0);
    Bytes out(4096);
    size_t pos = 0;
    int rc = 0;
    // 100 calls of up to 65536 bytes could offer twice the data, so the bound is reached only if
    // the error does not arrive.
    for (int calls = 0; calls < 100 && rc == 0; calls++) {
        s.src_ptr = head.data() + pos;
        s.src_size = std::min<size_t>(65536, head.size() - pos);
        size_t offered = s.src_size;
        s.dst_ptr = out.data();
        s.dst_size = out.size();
        rc = lzfse_stream_process(&s, 0);
        pos += offered - s.src_size;
    }
    EXPECT_EQ(rc, -1);
    lzfse_stream_end(&s);
}

} // namespace
