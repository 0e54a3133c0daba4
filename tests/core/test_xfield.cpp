// Extended-field blob: layout, edits, hostile blobs and a model run.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "nx/core_util.h"
#include "nx/xfield.h"
#include "tests/common/test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The buffer is exactly xfield_blob_size() long, so each call also checks that the announced size
// is enough for the serialised form.
Bytes serialize(const xfield_blob_t &xb)
{
    Bytes out(xfield_blob_size(&xb));
    EXPECT_EQ(xfield_blob_serialize(&xb, out.data(), out.size()), 0);
    return out;
}

// Byte i is seed + 7 * i + 1 modulo 256, so seed 1 gives 2, 9, 16. Neighbouring bytes differ,
// which makes data shifted by a byte show up in a comparison.
Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(seed + i * 7 + 1);
    return b;
}

// Build an on-disk blob from (type, flags, size) entries and the used size;
// data bytes are a pattern.
Bytes raw_blob(const std::vector<x_field_t> &entries, uint16_t used, size_t extra = 0)
{
    // The parts are a 4-byte header, 4 bytes per entry, the used data bytes and optional zero
    // bytes after them. Nothing is checked against the entries' sizes, which lets the parse tests
    // build contradictory blobs.
    Bytes b(4 + 4 * entries.size() + used + extra, 0);
    uint16_t n = static_cast<uint16_t>(entries.size());
    std::memcpy(&b[0], &n, 2);
    std::memcpy(&b[2], &used, 2);
    std::memcpy(&b[4], entries.data(), 4 * entries.size());
    // The pattern also fills the padding with non-zero bytes, unlike a blob built by
    // xfield_blob_set.
    for (size_t i = 0; i < used; i++)
        b[4 + 4 * entries.size() + i] = static_cast<uint8_t>(i + 1);
    return b;
}

// Fields keep the order in which they were set, not the order of their types. Five bytes are
// padded to eight, so two fields use 16 bytes and the blob takes 4 + 2 * 4 + 16 = 28.
TEST(XfieldBlob, PaddingAndLayout)
{
    xfield_blob_t xb;
    xfield_blob_init(&xb, 0);
    Bytes five = pattern(5, 1), eight = pattern(8, 2);
    ASSERT_EQ(xfield_blob_set(&xb, 4, 0x02, five.data(), 5), 0);
    ASSERT_EQ(xfield_blob_set(&xb, 3, 0x20, eight.data(), 8), 0);
    EXPECT_EQ(xb.xb_used, 16u);
    EXPECT_EQ(xfield_blob_size(&xb), 4u + 8 + 16);
    Bytes s = serialize(xb);
    // Count 2 and used size 16, then type, flags and size for each entry, with 16-bit numbers low
    // byte first. The sizes are the unpadded 5 and 8.
    const uint8_t head[] = {2, 0, 16, 0, 4, 0x02, 5, 0, 3, 0x20, 8, 0};
    EXPECT_EQ(std::memcmp(s.data(), head, sizeof head), 0);
    EXPECT_EQ(std::memcmp(&s[12], five.data(), 5), 0);
    EXPECT_EQ(s[17], 0);
    EXPECT_EQ(s[18], 0);
    EXPECT_EQ(s[19], 0);
    EXPECT_EQ(std::memcmp(&s[20], eight.data(), 8), 0);
    EXPECT_EQ(xfield_blob_flags(&xb, 3), 0x20);
    // An absent type reads as flags 0, the same as a present field without flags.
    EXPECT_EQ(xfield_blob_flags(&xb, 9), 0);
    xfield_blob_free(&xb);

    // A zeroed struct is a valid empty blob without a call to init. It serialises to the bare
    // 4-byte header, so a 3-byte buffer is refused with 28.
    xfield_blob_t empty{};
    Bytes e = serialize(empty);
    EXPECT_EQ(e, (Bytes{0, 0, 0, 0}));
    uint8_t small[3];
    EXPECT_EQ(xfield_blob_serialize(&empty, small, 3), 28);
}

