// Name normalisation for case-insensitive lookups and the CRC32C name hash.
#include "nx/jobj/name_hash.h"

#include <array>
#include <atomic>

#include "nx/core_errors.h"
#include "nx/jobj/unicode_table.h"

namespace {

// Turns UTF-8 names into case-folded, decomposed runs of code points for hashing or comparison,
// and computes CRC32C. A name passes through utf8_decode_char, then unicode_decompose_char with
// its table lookups, and run_reader gathers the results into runs, each ending before the next
// code point of class 0. normalizeCaseFoldAndHash hands each run to a callback, while
// normalizeCaseFoldAndCompare steps two readers side by side. The CRC code is separate: its
// callers pass the running value in, and its tables need no set-up at run time.
constexpr uint32_t kCastagnoli = 0x82F63B78u;

constexpr std::array<std::array<uint32_t, 256>, 8> make_crc_tables()
{
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ kCastagnoli : c >> 1;
        t[0][i] = c;
    }
    // Slicing tables: t[k][i] is the CRC of byte i followed by k zero bytes.
    for (int k = 1; k < 8; k++)
        for (uint32_t i = 0; i < 256; i++)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr auto kCrcTables = make_crc_tables();
static_assert(kCrcTables[0][1] == 0xF26B8303u, "CRC32C table");

using crc_update_fn = uint32_t (*)(uint32_t, const void *, size_t);
std::atomic<crc_update_fn> g_crc_update{nullptr};

} // namespace

void crc32c_init(void)
{
    // The table is a compile-time constant; publishing the update function
    // is the mark that hashing is ready.
    crc_update_fn expected = nullptr;
    // Only the first call finds null and stores; later ones change nothing. Release pairs with the
    // acquire load in crc32c_is_initialised.
    g_crc_update.compare_exchange_strong(expected, &crc32c_update, std::memory_order_release);
}

bool crc32c_is_initialised(void)
{
    return g_crc_update.load(std::memory_order_acquire) != nullptr;
}

