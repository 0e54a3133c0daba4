// Parsers of the comma-separated option words of container format, volume
// creation and container mount.
#include "nx/options.h"

#include <strings.h>

#include <climits>
#include <cstring>

#include "nx/core_errors.h"
#include "nx/core_util.h"

namespace {

// One word of a comma-separated string: [begin, end), end at ',' or NUL.
struct Word {
    const char *begin = nullptr;
    const char *end = nullptr;
    size_t len() const { return static_cast<size_t>(end - begin); }
};

// The next non-empty word at or after p; false at the end of the string.
bool next_word(const char *&p, Word *w)
{
    // Runs of commas count as one separator, so ",,ro,,rw" yields "ro" and then "rw". The previous
    // call leaves p on the comma that ended its word, and this loop steps over it.
    while (*p == ',')
        p++;
    if (!*p)
        return false;
    w->begin = p;
    while (*p && *p != ',')
        p++;
    w->end = p;
    return true;
}

// Case-insensitive: the whole word equals `lit`.
bool word_is(const Word &w, const char *lit)
{
    // The lengths must be equal before the bytes are compared, so "ro" does not match the start of
    // "role=s".
    size_t n = std::strlen(lit);
    return w.len() == n && strncasecmp(w.begin, lit, n) == 0;
}

// Case-insensitive prefix ending in '='; on a match *val is the rest.
bool word_prefix(const Word &w, const char *prefix, Word *val)
{
    size_t n = std::strlen(prefix);
    if (w.len() < n || strncasecmp(w.begin, prefix, n) != 0)
        return false;
    // The value may be empty, as in "fsindex=", so each caller has to cope with a zero length.
    val->begin = w.begin + n;
    val->end = w.end;
    return true;
}

// Copy a value into a NUL-terminated buffer; false when it does not fit.
bool copy_value(const Word &v, char *buf, size_t cap)
{
    // A length equal to cap fails too, because the terminating NUL needs a byte: a 64-byte buffer
    // holds at most 63 characters.
    if (v.len() >= cap)
        return false;
    std::memcpy(buf, v.begin, v.len());
    buf[v.len()] = 0;
    return true;
}

// A word ends at a comma, not at a NUL, while size_string_parse reads a terminated string, hence
// the copy. A value of 64 or more characters gives all ones, the same result as a malformed size.
uint64_t parse_size_word(const Word &v)
{
    char buf[64];
    if (!copy_value(v, buf, sizeof buf))
        return ~0ull;
    return size_string_parse(buf);
}

// Compares whole words and leaves *type alone when none matches. The format parsers therefore call
// it last in their chains and treat false as an unknown word.
bool parse_omap(const Word &w, uint32_t *type)
{
    if (word_is(w, "omap=btree") || word_is(w, "omap=physical")) {
        *type = 0x40000002;
        return true;
    }
    if (word_is(w, "omap=ephemeral")) {
        *type = 0x80000002;
        return true;
    }
    if (word_is(w, "omap=mtree")) {
        *type = 0x40000004;
        return true;
    }
    return false;
}

// Decimal digits only, at most max.
bool parse_decimal(const Word &v, uint64_t max, uint64_t *out)
{
    if (v.len() == 0)
        return false;
    uint64_t n = 0;
    for (const char *p = v.begin; p < v.end; p++) {
        if (*p < '0' || *p > '9')
            return false;
        if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, static_cast<uint64_t>(*p - '0'), &n))
            return false;
        // Checked after each digit, so n stays within max before the next multiplication. With max
        // 2147483647, the input 2147483648 passes as 214748364 and fails on its last digit.
        if (n > max)
            return false;
    }
    *out = n;
    return true;
}

// Length of the longest prefix of at most max bytes that does not end in
// the middle of a UTF-8 character.
size_t utf8_cut(const char *s, size_t len, size_t max)
{
    if (len <= max)
        return len;
    // Here len > max, so s[max] is still inside the string. With max 255 and a three-byte
    // character at offsets 254 to 256, s[255] is a continuation byte, cut drops to 254, and the
    // lead byte there ends the loop: 254 bytes are kept.
    size_t cut = max;
    // s[cut] is the first byte left out: while it continues a character,
    // that character started inside the kept part and must go too.
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80)
        cut--;
    return cut;
}