TEST(XfieldBlob, ReplaceMovesFollowingFields)
{
    xfield_blob_t xb{};
    Bytes a = pattern(8, 1), big = pattern(40, 2), c = pattern(13, 3), small = pattern(16, 4);
    ASSERT_EQ(xfield_blob_set(&xb, 1, 0, a.data(), a.size()), 0);
    ASSERT_EQ(xfield_blob_set(&xb, 8, 0, big.data(), big.size()), 0);
    ASSERT_EQ(xfield_blob_set(&xb, 13, 0, c.data(), c.size()), 0);
    EXPECT_EQ(xb.xb_used, 8u + 40 + 16);
    // Kept only to measure the distance moved: once the middle field shrinks, this address no
    // longer marks the start of field 13.
    const void *before;
    ASSERT_EQ(xfield_blob_find(&xb, 13, nullptr, &before, nullptr), 0);

    // 40 -> 16 bytes in the middle: the last field moves down by 24.
    ASSERT_EQ(xfield_blob_set(&xb, 8, 0x20, small.data(), small.size()), 0);
    EXPECT_EQ(xb.xb_used, 8u + 16 + 16);
    const void *after;
    uint16_t size;
    uint8_t flags;
    ASSERT_EQ(xfield_blob_find(&xb, 13, nullptr, &after, &size), 0);
    EXPECT_EQ(static_cast<const uint8_t *>(before) - static_cast<const uint8_t *>(after), 24);
    EXPECT_EQ(size, 13u);
    EXPECT_EQ(std::memcmp(after, c.data(), 13), 0);
    ASSERT_EQ(xfield_blob_find(&xb, 8, &flags, &after, &size), 0);
    EXPECT_EQ(flags, 0x20);
    EXPECT_EQ(std::memcmp(after, small.data(), 16), 0);

    // Same size: nothing moves.
    const void *c_before;
    xfield_blob_find(&xb, 13, nullptr, &c_before, nullptr);
    Bytes other = pattern(16, 9);
    ASSERT_EQ(xfield_blob_set(&xb, 8, 0x20, other.data(), other.size()), 0);
    const void *c_after;
    xfield_blob_find(&xb, 13, nullptr, &c_after, nullptr);
    EXPECT_EQ(c_before, c_after);

    // Grow in the middle: the last field moves up.
    Bytes grown = pattern(33, 5);
    // 33 bytes take 40 with padding, so the used size returns to 64. The last field is then read
    // by copy, which does not depend on where its storage now lies.
    ASSERT_EQ(xfield_blob_set(&xb, 8, 0, grown.data(), grown.size()), 0);
    EXPECT_EQ(xb.xb_used, 8u + 40 + 16);
    Bytes got(13);
    ASSERT_EQ(xfield_blob_get(&xb, 13, nullptr, got.data(), got.size()), 0);
    EXPECT_EQ(got, c);
    // The index checked below is 57: the header's 4 bytes, three entries of 4, the first field's 8
    // and the 33 data bytes.
    Bytes s = serialize(xb);
    // Padding of the grown field is zero.
    EXPECT_EQ(s[4 + 12 + 8 + 33], 0);
    xfield_blob_free(&xb);
}

