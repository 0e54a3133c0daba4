// Test helper for the name-normalisation oracle.
//
//   unicode_dump table     one line per code point 0..0x10FFFF: the result of
//                          unicode_decompose_char, then cp:class pairs (hex cp)
//   unicode_dump strings   reads hex-encoded names, one per line; prints
//                          "rc hash cp cp ..." (normalised code points in hex)
//   unicode_dump compare   reads "HEX1 HEX2" lines; prints "rc equal"
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nx/jobj/name_hash.h"

namespace {

std::vector<uint8_t> unhex(const std::string &s)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

struct collect {
    std::vector<uint32_t> cps;
    uint32_t crc = 0xFFFFFFFF;
};

void on_run(const uint32_t *cps, size_t bytes, void *ctx)
{
    collect *c = static_cast<collect *>(ctx);
    for (size_t i = 0; i < bytes / 4; i++) {
        c->cps.push_back(cps[i]);
        uint8_t le[4] = {uint8_t(cps[i]), uint8_t(cps[i] >> 8), uint8_t(cps[i] >> 16), uint8_t(cps[i] >> 24)};
        c->crc = crc32c_update(c->crc, le, 4);
    }
}

bool read_line(std::string &line)
{
    line.clear();
    int ch;
    while ((ch = std::getchar()) != EOF && ch != '\n')
        line += char(ch);
    return ch != EOF || !line.empty();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    if (std::strcmp(argv[1], "table") == 0) {
        for (uint32_t cp = 0; cp <= 0x10FFFF; cp++) {
            uint32_t out[4];
            uint8_t cls[4];
            int n = unicode_decompose_char(cp, out, cls);
            std::printf("%d", n);
            for (int i = 0; i < n; i++)
                std::printf(" %x:%u", out[i], cls[i]);
            std::putchar('\n');
        }
        return 0;
    }
    std::string line;
    if (std::strcmp(argv[1], "strings") == 0) {
        while (read_line(line)) {
            std::vector<uint8_t> name = unhex(line);
            collect c;
            int rc = normalizeCaseFoldAndHash(name.data(), name.size(), on_run, &c);
            std::printf("%d %06x", rc, c.crc & NAME_HASH_MASK);
            for (uint32_t cp : c.cps)
                std::printf(" %x", cp);
            std::putchar('\n');
        }
        return 0;
    }
    if (std::strcmp(argv[1], "compare") == 0) {
        while (read_line(line)) {
            size_t sp = line.find(' ');
            std::vector<uint8_t> a = unhex(line.substr(0, sp));
            std::vector<uint8_t> b = unhex(sp == std::string::npos ? "" : line.substr(sp + 1));
            int eq = -1;
            int rc = normalizeCaseFoldAndCompare(a.data(), a.size(), b.data(), b.size(), &eq);
            std::printf("%d %d\n", rc, eq);
        }
        return 0;
    }
    return 2;
}
