// Option words of format, volume creation and mount, and the splitter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nx/options.h"
#include "tests/common/test_env.h"
#include "tests/support/fake_clock.h"

namespace {

// Offset of a parser's result in its string; -1 for null.
long at(const char *s, const char *r) { return r ? static_cast<long>(r - s) : -1; }

// A null string makes the parser fill in the defaults. Other strings change only the fields their
// words name, so each test starts from such a record.
nx_format_options_t fmt_defaults()
{
    nx_format_options_t o;
    nx_format_options_parse(nullptr, &o);
    return o;
}

zemt_newfs_options_t fs_defaults()
{
    zemt_newfs_options_t o;
    zemt_newfs_options_parse(nullptr, &o);
    return o;
}

TEST(FormatOptions, Defaults)
{
    // Two records are made because the uuid is drawn afresh for each, and the comparison below
    // needs both.
    nx_format_options_t a = fmt_defaults(), b = fmt_defaults();
    EXPECT_EQ(a.nfo_block_size, 0u);
    EXPECT_EQ(a.nfo_omap_type, 0x40000002u);
    EXPECT_NE(std::memcmp(a.nfo_uuid, b.nfo_uuid, 16), 0);
    // The high half of byte 6 holds a UUID's version, and 4 marks a random one.
    EXPECT_EQ(a.nfo_uuid[6] >> 4, 4);

    zemt_newfs_options_t f = fs_defaults();
    EXPECT_EQ(f.zno_reserve, 0u);
    EXPECT_EQ(f.zno_quota, 0u);
    EXPECT_EQ(f.zno_omap_type, 0x40000002u);
    EXPECT_EQ(f.zno_fstree_type, 2u);
    EXPECT_EQ(f.zno_extentref_type, 0x40000002u);
    EXPECT_EQ(f.zno_snap_meta_type, 0x40000002u);
    EXPECT_EQ(f.zno_index, -1);
    EXPECT_EQ(f.zno_flags, 0);
    EXPECT_EQ(f.zno_role, 0);
    EXPECT_STREQ(f.zno_name, "untitled");
    EXPECT_STREQ(f.zno_password, "");

    nx_mount_options_t m;
    // Filled with ones first, so the zero flags checked below can only have been written by the
    // parser.
    std::memset(&m, 0xFF, sizeof m);
    EXPECT_EQ(nx_mount_options_parse(nullptr, &m), nullptr);
    EXPECT_EQ(m.nmo_mount_flags, 0u);
    EXPECT_EQ(m.nmo_checkpoint, -1);
    EXPECT_EQ(m.nmo_flags, 0);
}

struct FmtRow {
    const char *str;
    long reject;          // offset of the rejected word, -1 none
    uint32_t block_size;
    uint32_t omap;
};

// Words are applied from left to right until one is refused. In "blocksize=8k,bogus,omap=mtree"
// the first word takes 12 characters and a comma, so the refusal is at 13; the block size is
// already set and the omap word is not reached. A repeated word overrides the earlier one, and
// empty words are skipped.
TEST(FormatOptions, Words)
{
    const FmtRow rows[] = {
        {"blocksize=16k", -1, 16384, 0x40000002},
        {"blocksize=16K", -1, 16384, 0x40000002},
        {"BlockSize=4096", -1, 4096, 0x40000002},
        {"blocksize=2k,blocksize=64k", -1, 65536, 0x40000002},
        {"blocksize=12k", 0, 0, 0x40000002},
        {"blocksize=1k", 0, 0, 0x40000002},
        {"blocksize=128k", 0, 0, 0x40000002},
        {"blocksize=", 0, 0, 0x40000002},
        {"blocksize=4096x", 0, 0, 0x40000002},
        {"omap=ephemeral", -1, 0, 0x80000002},
        {"omap=mtree", -1, 0, 0x40000004},
        {"omap=mtree,omap=physical", -1, 0, 0x40000002},
        {"OMAP=BTREE", -1, 0, 0x40000002},
        {"omap=other", 0, 0, 0x40000002},
        {",,blocksize=8k,,omap=mtree,", -1, 8192, 0x40000004},
        {"", -1, 0, 0x40000002},
        {"blocksize=8k,bogus,omap=mtree", 13, 8192, 0x40000002},
        {"volname=x", 0, 0, 0x40000002},
    };
    for (const FmtRow &r : rows) {
        // A fresh record per row, so a value from one row cannot hide a missing one in the next.
        nx_format_options_t o = fmt_defaults();
        EXPECT_EQ(at(r.str, nx_format_options_parse(r.str, &o)), r.reject) << r.str;
        // The fields are compared for refused rows too: a refused word must leave its field as it
        // was.
        EXPECT_EQ(o.nfo_block_size, r.block_size) << r.str;
        EXPECT_EQ(o.nfo_omap_type, r.omap) << r.str;
    }
}

struct VolRow {
    std::string str;
    long reject;
    // Checks on the record after parsing.
    uint64_t reserve, quota;
    int32_t index;
    uint16_t flags, role;
    uint32_t fstree;
};

// "fssize" sets both reserve and quota, and a later "fsquota" replaces only the quota. 16777215T
// is (2^24 - 1) * 2^40 and fits in 64 bits; 16777216T is exactly 2^64 and does not. An index must
// fit a signed 32-bit field, so 2147483647 is the last accepted. Role letters add up, s as 1 and u
// as 2, while a 0 clears those before it, so "s0u" gives 2.
TEST(VolumeOptions, Words)
{
    const uint64_t GiB = 1ull << 30;
    const VolRow rows[] = {
        {"fssize=1G,fsquota=2G", -1, GiB, 2 * GiB, -1, 0, 0, 2},
        {"fsreserve=5M", -1, 5u << 20, 0, -1, 0, 0, 2},
        {"fsquota=17179869184T", 0, 0, 0, -1, 0, 0, 2},       // overflows 64 bits
        {"fsquota=16777215T", -1, 0, 16777215ull << 40, -1, 0, 0, 2},
        {"fsquota=16777216T", 0, 0, 0, -1, 0, 0, 2},
        {"fssize=", 0, 0, 0, -1, 0, 0, 2},
        {"fssize=1Q", 0, 0, 0, -1, 0, 0, 2},
        {"fsindex=5", -1, 0, 0, 5, 0, 0, 2},
        {"fsindex=2147483647", -1, 0, 0, 2147483647, 0, 0, 2},
        {"fsindex=2147483648", 0, 0, 0, -1, 0, 0, 2},
        {"fsindex=4294967295", 0, 0, 0, -1, 0, 0, 2},
        {"fsindex=18446744073709551615", 0, 0, 0, -1, 0, 0, 2},
        {"fsindex=", 0, 0, 0, -1, 0, 0, 2},
        {"fsindex=5x", 0, 0, 0, -1, 0, 0, 2},
        {"fsindex=-1", 0, 0, 0, -1, 0, 0, 2},
        {"encrypted,effaceable", -1, 0, 0, -1, 3, 0, 2},
        {"case=insensitive", -1, 0, 0, -1, 4, 0, 2},
        {"case=insensitive,case=sensitive", -1, 0, 0, -1, 0, 0, 2},
        {"case=other", 0, 0, 0, -1, 0, 0, 2},
        {"role=su", -1, 0, 0, -1, 0, 3, 2},
        {"role=s0u", -1, 0, 0, -1, 0, 2, 2},
        {"role=rvb", -1, 0, 0, -1, 0, 0x1c, 2},
        {"role=x", 0, 0, 0, -1, 0, 0, 2},
        {"fstree=mtree", -1, 0, 0, -1, 0, 0, 4},
        {"fstree=mtree,fstree=btree", -1, 0, 0, -1, 0, 0, 2},
        {"fstree=other", 0, 0, 0, -1, 0, 0, 2},
        {"encrypted,,role=s,", -1, 0, 0, -1, 1, 1, 2},
        {"encrypted,blocksize=4k,role=s", 10, 0, 0, -1, 1, 0, 2},
    };
    for (const VolRow &r : rows) {
        zemt_newfs_options_t o = fs_defaults();
        // The parser returns a pointer into its input, so the offset is only meaningful against
        // this same pointer.
        const char *s = r.str.c_str();
        EXPECT_EQ(at(s, zemt_newfs_options_parse(s, &o)), r.reject) << s;
        EXPECT_EQ(o.zno_reserve, r.reserve) << s;
        EXPECT_EQ(o.zno_quota, r.quota) << s;
        EXPECT_EQ(o.zno_index, r.index) << s;
        EXPECT_EQ(o.zno_flags, r.flags) << s;
        EXPECT_EQ(o.zno_role, r.role) << s;
        EXPECT_EQ(o.zno_fstree_type, r.fstree) << s;
    }
}

// One record is used throughout, so each step also shows that a new value replaces the one left by
// the step before.
TEST(VolumeOptions, NamesAndPasswords)
{
    zemt_newfs_options_t o = fs_defaults();
    std::string long_name(300, 'a');
    std::string s = "volname=" + long_name;
    EXPECT_EQ(zemt_newfs_options_parse(s.c_str(), &o), nullptr);
    // A name that is too long is cut to 255 bytes, not refused.
    EXPECT_EQ(std::string(o.zno_name), std::string(255, 'a'));

    // 254 ASCII bytes then a 3-byte character: the character does not fit whole.
    std::string utf = std::string(254, 'b') + "\xE2\x82\xAC" + "c";
    s = "volname=" + utf;
    EXPECT_EQ(zemt_newfs_options_parse(s.c_str(), &o), nullptr);
    // 254 + 3 is 257, over the limit of 255, so the whole character goes. The "c" after it would
    // have fitted but is dropped too, since the cut ends the name.
    EXPECT_EQ(std::string(o.zno_name), std::string(254, 'b'));
    // 252 + 3 bytes: exactly 255, kept.
    utf = std::string(252, 'b') + "\xE2\x82\xAC" + "c";
    s = "volname=" + utf;
    EXPECT_EQ(zemt_newfs_options_parse(s.c_str(), &o), nullptr);
    EXPECT_EQ(std::string(o.zno_name), std::string(252, 'b') + "\xE2\x82\xAC");

    // A space belongs to the value; only the comma ends it.
    s = "volname=Data Vol,encrypted";
    EXPECT_EQ(zemt_newfs_options_parse(s.c_str(), &o), nullptr);
    EXPECT_STREQ(o.zno_name, "Data Vol");
    EXPECT_EQ(zemt_newfs_options_parse("volname=", &o), nullptr);
    // An empty value is accepted and clears the earlier name.
    EXPECT_STREQ(o.zno_name, "");

    EXPECT_EQ(zemt_newfs_options_parse("password=", &o), nullptr);
    EXPECT_STREQ(o.zno_password, "");
    // 127 bytes is the longest password accepted.
    s = "password=" + std::string(127, 'p');
    EXPECT_EQ(zemt_newfs_options_parse(s.c_str(), &o), nullptr);
    EXPECT_EQ(std::string(o.zno_password), std::string(127, 'p'));
    s = "password=" + std::string(128, 'q');
    // Unlike a name, a password that is too long is refused, not cut.
    EXPECT_EQ(at(s.c_str(), zemt_newfs_options_parse(s.c_str(), &o)), 0);
    // The refused word left the earlier password in place.
    EXPECT_EQ(std::string(o.zno_password), std::string(127, 'p'));
}

struct MountRow {
    const char *str;
    long reject;   // -1 none, -2 the empty string
    uint32_t mount_flags;
    int32_t checkpoint;
    uint8_t flags;
};

// Later words win, so "ro,rw" ends with no flag. Some words are accepted without setting anything,
// such as "userquota" and "auto". In "ro,checkpoint=x" the refused word starts at 3, after "ro"
// and its comma.
TEST(MountOptions, Words)
{
    const MountRow rows[] = {
        {"checkpoint=3,skipsanity", -1, 0, 3, 0x1},
        {"skipsanity,checkpoint=3", -1, 0, 3, 0x1},
        {"demomode", -1, 0, -1, 0x4},
        {"nodev", -1, ZMNT_NODEV, -1, 0},
        {"dev", -1, 0, -1, 0},
        {"ro", -1, 0x1, -1, 0},
        {"rdonly", -1, 0x1, -1, 0},
        {"ro,rw", -1, 0, -1, 0},
        {"RO", -1, 0x1, -1, 0},
        {"noperm", -1, 0x200000, -1, 0},
        {"noowners", -1, 0x200000, -1, 0},
        {"noexec,nosuid,noatime,nobrowse", -1, ZMNT_NOEXEC | ZMNT_NOSUID | ZMNT_NOATIME | ZMNT_DONTBROWSE, -1, 0},
        {"union,automounted,defwrite,quarantine,protect", -1,
         ZMNT_UNION | ZMNT_AUTOMOUNTED | ZMNT_DEFWRITE | ZMNT_QUARANTINE | ZMNT_CPROTECT, -1, 0},
        {"userquota,groupquota,auto", -1, 0, -1, 0},
        {"checkpoint", 0, 0, -1, 0},
        {"ro,checkpoint=x", 3, 0, -1, 0},
        {"checkpoint=", 0, 0, -1, 0},
        {"checkpoint=99999999999", 0, 0, -1, 0},
        {"bogus", 0, 0, -1, 0},
        {"ro,update", 3, 0x1, -1, 0},
        {"ro,,skipsanity,", -1, 0x1, -1, 0x1},
        {"noskipsanity", -1, 0, -1, 0},
    };
    for (const MountRow &r : rows) {
        nx_mount_options_t o;
        // Parsing null first sets the defaults, which the second call then changes word by word.
        nx_mount_options_parse(nullptr, &o);
        const char *res = nx_mount_options_parse(r.str, &o);
        EXPECT_EQ(at(r.str, res), r.reject) << r.str;
        // Rows refused after the first word are checked only for the offset; their flag columns
        // are not compared.
        if (r.reject >= 0 && r.reject != 0)
            continue;
        // The same goes for the rows refused at a leading "checkpoint", which is 10 characters
        // long. What remains is the accepted rows and "bogus".
        if (r.reject == 0 && std::strncmp(r.str, "checkpoint", 10) == 0)
            continue;
        EXPECT_EQ(o.nmo_mount_flags, r.mount_flags) << r.str;
        EXPECT_EQ(o.nmo_checkpoint, r.checkpoint) << r.str;
        EXPECT_EQ(o.nmo_flags, r.flags) << r.str;
    }
}

TEST(MountOptions, KeepsDeviceHandleFlag)
{
    nx_mount_options_t o;
    nx_mount_options_parse(nullptr, &o);
    // Set directly in the record, not by an option word, so parsing must add to the flags and not
    // assign them.
    o.nmo_flags = NX_MOUNT_OPT_DEV_HANDLE;
    EXPECT_EQ(nx_mount_options_parse("demomode", &o), nullptr);
    EXPECT_EQ(o.nmo_flags, NX_MOUNT_OPT_DEV_HANDLE | NX_MOUNT_OPT_DEMO_MODE);
    // Words change only what they name.
    EXPECT_EQ(nx_mount_options_parse("ro", &o), nullptr);
    EXPECT_EQ(o.nmo_flags, NX_MOUNT_OPT_DEV_HANDLE | NX_MOUNT_OPT_DEMO_MODE);
    EXPECT_EQ(o.nmo_mount_flags, 1u);
}

// This parser takes "update", which the container's mount parser refuses, and refuses
// "skipsanity", which that one takes.
TEST(MountOptions, GenericWords)
{
    fs_mount_options_t o;
    fs_mount_options_parse(nullptr, &o);
    EXPECT_EQ(o.fmo_mount_flags, 0u);
    EXPECT_EQ(fs_mount_options_parse("update,ro,noowners", &o), nullptr);
    EXPECT_EQ(o.fmo_mount_flags, 0x10000u | 0x1u | 0x200000u);
    const char *s = "ro,skipsanity";
    // The refused word follows "ro" and a comma, hence 3.
    EXPECT_EQ(at(s, fs_mount_options_parse(s, &o)), 3);
}

// The table ends at the entry with a null name. A word matches with its "no" prefix and its
// "=value" left aside, so "nobeta=3" counts as "beta".
TEST(MountOptions, Check)
{
    const mntopt_t table[] = {{"alpha", 0, 1, 0}, {"beta", 0, 2, 0}, {nullptr, 0, 0, 0}};
    const char *s = "alpha,nobeta=3,gamma,beta";
    // With no name given, the result is the first word the table lacks: "gamma", after 5 + 1 + 8 +
    // 1 characters.
    EXPECT_EQ(at(s, mount_options_check(table, s, nullptr)), 15);
    // With a name given, the first word that matches it is returned even though the table has it:
    // "nobeta=3" at 6, before "gamma" is reached.
    EXPECT_EQ(at(s, mount_options_check(table, s, "beta")), 6);
    const char *ok = "alpha,,nobeta";
    EXPECT_EQ(mount_options_check(table, ok, nullptr), nullptr);
}

TEST(SizeString, AgainstNumfmt)
{
    const char *values[] = {"0", "1", "1K", "16K", "3M", "1G", "2G", "7T", "123456789", "4095T", "999G"};
    // The tool may not be installed. Without it the values are only required to parse, and the
    // fixed table below still checks exact results.
    bool have_numfmt = std::system("numfmt --version >/dev/null 2>&1") == 0;
    for (const char *v : values) {
        uint64_t ours = size_string_parse(v);
        EXPECT_NE(ours, ~0ull) << v;
        if (!have_numfmt)
            continue;
        // The iec setting reads suffixes as powers of 1024, as the parser under test does.
        std::string cmd = std::string("numfmt --from=iec ") + v;
        FILE *f = popen(cmd.c_str(), "r");
        ASSERT_NE(f, nullptr);
        char buf[64] = {0};
        ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
        pclose(f);
        EXPECT_EQ(ours, std::strtoull(buf, nullptr, 10)) << v;
    }
    // Failure is reported as ~0ull, so the number 18446744073709551615 cannot be told from it and
    // one less is the largest usable result. A single suffix letter may follow the digits; "12KB",
    // a sign, a fraction or a leading space fails. 17179869184T is 2^34 * 2^40, which overflows.
    struct Row {
        const char *text;
        uint64_t value;
    } rows[] = {
        {"16k", 16384}, {"2m", 2u << 20}, {"1g", 1u << 30}, {"1t", 1ull << 40},
        {"", ~0ull}, {"K", ~0ull}, {"12KB", ~0ull}, {"1.5G", ~0ull}, {"-1", ~0ull}, {" 1", ~0ull},
        {"18446744073709551615", ~0ull}, {"18446744073709551616", ~0ull}, {"17179869184T", ~0ull},
        {"18446744073709551614", ~0ull - 1},
    };
    for (const Row &r : rows)
        EXPECT_EQ(size_string_parse(r.text), r.value) << r.text;
    EXPECT_EQ(size_string_parse(nullptr), ~0ull);
}

// The splitter gets one string and two parsers and must bring each word to the record it belongs
// to. A word neither parser knows is refused.
TEST(FormatSplit, Examples)
{
    nx_format_options_t n = fmt_defaults();
    zemt_newfs_options_t v = fs_defaults();
    const char *s = "blocksize=16k,volname=Media,encrypted";
    EXPECT_EQ(format_options_split(s, nx_format_options_parse_any, &n, zemt_newfs_options_parse_any, &v), nullptr);
    EXPECT_EQ(n.nfo_block_size, 16384u);
    EXPECT_STREQ(v.zno_name, "Media");
    EXPECT_EQ(v.zno_flags, 1);

    const char *bad = "blocksize=16k,bogus";
    // "blocksize=16k" takes 13 characters and the comma one more, so "bogus" starts at 14.
    EXPECT_EQ(at(bad, format_options_split(bad, nx_format_options_parse_any, &n, zemt_newfs_options_parse_any, &v)),
              14);

    // "omap=" reaches both records.
    n = fmt_defaults();
    // Both records start again from the defaults, so the name and flags set above do not carry
    // over.
    v = fs_defaults();
    const char *om = "omap=mtree,fssize=1M";
    EXPECT_EQ(format_options_split(om, nx_format_options_parse_any, &n, zemt_newfs_options_parse_any, &v), nullptr);
    EXPECT_EQ(n.nfo_omap_type, 0x40000004u);
    EXPECT_EQ(v.zno_omap_type, 0x40000004u);
    // The size word sets the quota as well as the reserve.
    EXPECT_EQ(v.zno_quota, 1u << 20);

    // An empty string and one of bare commas hold no words, so there is nothing to refuse.
    EXPECT_EQ(format_options_split("", nx_format_options_parse_any, &n, zemt_newfs_options_parse_any, &v), nullptr);
    EXPECT_EQ(format_options_split(",,", nx_format_options_parse_any, &n, zemt_newfs_options_parse_any, &v), nullptr);
}

// Commas go only between words, so no words give an empty string, which the parsers accept.
std::string join(const std::vector<std::string> &w)
{
    std::string s;
    for (size_t i = 0; i < w.size(); i++)
        s += (i ? "," : "") + w[i];
    return s;
}

// Compares the splitter with each parser run alone on its own words in the same order. Repeated
// names such as "blocksize" and "role" make the order matter, since the last one wins.
TEST(FormatSplit, ShuffledWords)
{
    const std::vector<std::string> nx_words = {"blocksize=8k", "blocksize=16k", "blocksize=4096"};
    const std::vector<std::string> fs_words = {
        "fssize=1G", "fsquota=2G", "fsreserve=3M", "fsindex=4", "volname=Vol One", "encrypted",
        "effaceable", "case=insensitive", "role=su", "fstree=mtree", "password=secret", "role=b",
    };
    std::mt19937_64 rng(zemt_test::seed());
    zemt_test::FakeRandom fixed(5);
    // The defaults are made once and copied, so both sides of the byte comparison hold the same
    // uuid.
    const nx_format_options_t n0 = fmt_defaults();
    const zemt_newfs_options_t v0 = fs_defaults();
    unsigned rounds = 300 * zemt_test::scale();
    for (unsigned round = 0; round < rounds; round++) {
        std::vector<std::string> words, mine_nx, mine_fs;
        for (const auto &w : nx_words)
            if (rng() % 2)
                words.push_back(w);
        for (const auto &w : fs_words)
            if (rng() % 2)
                words.push_back(w);
        std::shuffle(words.begin(), words.end(), rng);
        // Three rounds in four contain an unknown word.
        bool with_unknown = rng() % 4 != 0;
        // The place may be anywhere from before the first word to after the last. Without an
        // unknown word it is the word count, so the loop below takes them all.
        size_t upos = with_unknown ? rng() % (words.size() + 1) : words.size();
        if (with_unknown)
            words.insert(words.begin() + static_cast<long>(upos), "frobnicate");
        // What each parser alone would see: its own words before the unknown one.
        for (size_t i = 0; i < upos; i++) {
            // The unknown word is never reached here, so whatever is not a container word must be
            // a volume word.
            if (std::find(nx_words.begin(), nx_words.end(), words[i]) != nx_words.end())
                mine_nx.push_back(words[i]);
            else
                mine_fs.push_back(words[i]);
        }
        std::string s = join(words);
        nx_format_options_t n = n0, n_alone = n0;
        zemt_newfs_options_t v = v0, v_alone = v0;
        const char *r =
            format_options_split(s.c_str(), nx_format_options_parse_any, &n, zemt_newfs_options_parse_any, &v);
        if (with_unknown) {
            ASSERT_NE(r, nullptr) << s;
            // The returned pointer runs on to the end of the string, so only the 10 characters of
            // the unknown word are compared.
            EXPECT_EQ(std::string(r).substr(0, 10), "frobnicate") << s;
        } else {
            EXPECT_EQ(r, nullptr) << s;
        }
        std::string sn = join(mine_nx), sf = join(mine_fs);
        // The strict parsers must take these strings whole, as each now holds only words of its
        // own kind.
        ASSERT_EQ(nx_format_options_parse(sn.c_str(), &n_alone), nullptr);
        ASSERT_EQ(zemt_newfs_options_parse(sf.c_str(), &v_alone), nullptr);
        // Comparing the whole records also catches a word that reached the wrong one, or one
        // applied after the unknown word.
        EXPECT_EQ(std::memcmp(&n, &n_alone, sizeof n), 0) << s;
        EXPECT_EQ(std::memcmp(&v, &v_alone, sizeof v), 0) << s;
    }
}

} // namespace