TEST(XfieldBlob, GetFindRemove)
{
    xfield_blob_t xb{};
    Bytes v = pattern(8, 3);
    ASSERT_EQ(xfield_blob_set(&xb, 10, 0x22, v.data(), 8), 0);
    // The 0xEE filling shows that get itself zeroes the buffer beyond the field's 8 bytes.
    Bytes buf(16, 0xEE);
    uint8_t flags = 0;
    ASSERT_EQ(xfield_blob_get(&xb, 10, &flags, buf.data(), 16), 0);
    EXPECT_EQ(flags, 0x22);
    EXPECT_EQ(std::memcmp(buf.data(), v.data(), 8), 0);
    for (size_t i = 8; i < 16; i++)
        EXPECT_EQ(buf[i], 0);
    // A buffer shorter than the field is no error: get copies what fits and returns 0, so a caller
    // has to learn the full size from find.
    Bytes shortbuf(4);
    ASSERT_EQ(xfield_blob_get(&xb, 10, nullptr, shortbuf.data(), 4), 0);
    EXPECT_EQ(std::memcmp(shortbuf.data(), v.data(), 4), 0);
    // Get, find and remove all answer 2 for a type that is not there.
    EXPECT_EQ(xfield_blob_get(&xb, 11, nullptr, buf.data(), 16), 2);
    const void *p;
    EXPECT_EQ(xfield_blob_find(&xb, 11, nullptr, &p, nullptr), 2);
    EXPECT_EQ(xfield_blob_remove(&xb, 11), 2);
    ASSERT_EQ(xfield_blob_remove(&xb, 10), 0);
    EXPECT_EQ(xb.xb_count, 0u);
    EXPECT_EQ(xb.xb_used, 0u);
    // Removing the last field keeps both arrays allocated; xfield_blob_free is what drops them.
    EXPECT_NE(xb.xb_entries, nullptr);
    EXPECT_NE(xb.xb_data, nullptr);
    xfield_blob_free(&xb);
    EXPECT_EQ(xb.xb_entries, nullptr);
}

TEST(XfieldBlob, InitCapacity)
{
    int64_t base = core_alloc_bytes();
    xfield_blob_t xb;
    // The argument is a number of data bytes, rounded up to a multiple of 8: 13 becomes 16. Room
    // for four entries comes with it.
    ASSERT_EQ(xfield_blob_init(&xb, 13), 0);
    EXPECT_EQ(xb.xb_entry_cap, 4u);
    EXPECT_EQ(xb.xb_data_cap, 16u);
    EXPECT_EQ(xb.xb_count, 0u);
    xfield_blob_free(&xb);
    EXPECT_EQ(core_alloc_bytes(), base);
}

Bytes truncated(Bytes b, size_t cut)
{
    // cut must not exceed the blob's size, or the unsigned subtraction wraps.
    b.resize(b.size() - cut);
    return b;
}

struct ParseRow {
    const char *what;
    Bytes raw;
    int err;
};

TEST(XfieldBlob, ParseTable)
{
    // Fewer than 4 bytes give 28; a blob that contradicts itself gives 22. An entry must start
    // before the end of the used data even when its size is 0: {4, 2, 8} fills all 8 bytes, so a
    // following empty entry starts at 8 and is refused, while an empty entry ahead of the data
    // starts at 0 and passes.
    const std::vector<ParseRow> rows = {
        {"too short", Bytes{0, 0, 0}, 28},
        {"empty", Bytes{0, 0, 0, 0}, 0},
        {"one field", raw_blob({{4, 2, 5}}, 8), 0},
        {"trailing bytes allowed", raw_blob({{4, 2, 5}}, 8, 10), 0},
        {"two fields", raw_blob({{4, 2, 5}, {8, 0x20, 40}}, 48), 0},
        {"length under header and used", truncated(raw_blob({{4, 2, 5}}, 8), 1), 22},
        {"entries past the length", truncated(raw_blob({{4, 2, 5}, {8, 0, 8}}, 16), 20), 22},
        {"second entry past used", raw_blob({{4, 2, 5}, {8, 0, 16}}, 16), 22},
        {"entry starts at end of used", raw_blob({{4, 2, 8}, {8, 0, 0}}, 8), 22},
        {"padded sizes short of used", raw_blob({{4, 2, 5}}, 16), 22},
        {"unpadded used", raw_blob({{4, 2, 5}}, 5), 22},
        {"count without data", raw_blob({{4, 2, 0}}, 0), 22},
        {"zero-size field then data", raw_blob({{3, 0, 0}, {4, 0, 8}}, 8), 0},
    };
    int64_t base = core_alloc_bytes();
    for (const ParseRow &r : rows) {
        xfield_blob_t xb;
        // Filled with junk so that the zero count and null pointers expected after a failure must
        // come from the parser.
        std::memset(&xb, 0x5A, sizeof xb);
        int err = xfield_blob_parse(&xb, r.raw.data(), r.raw.size());
        EXPECT_EQ(err, r.err) << r.what;
        if (err) {
            EXPECT_EQ(xb.xb_count, 0u) << r.what;
            EXPECT_EQ(xb.xb_entries, nullptr) << r.what;
            EXPECT_EQ(xb.xb_data, nullptr) << r.what;
        } else {
            Bytes s = serialize(xb);
            // Only the serialised length is compared, because the input may have trailing bytes
            // that are not part of the blob. The non-zero padding from raw_blob has to survive the
            // round trip.
            EXPECT_EQ(s, Bytes(r.raw.begin(), r.raw.begin() + static_cast<long>(s.size()))) << r.what;
        }
        xfield_blob_free(&xb);
    }
    EXPECT_EQ(core_alloc_bytes(), base);
}