// ---- Mount words ---------------------------------------------------------------------------

enum : uint32_t { OPT_SKIPSANITY = 0x1, OPT_CHECKPOINT = 0x2, OPT_DEMOMODE = 0x4 };

// Rows with m_inverse set are listed by their positive word but carry the negative flag: "dev"
// clears ZMNT_NODEV and "nodev" sets it. Rows with flag 0 are accepted and change nothing.
const mntopt_t kStdWords[] = {
    {"userquota", 0, 0, 0},
    {"groupquota", 0, 0, 0},
    {"ro", 0, ZMNT_RDONLY, 0},
    {"rw", 1, ZMNT_RDONLY, 0},
    {"auto", 0, 0, 0},
    {"dev", 1, ZMNT_NODEV, 0},
    {"exec", 1, ZMNT_NOEXEC, 0},
    {"suid", 1, ZMNT_NOSUID, 0},
    {"rdonly", 0, ZMNT_RDONLY, 0},
    {"union", 0, ZMNT_UNION, 0},
    {"browse", 1, ZMNT_DONTBROWSE, 0},
    {"automounted", 0, ZMNT_AUTOMOUNTED, 0},
    {"defwrite", 0, ZMNT_DEFWRITE, 0},
    {"atime", 1, ZMNT_NOATIME, 0},
    {"perm", 1, ZMNT_NOOWNERS, 0},
    {"owners", 1, ZMNT_NOOWNERS, 0},
    {"quarantine", 0, ZMNT_QUARANTINE, 0},
    {"protect", 0, ZMNT_CPROTECT, 0},
};

constexpr size_t kStdCount = sizeof kStdWords / sizeof kStdWords[0];

// The last column routes these bits to the alternate flag word, so they never mix with the ZMNT_
// mount flags, whose low bits have the same values.
const mntopt_t kContainerWords[] = {
    {"skipsanity", 0, OPT_SKIPSANITY, 1},
    {"checkpoint", 0, OPT_CHECKPOINT, 1},
    {"demomode", 0, OPT_DEMOMODE, 1},
};

const mntopt_t kUpdateWord = {"update", 0, ZMNT_UPDATE, 0};

// The extra four rows fit the larger user, the container table: three container words and the
// terminator. add does no bounds check, so a new container word needs a larger array.
struct MountTable {
    mntopt_t rows[kStdCount + 4];
    size_t n = 0;
    void add(const mntopt_t &r) { rows[n++] = r; }
    // Writes the null m_option at which mount_lookup stops. It does not advance n, so it has to
    // come after the last add.
    void finish() { rows[n] = mntopt_t{nullptr, 0, 0, 0}; }
};

MountTable nx_mount_table()
{
    MountTable t;
    for (const mntopt_t &r : kStdWords)
        t.add(r);
    for (const mntopt_t &r : kContainerWords)
        t.add(r);
    t.finish();
    return t;
}

// "update" is known only to this table; nx_mount_options_parse reports it as an unknown word.
MountTable fs_mount_table()
{
    MountTable t;
    for (const mntopt_t &r : kStdWords)
        t.add(r);
    t.add(kUpdateWord);
    t.finish();
    return t;
}

// The name part of a mount word: a leading "no" removed (*negated set),
// everything from '=' on ignored.
Word mount_word_name(const Word &w, bool *negated)
{
    Word n = w;
    *negated = false;
    if (n.len() >= 2 && strncasecmp(n.begin, "no", 2) == 0) {
        n.begin += 2;
        *negated = true;
    }
    const char *eq = static_cast<const char *>(std::memchr(n.begin, '=', n.len()));
    if (eq)
        n.end = eq;
    return n;
}

// The scan ends only at a null m_option, so an unterminated table would be read past its end. The
// result points into the table and lives no longer than it does.
const mntopt_t *mount_lookup(const mntopt_t *table, const Word &name)
{
    for (const mntopt_t *m = table; m->m_option; m++)
        if (word_is(name, m->m_option))
            return m;
    return nullptr;
}

