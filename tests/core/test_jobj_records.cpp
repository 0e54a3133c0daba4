// File-system records: serialisation, parsing, fixtures, corrupt input and
// debug text.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "nx/core_util.h"
#include "nx/jobj/fs_records.h"
#include "tests/common/test_env.h"
#include "tests/support/fake_records_volume.h"
#include "tests/support/jobj_samples.h"

using namespace zemt_test;

namespace {

// Checks that file-system records survive the trip between in-memory form and stored key and value
// bytes, and that malformed bytes are turned away without leaking. Most tests build a record with
// a sample helper, serialise it against a fake volume, feed the bytes back through parse() and
// compare hex text or fields. The volume's case_insensitive setting selects hashed or plain
// directory-record keys, so both directions must use the same volume setting. Refusal tests
// compare exact error codes, and the allocation counter shows whether a failed parse or a released
// record left memory behind. The debug-text test formats raw bytes with no volume at hand.
struct Parsed {
    JobjPtr j;
    int status;
};

// Wraps key_val_to_jobj so that the returned record is owned by a JobjPtr and freed with the
// result. The status starts at -1, a value none of the tests expect, so a call that forgets to set
// it cannot pass for success.
Parsed parse(zemt_t *fs, const std::vector<uint8_t> &k, const std::vector<uint8_t> &v)
{
    int status = -1;
    jobj_t *j = key_val_to_jobj(fs, k.data(), uint32_t(k.size()), v.data(), uint32_t(v.size()), &status);
    return {JobjPtr(j), status};
}

// The kinds that have a record form. The corrupt-input test expects 0, 12 and 15 to be refused, so
// a new kind has to be added here to get round-trip and allocation coverage.
const uint8_t kAllKinds[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// Serialises a random record, parses the bytes and serialises the result again. Comparing the two
// byte strings covers the stored fields of each kind without a comparison per kind. At a scale of
// 1 this is 2 volumes x 300 rounds x 11 kinds, or 6600 records.
TEST(JobjRecords, RoundTripEveryKindBothNameForms)
{
    std::mt19937_64 rng(zemt_test::seed());
    const unsigned rounds = 300 * zemt_test::scale();
    for (bool ci : {false, true}) {
        FakeRecordsVolume vol({.case_insensitive = ci});
        for (unsigned i = 0; i < rounds; i++) {
            for (uint8_t kind : kAllKinds) {
                // The record must be generated for the same name form as the volume, because a
                // directory record's key layout depends on it.
                JobjPtr r = random_record(rng, kind, ci);
                ASSERT_TRUE(r) << int(kind);
                Serialised a = serialise(vol.fs(), r.get());
                ASSERT_EQ(a.err, 0) << int(kind);
                Parsed p = parse(vol.fs(), a.key, a.val);
                ASSERT_TRUE(p.j) << int(kind) << " status " << p.status << " key " << hex(a.key);
                EXPECT_EQ(p.status, 0);
                EXPECT_EQ(p.j->kind, kind);
                EXPECT_EQ(p.j->oid, r->oid);
                // Only a physical extent keeps its state in the stored value, so only there can
                // the parsed state be held against the original.
                if (kind == JOBJ_PHYS_EXTENT) {
                    EXPECT_EQ(p.j->state, r->state);
                }
                Serialised b = serialise(vol.fs(), p.j.get());
                ASSERT_EQ(b.err, 0);
                EXPECT_EQ(hex(a.key), hex(b.key)) << int(kind);
                EXPECT_EQ(hex(a.val), hex(b.val)) << int(kind);
                // The search key of the parsed record is the stored key.
                std::vector<uint8_t> k(JOBJ_KEY_CAP_MAX);
                // Goes in as the capacity of the buffer and comes back as the length written,
                // which is why the vector is cut to kl before the comparison.
                uint32_t kl = JOBJ_KEY_CAP_MAX;
                ASSERT_EQ(jobj_to_key(vol.fs(), p.j.get(), k.data(), &kl), 0);
                k.resize(kl);
                EXPECT_EQ(hex(k), hex(a.key));
            }
        }
    }
}

TEST(JobjRecords, HexFixtures)
{
    // Byte-exact samples of the stored layout, grouped with spaces for reading. The first eight
    // key bytes are a little-endian word with the kind in the top four bits: 1000000000000030
    // reads as 0x3000000000000010, kind 3 and identifier 0x10. The blocks further down pick
    // entries by index, so the order of the table matters.
    struct Fixture {
        const char *what;
        bool ci;
        const char *key;
        const char *val;
    } fixtures[] = {
        {"inode with NAME and DSTREAM", false, "1000000000000030",
         "0200000000000000 1000000000000000 0100000000000000 0200000000000000 0300000000000000"
         "0400000000000000 0080000000000000 01000000 03000000 05000000 00000000 f5010000 14000000"
         "a481 0000 0000000000000000"
         "0200 3000 04020600 08202800 662e747874000000"
         "0500000000000000 0010000000000000 0000000000000000 0500000000000000 0000000000000000"},
        {"hashed directory record", true, "0200000000000090 0350d83f 416200",
         "1200000000000000 0700000000000000 0800"},
        {"file extent", false, "2000000000000080 0010000000000000",
         "0020000000000001 4503000000000000 2000000000000000"},
        {"physical extent", false, "4503000000000020", "0200000000000020 2000000000000000 03000000"},
    };
    // Parsing and serialising again must give back the identical bytes, so a field dropped or
    // moved in either direction shows up here.
    for (const Fixture &f : fixtures) {
        FakeRecordsVolume vol({.case_insensitive = f.ci});
        std::vector<uint8_t> k = unhex(f.key), v = unhex(f.val);
        Parsed p = parse(vol.fs(), k, v);
        ASSERT_TRUE(p.j) << f.what;
        Serialised s = serialise(vol.fs(), p.j.get());
        ASSERT_EQ(s.err, 0) << f.what;
        EXPECT_EQ(hex(s.key), hex(k)) << f.what;
        EXPECT_EQ(hex(s.val), hex(v)) << f.what;
    }

    // Fields of the parsed fixtures, written the other way round.
    {
        FakeRecordsVolume vol;
        // Builds the first fixture from fields instead of bytes. After the 92 fixed bytes comes a
        // blob with count 2 and used size 0x30: "f.txt" with its NUL takes 6 bytes padded to 8,
        // and the second field takes 40, which makes 48.
        JobjPtr ino = make_inode(0x10, 2, 0100644, "f.txt", true);
        Serialised s = serialise(vol.fs(), ino.get());
        EXPECT_EQ(hex(s.val), hex(unhex(fixtures[0].val)));
    }
    {
        FakeRecordsVolume vol({.case_insensitive = true});
        JobjPtr d = make_drec(2, "Ab", 0x12, 8, true);
        // The key packs the hash above a 10-bit name length that counts the NUL. For "Ab" that is
        // 0x0FF614 << 10 | 3 = 0x3FD85003, stored little-endian as 03 50 d8 3f.
        EXPECT_EQ(as<jobj_drec_t>(d)->name_hash, 0x0FF614u);
        Serialised s = serialise(vol.fs(), d.get());
        EXPECT_EQ(hex(s.key), hex(unhex(fixtures[1].key)));
        Parsed p = parse(vol.fs(), s.key, s.val);
        jobj_drec_t *pd = as<jobj_drec_t>(p.j);
        EXPECT_EQ(pd->name_hash, 0x0FF614u);
        EXPECT_EQ(pd->name_len, 3);
        EXPECT_STREQ(reinterpret_cast<char *>(pd->name), "Ab");
        EXPECT_EQ(pd->xfields.xb_count, 0);
    }
    {
        FakeRecordsVolume vol;
        Parsed p = parse(vol.fs(), unhex(fixtures[2].key), unhex(fixtures[2].val));
        jobj_file_extent_t *f = as<jobj_file_extent_t>(p.j);
        EXPECT_EQ(f->logical_addr, 0x1000u);
        // Length and flags share one word, with the flags in the top byte: 0x0100000000002000
        // splits into flags 1 and length 0x2000.
        EXPECT_EQ(f->length, 0x2000u);
        EXPECT_EQ(f->flags, 1);
        EXPECT_EQ(f->phys_block_num, 0x345u);
        EXPECT_EQ(f->crypto_id, 0x20u);
        Parsed q = parse(vol.fs(), unhex(fixtures[3].key), unhex(fixtures[3].val));
        jobj_phys_ext_t *e = as<jobj_phys_ext_t>(q.j);
        EXPECT_EQ(e->hdr.oid, 0x345u);
        // The extent's kind sits in the top four bits of its length word, so 0x2000000000000002
        // gives kind 2 and a length of 2 blocks. Parsing moves that kind into the record header's
        // state.
        EXPECT_EQ(e->hdr.state, PEXT_KIND_UPDATE);
        EXPECT_EQ(e->len, 2u);
        EXPECT_EQ(e->owning_obj_id, 0x20u);
        EXPECT_EQ(e->refcnt, 3);
    }
}

// The four numbers are all different, so exchanging the chained key with the generation count in
// only one direction would change either the hex text or the parsed fields.
TEST(JobjRecords, DirSizeFieldsSwapBetweenValueAndRecord)
{
    FakeRecordsVolume vol;
    JobjPtr d = make_dir_stats(40, 1, 2, /*chained*/ 3, /*gen*/ 4);
    Serialised s = serialise(vol.fs(), d.get());
    EXPECT_EQ(hex(s.val), "0100000000000000" "0200000000000000" "0300000000000000" "0400000000000000");
    Parsed p = parse(vol.fs(), s.key, s.val);
    EXPECT_EQ(as<jobj_dir_stats_t>(p.j)->chained_key, 3u);
    EXPECT_EQ(as<jobj_dir_stats_t>(p.j)->gen_count, 4u);
}

// Walks the limits of the serialiser from both sides: the smallest buffer that works and one byte
// less, and the largest length that can be encoded and one more.
TEST(JobjRecords, CapacitiesAndRefusals)
{
    FakeRecordsVolume vol;
    // The key takes 8 header bytes, 2 for the name length, 300 for the name and 1 for its NUL, 311
    // in total. The value takes 4 bytes ahead of the 4 data bytes, so 8 is enough and 7 is not.
    JobjPtr x = make_xattr(20, std::string(300, 'n'), "data");
    uint8_t key[4096], val[4096];

    // Search keys: the capacity is honoured for every kind.
    uint32_t kl = 310;
    EXPECT_EQ(jobj_to_key(vol.fs(), x.get(), key, &kl), ZE_E2BIG);
    kl = 311;
    EXPECT_EQ(jobj_to_key(vol.fs(), x.get(), key, &kl), 0);
    EXPECT_EQ(kl, 311u);
    JobjPtr f = make_fext(20, 0, 4096, 7);
    kl = 15;
    EXPECT_EQ(jobj_to_key(vol.fs(), f.get(), key, &kl), ZE_E2BIG);

    // The record pointers are borrowed from x and f, which outlive the table. A capacity of 0 or
    // 4096 is an invalid argument, whereas one within range but too small for the record gives
    // ZE_E2BIG.
    struct Case {
        const char *what;
        jobj_t *j;
        uint32_t kcap, vcap;
        int err;
    } cases[] = {
        {"key capacity 0", f.get(), 0, 24, ZE_EINVAL},
        {"key capacity 4096", f.get(), 4096, 24, ZE_EINVAL},
        {"key capacity 4095", f.get(), 4095, 24, 0},
        {"plain key short", f.get(), 15, 24, ZE_E2BIG},
        {"value short", f.get(), 16, 23, ZE_E2BIG},
        {"name key short", x.get(), 310, 64, ZE_E2BIG},
        {"xattr value short", x.get(), 311, 7, ZE_E2BIG},
    };
    for (const Case &c : cases) {
        // Fresh copies, since the call takes both sizes by pointer and the table entry is const.
        uint32_t k = c.kcap, v = c.vcap;
        EXPECT_EQ(jobj_to_key_val(vol.fs(), c.j, key, &k, val, &v), c.err) << c.what;
    }

    // Inode blob that does not fit the value.
    JobjPtr ino = make_inode(30, 2, 0100644, std::string(100, 'q'), true);
    kl = 8;
    // The fixed part of an inode value takes 92 bytes, which leaves 28 for a blob that needs more
    // than 100 for the name alone.
    uint32_t vl = 120;
    EXPECT_EQ(jobj_to_key_val(vol.fs(), ino.get(), key, &kl, val, &vl), ZE_E2BIG);

    // File extents: 2^56 - 1 bytes serialise, 2^56 is refused.
    JobjPtr big = make_fext(20, 0, FEXT_LEN_MAX, 7);
    EXPECT_EQ(serialise(vol.fs(), big.get()).err, 0);
    JobjPtr too_big = make_fext(20, 0, FEXT_LEN_MAX + 1, 7);
    EXPECT_EQ(serialise(vol.fs(), too_big.get()).err, ZE_EINVAL);

    // A New physical extent with a negative count (it can come from disk)
    // is refused and nothing is written.
    JobjPtr bad = make_phys_ext(100, 1, PEXT_KIND_NEW, 20, -1);
    // Fills both buffers with a pattern, so that a single byte written before the refusal would be
    // noticed. 64 bytes are more than a physical extent's 8-byte key and 20-byte value.
    std::memset(key, 0xAA, 64);
    std::memset(val, 0xAA, 64);
    kl = 64;
    vl = 64;
    EXPECT_EQ(jobj_to_key_val(vol.fs(), bad.get(), key, &kl, val, &vl), ZE_ECORRUPT);
    for (int i = 0; i < 64; i++)
        ASSERT_TRUE(key[i] == 0xAA && val[i] == 0xAA) << i;
    // The same negative count is accepted for a dead extent, so the refusal depends on the kind
    // and not on the count alone.
    JobjPtr dead = make_phys_ext(100, 1, PEXT_KIND_DEAD, 20, -1);
    EXPECT_EQ(serialise(vol.fs(), dead.get()).err, 0);

    // Hashed directory records hold 10 bits of name length.
    FakeRecordsVolume ci({.case_insensitive = true});
    // The stored length counts the NUL: 1023 letters make 1024, one more than 10 bits can hold,
    // while 1022 letters make 1023 and just fit.
    JobjPtr longname = make_drec(2, std::string(1023, 'a'), 5, 8, true);
    EXPECT_EQ(serialise(ci.fs(), longname.get()).err, ZE_E2BIG);
    JobjPtr fits = make_drec(2, std::string(1022, 'a'), 5, 8, true);
    EXPECT_EQ(serialise(ci.fs(), fits.get()).err, 0);
}

// Damage to the key, the fixed part of a value or a name length must give no record and an exact
// status. Damage limited to the extended-field blob is milder and only costs the record its
// fields.
TEST(JobjRecords, CorruptRecordsGiveNoRecord)
{
    FakeRecordsVolume vol;
    auto le16 = [](uint16_t v) { return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8)}; };
    auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Builds the 8-byte key header shared by the kinds. The word is copied in host byte order,
    // which matches the stored form on a little-endian machine.
    auto hdr = [](uint8_t kind, uint64_t oid) {
        std::vector<uint8_t> k(8);
        uint64_t h = jkey_make(oid, kind);
        std::memcpy(k.data(), &h, 8);
        return k;
    };
    const std::vector<uint8_t> z24(24, 0), z92(92, 0);
    std::vector<uint8_t> xkey = cat(cat(hdr(4, 5), le16(3)), {'a', 'b', 0});
    std::vector<uint8_t> crypto_val(24, 0);
    // The length sits in the last two bytes of a 24-byte value, so a single claimed key byte would
    // already lie past the end.
    crypto_val[22] = 8; // key_len 8, no key bytes
    std::vector<uint8_t> sib_val = cat(std::vector<uint8_t>(8, 0), le16(4));
    std::vector<uint8_t> snap_val(50, 0);
    // The name length is the last field of the 50-byte fixed part, so the five claimed name bytes
    // have nothing behind them.
    snap_val[48] = 5;
    struct Case {
        const char *what;
        std::vector<uint8_t> key, val;
        int status;
    } cases[] = {
        {"key under 8 bytes", {1, 2, 3}, z24, ZE_ECORRUPT},
        {"kind 12", hdr(12, 5), z24, ZE_ECORRUPT},
        {"kind 0", hdr(0, 5), z24, ZE_EINVAL},
        {"kind 15", hdr(15, 5), z24, ZE_EINVAL},
        {"file extent key of 15 bytes", hdr(8, 5), z24, ZE_ECORRUPT},
        {"file extent value of 23 bytes", cat(hdr(8, 5), std::vector<uint8_t>(8, 0)), std::vector<uint8_t>(23, 0),
         ZE_ECORRUPT},
        {"inode value of 91 bytes", hdr(3, 5), std::vector<uint8_t>(91, 0), ZE_ECORRUPT},
        {"xattr name past the key", cat(cat(hdr(4, 5), le16(9)), {'a', 'b', 0}), z24, ZE_ECORRUPT},
        {"xattr data past the value", xkey, cat(le16(0), le16(21)), ZE_ECORRUPT},
        {"xattr value of 3 bytes", xkey, {0, 0, 0}, ZE_ECORRUPT},
        {"crypto key past the value", hdr(7, 5), crypto_val, ZE_ECORRUPT},
        {"sibling name past the value", cat(hdr(5, 5), std::vector<uint8_t>(8, 1)), sib_val, ZE_ECORRUPT},
        {"snapshot name past the value", hdr(1, 5), snap_val, ZE_ECORRUPT},
        {"dir record name past the key", cat(cat(hdr(9, 5), le16(4)), {'a', 0}), std::vector<uint8_t>(18, 0),
         ZE_ECORRUPT},
        {"dir record value of 17 bytes", cat(cat(hdr(9, 5), le16(2)), {'a', 0}), std::vector<uint8_t>(17, 0),
         ZE_ECORRUPT},
        {"dir stats value of 31 bytes", hdr(10, 5), std::vector<uint8_t>(31, 0), ZE_ECORRUPT},
        {"record over 65535 bytes", cat(cat(hdr(4, 5), le16(60000)), std::vector<uint8_t>(60000, 'a')),
         cat(cat(le16(0), le16(60000)), std::vector<uint8_t>(60000, 0)), ZE_ECORRUPT},
    };
    // Extends the bare 8-byte header of the file extent case to 15 bytes, one short of a full key.
    // The index ties this line to the position of that row in the table.
    cases[4].key.resize(15);
    for (const Case &c : cases) {
        // Taken anew for each case, so a partly built record that is not freed is reported under
        // the row that caused it.
        int64_t before = core_alloc_bytes();
        Parsed p = parse(vol.fs(), c.key, c.val);
        EXPECT_FALSE(p.j) << c.what;
        EXPECT_EQ(p.status, c.status) << c.what;
        EXPECT_EQ(core_alloc_bytes(), before) << c.what;
        // The status is optional.
        EXPECT_EQ(key_val_to_jobj(vol.fs(), c.key.data(), uint32_t(c.key.size()), c.val.data(),
                                  uint32_t(c.val.size()), nullptr),
                  nullptr);
    }

