// Fletcher-64 over little-endian 32-bit words, modulo 0xFFFFFFFF.
#include <cstring>

#include "nx/core_util.h"
#include "nx/nx.h"
#include "nx/obj/obj.h"

namespace {

constexpr uint64_t kMod = 0xFFFFFFFFull;

inline uint32_t load32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

} // namespace

void fletcher64_update(uint64_t *sum1, uint64_t *sum2, const void *data, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t words = len / 4;
    uint64_t s1 = *sum1 % kMod, s2 = *sum2 % kMod;
    // Over a block of K words w_0..w_{K-1}: s1 grows by A = sum w_i and s2 by
    // K * s1 + sum (K - i) w_i = K * s1 + K * A - B with B = sum i * w_i.
    // A and B have no chain between words, so the loop vectorises; with
    // K = 1024 every term stays below 2^53.
    while (words > 0) {
        const uint64_t k = words < 1024 ? words : 1024;
        uint64_t a = 0, b = 0;
        for (uint64_t i = 0; i < k; i++) {
            uint64_t w = load32(p + 4 * i);
            a += w;
            b += i * w;
        }
        s2 = (s2 + k * s1 + k * a - b) % kMod;
        s1 = (s1 + a) % kMod;
        p += 4 * k;
        words -= k;
    }
    *sum1 = s1;
    *sum2 = s2;
}

uint64_t fletcher64_compute(const void *buf, size_t size)
{
    uint64_t s1 = 0, s2 = 0;
    if (size > 8)
        fletcher64_update(&s1, &s2, static_cast<const uint8_t *>(buf) + 8, size - 8);
    uint64_t c1 = kMod - ((s1 + s2) % kMod);
    uint64_t c2 = kMod - ((s1 + c1) % kMod);
    return (c2 << 32) | c1;
}

void fletcher64_store(obj_phys_t *hdr, const void *data, size_t len)
{
    uint64_t s1 = 0, s2 = 0;
    fletcher64_update(&s1, &s2, data, len);
    uint64_t c1 = kMod - ((s1 + s2) % kMod);
    uint64_t c2 = kMod - ((s1 + c1) % kMod);
    uint64_t ck = (c2 << 32) | c1;
    std::memcpy(&hdr->o_cksum, &ck, 8);
}

int fletcher64_verify(const obj_phys_t *hdr, const void *data, size_t len)
{
    uint64_t s1 = 0, s2 = 0;
    fletcher64_update(&s1, &s2, data, len);
    fletcher64_update(&s1, &s2, &hdr->o_cksum, 8);
    return (s1 == 0 && s2 == 0) ? 0 : 1;
}

void obj_checksum_set_phys(nx_t *nx, void *buf, uint32_t size)
{
    if (size < 8)
        return;
    uint8_t *b = static_cast<uint8_t *>(buf);
    fletcher64_store(reinterpret_cast<obj_phys_t *>(b), b + 8, size - 8);
    if (nx && nx->nx_raw)
        __atomic_fetch_add(&nx->nx_raw->nx_counters[NX_COUNTER_CKSUM_SET], 1, __ATOMIC_RELAXED);
}

int obj_checksum_verify_phys(const void *buf, uint32_t size)
{
    const uint8_t *b = static_cast<const uint8_t *>(buf);
    obj_phys_t h{};
    std::memcpy(&h, b, size < sizeof h ? size : sizeof h);
    if (size >= sizeof h && fletcher64_verify(&h, b + 8, size - 8) == 0)
        return 0;
    log_err("obj_checksum_verify_phys", __LINE__,
            "failed: cksum 0x%016llx, oid 0x%llx, type 0x%x/0x%x, size %d\n",
            static_cast<unsigned long long>(h.o_cksum), static_cast<unsigned long long>(h.o_oid),
            h.o_type, h.o_subtype, static_cast<int>(size));
    return nx_corruption_detected();
}