// getmntopts with its messages silenced: known words set or clear their
// flag ("no" and the row's inverse sense negate), unknown words are ignored.
void getmntopts_quiet(const char *str, const mntopt_t *table, uint32_t *flags, uint32_t *altflags)
{
    const char *p = str;
    Word w;
    while (next_word(p, &w)) {
        bool neg;
        Word name = mount_word_name(w, &neg);
        const mntopt_t *m = mount_lookup(table, name);
        if (!m) {
            // A word that itself starts with "no" may be in the table whole.
            neg = false;
            const char *eq = static_cast<const char *>(std::memchr(w.begin, '=', w.len()));
            Word whole{w.begin, eq ? eq : w.end};
            m = mount_lookup(table, whole);
            if (!m)
                continue;
        }
        // Trace for "nodev": the name is "dev" with neg true, the inverse row flips neg to false,
        // and ZMNT_NODEV is set. Plain "dev" ends with neg true and clears it.
        if (m->m_inverse)
            neg = !neg;
        // Words apply in string order, so the later one wins: "ro,rw" leaves ZMNT_RDONLY clear.
        uint32_t *target = m->m_altloc ? altflags : flags;
        if (neg)
            *target &= ~m->m_flag;
        else
            *target |= m->m_flag;
    }
}

} // namespace

// ---- size_string_parse ---------------------------------------------------------------------------

uint64_t size_string_parse(const char *text)
{
    // All ones doubles as the error mark, so that number cannot be told from a failure when given
    // as a size.
    const uint64_t bad = ~0ull;
    if (!text)
        return bad;
    const char *p = text;
    uint64_t n = 0;
    bool digits = false;
    for (; *p >= '0' && *p <= '9'; p++) {
        digits = true;
        if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, static_cast<uint64_t>(*p - '0'), &n))
            return bad;
    }
    if (!digits)
        return bad;
    unsigned shift = 0;
    switch (*p) {
    case 0: return n;
    case 'k': case 'K': shift = 10; break;
    case 'm': case 'M': shift = 20; break;
    case 'g': case 'G': shift = 30; break;
    case 't': case 'T': shift = 40; break;
    default: return bad;
    }
    // Exactly one suffix letter may follow the digits: "4k" is 4096, while "4kb" fails. Reading
    // p[1] is in bounds because *p is a suffix letter here, not the NUL.
    if (p[1] != 0)
        return bad;
    // Tests before shifting, since the shift would silently drop high bits. For "t" the limit is
    // 16777215; 16777216t would be 2 to the 64th and is refused.
    if (n > (bad >> shift))
        return bad;
    return n << shift;
}

// ---- Container format ------------------------------------------------------------------------------

const char *nx_format_options_parse(const char *str, nx_format_options_t *o)
{
    // Only this branch generates the UUID, so a caller first passes null to fill the record and
    // then passes the user's string.
    if (!str) {
        core_uuid_generate(o->nfo_uuid);
        o->nfo_block_size = 0;
        o->nfo_omap_type = NX_OMAP_TYPE_DEFAULT;
        return nullptr;
    }
    const char *p = str;
    Word w, v;
    while (next_word(p, &w)) {
        if (word_prefix(w, "blocksize=", &v)) {
            uint64_t bs = parse_size_word(v);
            // The upper bound also catches the all-ones error value. The last test keeps powers of
            // two: 4096 & 4095 is 0, but 6144 & 6143 is 4096, so 6144 is rejected.
            if (bs < 2048 || bs > 65536 || (bs & (bs - 1)) != 0)
                return w.begin;
            o->nfo_block_size = static_cast<uint32_t>(bs);
        } else if (!parse_omap(w, &o->nfo_omap_type)) {
            return w.begin;
        }
    }
    return nullptr;
}

// ---- Whole values -------------------------------------------------------------------------------

// The name and the password come from command-line options that take their
// value whole: a comma is part of the value, never the start of another word.
void zemt_newfs_options_set_name(zemt_newfs_options_t *o, const char *name)
{
    // The cut leaves at most 255 bytes, so the memset below writes at least one zero, which
    // terminates the name.
    size_t n = utf8_cut(name, std::strlen(name), ZEMT_NEWFS_NAME_LEN - 1);
    std::memcpy(o->zno_name, name, n);
    std::memset(o->zno_name + n, 0, ZEMT_NEWFS_NAME_LEN - n);
}

