// Name decoding, hashing and comparison on hostile bytes.
//
// Input: byte 0 splits the rest into two names (its value modulo the length).
#include <cstdint>
#include <vector>

#include "nx/jobj/name_hash.h"

namespace {

// Splits the input into two names and traps when decoding, hashing or comparison break their
// promises to one another. Hashing passes each name to on_run in pieces, and Acc carries the CRC
// from one piece to the next. The checks then tie the results together: hashing is repeatable, and
// comparison agrees with it and with itself when the names are swapped.
struct Acc {
    uint32_t crc = 0xFFFFFFFF;
    size_t cps = 0;
};

void on_run(const uint32_t *cps, size_t bytes, void *ctx)
{
    Acc *a = static_cast<Acc *>(ctx);
    if (bytes == 0 || bytes % 4 || bytes / 4 > NAME_RUN_MAX)
        __builtin_trap();
    a->crc = crc32c_update(a->crc, cps, bytes);
    a->cps += bytes / 4;
}

int hash(const std::vector<uint8_t> &n, Acc *a)
{
    return normalizeCaseFoldAndHash(n.data(), n.size(), on_run, a);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The modulus is rest + 1 so that either name can be empty: with 5 bytes left and a first byte
    // of 200, 200 % 6 = 2 gives a 2 bytes and b 3.
    size_t rest = size - 1, cut = rest ? data[0] % (rest + 1) : 0;
    std::vector<uint8_t> a(data + 1, data + 1 + cut), b(data + 1 + cut, data + size);

    // Every sequence decodes within bounds.
    for (size_t i = 0; i < a.size();) {
        const uint8_t *cur = a.data() + i + 1, *end = a.data() + a.size();
        int32_t cp = utf8_decode_char(a[i], &cur, end);
        if (cur > end || cp > 0x10FFFF)
            __builtin_trap();
        if (cp >= 0) {
            uint32_t out[4];
            uint8_t cls[4];
            unicode_decompose_char(uint32_t(cp), out, cls);
        }
        // After a bad sequence only one byte is skipped, so the loop still advances and the
        // following bytes are tried as lead bytes.
        i = cp >= 0 ? size_t(cur - a.data()) : i + 1;
    }

    Acc ha, ha2, hb;
    int ea = hash(a, &ha), eb = hash(b, &hb);
    if (hash(a, &ha2) != ea || ha.crc != ha2.crc)
        __builtin_trap();
    int eq = -1;
    int ec = normalizeCaseFoldAndCompare(a.data(), a.size(), b.data(), b.size(), &eq);
    int eq_self = -1;
    int es = normalizeCaseFoldAndCompare(a.data(), a.size(), a.data(), a.size(), &eq_self);
    if ((es == 0) != (ea == 0) || (es == 0 && eq_self != 1))
        __builtin_trap();
    if (ea == 0 && eb == 0) {
        if (ec != 0)
            __builtin_trap();
        // Checked one way only, since different names may share a CRC.
        if (eq == 1 && ha.crc != hb.crc)
            __builtin_trap(); // equal names hash alike
    }
    int eq2 = -1;
    int ec2 = normalizeCaseFoldAndCompare(b.data(), b.size(), a.data(), a.size(), &eq2);
    if (ec2 != ec || (ec == 0 && eq2 != eq))
        __builtin_trap();
    return 0;
}
