// Two helpers the utility carries for debugging: a command-line tokenizer
// and a hex dump.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/zemt_util/zemt_util.h"

namespace {

constexpr int kFirstCapacity = 16;
constexpr int kBytesPerLine = 16;
constexpr int kBytesPerGroup = 4;
constexpr size_t kHexColumn = 46;

bool is_separator(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

// The word starting at *p, compacted in place (escapes removed) and ended
// with a NUL; *p moves past the character that ended it.
char *take_word(char **p)
{
    char *r = *p;
    char quote = 0;
    if (*r == '"' || *r == '\'')
        quote = *r++;
    char *start = r, *w = r;
    for (;;) {
        char c = *r;
        if (!c) {
            *w = '\0';
            break;
        }
        if (c == '\\') {
            if (!r[1]) {
                // A backslash at the very end goes and ends the word.
                *w = '\0';
                r++;
                break;
            }
            *w++ = r[1];
            r += 2;
            continue;
        }
        if (quote ? c == quote : is_separator(c)) {
            *w = '\0';
            r++;
            break;
        }
        *w++ = c;
        r++;
    }
    *p = r;
    return start;
}

} // namespace

char **split_args(char *s, int *count)
{
    int cap = kFirstCapacity, n = 0;
    char **words = static_cast<char **>(std::calloc(size_t(cap), sizeof *words));
    if (!words)
        return nullptr;
    char *p = s;
    for (;;) {
        while (is_separator(*p))
            p++;
        if (!*p)
            break;
        // Grow before the last slot fills, so a null always follows.
        if (n == cap - 1) {
            char **bigger = static_cast<char **>(std::calloc(size_t(cap) * 2, sizeof *words));
            if (!bigger) {
                std::free(words);
                return nullptr;
            }
            std::memcpy(bigger, words, size_t(n) * sizeof *words);
            std::free(words);
            words = bigger;
            cap *= 2;
        }
        words[n++] = take_word(&p);
    }
    if (count)
        *count = n;
    return words;
}

int util_hexdump(const void *buf, int len)
{
    const unsigned char *b = static_cast<const unsigned char *>(buf);
    for (int off = 0; off < len; off += kBytesPerLine) {
        int n = len - off < kBytesPerLine ? len - off : kBytesPerLine;
        std::string hex, text;
        char tmp[8];
        for (int i = 0; i < n; i++) {
            std::snprintf(tmp, sizeof tmp, "%.2x", b[off + i]);
            hex += tmp;
            if ((i + 1) % kBytesPerGroup == 0)
                hex += ' ';
            text += std::isprint(b[off + i]) ? char(b[off + i]) : '.';
        }
        if (hex.size() < kHexColumn)
            hex.append(kHexColumn - hex.size(), ' ');
        std::printf("%.8x: %s%s\n", unsigned(off), hex.c_str(), text.c_str());
    }
    return len;
}