int zemt_newfs_options_set_password(zemt_newfs_options_t *o, const char *password)
{
    size_t n = std::strlen(password);
    if (n > ZEMT_NEWFS_PASSWORD_LEN - 1)
        return ZE_EINVAL;
    std::memcpy(o->zno_password, password, n);
    // Clearing the whole tail terminates the string and also wipes what remains of a longer
    // password set earlier.
    std::memset(o->zno_password + n, 0, ZEMT_NEWFS_PASSWORD_LEN - n);
    return 0;
}

// ---- Volume creation -----------------------------------------------------------------------------------

const char *zemt_newfs_options_parse(const char *str, zemt_newfs_options_t *o)
{
    // The defaults start from zero, so quota, reserve, flags, role and password are all empty; the
    // lines below set only the fields whose default differs.
    if (!str) {
        std::memset(o, 0, sizeof *o);
        core_uuid_generate(o->zno_uuid);
        o->zno_omap_type = NX_OMAP_TYPE_DEFAULT;
        o->zno_fstree_type = 2;
        o->zno_extentref_type = NX_OMAP_TYPE_DEFAULT;
        o->zno_snap_meta_type = NX_OMAP_TYPE_DEFAULT;
        o->zno_index = -1;
        std::strcpy(o->zno_name, "untitled");
        return nullptr;
    }
    const char *p = str;
    Word w, v;
    while (next_word(p, &w)) {
        if (word_prefix(w, "fssize=", &v)) {
            uint64_t n = parse_size_word(v);
            if (n == ~0ull)
                return w.begin;
            // Sets both limits, so order matters: "fssize=10g,fsquota=20g" reserves 10g with a
            // quota of 20g, while the reverse order ends with 10g for both.
            o->zno_reserve = n;
            o->zno_quota = n;
        } else if (word_prefix(w, "fsreserve=", &v)) {
            uint64_t n = parse_size_word(v);
            if (n == ~0ull)
                return w.begin;
            o->zno_reserve = n;
        } else if (word_prefix(w, "fsquota=", &v)) {
            uint64_t n = parse_size_word(v);
            if (n == ~0ull)
                return w.begin;
            o->zno_quota = n;
        } else if (word_prefix(w, "fsindex=", &v)) {
            uint64_t n;
            if (!parse_decimal(v, INT32_MAX, &n))
                return w.begin;
            o->zno_index = static_cast<int32_t>(n);
        } else if (word_prefix(w, "volname=", &v)) {
            size_t n = utf8_cut(v.begin, v.len(), ZEMT_NEWFS_NAME_LEN - 1);
            std::memcpy(o->zno_name, v.begin, n);
            std::memset(o->zno_name + n, 0, ZEMT_NEWFS_NAME_LEN - n);
        } else if (word_prefix(w, "password=", &v)) {
            // Too long a password is rejected before anything is copied, unlike a volume name,
            // which is shortened.
            if (v.len() > ZEMT_NEWFS_PASSWORD_LEN - 1)
                return w.begin;
            std::memcpy(o->zno_password, v.begin, v.len());
            std::memset(o->zno_password + v.len(), 0, ZEMT_NEWFS_PASSWORD_LEN - v.len());
        } else if (word_prefix(w, "role=", &v)) {
            // The letters gather in a local, so a bad letter leaves zno_role as it was. Each
            // "role=" word replaces the previous one, and '0' drops the letters before it: "s0u"
            // gives only ZEMT_ROLE_USER.
            uint16_t role = 0;
            for (const char *c = v.begin; c < v.end; c++) {
                switch (*c) {
                case 's': case 'S': role |= ZEMT_ROLE_SYSTEM; break;
                case 'u': case 'U': role |= ZEMT_ROLE_USER; break;
                case 'r': case 'R': role |= ZEMT_ROLE_RECOVERY; break;
                case 'v': case 'V': role |= ZEMT_ROLE_VM; break;
                case 'b': case 'B': role |= ZEMT_ROLE_PREBOOT; break;
                case '0': role = 0; break;
                default: return w.begin;
                }
            }
            o->zno_role = role;
        } else if (word_is(w, "fstree=btree")) {
            // Both fstree words put the extentref and snap_meta types back to the same default;
            // they differ only in the tree type.
            o->zno_fstree_type = 2;
            o->zno_extentref_type = NX_OMAP_TYPE_DEFAULT;
            o->zno_snap_meta_type = NX_OMAP_TYPE_DEFAULT;
        } else if (word_is(w, "fstree=mtree")) {
            o->zno_fstree_type = 4;
            o->zno_extentref_type = NX_OMAP_TYPE_DEFAULT;
            o->zno_snap_meta_type = NX_OMAP_TYPE_DEFAULT;
        } else if (word_is(w, "encrypted")) {
            o->zno_flags |= ZEMT_NEWFS_ENCRYPTED;
        } else if (word_is(w, "effaceable")) {
            o->zno_flags |= ZEMT_NEWFS_EFFACEABLE;
        } else if (word_is(w, "case=insensitive")) {
            o->zno_flags |= ZEMT_NEWFS_CASE_INSENSITIVE;
        } else if (word_is(w, "case=sensitive")) {
            // The complement is computed as int, hence the cast back to 16 bits. Of several
            // "case=" words the last one decides.
            o->zno_flags &= static_cast<uint16_t>(~ZEMT_NEWFS_CASE_INSENSITIVE);
        } else if (!parse_omap(w, &o->zno_omap_type)) {
            return w.begin;
        }
    }
    return nullptr;
}

