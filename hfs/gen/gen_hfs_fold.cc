// Build-time generator of the case-insensitive order table of HFS Plus
// catalog names, derived from the Unicode character database by one rule:
//   - a unit of 0000-02AF, 0370-04CF, 0530-058F, 10A0-10FF, 2150-218F or
//     FF00-FFEF, other than U+01A6 and without a canonical decomposition,
//     maps to its simple lowercase mapping when both are assigned by
//     Unicode 2.1;
//   - Georgian capitals 10A0-10C5 map to 10D0-10F5;
//   - 200C-200F, 202A-202E, 206A-206F and FEFF map to 0 (ignored);
//   - U+0000 maps to U+FFFF.
// The build stops unless exactly 312 units fold and 16 are ignorable.
//
// Usage: gen_hfs_fold DATADIR OUT.cpp
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string &msg)
{
    std::fprintf(stderr, "gen_hfs_fold: %s\n", msg.c_str());
    std::exit(1);
}

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos)
        return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// Assigned by Unicode 2.1 or earlier (DerivedAge ages 1.1, 2.0, 2.1).
std::vector<bool> read_age(const std::string &path)
{
    std::vector<bool> old(0x10000, false);
    std::ifstream in(path);
    if (!in)
        fail("cannot read " + path);
    std::string line;
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        auto f = split(line, ';');
        if (f.size() < 2)
            continue;
        std::string range = trim(f[0]), age = trim(f[1]);
        if (age != "1.1" && age != "2.0" && age != "2.1")
            continue;
        unsigned long lo, hi;
        size_t dots = range.find("..");
        lo = std::strtoul(range.c_str(), nullptr, 16);
        hi = dots == std::string::npos ? lo : std::strtoul(range.c_str() + dots + 2, nullptr, 16);
        for (unsigned long c = lo; c <= hi && c < 0x10000; c++)
            old[c] = true;
    }
    return old;
}

bool in_folding_ranges(uint32_t c)
{
    static const uint32_t ranges[][2] = {{0x0000, 0x02AF}, {0x0370, 0x04CF}, {0x0530, 0x058F},
                                         {0x10A0, 0x10FF}, {0x2150, 0x218F}, {0xFF00, 0xFFEF}};
    for (auto &r : ranges)
        if (c >= r[0] && c <= r[1])
            return true;
    return false;
}

bool ignorable(uint32_t c)
{
    return (c >= 0x200C && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x206A && c <= 0x206F) ||
           c == 0xFEFF;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        fail("usage: gen_hfs_fold DATADIR OUT.cpp");
    std::string dir = argv[1];
    std::vector<bool> old = read_age(dir + "/DerivedAge.txt");

    std::vector<uint16_t> map(0x10000);
    for (uint32_t c = 0; c < 0x10000; c++)
        map[c] = static_cast<uint16_t>(c);

    std::ifstream in(dir + "/UnicodeData.txt");
    if (!in)
        fail("cannot read " + dir + "/UnicodeData.txt");
    std::string line;
    while (std::getline(in, line)) {
        auto f = split(line, ';');
        if (f.size() < 14)
            continue;
        uint32_t c = static_cast<uint32_t>(std::strtoul(f[0].c_str(), nullptr, 16));
        if (c >= 0x10000 || !in_folding_ranges(c) || c == 0x01A6)
            continue;
        const std::string &decomp = f[5];
        if (!decomp.empty() && decomp[0] != '<')
            continue;
        if (f[13].empty())
            continue;
        uint32_t lower = static_cast<uint32_t>(std::strtoul(f[13].c_str(), nullptr, 16));
        if (lower >= 0x10000 || !old[c] || !old[lower])
            continue;
        map[c] = static_cast<uint16_t>(lower);
    }
    for (uint32_t c = 0x10A0; c <= 0x10C5; c++)
        map[c] = static_cast<uint16_t>(c + 0x30);
    unsigned ignored = 0;
    for (uint32_t c = 0; c < 0x10000; c++)
        if (ignorable(c)) {
            map[c] = 0;
            ignored++;
        }
    map[0] = 0xFFFF;

    unsigned folded = 0;
    for (uint32_t c = 1; c < 0x10000; c++)
        if (map[c] != c && map[c] != 0)
            folded++;
    if (folded != 312 || ignored != 16)
        fail("the rule gives " + std::to_string(folded) + " folding and " + std::to_string(ignored) +
             " ignorable units, not 312 and 16");

    // Two levels: a page index per high byte (0: identity) and the pages.
    std::vector<int> page_of(256, 0);
    std::vector<int> pages;
    for (int hi = 0; hi < 256; hi++) {
        bool identity = hi != 0;   // page 0 is always stored: the direct part of the table
        for (int lo = 0; lo < 256 && identity; lo++)
            identity = map[hi << 8 | lo] == (hi << 8 | lo);
        if (!identity) {
            pages.push_back(hi);
            page_of[hi] = static_cast<int>(pages.size());
        }
    }

    std::ostringstream out;
    out << "// Generated by gen_hfs_fold from the Unicode character database. Do not edit.\n";
    out << "#include <cstdint>\n\n";
    out << "extern const uint8_t hfs_fold_page_index[256];\n";
    out << "extern const uint16_t hfs_fold_pages[][256];\n\n";
    out << "const uint8_t hfs_fold_page_index[256] = {";
    for (int hi = 0; hi < 256; hi++)
        out << (hi % 16 ? " " : "\n    ") << page_of[hi] << ",";
    out << "\n};\n\n";
    out << "const uint16_t hfs_fold_pages[][256] = {\n";
    for (int hi : pages) {
        out << "    {";
        for (int lo = 0; lo < 256; lo++)
            out << (lo % 12 ? " " : "\n        ") << "0x" << std::hex << map[hi << 8 | lo] << std::dec << ",";
        out << "\n    },\n";
    }
    out << "};\n";

    std::ofstream o(argv[2]);
    o << out.str();
    if (!o)
        fail(std::string("cannot write ") + argv[2]);
    return 0;
}