    // A broken blob keeps the record, without fields.
    std::vector<uint8_t> ino_val = cat(z92, {1, 0, 64, 0, 4, 2, 6, 0}); // used 64, nothing behind it
    Parsed ino = parse(vol.fs(), hdr(3, 77), ino_val);
    ASSERT_TRUE(ino.j);
    EXPECT_EQ(ino.status, 0);
    EXPECT_EQ(as<jobj_inode_t>(ino.j)->xfields.xb_count, 0);
    // Two bytes follow the 18 fixed ones, too few even for the blob's 4-byte header of count and
    // used size. The directory record is still returned, with zero fields.
    std::vector<uint8_t> drec_val = cat(std::vector<uint8_t>(18, 0), {1, 0});
    Parsed drec = parse(vol.fs(), cat(cat(hdr(9, 5), le16(2)), {'a', 0}), drec_val);
    ASSERT_TRUE(drec.j);
    EXPECT_EQ(as<jobj_drec_t>(drec.j)->xfields.xb_count, 0);

    // An Inode NAME field always ends in NUL once parsed.
    std::vector<uint8_t> named = cat(z92, {1, 0, 8, 0, 4, 2, 3, 0, 'a', 'b', 'c', 0, 0, 0, 0, 0});
    Parsed n = parse(vol.fs(), hdr(3, 78), named);
    ASSERT_TRUE(n.j);
    const void *data;
    uint16_t size;
    ASSERT_EQ(xfield_blob_find(&as<jobj_inode_t>(n.j)->xfields, INO_EXT_TYPE_NAME, nullptr, &data, &size), 0);
    // Both strings are built with an explicit length, because a comparison as C strings would stop
    // at the NUL and miss whether it is part of the field.
    EXPECT_EQ(std::string(static_cast<const char *>(data), size), std::string("ab\0", 3));
}

