// Build-time generator of the case-fold + canonical-decomposition table.
//
// Reads UnicodeData.txt, CaseFolding.txt and DerivedAge.txt (Debian's
// unicode-data package) and writes a C++ source holding a three-level lookup
// for every code point below U+2FB00 plus the tag and variation-selector
// block U+E0000..U+E01FF (remapped just above U+2FAFF). Only code points
// assigned by Unicode 9.0 are valid; everything the generator cannot express
// in the table's rules stops the build.
//
// Usage: gen_unicode_table DATADIR OUT.cpp
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "nx/jobj/unicode_table.h"

#include "nx/jobj/gen/gen_text.h"

namespace {

constexpr uint32_t kMaxCp = 0x10FFFF;

[[noreturn]] void fail(const std::string &msg)
{
    std::fprintf(stderr, "gen_unicode_table: %s\n", msg.c_str());
    std::exit(1);
}

using gen_text::split;
using gen_text::trim;

uint32_t hex(const std::string &s)
{
    std::string t = trim(s);
    if (t.empty())
        fail("empty code point field");
    char *end = nullptr;
    unsigned long v = std::strtoul(t.c_str(), &end, 16);
    if (*end || v > kMaxCp)
        fail("bad code point '" + t + "'");
    return static_cast<uint32_t>(v);
}

std::vector<uint32_t> hex_list(const std::string &s)
{
    std::vector<uint32_t> out;
    std::istringstream in(s);
    std::string w;
    while (in >> w)
        out.push_back(hex(w));
    return out;
}

std::ifstream open_input(const std::string &dir, const char *name)
{
    std::string path = dir + "/" + name;
    std::ifstream f(path);
    if (!f)
        fail("cannot read " + path + " (install the Debian package unicode-data)");
    return f;
}

struct Data {
    std::vector<uint8_t> ccc = std::vector<uint8_t>(kMaxCp + 1, 0);
    std::map<uint32_t, std::vector<uint32_t>> decomp; // canonical only
    std::map<uint32_t, std::vector<uint32_t>> fold;   // statuses C and F
    std::vector<bool> valid = std::vector<bool>(kMaxCp + 1, false);
};

void read_unicode_data(const std::string &dir, Data &d)
{
    std::ifstream f = open_input(dir, "UnicodeData.txt");
    std::string line;
    size_t rows = 0;
    while (std::getline(f, line)) {
        if (trim(line).empty())
            continue;
        std::vector<std::string> fl = split(line, ';');
        if (fl.size() < 6)
            fail("short UnicodeData row: " + line);
        uint32_t cp = hex(fl[0]);
        int cls = std::atoi(fl[3].c_str());
        if (cls < 0 || cls > 254)
            fail("bad combining class: " + line);
        d.ccc[cp] = static_cast<uint8_t>(cls);
        std::string dm = trim(fl[5]);
        if (!dm.empty() && dm[0] != '<')
            d.decomp[cp] = hex_list(dm);
        rows++;
    }
    if (rows < 1000)
        fail("UnicodeData.txt looks truncated");
}

void read_case_folding(const std::string &dir, Data &d)
{
    std::ifstream f = open_input(dir, "CaseFolding.txt");
    std::string line;
    std::map<uint32_t, std::vector<uint32_t>> simple, full;
    while (std::getline(f, line)) {
        std::string body = trim(line.substr(0, line.find('#')));
        if (body.empty())
            continue;
        std::vector<std::string> fl = split(body, ';');
        if (fl.size() < 3)
            fail("short CaseFolding row: " + line);
        uint32_t cp = hex(fl[0]);
        std::string status = trim(fl[1]);
        std::vector<uint32_t> to = hex_list(fl[2]);
        if (to.empty())
            fail("empty folding: " + line);
        if (status == "C")
            simple[cp] = to;
        else if (status == "F")
            full[cp] = to;
    }
    if (simple.empty())
        fail("CaseFolding.txt holds no foldings");
    d.fold = simple;
    for (auto &[cp, to] : full)
        d.fold[cp] = to; // full folding wins over the common one
}

bool is_nonchar_or_surrogate(uint32_t c)
{
    return (c >= 0xD800 && c <= 0xDFFF) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

void read_derived_age(const std::string &dir, Data &d)
{
    std::ifstream f = open_input(dir, "DerivedAge.txt");
    std::string line;
    size_t ranges = 0;
    while (std::getline(f, line)) {
        std::string body = trim(line.substr(0, line.find('#')));
        if (body.empty())
            continue;
        std::vector<std::string> fl = split(body, ';');
        if (fl.size() < 2)
            fail("short DerivedAge row: " + line);
        std::string ver = trim(fl[1]);
        size_t dot = ver.find('.');
        if (dot == std::string::npos)
            fail("bad age: " + line);
        // Numbers, not text: "10.0" is newer than "9.0".
        int major = std::atoi(ver.substr(0, dot).c_str());
        int minor = std::atoi(ver.substr(dot + 1).c_str());
        if (major > 9 || (major == 9 && minor > 0))
            continue;
        std::string r = trim(fl[0]);
        size_t dd = r.find("..");
        uint32_t a = hex(r.substr(0, dd));
        uint32_t b = dd == std::string::npos ? a : hex(r.substr(dd + 2));
        if (b < a)
            fail("bad range: " + line);
        for (uint32_t c = a; c <= b; c++)
            if (!is_nonchar_or_surrogate(c))
                d.valid[c] = true;
        ranges++;
    }
    if (ranges == 0)
        fail("DerivedAge.txt holds no ranges");
}

bool is_hangul(uint32_t c) { return c >= 0xAC00 && c <= 0xD7A3; }

void decompose_into(const Data &d, uint32_t c, std::vector<uint32_t> &out)
{
    if (is_hangul(c)) {
        uint32_t s = c - 0xAC00;
        out.push_back(0x1100 + s / 588);
        out.push_back(0x1161 + (s % 588) / 28);
        if (s % 28)
            out.push_back(0x11A7 + s % 28);
        return;
    }
    auto it = d.decomp.find(c);
    if (it == d.decomp.end()) {
        out.push_back(c);
        return;
    }
    for (uint32_t x : it->second)
        decompose_into(d, x, out);
}

// NFD of the full case folding of one code point.
std::vector<uint32_t> fold_nfd(const Data &d, uint32_t c)
{
    std::vector<uint32_t> folded{c};
    auto f = d.fold.find(c);
    if (f != d.fold.end())
        folded = f->second;
    std::vector<uint32_t> out;
    for (uint32_t x : folded)
        decompose_into(d, x, out);
    // Canonical ordering: stable by class inside each run of non-starters.
    size_t i = 0;
    while (i < out.size()) {
        if (d.ccc[out[i]] == 0) {
            i++;
            continue;
        }
        size_t j = i;
        while (j < out.size() && d.ccc[out[j]] != 0)
            j++;
        std::stable_sort(out.begin() + i, out.begin() + j,
                         [&](uint32_t a, uint32_t b) { return d.ccc[a] < d.ccc[b]; });
        i = j;
    }
    return out;
}

struct RecKey {
    unicode_rec rec;
    std::vector<uint32_t> seq;
    bool operator<(const RecKey &o) const
    {
        if (rec.kind != o.rec.kind)
            return rec.kind < o.rec.kind;
        if (rec.cls != o.rec.cls)
            return rec.cls < o.rec.cls;
        return seq < o.seq;
    }
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        fail("usage: gen_unicode_table DATADIR OUT.cpp");
    std::string dir = argv[1];
    Data d;
    read_unicode_data(dir, d);
    read_case_folding(dir, d);
    read_derived_age(dir, d);

    size_t nvalid = 0, niota = 0;
    uint32_t iota_lo = kMaxCp, iota_hi = 0;
    for (uint32_t c = 0; c <= kMaxCp; c++)
        nvalid += d.valid[c];
    // The table's remap covers U+E0000..U+E01FF; nothing else above U+2FAFF
    // and below the private-use planes may be valid.
    for (uint32_t c = UNICODE_REMAP_LIMIT; c < 0xF0000; c++)
        if (d.valid[c] && (c < UNICODE_TAG_FIRST || c > UNICODE_TAG_LAST))
            fail("valid code point outside the table's reach");
    for (uint32_t c = 0xF0000; c <= kMaxCp; c++)
        if (d.valid[c] != ((c & 0xFFFE) != 0xFFFE))
            fail("private-use planes are not uniformly assigned");
    if (nvalid != 265705)
        fail("expected 265705 code points assigned by Unicode 9.0, found " + std::to_string(nvalid));

    std::vector<RecKey> recs;
    std::map<RecKey, uint16_t> rec_index;
    std::vector<uint32_t> pool;
    auto intern = [&](const RecKey &k) -> uint16_t {
        auto it = rec_index.find(k);
        if (it != rec_index.end())
            return it->second;
        if (recs.size() >= 0x7FFF)
            fail("too many distinct records");
        uint16_t idx = static_cast<uint16_t>(recs.size());
        rec_index[k] = idx;
        recs.push_back(k);
        return idx;
    };
    RecKey invalid{{UNICODE_REC_INVALID, 0, 0, 0}, {}};
    RecKey hangul{{UNICODE_REC_HANGUL, 0, 0, 0}, {}};
    intern(invalid);

    const uint32_t nb = UNICODE_REMAP_LIMIT + (UNICODE_TAG_LAST - UNICODE_TAG_FIRST + 1);
    std::vector<uint16_t> by_b(nb);
    for (uint32_t b = 0; b < nb; b++) {
        uint32_t c = b < UNICODE_REMAP_LIMIT ? b : b + UNICODE_TAG_REMAP;
        if (!d.valid[c]) {
            by_b[b] = intern(invalid);
            continue;
        }
        if (is_hangul(c)) {
            by_b[b] = intern(hangul);
            continue;
        }
        std::vector<uint32_t> seq = fold_nfd(d, c);
        if (seq.size() > 4)
            fail("expansion of more than 4 code points");
        for (size_t i = 0; i < seq.size(); i++) {
            if (!d.valid[seq[i]])
                fail("expansion holds a code point not assigned in 9.0");
            if (i > 0 && seq[i] == 0x3B9) {
                niota++;
                iota_lo = std::min(iota_lo, c);
                iota_hi = std::max(iota_hi, c);
            }
        }
        RecKey k;
        if (seq.size() == 1 && seq[0] == c) {
            k = {{UNICODE_REC_SAME, 0, d.ccc[c], 0}, {}};
        } else {
            k = {{UNICODE_REC_SEQ, static_cast<uint8_t>(seq.size()), d.ccc[seq[0]], 0}, seq};
        }
        by_b[b] = intern(k);
    }
    if (niota != 63 || iota_lo != 0x1F80 || iota_hi != 0x1FFC)
        fail("iota-subscript expansions are not the expected 63 of U+1F80..U+1FFC");

    for (RecKey &k : recs) {
        if (k.rec.kind != UNICODE_REC_SEQ)
            continue;
        if (pool.size() + k.seq.size() > 0xFFFF)
            fail("sequence pool too large");
        k.rec.off = static_cast<uint16_t>(pool.size());
        pool.insert(pool.end(), k.seq.begin(), k.seq.end());
    }

    // Level 3: blocks of 16 record indexes; level 2: blocks of 16 entries;
    // level 1: one entry per 256 code points. An entry with bit 15 set is a
    // uniform block (its record in the low bits), else a child block index.
    using Block = std::vector<uint16_t>;
    std::vector<Block> l3, l2;
    std::map<Block, uint16_t> l3i, l2i;
    auto add_block = [](std::vector<Block> &v, std::map<Block, uint16_t> &m, const Block &b) -> uint16_t {
        bool uniform = std::all_of(b.begin(), b.end(), [&](uint16_t x) { return x == b[0]; });
        if (uniform && (b[0] & UNICODE_UNIFORM))
            return b[0];
        auto it = m.find(b);
        if (it != m.end())
            return it->second;
        if (v.size() >= UNICODE_UNIFORM)
            fail("too many blocks");
        uint16_t idx = static_cast<uint16_t>(v.size());
        m[b] = idx;
        v.push_back(b);
        return idx;
    };
    std::vector<uint16_t> l1;
    for (uint32_t hi = 0; hi < nb / 256; hi++) {
        Block mid(16);
        for (uint32_t m = 0; m < 16; m++) {
            Block lo(16);
            for (uint32_t l = 0; l < 16; l++)
                lo[l] = by_b[hi * 256 + m * 16 + l] | UNICODE_UNIFORM;
            bool uniform = std::all_of(lo.begin(), lo.end(), [&](uint16_t x) { return x == lo[0]; });
            if (uniform) {
                mid[m] = lo[0];
            } else {
                for (auto &x : lo)
                    x &= ~UNICODE_UNIFORM;
                mid[m] = add_block(l3, l3i, lo);
            }
        }
        l1.push_back(add_block(l2, l2i, mid));
    }
    if (l1.size() != UNICODE_L1_SIZE)
        fail("level-1 size mismatch");

    FILE *out = std::fopen(argv[2], "w");
    if (!out)
        fail(std::string("cannot write ") + argv[2]);
    std::fprintf(out, "// Generated by gen_unicode_table from the Unicode character database. Do not edit.\n");
    std::fprintf(out, "#include \"nx/jobj/unicode_table.h\"\n\n");
    std::fprintf(out, "const uint16_t unicode_l1[%zu] = {", l1.size());
    for (size_t i = 0; i < l1.size(); i++)
        std::fprintf(out, "%s0x%04x,", i % 12 ? " " : "\n    ", l1[i]);
    std::fprintf(out, "\n};\n\nconst uint16_t unicode_l2[%zu][16] = {\n", l2.size());
    for (auto &b : l2) {
        std::fprintf(out, "    {");
        for (auto x : b)
            std::fprintf(out, "0x%04x,", x);
        std::fprintf(out, "},\n");
    }
    std::fprintf(out, "};\n\nconst uint16_t unicode_l3[%zu][16] = {\n", l3.size());
    for (auto &b : l3) {
        std::fprintf(out, "    {");
        for (auto x : b)
            std::fprintf(out, "%u,", x);
        std::fprintf(out, "},\n");
    }
    std::fprintf(out, "};\n\nconst unicode_rec unicode_recs[%zu] = {\n", recs.size());
    for (auto &k : recs)
        std::fprintf(out, "    {%u, %u, %u, %u},\n", k.rec.kind, k.rec.count, k.rec.cls, k.rec.off);
    std::fprintf(out, "};\n\nconst uint32_t unicode_pool[%zu] = {", pool.size());
    for (size_t i = 0; i < pool.size(); i++)
        std::fprintf(out, "%s0x%x,", i % 10 ? " " : "\n    ", pool[i]);
    std::fprintf(out, "\n};\n\nconst uint32_t unicode_l2_count = %zu;\nconst uint32_t unicode_l3_count = %zu;\n",
                 l2.size(), l3.size());
    std::fprintf(out, "const uint32_t unicode_rec_count = %zu;\n", recs.size());
    if (std::fclose(out) != 0)
        fail(std::string("cannot write ") + argv[2]);
    std::fprintf(stderr, "gen_unicode_table: %zu valid, %zu records, %zu/%zu blocks, %zu pool words\n", nvalid,
                 recs.size(), l2.size(), l3.size(), pool.size());
    return 0;
}