TEST(XfieldBlob, GrowthLimits)
{
    // The used size is 16-bit: a field that would carry it past 0xFFF8 is refused.
    xfield_blob_t xb{};
    Bytes big(0x8000, 1);
    // 0x7FF8 + 0x8000 = 0xFFF8, the largest multiple of 8 that 16 bits hold. Another 8 bytes would
    // reach 0x10000, and so would growing field 1 to 0x7FF9, which pads to 0x8000.
    ASSERT_EQ(xfield_blob_set(&xb, 1, 0, big.data(), 0x7FF8), 0);
    ASSERT_EQ(xfield_blob_set(&xb, 2, 0, big.data(), 0x8000), 0);
    EXPECT_EQ(xb.xb_used, 0xFFF8u);
    Bytes before = serialize(xb);
    Bytes eight(8, 2);
    EXPECT_EQ(xfield_blob_set(&xb, 3, 0, eight.data(), 8), 28);
    EXPECT_EQ(xfield_blob_set(&xb, 1, 7, big.data(), 0x7FF9), 28);
    // 0x10000 cut to 16 bits would be 0, so this size has to be refused before it is narrowed.
    Bytes huge(0x10000, 3);
    EXPECT_EQ(xfield_blob_set(&xb, 1, 7, huge.data(), huge.size()), 28);
    // A refused set changes nothing, not even the flags, which were passed as 7.
    EXPECT_EQ(serialize(xb), before);
    // Shrinking still works, and then the new field fits.
    ASSERT_EQ(xfield_blob_set(&xb, 1, 0, eight.data(), 8), 0);
    ASSERT_EQ(xfield_blob_set(&xb, 3, 0, eight.data(), 8), 0);
    xfield_blob_free(&xb);

    // A parsed blob with 65535 entries can take no more.
    std::vector<x_field_t> many(65534, x_field_t{9, 0, 0});
    // The one field with data comes last because an empty entry at the end would not parse. The
    // empty ones before it all start at offset 0.
    many.push_back(x_field_t{4, 0, 8});
    Bytes raw = raw_blob(many, 8);
    ASSERT_EQ(xfield_blob_parse(&xb, raw.data(), raw.size()), 0);
    EXPECT_EQ(xb.xb_count, 65535u);
    // Only 8 data bytes are in use, so it is the 16-bit entry count that leaves no room here.
    EXPECT_EQ(xfield_blob_set(&xb, 5, 0, eight.data(), 8), 28);
    EXPECT_EQ(xb.xb_count, 65535u);
    EXPECT_EQ(serialize(xb), raw);
    xfield_blob_free(&xb);
}

TEST(XfieldBlob, CopyIsDeep)
{
    xfield_blob_t a{}, b;
    Bytes v = pattern(21, 4);
    ASSERT_EQ(xfield_blob_set(&a, 4, 2, v.data(), v.size()), 0);
    ASSERT_EQ(xfield_blob_copy(&b, &a), 0);
    EXPECT_EQ(b.xb_entry_cap, b.xb_count);
    EXPECT_NE(b.xb_data, a.xb_data);
    EXPECT_EQ(serialize(a), serialize(b));
    Bytes w = pattern(3, 9);
    // The shorter value would overwrite the original's bytes if the two blobs shared storage; a
    // must still return its 21 bytes.
    ASSERT_EQ(xfield_blob_set(&b, 4, 2, w.data(), w.size()), 0);
    Bytes got(21);
    xfield_blob_get(&a, 4, nullptr, got.data(), got.size());
    EXPECT_EQ(got, v);
    // The copy grows past its exact-size entry array.
    ASSERT_EQ(xfield_blob_set(&b, 5, 0, w.data(), w.size()), 0);
    xfield_blob_free(&a);
    xfield_blob_free(&b);
}