TEST(JobjRecords, AllocationIsCountedAndReleased)
{
    FakeRecordsVolume vol;
    int64_t before = core_alloc_bytes();
    // A fixed seed keeps the sequence of records the same from run to run.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 50; i++)
        for (uint8_t kind : kAllKinds) {
            JobjPtr r = random_record(rng, kind, false);
            Serialised s = serialise(vol.fs(), r.get());
            Parsed p = parse(vol.fs(), s.key, s.val);
            ASSERT_TRUE(p.j);
            // Both r and p are alive at this point, so the counter has to be above its starting
            // value; it may only fall back once the loop scopes have ended.
            EXPECT_GT(core_alloc_bytes(), before);
        }
    EXPECT_EQ(core_alloc_bytes(), before);
    jobj_release(nullptr);
    // An unknown kind and an oversized request both return null, and the check after them shows
    // that a refused allocation leaves the counter untouched.
    EXPECT_EQ(jobj_alloc(12, 0, 1), nullptr);
    EXPECT_EQ(jobj_alloc(JOBJ_XATTR, 70000, 1), nullptr);
    EXPECT_EQ(core_alloc_bytes(), before);
}

TEST(JobjRecords, DebugText)
{
    // ci chooses the volume that serialises the key. The formatter itself gets only bytes, so it
    // has to tell a hashed directory key from a plain one by its content.
    struct Case {
        bool ci;
        JobjPtr j;
        const char *key, *val;
    };
    std::vector<Case> cases;
    cases.push_back({false, make_inode(16, 2, 040755), "id:16 Inode New",
                     "parent:2 private:16 flags:0x8000 mode:40755 uid/gid:501/20 bsdflags:0x0 nchildren:1 "
                     "cr8:mod:chg:acc 1:2:3:4"});
    // The number before a name is its stored length with the NUL, so "user.x" prints as 7.
    cases.push_back({false, make_xattr(16, "user.x", "abc", 1), "id:16 Xattr New 7:user.x", "flags:0x1"});
    cases.push_back({false, make_sibling(16, 99, 2, "f"), "id:16 SiblingLink New 99", "parent:2 name:2:f"});
    cases.push_back({false, make_dstream_id(16, 3), "id:16 DstreamID New", "refcnt:3"});
    cases.push_back({false, make_crypto(16, 1, 4, "kk"), "id:16 CryptoState New",
                     "crypto state persistent class 0x4,"});
    cases.push_back({false, make_fext(16, 4096, 8192, 77, 0x11, 5), "id:16 FileExtent New 4096",
                     "len:8192 phys:77 crypto:5 flags:11"});
    cases.push_back({false, make_drec(2, "name", 16, 8, false), "id:2 DirRecord New 5:name",
                     "file-id: 16 date-added:7 flags:0x8"});
    cases.push_back({true, make_drec(2, "Ab", 16, 8, true), "id:2 DirRecord New 0x0ff614:3:Ab",
                     "file-id: 16 date-added:7 flags:0x8"});
    cases.push_back({false, make_dir_stats(9, 1, 2, 3, 4), "id:9 DirSize New",
                     "num children:1 total size:2 gen-count:4 chained-key: 3"});
    // Snapshot names have no object of their own and use the identifier with all 60 bits set, 2^60
    // - 1, printed in decimal.
    cases.push_back({false, make_snap_name("snap", 42), "id:1152921504606846975 SnapName New 5:snap",
                     "snap_xid:42"});
    cases.push_back({false, make_phys_ext(500, 3, PEXT_KIND_DEAD, 16, 2), "id:500 PhysExtent Dead",
                     "len:3 owning_obj_id:16 refcnt: 2"});
    // A kind without a name is printed as its number instead of being refused.
    cases.push_back({false, make_phys_ext(500, 3, 9, 16, 2), "id:500 PhysExtent kind:9",
                     "len:3 owning_obj_id:16 refcnt: 2"});
    cases.push_back({false, make_snap_meta(42, "s", 7, 8), "id:42 SnapMetadata New",
                     "ef_oid:8 sb_oid:7 create_time:100 inum:0 ctime:200 ef_type:0x40000002 rsrvd:0 name:2:s"});
    for (const Case &c : cases) {
        FakeRecordsVolume vol({.case_insensitive = c.ci});
        Serialised s = serialise(vol.fs(), c.j.get());
        ASSERT_EQ(s.err, 0);
        char kt[128], vt[256];
        jobj_to_string(kt, sizeof kt, s.key.data(), uint32_t(s.key.size()), vt, sizeof vt, s.val.data(),
                       uint32_t(s.val.size()));
        EXPECT_STREQ(kt, c.key);
        EXPECT_STREQ(vt, c.val);
        if (c.j->kind != JOBJ_PHYS_EXTENT) { // whose state is in the value
            // The key must format to the same text without a value. Physical extents are left out
            // because their state would be missing.
            jobj_to_string(kt, sizeof kt, s.key.data(), uint32_t(s.key.size()), nullptr, 0, nullptr, 0);
            EXPECT_STREQ(kt, c.key);
        }
    }

    // Hostile lengths: names clamped to the bytes present, short values flagged.
    char kt[64], vt[64];
    uint8_t key[12] = {0};
    uint64_t h = jkey_make(5, JOBJ_XATTR);
    std::memcpy(key, &h, 8);
    key[8] = 0xFF; // name_len 255 in a 12-byte key
    key[10] = 'a';
    key[11] = 'b';
    // The claimed length 255 is printed as stored, but only the two name bytes inside the 12-byte
    // key follow it. The 3-byte value is too short for the 4 bytes that precede xattr data.
    jobj_to_string(kt, sizeof kt, key, 12, vt, sizeof vt, key, 3);
    EXPECT_STREQ(kt, "id:5 Xattr New 255:ab");
    EXPECT_STREQ(vt, "<BAD-VAL-LEN>");
    jobj_to_string(kt, sizeof kt, key, 7, vt, sizeof vt, key, 0);
    EXPECT_STREQ(kt, "<BAD-KEY-LEN>");
    EXPECT_STREQ(vt, ".");
    h = jkey_make(5, 13);
    std::memcpy(key, &h, 8);
    jobj_to_string(kt, sizeof kt, key, 8, vt, sizeof vt, key, 8);
    EXPECT_STREQ(kt, "id:5 type:13 New");
    EXPECT_STREQ(vt, "---UNKNOWN---");
    // A plain directory-record key is never read past its end.
    std::vector<uint8_t> plain = {2, 0, 0, 0, 0, 0, 0, 0x90, 3, 0, 'a', 'b'};
    jobj_to_string(kt, sizeof kt, plain.data(), uint32_t(plain.size()), nullptr, 0, nullptr, 0);
    EXPECT_STREQ(kt, "id:2 DirRecord New 3:ab");
    // Tiny buffers truncate.
    char tiny[6];
    // Six bytes hold five characters and the terminating NUL, so the text is cut right after "id:2
    // ".
    jobj_to_string(tiny, sizeof tiny, plain.data(), uint32_t(plain.size()), nullptr, 0, nullptr, 0);
    EXPECT_STREQ(tiny, "id:2 ");
}

} // namespace