// ---- Mount -------------------------------------------------------------------------------------------

const char *mount_options_check(const mntopt_t *table, const char *str, const char *word)
{
    const char *p = str;
    Word w;
    while (next_word(p, &w)) {
        bool neg;
        Word name = mount_word_name(w, &neg);
        // Tested before the table lookup, and the name has already lost its "=...", so
        // "checkpoint=7" matches "checkpoint". An unknown word standing earlier is returned
        // instead, so the caller must look at what it got.
        if (word && word_is(name, word))
            return w.begin;
        if (mount_lookup(table, name))
            continue;
        const char *eq = static_cast<const char *>(std::memchr(w.begin, '=', w.len()));
        Word whole{w.begin, eq ? eq : w.end};
        if (word && word_is(whole, word))
            return w.begin;
        // Rejected only when the word is unknown both with its leading "no" removed and as
        // written.
        if (!mount_lookup(table, whole))
            return w.begin;
    }
    return nullptr;
}

// Works in two passes: getmntopts_quiet applies the known words and skips the rest, then
// mount_options_check finds the first unknown one. The record is thus updated even when an unknown
// word is reported, except where a checkpoint word is in effect and its check fails, which returns
// before any write.
const char *nx_mount_options_parse(const char *str, nx_mount_options_t *o)
{
    if (!str) {
        o->nmo_mount_flags = 0;
        o->nmo_checkpoint = -1;
        // This also clears NX_MOUNT_OPT_DEV_HANDLE, so a caller sets that bit after asking for the
        // defaults.
        o->nmo_flags = 0;
        std::memset(o->nmo_pad, 0, sizeof o->nmo_pad);
        return nullptr;
    }
    MountTable t = nx_mount_table();
    uint32_t flags = o->nmo_mount_flags;
    // NX_MOUNT_OPT_DEV_HANDLE and OPT_CHECKPOINT are both 0x2. Without the mask, a record holding
    // an open device handle would look as if a checkpoint word had been given.
    uint32_t opt = o->nmo_flags & (OPT_SKIPSANITY | OPT_DEMOMODE);
    getmntopts_quiet(str, t.rows, &flags, &opt);
    if (opt & OPT_CHECKPOINT) {
        const char *at = mount_options_check(t.rows, str, "checkpoint");
        if (!at)
            return "";
        Word w, v;
        const char *q = at;
        next_word(q, &w);
        uint64_t n;
        // A bare "checkpoint" sets the bit but has no number and is rejected here, as is an
        // unknown word found ahead of it. With two checkpoint words, the number of the first one
        // counts.
        if (!word_prefix(w, "checkpoint=", &v) || !parse_decimal(v, INT32_MAX, &n))
            return at;
        o->nmo_checkpoint = static_cast<int32_t>(n);
    }
    o->nmo_mount_flags = flags;
    // The handle bit comes from the old record, since no word controls it. OPT_CHECKPOINT is
    // masked out because, stored here, it would read as the handle bit.
    o->nmo_flags = static_cast<uint8_t>((o->nmo_flags & NX_MOUNT_OPT_DEV_HANDLE) | (opt & (OPT_SKIPSANITY | OPT_DEMOMODE)));
    return mount_options_check(t.rows, str, nullptr);
}