uint32_t crc32c_update(uint32_t crc, const void *bytes, size_t length)
{
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    const auto &t = kCrcTables;
    while (length >= 8) {
        // Bytes are assembled by shifts, so neither alignment nor host byte order matters. The old
        // crc touches just the first four bytes, being 32 bits wide.
        uint32_t lo = (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24) ^ crc;
        uint32_t hi = uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
        // Each byte uses the table for the number of bytes after it in the block: p[0] has seven
        // behind it, so t[7]; p[7] has none, so t[0].
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        length -= 8;
    }
    if (length >= 4) {
        // One code point of a normalised name.
        uint32_t w = (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24) ^ crc;
        crc = t[3][w & 0xFF] ^ t[2][(w >> 8) & 0xFF] ^ t[1][(w >> 16) & 0xFF] ^ t[0][w >> 24];
        p += 4;
        length -= 4;
    }
    while (length--)
        crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

// ---- UTF-8 ---------------------------------------------------------------------

int32_t utf8_decode_char(uint8_t lead, const uint8_t **cursor, const uint8_t *end)
{
    static constexpr uint32_t kMinForLength[4] = {0, 0x80, 0x800, 0x10000};
    const uint8_t *p = *cursor;
    auto cont = [](uint8_t b) { return (b & 0xC0) == 0x80; };

    // In this range three bytes can be neither overlong nor a surrogate, so no further check is
    // needed: E4 B8 AD gives 0x4000 | 0xE00 | 0x2D = 0x4E2D. A failed test falls through to the
    // general path, which rejects it.
    if (lead >= 0xE1 && lead <= 0xEC && end - p >= 2 && cont(p[0]) && cont(p[1])) {
        *cursor = p + 2;
        return int32_t((lead & 0xF) << 12 | (p[0] & 0x3F) << 6 | (p[1] & 0x3F));
    }
    if (lead >= 0xC2 && lead <= 0xDF && end - p >= 1 && cont(p[0])) {
        *cursor = p + 1;
        return int32_t((lead & 0x1F) << 6 | (p[0] & 0x3F));
    }
    int follow = lead >= 0xC0 && lead <= 0xDF ? 1 : lead >= 0xE0 && lead <= 0xEF ? 2 : lead >= 0xF0 && lead <= 0xF7 ? 3 : 0;
    if (follow == 0 || end - p < follow)
        return -1;
    uint32_t v = lead & (0x3F >> follow);
    for (int i = 0; i < follow; i++) {
        if (!cont(p[i]))
            return -1;
        v = v << 6 | (p[i] & 0x3F);
        if (i == 0) {
            // After one continuation byte v is the code point without its low 12 bits, so the
            // limit shows early: F4 90 gives 0x110 and fails, F4 8F gives 0x10F and passes.
            if (follow == 3 && v >= 0x110)
                return -1; // beyond U+10FFFF
            if (follow == 2 && v >= 0x360 && v <= 0x37F)
                return -1; // surrogate
        }
    }
    if (v < kMinForLength[follow])
        return -1; // overlong
    *cursor = p + follow;
    return int32_t(v);
}

// ---- Table lookup ----------------------------------------------------------------

namespace {

// Three-level lookup by the high bits, the next 4 and the low 4. An entry with UNICODE_UNIFORM
// ends it early: its other bits are the record index shared by the whole block of 256 or 16 code
// points.
inline const unicode_rec &table_rec(uint32_t b)
{
    uint16_t v = unicode_l1[b >> 8];
    if (!(v & UNICODE_UNIFORM)) {
        v = unicode_l2[v][(b >> 4) & 0xF];
        if (!(v & UNICODE_UNIFORM))
            return unicode_recs[unicode_l3[v][b & 0xF]];
    }
    return unicode_recs[v & ~UNICODE_UNIFORM];
}

// Table index of a code point, or false for one the table marks invalid by range.
inline bool table_index(uint32_t cp, uint32_t *b)
{
    if (cp < UNICODE_REMAP_LIMIT) {
        *b = cp;
        return true;
    }
    if (cp >= UNICODE_TAG_FIRST && cp <= UNICODE_TAG_LAST) {
        *b = cp - UNICODE_TAG_REMAP;
        return true;
    }
    return false;
}

// Class of a code point that appears inside an expansion.
inline uint8_t class_in_expansion(uint32_t cp)
{
    // Iota from a folded iota subscript keeps the subscript's class, so it
    // stays with the marks of its base letter.
    if (cp == 0x3B9)
        return 240;
    uint32_t b;
    if (!table_index(cp, &b))
        return 0;
    const unicode_rec &r = table_rec(b);
    return r.kind == UNICODE_REC_SAME || r.kind == UNICODE_REC_SEQ ? r.cls : 0;
}

} // namespace

int unicode_decompose_char(uint32_t cp, uint32_t out[4], uint8_t classes[4])
{
    if (cp > 0x10FFFF)
        return -1;
    if (cp >= 0xF0000) {
        // The last two code points of each plane are rejected, such as 0xFFFFE and 0x10FFFF; the
        // rest of these two planes bypass the table as themselves with class 0.
        if ((cp & 0xFFFE) == 0xFFFE)
            return -1;
        out[0] = cp;
        classes[0] = 0;
        return 1;
    }
    uint32_t b;
    if (!table_index(cp, &b))
        return -1;
    const unicode_rec &r = table_rec(b);
    switch (r.kind) {
    case UNICODE_REC_SAME:
        out[0] = cp;
        classes[0] = r.cls;
        return 1;
    case UNICODE_REC_HANGUL: {
        if (cp < 0xAC00 || cp > 0xD7A3)
            return -1;
        // A syllable is computed, with 28 finals per vowel and 588 = 21 x 28 per lead. U+D55C
        // gives s = 10588, so 18, 0 and 4: 0x1112, 0x1161, 0x11AB. A remainder of 0 means no
        // final, hence two results.
        uint32_t s = cp - 0xAC00;
        out[0] = 0x1100 + s / 588;
        out[1] = 0x1161 + (s % 588) / 28;
        classes[0] = classes[1] = 0;
        if (s % 28 == 0)
            return 2;
        out[2] = 0x11A7 + s % 28;
        classes[2] = 0;
        return 3;
    }
    case UNICODE_REC_SEQ:
        if (r.count < 1 || r.count > 4)
            return 0;
        for (int i = 0; i < r.count; i++) {
            out[i] = unicode_pool[r.off + i];
            classes[i] = i == 0 ? r.cls : class_in_expansion(out[i]);
        }
        return r.count;
    default:
        return -1;
    }
}

// ---- Runs --------------------------------------------------------------------------

namespace {

// RUN_OK_THEN_BAD delays the error by one run, so a finished run still reaches the callback or the
// comparison.
enum run_status {
    RUN_END,        // input exhausted, no run
    RUN_OK,         // a complete run
    RUN_OK_THEN_BAD, // a complete run; the character after it is invalid
    RUN_BAD,        // invalid input inside the run
};

// Holds its place between next_run calls: pend from ipend up to npend waits for placement, and the
// first n entries of run are the latest run, overwritten by the next call. The name is borrowed
// and must outlive the reader.
struct run_reader {
    const uint8_t *p;
    const uint8_t *end;
    uint32_t pend[4];   // code points of the current character not yet placed
    uint8_t pend_cls[4];
    int npend = 0;
    int ipend = 0;
    bool bad = false;   // the next character is invalid

    uint32_t run[NAME_RUN_MAX];
    uint8_t cls[NAME_RUN_MAX];
    size_t n = 0;

    run_reader(const uint8_t *name, size_t length) : p(name), end(name + length) {}

    // Decode the next character into pend; false for invalid input.
    bool next_char()
    {
        uint8_t c = *p++;
        if (c < 0x80) {
            if (c == 0 || c == '/')
                return false;
            pend[0] = (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
            pend_cls[0] = 0;
            npend = 1;
        } else {
            int32_t cp = utf8_decode_char(c, &p, end);
            if (cp < 0)
                return false;
            int k = unicode_decompose_char(uint32_t(cp), pend, pend_cls);
            if (k <= 0)
                return false;
            npend = k;
        }
        ipend = 0;
        return true;
    }

    void canonical_order()
    {
        bool ordered = true;
        for (size_t i = 1; i < n && ordered; i++)
            ordered = cls[i] >= cls[i - 1];
        if (ordered)
            return;
        // Stable insertion (exchange) sort by class; equal classes keep order.
        for (size_t i = 1; i < n; i++) {
            // Strict comparison keeps equal classes in place: classes 0, 230, 220 become 0, 220,
            // 230, and a leading 0 never moves.
            for (size_t j = i; j > 0 && cls[j] < cls[j - 1]; j--) {
                std::swap(cls[j], cls[j - 1]);
                std::swap(run[j], run[j - 1]);
            }
        }
    }

    run_status next_run()
    {
        n = 0;
        if (bad)
            return RUN_BAD;
        for (;;) {
            if (ipend == npend) {
                if (p == end)
                    break;
                if (!next_char()) {
                    bad = true;
                    if (n == 0)
                        return RUN_BAD;
                    canonical_order();
                    return RUN_OK_THEN_BAD;
                }
            }
            // ipend is not advanced, so the starter stays pending and opens the next call's run.
            // One character may thus span runs: the parts of a Hangul syllable all have class 0,
            // so each begins its own.
            if (pend_cls[ipend] == 0 && n > 0)
                break; // a starter begins the next run
            // Tested after the starter check, so exactly 32 code points followed by a starter
            // still form a run; a further mark fails.
            if (n == NAME_RUN_MAX) {
                bad = true;
                return RUN_BAD;
            }
            run[n] = pend[ipend];
            cls[n] = pend_cls[ipend];
            n++;
            ipend++;
        }
        if (n == 0)
            return RUN_END;
        canonical_order();
        return RUN_OK;
    }
};

} // namespace

int normalizeCaseFoldAndHash(const uint8_t *name, size_t length, name_run_fn fn, void *ctx)
{
    if (!name && length)
        return ZE_EINVAL;
    run_reader r(name, length);
    for (;;) {
        run_status s = r.next_run();
        if (s == RUN_END)
            return 0;
        if (s == RUN_BAD)
            return ZE_EINVAL;
        // fn must use or copy the code points before it returns, as the next run reuses the array.
        fn(r.run, r.n * sizeof(uint32_t), ctx);
        if (s == RUN_OK_THEN_BAD)
            return ZE_EINVAL;
    }
}

int normalizeCaseFoldAndCompare(const uint8_t *name1, size_t length1, const uint8_t *name2, size_t length2,
                                int *equal)
{
    if ((!name1 && length1) || (!name2 && length2))
        return ZE_EINVAL;
    run_reader a(name1, length1);
    run_reader b(name2, length2);
    for (;;) {
        run_status sa = a.next_run();
        run_status sb = b.next_run();
        // A bad run in either name wins over a difference in the same step, and *equal is left
        // unset.
        if (sa == RUN_BAD || sb == RUN_BAD)
            return ZE_EINVAL;
        if (sa == RUN_END && sb == RUN_END) {
            *equal = 1;
            return 0;
        }
        // Differences are settled before a pending RUN_OK_THEN_BAD, so names that already differ
        // give *equal = 0 even if one goes bad next. For "ab" and "a" the second step pairs a run
        // with RUN_END.
        bool differ = sa == RUN_END || sb == RUN_END || a.n != b.n;
        for (size_t i = 0; !differ && i < a.n; i++)
            differ = a.run[i] != b.run[i];
        if (differ) {
            *equal = 0;
            return 0;
        }
        if (sa == RUN_OK_THEN_BAD || sb == RUN_OK_THEN_BAD)
            return ZE_EINVAL;
    }
}
