// VUK entry header codec: field forms, the encoder's field order, decoding
// limits and hostile headers, and random round trips.
#include "parallel/vuk_header.h"
#include "tests/parallel/lib/archive_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The wire form is three key bytes, one storage character and the raw value. A value with a length
// prefix must bring it along, as nothing is added or checked here. That also lets tests build
// invalid fields.
Bytes field(const char *key, char storage, const Bytes &value)
{
    Bytes b(key, key + 3);
    b.push_back(static_cast<uint8_t>(storage));
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

// Writes the low n bytes, lowest first, and drops the rest: le(1000, 2) gives 0xE8, 0x03. Negative
// numbers cast to 64 bits come out in two's complement.
Bytes le(uint64_t v, size_t n)
{
    Bytes b;
    for (size_t i = 0; i < n; i++, v >>= 8)
        b.push_back(static_cast<uint8_t>(v));
    return b;
}

Bytes header_of(const std::vector<Bytes> &fields)
{
    Bytes body;
    for (const Bytes &f : fields)
        body.insert(body.end(), f.begin(), f.end());
    Bytes h = {'V', 'U', 'K', '1'};
    // The stored size covers the whole header, including the 4-byte magic and these two bytes
    // themselves, hence the 6. A lone one-byte TYP field gives 6 + 5 = 11.
    Bytes size = le(6 + body.size(), 2);
    h.insert(h.end(), size.begin(), size.end());
    h.insert(h.end(), body.begin(), body.end());
    return h;
}

// The smallest header the encoder accepts; the remaining fields are zero and their bits clear.
VukHeader base(uint32_t type)
{
    VukHeader h{};
    h.fieldMask = VUK_TYP;
    h.type = type;
    return h;
}

Bytes encode(const VukHeader &h, const std::vector<VukHeaderField> &extras = {})
{
    // The header size is a 16-bit number, so 65536 bytes are enough for any header. An empty
    // result stands for failure, which is unambiguous as a valid header has at least 6 bytes.
    Bytes out(65536);
    int n = vuk_encodeHeader(out.data(), out.size(), &h, extras.data(), static_cast<uint32_t>(extras.size()));
    if (n < 0)
        return {};
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST(VukHeader, FieldFormsAndSizes)
{
    struct Case {
        const char *name;
        VukHeader h;
        Bytes expected;
    };
    std::vector<Case> cases;
    {
        VukHeader h = base('D');
        h.fieldMask |= VUK_PAT;
        strcpy(h.path, "a");
        // The 18 bytes are 6 for the start, 5 for TYP with its one-byte value, and 7 for PAT with
        // a two-byte length and one letter.
        cases.push_back({"dir with one-letter path is 18 bytes", h,
                         header_of({field("TYP", '1', {'D'}), field("PAT", 'P', {1, 0, 'a'})})});
    }
    // One value for each width: 255 still fits one byte, 1000 needs two and 65536 is the first to
    // need four.
    for (auto [uid, storage, width] : {std::tuple{255u, '1', 1}, {1000u, '2', 2}, {65536u, '4', 4}}) {
        VukHeader h = base('F');
        h.fieldMask |= VUK_UID;
        h.uid = uid;
        cases.push_back({"uid in its smallest form", h,
                         header_of({field("TYP", '1', {'F'}), field("UID", storage, le(uid, width))})});
    }
    {
        VukHeader h = base('F');
        h.fieldMask |= VUK_MTM;
        h.mtime = {-5, 0};
        // A time of -5 seconds is written as eight bytes, 0xFB followed by seven 0xFF, so times
        // before 1970 keep their sign.
        cases.push_back({"time without nanoseconds is S", h,
                         header_of({field("TYP", '1', {'F'}), field("MTM", 'S', le(static_cast<uint64_t>(-5), 8))})});
        h.mtime = {7, 1};
        Bytes v = le(7, 8);
        Bytes ns = le(1, 4);
        v.insert(v.end(), ns.begin(), ns.end());
        cases.push_back({"time with nanoseconds is T", h, header_of({field("TYP", '1', {'F'}), field("MTM", 'T', v)})});
    }
    {
        VukHeader h = base('F');
        h.fieldMask |= VUK_PAT | VUK_MOD;
        // The octal mode is 0x81A4, file type bits included, and is written as 0xA4, 0x81.
        h.mode = 0100644;
        cases.push_back({"empty path writes no field; MOD is always two bytes of the mode", h,
                         header_of({field("TYP", '1', {'F'}), field("MOD", '2', le(0100644 & 0xFFFF, 2))})});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes got = encode(c.h);
        EXPECT_EQ(arct::hex(got), arct::hex(c.expected));
        VukHeader d;
        ASSERT_EQ(vuk_decodeHeader(&d, got.data(), got.size(), nullptr, 0, nullptr), static_cast<int>(got.size()));
        // An empty path leaves no field behind, so its bit can't come back from decoding even
        // though the caller had set it.
        EXPECT_EQ(d.fieldMask, c.h.fieldMask & ~(c.h.path[0] ? 0u : VUK_PAT));
    }
    EXPECT_EQ(encode(cases[0].h).size(), 18u);
}

TEST(VukHeader, EncoderWritesItsFieldOrder)
{
    VukHeader h = base('F');
    // All 17 standard fields at once. Path and link need text, since an empty path is dropped and
    // its key would be missing from the order checked below.
    h.fieldMask = 0x1FFFF;
    strcpy(h.path, "p");
    strcpy(h.link, "l");
    h.datSize = 1;
    h.xatSize = 2;
    h.aclSize = 3;
    h.mtime = {1, 0};
    VukHeaderField x{};
    // Four bytes include the terminating zero. The key goes in as lower case and is expected back
    // as YZZ, behind all the standard fields.
    memcpy(x.key, "yzz", 4);
    x.valueType = VUK_VALUE_MARKER;
    Bytes b = encode(h, {x});
    ASSERT_FALSE(b.empty());
    std::string keys;
    // Fields start after the magic and size. Each decode returns the bytes it used, and requiring
    // more than 0 stops the test from looping on the same position.
    for (size_t pos = 6; pos < b.size();) {
        VukHeaderField f;
        int n = vuk_decodeHeaderField(&f, b.data() + pos, b.size() - pos);
        ASSERT_GT(n, 0);
        keys += std::string(f.key) + " ";
        pos += static_cast<size_t>(n);
    }
    EXPECT_EQ(keys, "TYP PAT LNK UID GID MOD DEV INO SIZ FLG MTM CKS SH1 SH2 DAT XAT ACL YZZ ");
}

TEST(VukHeader, DecodeLimitsAndHostileHeaders)
{
    const Bytes typ = field("TYP", '1', {'F'});
    // Builds a path with a correct length prefix, so the decoder's own limit is what decides.
    auto path_field = [](size_t n) {
        Bytes v = le(n, 2);
        v.insert(v.end(), n, 'x');
        return field("PAT", 'P', v);
    };
    struct Case {
        const char *name;
        Bytes header;
        bool ok;
        const char *message;
    };
    // The oversized numbers are chosen so that cutting them to 32 bits would look valid: 2^32 as a
    // uid becomes 0, which is root, and the type value becomes a plain 'F'. They must be refused,
    // not shortened.
    const std::vector<Case> cases = {
        {"path of 1022 bytes", header_of({typ, path_field(1022)}), true, nullptr},
        {"path of 1023 bytes", header_of({typ, path_field(1023)}), false, "path too long in header"},
        {"uid 2^32 is not root", header_of({typ, field("UID", '8', le(1ull << 32, 8))}), false,
         "value out of range for field UID"},
        {"dev above 32 bits", header_of({typ, field("DEV", '8', le(1ull << 40, 8))}), false,
         "value out of range for field DEV"},
        {"type above 32 bits", header_of({field("TYP", '8', le((1ull << 32) | 'F', 8))}), false,
         "value out of range for field TYP"},
        {"mode as a blob", header_of({typ, field("MOD", 'A', le(1, 2))}), false, "invalid type for default field MOD"},
        {"unknown entry type", header_of({field("TYP", '1', {'Z'})}), false, "invalid entryType"},
        {"invalid storage type", header_of({typ, field("UID", '3', le(1, 2))}), false, "invalid fields storage type"},
        {"field running past the header", [&] {
             Bytes h = header_of({typ, field("UID", '4', le(1, 4))});
             // The header is 6 + 5 + 8 = 19 bytes and now claims 17. The UID value then has only
             // two of its four bytes inside the header, though the others are still in the buffer.
             h[4] = static_cast<uint8_t>(h[4] - 2);
             return h;
         }(), false, nullptr},
        {"marker on a known key", header_of({typ, field("SIZ", '*', {})}), false, "invalid type for default field SIZ"},
        {"lower-case keys are known keys", header_of({field("typ", '1', {'D'})}), true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so a message from an earlier one can't satisfy the check.
        arct::LogCapture log;
        VukHeader h;
        int n = vuk_decodeHeader(&h, c.header.data(), c.header.size(), nullptr, 0, nullptr);
        EXPECT_EQ(n >= 0, c.ok);
        if (c.message) {
            EXPECT_TRUE(log.has(c.message)) << log.all();
        }
    }
    // Silent size checks: bad magic, short input, a size beyond the bytes.
    Bytes good = header_of({typ});
    VukHeader h;
    EXPECT_EQ(vuk_decodeHeader(&h, good.data(), 5, nullptr, 0, nullptr), -1);
    Bytes bad = good;
    bad[3] = '2';
    EXPECT_EQ(vuk_decodeHeader(&h, bad.data(), bad.size(), nullptr, 0, nullptr), -1);
    // The header says 11 bytes and only 10 are offered.
    EXPECT_EQ(vuk_decodeHeader(&h, good.data(), good.size() - 1, nullptr, 0, nullptr), -1);
}

TEST(VukHeader, ExtraFieldsAndHeaderInfo)
{
    Bytes h = header_of({field("TYP", '1', {'F'}), field("DAT", 'A', le(100, 2)), field("XA1", '1', {1}),
                         field("XA2", 'A', le(10, 2)), field("XA3", '*', {})});
    VukHeader d;
    VukHeaderField f[2];
    uint32_t count = 0;
    ASSERT_EQ(vuk_decodeHeader(&d, h.data(), h.size(), f, 2, &count), static_cast<int>(h.size()));
    // The count is the number of extra fields found, not the number stored. The array has room for
    // two, so a caller can compare the count with its capacity to see that some were left out.
    EXPECT_EQ(count, 3u);
    EXPECT_STREQ(f[0].key, "XA1");
    EXPECT_EQ(f[0].value.u, 1u);
    EXPECT_STREQ(f[1].key, "XA2");
    EXPECT_EQ(f[1].valueType, static_cast<uint32_t>(VUK_VALUE_BLOB));
    uint32_t extras = 0;
    uint64_t blobs = 0;
    EXPECT_EQ(vuk_decodeHeaderInfo(h.data(), h.size(), &extras, &blobs), static_cast<int>(h.size()));
    EXPECT_EQ(extras, 3u);
    // 100 from DAT and 10 from XA2: blob sizes are summed over standard and extra fields alike.
    // XA1 is a plain number and adds nothing.
    EXPECT_EQ(blobs, 110u);
    // A key occurring twice keeps the last value.
    Bytes twice = header_of({field("TYP", '1', {'F'}), field("UID", '1', {1}), field("UID", '1', {2})});
    ASSERT_GT(vuk_decodeHeader(&d, twice.data(), twice.size(), nullptr, 0, nullptr), 0);
    EXPECT_EQ(d.uid, 2u);
}

TEST(VukHeader, EncoderRefusals)
{
    uint8_t out[64];
    VukHeader h{};
    arct::LogCapture log;
    EXPECT_EQ(vuk_encodeHeader(out, sizeof out, &h, nullptr, 0), -1);
    EXPECT_TRUE(log.has("invalid header, TYP must be set"));
    h = base('Q');
    EXPECT_EQ(vuk_encodeHeader(out, sizeof out, &h, nullptr, 0), -1);
    EXPECT_TRUE(log.has("invalid entryType"));
    h = base('F');
    EXPECT_EQ(vuk_encodeHeader(out, 5, &h, nullptr, 0), -1);
    // The header needs 6 + 5 = 11 bytes, so 10 must fail and 11 must fit exactly.
    EXPECT_EQ(vuk_encodeHeader(out, 10, &h, nullptr, 0), -1);
    EXPECT_EQ(vuk_encodeHeader(out, 11, &h, nullptr, 0), 11);
    // Nanoseconds run up to 999999999; a full second belongs in the seconds part.
    EXPECT_EQ(vuk_encodeKeyValue_timespec(out, sizeof out, "MTM", VukTime{0, 1000000000}), -1);
    std::string longPath(65536, 'p');
    std::vector<uint8_t> big(70000);
    EXPECT_EQ(vuk_encodeKeyValue_path(big.data(), big.size(), "PAT", longPath.c_str()), -1);
    longPath.pop_back();
    // 65535 is the longest length two bytes can hold. The field adds three key bytes, the storage
    // character and that length, so 6 in all.
    EXPECT_EQ(vuk_encodeKeyValue_path(big.data(), big.size(), "PAT", longPath.c_str()), 6 + 65535);
    VukHeaderField f{};
    f.valueType = 9;
    EXPECT_EQ(vuk_encodeHeaderField(out, sizeof out, &f), -1);
    EXPECT_TRUE(log.has("invalid valueType in field"));
}

TEST(VukHeader, RandomHeadersRoundTrip)
{
    std::mt19937_64 rng(32);
    const char types[] = "BCDFHLMPS";
    // The environment variable multiplies the 500 rounds. Text that isn't a number reads as 0 and
    // is raised to 1, so the test never runs empty.
    const int rounds = 500 * std::max(1, atoi(getenv("ZEMT_TEST_SCALE") ? getenv("ZEMT_TEST_SCALE") : "1"));
    for (int r = 0; r < rounds; r++) {
        VukHeader h{};
        h.fieldMask = static_cast<uint32_t>(rng()) & 0x1FFFF;
        // TYP is forced on because the encoder refuses a header without it. The other 16 fields
        // come and go at random.
        h.fieldMask |= VUK_TYP;
        h.type = static_cast<uint8_t>(types[rng() % 9]);
        // Picks a bit width first and then a value of at most that width, so short and long
        // storage forms all turn up; a plain random number would nearly always need eight bytes.
        // Width 0 is handled apart, because shifting a 64-bit number by 64 is undefined.
        auto pick = [&] {
            const int bits = static_cast<int>(rng() % 64);
            return bits == 0 ? 0 : rng() >> (64 - bits);
        };
        h.uid = static_cast<uint32_t>(pick());
        h.gid = static_cast<uint32_t>(pick());
        h.flags = static_cast<uint32_t>(pick());
        h.mode = static_cast<uint32_t>(pick()) & 0xFFFF;
        h.dev = static_cast<uint32_t>(pick());
        h.ino = pick();
        h.size = pick();
        h.mtime = {static_cast<int64_t>(rng()), static_cast<int64_t>(rng() % 1000000000)};
        // Shifting by 3 keeps each size below 2^60. At most six of them are added up, three
        // standard and three extra, so the sum checked below can't overflow.
        h.datSize = pick() >> 3;
        h.xatSize = pick() >> 3;
        h.aclSize = pick() >> 3;
        h.cksum = static_cast<uint32_t>(rng());
        for (auto &b : h.sha1)
            b = static_cast<uint8_t>(rng());
        for (auto &b : h.sha256)
            b = static_cast<uint8_t>(rng());
        // Lengths start at 1 because an empty path would write no field, and the mask comparison
        // below would then fail.
        const size_t pl = 1 + rng() % 300, ll = 1 + rng() % 300;
        for (size_t i = 0; i < pl; i++)
            h.path[i] = static_cast<char>('a' + rng() % 26);
        for (size_t i = 0; i < ll; i++)
            h.link[i] = static_cast<char>('A' + rng() % 26);
        std::vector<VukHeaderField> extras(rng() % 4);
        for (auto &f : extras) {
            f = VukHeaderField{};
            // No standard key starts with Y, so an extra field is never mistaken for one. Upper
            // case matters too, as keys are compared with what was put in.
            f.key[0] = 'Y';
            f.key[1] = static_cast<char>('A' + rng() % 26);
            f.key[2] = static_cast<char>('A' + rng() % 26);
            f.valueType = static_cast<uint32_t>(1 + rng() % 8);
            switch (f.valueType) {
            case VUK_VALUE_TIME: f.value.time = {static_cast<int64_t>(rng()), 5}; break;
            case VUK_VALUE_PATH: strcpy(f.value.path, "extra/path"); break;
            case VUK_VALUE_SHA1: case VUK_VALUE_SHA256:
                for (auto &b : f.value.sha256)
                    b = static_cast<uint8_t>(rng());
                break;
            case VUK_VALUE_CKSUM: f.value.cksum = static_cast<uint32_t>(rng()); break;
            default: f.value.u = pick() >> 3; break;
            }
        }
        Bytes b = encode(h, extras);
        ASSERT_FALSE(b.empty());
        VukHeader d;
        VukHeaderField got[4];
        uint32_t count = 0;
        ASSERT_EQ(vuk_decodeHeader(&d, b.data(), b.size(), got, 4, &count), static_cast<int>(b.size()));
        // The expected record is built from `h`, so the mode is held to the 16 bits a MOD field
        // carries.
        h.mode &= 0xFFFF;
        // Fields without their bit stay zero in the decoded record.
        VukHeader want{};
        want.fieldMask = h.fieldMask;
        want.type = h.type;
// Copies a whole member by its size, so the same macro serves numbers, the time, digests and path
// buffers.
#define KEEP(bit, f) if (h.fieldMask & (bit)) memcpy(&want.f, &h.f, sizeof h.f)
        KEEP(VUK_UID, uid); KEEP(VUK_GID, gid); KEEP(VUK_FLG, flags); KEEP(VUK_MOD, mode); KEEP(VUK_DEV, dev);
        KEEP(VUK_INO, ino); KEEP(VUK_SIZ, size); KEEP(VUK_MTM, mtime); KEEP(VUK_DAT, datSize);
        KEEP(VUK_XAT, xatSize); KEEP(VUK_ACL, aclSize); KEEP(VUK_CKS, cksum); KEEP(VUK_SH1, sha1);
        KEEP(VUK_SH2, sha256); KEEP(VUK_PAT, path); KEEP(VUK_LNK, link);
#undef KEEP
        // Compares the raw bytes of the records, including what lies behind the end of the path
        // strings. `d` has no initialiser, so this holds only if the decoder clears the record
        // before filling it.
        ASSERT_EQ(memcmp(&d, &want, sizeof d), 0) << "round " << r;
        ASSERT_EQ(count, extras.size());
        uint32_t infoExtras = 0;
        uint64_t blobs = 0;
        ASSERT_EQ(vuk_decodeHeaderInfo(b.data(), b.size(), &infoExtras, &blobs), static_cast<int>(b.size()));
        uint64_t wantBlobs = 0;
        // A size counts only when its bit is set, since otherwise the encoder wrote no field for
        // it.
        for (uint32_t bit : {VUK_DAT, VUK_XAT, VUK_ACL})
            if (h.fieldMask & bit)
                wantBlobs += bit == VUK_DAT ? h.datSize : bit == VUK_XAT ? h.xatSize : h.aclSize;
        for (size_t i = 0; i < extras.size(); i++) {
            EXPECT_STREQ(got[i].key, extras[i].key);
            // A marker is written without a value and comes back as VUK_VALUE_NONE, so the
            // expected type is translated first.
            const uint32_t vt = extras[i].valueType == VUK_VALUE_MARKER ? VUK_VALUE_NONE : extras[i].valueType;
            ASSERT_EQ(got[i].valueType, vt);
            if (vt == VUK_VALUE_BLOB) {
                wantBlobs += extras[i].value.u;
                EXPECT_EQ(got[i].value.u, extras[i].value.u);
            }
        }
        EXPECT_EQ(infoExtras, extras.size());
        EXPECT_EQ(blobs, wantBlobs);
    }
}

} // namespace