const char *fs_mount_options_parse(const char *str, fs_mount_options_t *o)
{
    if (!str) {
        o->fmo_mount_flags = 0;
        o->fmo_alt_flags = 0;
        return nullptr;
    }
    MountTable t = fs_mount_table();
    // Flags are changed in place, starting from the record's current values, and stay changed even
    // if the check below reports an unknown word. No row of this table uses the alternate word.
    getmntopts_quiet(str, t.rows, &o->fmo_mount_flags, &o->fmo_alt_flags);
    return mount_options_check(t.rows, str, nullptr);
}

// ---- Split ----------------------------------------------------------------------------------------------

namespace {

struct Cursor {
    size_t pos = 0;
    bool stuck = false;   // parsed from an earlier point and stopped here
};

// Steps over one word and the comma after it. At the last word it gives the offset of the NUL,
// which equals the string's length.
size_t after_word(const char *str, size_t pos)
{
    const char *p = str + pos;
    while (*p && *p != ',')
        p++;
    if (*p == ',')
        p++;
    return static_cast<size_t>(p - str);
}

} // namespace

// Runs each parser until it rejects a word, then lets it skip that word once the other has passed
// it. For "blocksize=4096,fssize=1g", the container parser stops at 15 and the volume parser at 0;
// the volume parser skips to 15 and reaches the end at 24, then the container parser skips there
// too. A word both accept, such as "omap=mtree", lands in both records, and words applied before a
// failure stay applied.
const char *format_options_split(const char *str, nx_format_parser_fn nx_parse, void *nx_record,
                                 nx_format_parser_fn fs_parse, void *fs_record)
{
    if (!str)
        return nullptr;
    const size_t len = std::strlen(str);
    Cursor c[2];
    nx_format_parser_fn parse[2] = {nx_parse, fs_parse};
    void *rec[2] = {nx_record, fs_record};
    for (;;) {
        // A word one parser stopped at but the other went past was accepted.
        for (int i = 0; i < 2; i++) {
            Cursor &me = c[i], &other = c[1 - i];
            if (me.stuck && me.pos < other.pos) {
                me.pos = after_word(str, me.pos);
                me.stuck = false;
            }
        }
        // Both stopped at the same place: either the end of the string or a word neither takes.
        if (c[0].stuck && c[1].stuck && c[0].pos == c[1].pos)
            return c[0].pos >= len ? nullptr : str + c[0].pos;
        // At least one parser is free here: two stuck at different offsets would have had the one
        // behind released above. If both are free, the one behind runs first.
        int i;
        if (c[0].stuck)
            i = 1;
        else if (c[1].stuck)
            i = 0;
        else
            i = c[1].pos < c[0].pos ? 1 : 0;
        // The pointer passed is never null, even at the end of the string, so a parser cannot fall
        // into its defaults branch and overwrite the record.
        const char *r = parse[i](str + c[i].pos, rec[i]);
        c[i].pos = r ? static_cast<size_t>(r - str) : len;
        c[i].stuck = true;
    }
}

// The void pointer carries no type check: the record given to the splitter beside this adapter
// must be an nx_format_options_t.
const char *nx_format_options_parse_any(const char *str, void *record)
{
    return nx_format_options_parse(str, static_cast<nx_format_options_t *>(record));
}

const char *zemt_newfs_options_parse_any(const char *str, void *record)
{
    return zemt_newfs_options_parse(str, static_cast<zemt_newfs_options_t *>(record));
}
