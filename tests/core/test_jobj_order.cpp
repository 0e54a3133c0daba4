// Key order of the volume trees and the key length check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "nx/jobj/fs_records.h"
#include "tests/common/test_env.h"
#include "tests/support/fake_records_volume.h"
#include "tests/support/jobj_samples.h"

using namespace zemt_test;

namespace {

using Key = std::vector<uint8_t>;

// Packs identifier and kind into one 64-bit word that forms the first 8 bytes of a key. The kind
// sits in the top four bits above a 60-bit identifier, so for kind 4 and identifier 0 the last
// header byte is 0x40, as in the hand-written xattr key further down.
Key hdr(uint8_t kind, uint64_t oid)
{
    Key k(8);
    uint64_t h = jkey_make(oid, kind);
    std::memcpy(k.data(), &h, 8);
    return k;
}

// Works on its own copy of the key. The resize must precede the copy, because the value goes into
// bytes 8 to 15 and a bare header ends at byte 8.
Key with_u64(Key k, uint64_t v)
{
    k.resize(16);
    std::memcpy(k.data() + 8, &v, 8);
    return k;
}

// Name key with an explicit length field (no NUL added).
Key named(uint8_t kind, uint64_t oid, const std::string &name, int len_field = -1)
{
    // Layout is the header, a little-endian u16 length, then the name bytes, so the key is 10
    // bytes plus the name. Callers append N when they want the NUL counted; a len_field of 0 or
    // more lets the length disagree with the bytes present.
    Key k = hdr(kind, oid);
    uint16_t nl = uint16_t(len_field < 0 ? name.size() : len_field);
    k.push_back(uint8_t(nl));
    k.push_back(uint8_t(nl >> 8));
    k.insert(k.end(), name.begin(), name.end());
    return k;
}

Key hashed(uint64_t oid, uint32_t hash, const std::string &name)
{
    Key k = hdr(JOBJ_DIR_RECORD, oid);
    // Length takes the low 10 bits and the hash the 22 above. Hash 5 with a 4-byte name gives 5 *
    // 1024 + 4 = 5124. A name over 1023 bytes would spill into the hash.
    uint32_t lh = uint32_t(name.size()) | hash << 10;
    k.resize(12);
    std::memcpy(k.data() + 8, &lh, 4);
    k.insert(k.end(), name.begin(), name.end());
    return k;
}

// Reduces the result to -1, 0 or 1 so that tests can negate it and compare it directly. Without
// err, a refused key fails the test; with err, the caller checks the code and ignores the returned
// order.
int cmp(void *fs, const Key &a, const Key &b, int *err = nullptr)
{
    int r = 99;
    int e = fs_key_compare(fs, a.data(), uint32_t(a.size()), b.data(), uint32_t(b.size()), &r);
    if (err)
        *err = e;
    else
        EXPECT_EQ(e, 0);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// The explicit length is needed: built from the literal alone, the string would stop at the NUL
// and be empty.
const std::string N("\0", 1);

TEST(JobjOrder, Table)
{
    FakeRecordsVolume cs;
    // Each pair differs in what decides the order: identifier, then kind, then the rest of the
    // key. File extent offsets compare unsigned except that all-ones comes before 0, while sibling
    // identifiers get no such exception in the pairs here. Names stop at the first NUL, so "ab",
    // NUL, "x" equals "ab", NUL, "y".
    struct Case {
        const char *what;
        Key a, b;
        int want;
    } cases[] = {
        {"identifier first", with_u64(hdr(8, 5), 0), hdr(3, 6), -1},
        {"60-bit identifiers unsigned", hdr(3, OBJ_ID_MASK), hdr(3, 1), 1},
        {"inode before its xattrs", hdr(3, 5), named(4, 5, "a" + N), -1},
        {"xattr before sibling links", named(4, 5, "z" + N), with_u64(hdr(5, 5), 1), -1},
        {"sibling links before file extents", with_u64(hdr(5, 5), ~0ull), with_u64(hdr(8, 5), 0), -1},
        {"kind 0 before every kind", hdr(0, 5), hdr(1, 5), -1},
        {"kind 0 equals kind 0", hdr(0, 5), hdr(0, 5), 0},
        {"one record per identifier", hdr(3, 5), hdr(3, 5), 0},
        {"all-ones offset first", with_u64(hdr(8, 5), ~0ull), with_u64(hdr(8, 5), 0), -1},
        {"all-ones offsets equal", with_u64(hdr(8, 5), ~0ull), with_u64(hdr(8, 5), ~0ull), 0},
        {"offsets unsigned", with_u64(hdr(8, 5), 1ull << 63), with_u64(hdr(8, 5), 1), 1},
        {"sibling 0 smallest", with_u64(hdr(5, 5), 0), with_u64(hdr(5, 5), 1), -1},
        {"names by bytes", named(9, 2, "abc" + N), named(9, 2, "abd" + N), -1},
        {"names unsigned", named(9, 2, "\xC3" + N), named(9, 2, "a" + N), 1},
        {"shorter well-formed name first", named(9, 2, "abc" + N), named(9, 2, "abcd" + N), -1},
        {"empty name smallest", named(9, 2, ""), named(9, 2, N), -1},
        {"empty names equal", named(11, OBJ_ID_MASK, ""), named(11, OBJ_ID_MASK, ""), 0},
        {"equal up to NUL", named(4, 2, "ab" + N + "x"), named(4, 2, "ab" + N + "y"), 0},
        {"prefix without NUL sorts first", named(9, 2, "abc"), named(9, 2, "abcd"), -1},
        {"prefix without NUL is not equal", named(4, 2, "abcd"), named(4, 2, "abc"), 1},
        {"prefix without NUL before NUL-terminated", named(9, 2, "ab"), named(9, 2, "ab" + N), -1},
    };
    for (const Case &c : cases) {
        // A null owner must give the same order as a case-sensitive volume, and swapping the keys
        // must flip the sign.
        for (void *fs : {static_cast<void *>(cs.fs()), static_cast<void *>(nullptr)}) {
            EXPECT_EQ(cmp(fs, c.a, c.b), c.want) << c.what;
            EXPECT_EQ(cmp(fs, c.b, c.a), -c.want) << c.what;
        }
    }

    FakeRecordsVolume ci({.case_insensitive = true});
    // Directory records here carry a hash, compared before the name. Hash 0x3FFFFF with a 2-byte
    // name packs to 0xFFFFFC02, which has the top bit set and would sort below hash 1 if taken as
    // signed.
    struct HCase {
        const char *what;
        Key a, b;
        int want;
    } hcases[] = {
        {"hash decides whatever the names", hashed(2, 5, "zzz" + N), hashed(2, 6, "aaa" + N), -1},
        {"22-bit hashes unsigned", hashed(2, 0x3FFFFF, "a" + N), hashed(2, 1, "b" + N), 1},
        {"equal hashes by name", hashed(2, 7, "abc" + N), hashed(2, 7, "abd" + N), -1},
        {"equal hashes and names", hashed(2, 7, "abc" + N), hashed(2, 7, "abc" + N), 0},
    };
    for (const HCase &c : hcases) {
        EXPECT_EQ(cmp(ci.fs(), c.a, c.b), c.want) << c.what;
        EXPECT_EQ(cmp(ci.fs(), c.b, c.a), -c.want) << c.what;
    }
}

TEST(JobjOrder, Refusals)
{
    FakeRecordsVolume cs;
    int err;
    // Three bytes cannot hold the 8-byte header.
    cmp(cs.fs(), Key{1, 2, 3}, hdr(3, 5), &err);
    EXPECT_EQ(err, ZE_EINVAL);
    cmp(cs.fs(), hdr(12, 5), hdr(3, 5), &err);
    EXPECT_EQ(err, ZE_EINVAL);
    // The length field claims 9 name bytes but only 3 follow, so the key would have to be 19 bytes
    // and is 13.
    cmp(cs.fs(), named(4, 5, "abc", 9), hdr(3, 5), &err);
    EXPECT_EQ(err, ZE_EINVAL);
    // An owner that is not a volume superblock object.
    obj_t not_a_volume{};
    not_a_volume.o_type = OBJ_TYPE_OMAP;
    // Both keys are well formed, so the refusal can only come from the owner.
    cmp(&not_a_volume, hdr(3, 5), hdr(3, 6), &err);
    EXPECT_EQ(err, ZE_EINVAL);
    // A volume object that no volume layer describes.
    obj_t unknown{};
    unknown.o_type = OBJ_TYPE_FS;
    cmp(&unknown, hdr(3, 5), hdr(3, 6), &err);
    EXPECT_EQ(err, ZE_EINVAL);
    Key k = hdr(3, 5);
    // The length check and the in-flight lock report such an owner as ZE_ENOTSUP, unlike the
    // comparison, which returns ZE_EINVAL.
    EXPECT_EQ(check_jobj_key_len(reinterpret_cast<zemt_t *>(&unknown), k.data(), 8), ZE_ENOTSUP);
    EXPECT_EQ(inflight_id_lock(reinterpret_cast<zemt_t *>(&unknown), 5), ZE_ENOTSUP);
}

// A 14-byte hashed key whose 10-bit length says 4; read as a plain key its
// u16 length (with hash bits) reaches far past the end too.
Key short_hashed()
{
    Key k = hashed(2, 5, "abcd");
    // Cuts 16 bytes to 14, leaving two of the four name bytes. Read as a plain key, the length
    // would be 5124.
    k.resize(14);
    return k;
}

Key short_fext()
{
    Key k = with_u64(hdr(8, 2), 0);
    // One byte short of the header plus the 8-byte offset.
    k.resize(15);
    return k;
}

TEST(JobjOrder, KeyLengthCheck)
{
    FakeRecordsVolume cs;
    FakeRecordsVolume *active = &cs;
    struct Case {
        const char *what;
        Key k;
        // Expected result for the same bytes on a case-sensitive and on a case-insensitive volume.
        // An 11-byte record with name "a" fits the plain layout (8 + 2 + 1) but is below the 12
        // bytes a hashed key needs. The 12-byte hashed key with length 0 is the reverse: its plain
        // length would read as 5120.
        int cs, ci;
    } cases[] = {
        {"dir record of 11 bytes", named(9, 2, "a"), 0, ZE_EINVAL},
        {"dir record of 12 bytes, hashed length 0", hashed(2, 5, ""), ZE_EINVAL, 0},
        {"hashed name past the key", short_hashed(), ZE_EINVAL, ZE_EINVAL},
        {"kind 12 at full length", named(12, 2, "abcdefgh"), ZE_EINVAL, ZE_EINVAL},
        {"kind 14", hdr(14, 2), ZE_EINVAL, ZE_EINVAL},
        {"kind 0", hdr(0, 2), 0, 0},
        {"kind 15", hdr(15, 2), 0, 0},
        {"file extent of 15 bytes", short_fext(), ZE_EINVAL, ZE_EINVAL},
        {"file extent of 16 bytes", with_u64(hdr(8, 2), 0), 0, 0},
        {"xattr name past the key", named(4, 2, "ab", 3), ZE_EINVAL, ZE_EINVAL},
        {"xattr of 9 bytes", Key{0, 0, 0, 0, 0, 0, 0, 0x40, 0}, ZE_EINVAL, ZE_EINVAL},
        {"inode of 7 bytes", Key(7, 0), ZE_EINVAL, ZE_EINVAL},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(check_jobj_key_len(active->fs(), c.k.data(), uint32_t(c.k.size())), c.cs) << c.what;
        // With no owner, directory records are measured by the plain layout.
        EXPECT_EQ(check_jobj_key_len(nullptr, c.k.data(), uint32_t(c.k.size())), c.cs) << c.what;
    }
    EXPECT_EQ(check_jobj_key_len(cs.fs(), nullptr, 8), ZE_EINVAL);
    // Flips the same volume, so this must follow the loop that expects the case-sensitive results.
    cs.set_case_insensitive(true);
    for (const Case &c : cases)
        EXPECT_EQ(check_jobj_key_len(cs.fs(), c.k.data(), uint32_t(c.k.size())), c.ci) << c.what;
}

// Keys of every kind, including hostile names: random bytes, embedded NULs,
// no NUL, lengths that reach the end of the key exactly.
Key random_key(std::mt19937_64 &rng, bool ci)
{
    // Kinds 12 to 14 are left out: the order test calls cmp without err, so a refused key would
    // fail it.
    static const uint8_t kinds[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 15};
    uint8_t kind = kinds[rng() % sizeof kinds];
    // Two times in three the identifier is 0 to 3, so many keys share one and the comparison has
    // to go on to kind and name.
    uint64_t oid = rng() % 3 == 0 ? rng() : rng() % 4;
    auto name = [&]() {
        std::string s(rng() % 5, '\0');
        // Four possible bytes and at most four of them make equal names and shared prefixes
        // common, with NUL and 0xff at odd places.
        for (char &c : s)
            c = "ab\0\xff"[rng() % 4];
        return s;
    };
    switch (kind) {
    case 4:
    case 11:
        return named(kind, oid, name());
    case 9:
        // Only three hash values, so that equal hashes are frequent and the names must decide.
        return ci ? hashed(oid, uint32_t(rng() % 3), name()) : named(9, oid, name());
    case 5:
    case 8: {
        // Includes the all-ones value that sorts first for file extents and 1 << 63, which tells
        // unsigned from signed comparison.
        static const uint64_t v[] = {0, 1, 2, ~0ull, 1ull << 63};
        return with_u64(hdr(kind, oid), v[rng() % 5]);
    }
    default:
        return hdr(kind, oid);
    }
}

TEST(JobjOrder, StrictWeakOrder)
{
    std::mt19937_64 rng(zemt_test::seed());
    for (bool ci : {false, true}) {
        FakeRecordsVolume vol({.case_insensitive = ci});
        for (unsigned round = 0; round < 4 * zemt_test::scale(); round++) {
            std::vector<Key> keys;
            for (int i = 0; i < 250; i++)
                keys.push_back(random_key(rng, ci));
            const size_t n = keys.size();
            // Every pair is compared once, 62500 calls for 250 keys, and the checks below only
            // read the stored signs.
            std::vector<std::vector<int8_t>> c(n, std::vector<int8_t>(n));
            for (size_t i = 0; i < n; i++)
                for (size_t j = 0; j < n; j++)
                    c[i][j] = int8_t(cmp(vol.fs(), keys[i], keys[j]));
            for (size_t i = 0; i < n; i++) {
                ASSERT_EQ(c[i][i], 0);
                for (size_t j = 0; j < n; j++) {
                    ASSERT_EQ(c[i][j], -c[j][i]) << hex(keys[i]) << " " << hex(keys[j]);
                    // Taking every seventh key as the third gives 36 per pair, about 2.25 million
                    // triples a round instead of 15.6 million.
                    for (size_t k = 0; k < n; k += 7) {
                        // Both < and "equivalent" are transitive.
                        if (c[i][j] <= 0 && c[j][k] <= 0) {
                            ASSERT_LE(c[i][k], 0) << hex(keys[i]) << " " << hex(keys[j]) << " " << hex(keys[k]);
                        }
                        if (c[i][j] == 0 && c[j][k] == 0) {
                            // Equivalence must carry over too, or a tree search could treat keys
                            // as equal that a third key tells apart.
                            ASSERT_EQ(c[i][k], 0);
                        }
                    }
                }
            }
        }
    }
}

} // namespace