// Random edits run in parallel on the blob and on a std::map, and after each step the two must
// agree on content, count and sizes. About half the steps set a field, a quarter remove one and a
// quarter replace the blob by its own serialised and parsed form.
TEST(XfieldBlob, ModelRun)
{
    std::mt19937_64 rng(zemt_test::seed());
    int64_t base = core_alloc_bytes();
    unsigned rounds = 200 * zemt_test::scale();
    for (unsigned round = 0; round < rounds; round++) {
        xfield_blob_t xb;
        xfield_blob_init(&xb, rng() % 2 ? 0 : 64);
        std::map<uint8_t, std::pair<uint8_t, Bytes>> model;
        for (int step = 0; step < 60; step++) {
            // With just 12 types, steps often hit a field that exists, so replacing and removing
            // are exercised as well as adding.
            uint8_t type = static_cast<uint8_t>(rng() % 12);
            switch (rng() % 4) {
            case 0:
            case 1: {
                uint8_t flags = static_cast<uint8_t>(rng());
                // Writers never store empty fields (parse refuses one at the end).
                Bytes d = pattern(1 + rng() % 50, static_cast<uint8_t>(rng()));
                ASSERT_EQ(xfield_blob_set(&xb, type, flags, d.data(), d.size()), 0);
                model[type] = {flags, d};
                break;
            }
            case 2: {
                int err = xfield_blob_remove(&xb, type);
                // erase returns how many keys it removed, so the model both decides the expected
                // result and is updated here.
                ASSERT_EQ(err, model.erase(type) ? 0 : 2);
                break;
            }
            default: {
                Bytes s = serialize(xb);
                xfield_blob_t parsed;
                ASSERT_EQ(xfield_blob_parse(&parsed, s.data(), s.size()), 0);
                xfield_blob_free(&xb);
                // The struct assignment hands the parsed arrays over to xb. The old ones were
                // freed just before, and parsed itself must not be freed.
                xb = parsed;
                break;
            }
            }
            size_t used = 0;
            // The map runs in type order and the blob in its own order, so fields are looked up by
            // type; the sum of padded sizes does not depend on order.
            for (auto &[t, fd] : model) {
                const void *p;
                uint16_t size;
                uint8_t flags;
                ASSERT_EQ(xfield_blob_find(&xb, t, &flags, &p, &size), 0);
                ASSERT_EQ(flags, fd.first);
                ASSERT_EQ(size, fd.second.size());
                if (size) {
                    ASSERT_EQ(std::memcmp(p, fd.second.data(), size), 0);
                }
                used += (size + 7) / 8 * 8;
            }
            ASSERT_EQ(xb.xb_count, model.size());
            ASSERT_EQ(xb.xb_used, used);
            ASSERT_EQ(xfield_blob_size(&xb), 4 + 4 * model.size() + used);
            // Padding bytes are zero in the serialised form.
            Bytes s = serialize(xb);
            // Offsets do depend on the order, so this walk follows the blob's own entries. A
            // 13-byte field has padding at 13 to 15, and the next one starts 16 bytes on.
            size_t off = 4 + 4 * xb.xb_count;
            for (unsigned i = 0; i < xb.xb_count; i++) {
                size_t sz = xb.xb_entries[i].x_size;
                for (size_t k = sz; k < (sz + 7) / 8 * 8; k++)
                    ASSERT_EQ(s[off + k], 0);
                off += (sz + 7) / 8 * 8;
            }
        }
        xfield_blob_free(&xb);
    }
    // All rounds together must return each byte allocated, including the arrays swapped in by the
    // parse step.
    EXPECT_EQ(core_alloc_bytes(), base);
}

} // namespace
