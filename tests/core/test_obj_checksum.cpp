// Fletcher-64 and the object class table.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "nx/core_util.h"
#include "nx/nx.h"
#include "nx/obj/obj.h"
#include "tests/common/test_env.h"
#include "tests/support/fake_clock.h"

namespace {

// Reference: reduce after every word.
uint64_t reference_cksum(const uint8_t *buf, size_t size)
{
    const uint64_t M = 0xFFFFFFFF;
    uint64_t s1 = 0, s2 = 0;
    // Starts at 8 because the first eight bytes hold the checksum itself. A tail of fewer than 4
    // bytes is ignored: size 13 sums one word and size 11 none.
    for (size_t i = 8; i + 4 <= size; i += 4) {
        // Words are put together byte by byte as little-endian, so the reference gives the same
        // result on any host.
        uint32_t w = static_cast<uint32_t>(buf[i]) | static_cast<uint32_t>(buf[i + 1]) << 8 |
                     static_cast<uint32_t>(buf[i + 2]) << 16 | static_cast<uint32_t>(buf[i + 3]) << 24;
        s1 = (s1 + w) % M;
        s2 = (s2 + s1) % M;
    }
    // Each check word is M minus a remainder, so it lies between 1 and M and is not 0. With both
    // sums 0, c1 and c2 are M, which gives a checksum of all ones.
    uint64_t c1 = M - ((s1 + s2) % M);
    uint64_t c2 = M - ((s1 + c1) % M);
    return c2 << 32 | c1;
}

uint64_t stored(const std::vector<uint8_t> &b)
{
    // memcpy reads the stored value without any demand on the alignment of the buffer.
    uint64_t v;
    std::memcpy(&v, b.data(), 8);
    return v;
}

TEST(Fletcher64, MatchesReferenceOnRandomBlocks)
{
    std::mt19937_64 rng(zemt_test::seed());
    // The sizes cover no data word (8, 9, 11), a single one (12, 13), whole blocks and lengths
    // with a leftover tail.
    const size_t sizes[] = {8, 9, 11, 12, 13, 4096, 4097, 4099, 16384, 65536, 4 * 1024 + 8 * 1024 + 1};
    for (unsigned round = 0; round < 4 * zemt_test::scale(); round++) {
        for (size_t size : sizes) {
            std::vector<uint8_t> b(size);
            for (auto &x : b)
                x = static_cast<uint8_t>(rng());
            // Bias some blocks towards all-ones words: the largest sums.
            if (round & 1)
                std::fill(b.begin(), b.end(), 0xFF);
            obj_checksum_set_phys(nullptr, b.data(), static_cast<uint32_t>(size));
            EXPECT_EQ(stored(b), reference_cksum(b.data(), size)) << size;
            EXPECT_EQ(fletcher64_compute(b.data(), size), stored(b));
            // Below 32 bytes there is no full header, and obj_checksum_verify_phys refuses such a
            // buffer even if its sum is right.
            if (size >= 32) {
                EXPECT_EQ(obj_checksum_verify_phys(b.data(), static_cast<uint32_t>(size)), 0);
            }
            // This variant takes the data apart from the header, so it starts at byte 8 and its
            // length leaves those bytes out.
            EXPECT_EQ(fletcher64_verify(reinterpret_cast<obj_phys_t *>(b.data()), b.data() + 8, size - 8), 0);
        }
    }
}

TEST(Fletcher64, AnyBitFlipFails)
{
    std::mt19937_64 rng(zemt_test::seed() + 1);
    const size_t size = 512;
    std::vector<uint8_t> b(size);
    for (auto &x : b)
        x = static_cast<uint8_t>(rng());
    obj_checksum_set_phys(nullptr, b.data(), size);
    // Each of the 4096 flips below is an expected failure that would otherwise log a message.
    zemt_test::LogCapture quiet;
    // Every bit of the block: from byte 8 on and inside o_cksum.
    for (size_t bit = 0; bit < size * 8; bit++) {
        b[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        ASSERT_EQ(obj_checksum_verify_phys(b.data(), size), 92) << "bit " << bit;
        // The same XOR again restores the bit, so each round tests a single flip. The check after
        // the loop confirms the block is whole again.
        b[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
    EXPECT_EQ(obj_checksum_verify_phys(b.data(), size), 0);
    // Bytes past the object's size do not count.
    std::vector<uint8_t> big(b);
    big.resize(size + 64, 0xAB);
    EXPECT_EQ(obj_checksum_verify_phys(big.data(), size), 0);
}

TEST(Fletcher64, ZeroBlocks)
{
    std::vector<uint8_t> b(4096, 0);
    // A block of zeros passes with a stored checksum of 0, although setting the checksum of the
    // same data stores all ones. Both forms have to verify.
    EXPECT_EQ(obj_checksum_verify_phys(b.data(), 4096), 0);
    obj_checksum_set_phys(nullptr, b.data(), 4096);
    EXPECT_EQ(stored(b), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(obj_checksum_verify_phys(b.data(), 4096), 0);
}

TEST(Fletcher64, ShortLengths)
{
    // Under 4 data bytes the sums stay 0; under 32 bytes there is no header.
    uint8_t b[11] = {0};
    obj_checksum_set_phys(nullptr, b, 11);
    uint64_t v;
    std::memcpy(&v, b, 8);
    EXPECT_EQ(v, ~0ull);
    zemt_test::LogCapture quiet;
    EXPECT_EQ(obj_checksum_verify_phys(b, 11), 92);
    EXPECT_EQ(obj_checksum_verify_phys(b, 0), 92);
}

TEST(Fletcher64, FailureMessageAndCounter)
{
    std::vector<uint8_t> b(4096, 0);
    obj_phys_t h{};
    h.o_oid = 0x404;
    h.o_type = 0x40000003;
    h.o_subtype = 0xb;
    std::memcpy(b.data(), &h, sizeof h);
    obj_checksum_set_phys(nullptr, b.data(), 4096);
    // Byte 100 lies past the header, so the message can still print the identifier, type and
    // subtype set above.
    b[100] ^= 1;
    // The counter may already hold failures from other tests, so only the difference is checked.
    uint64_t before = nx_corruption_count();
    zemt_test::LogCapture cap;
    EXPECT_EQ(obj_checksum_verify_phys(b.data(), 4096), 92);
    EXPECT_EQ(nx_corruption_count(), before + 1);
    ASSERT_EQ(cap.lines().size(), 1u);
    char want[200];
    // The message shows the checksum stored in the block, not the one computed from the damaged
    // data.
    std::snprintf(want, sizeof want, "failed: cksum 0x%016llx, oid 0x404, type 0x40000003/0xb, size 4096\n",
                  static_cast<unsigned long long>(stored(b)));
    EXPECT_NE(cap.lines()[0].find("obj_checksum_verify_phys:"), std::string::npos);
    EXPECT_NE(cap.lines()[0].find(want), std::string::npos) << cap.lines()[0];
}

TEST(Fletcher64, SetCountsInContainer)
{
    nx_superblock_t sb{};
    nx_t nx{};
    // The counter lives in the raw superblock, so nx_raw must be set before a container is passed.
    // Other tests pass null and nothing is counted.
    nx.nx_raw = &sb;
    std::vector<uint8_t> b(4096, 1);
    obj_checksum_set_phys(&nx, b.data(), 4096);
    obj_checksum_set_phys(&nx, b.data(), 4096);
    EXPECT_EQ(sb.nx_counters[NX_COUNTER_CKSUM_SET], 2u);
}

TEST(ObjClass, Lookup)
{
    obj_class_t c;
    uint32_t t = 0;
    ASSERT_EQ(obj_class_lookup(0x2, &t, &c), 0);
    EXPECT_EQ(c.oc_type, 0x2u);
    EXPECT_EQ(t, 0x2u);
    EXPECT_EQ(c.oc_default_size, 4096u);
    obj_class_t node;
    ASSERT_EQ(obj_class_lookup(0x3, nullptr, &node), 0);
    EXPECT_EQ(node.oc_type, 0x3u);
    // Types 0x2 and 0x3 are separate rows that share the in-memory size and the load function.
    EXPECT_EQ(c.oc_mem_size, node.oc_mem_size);
    EXPECT_EQ(c.oc_init_loaded, node.oc_init_loaded);

    // Storage bits of the request are carried into the type word.
    ASSERT_EQ(obj_class_lookup(0x40000002, &t, &c), 0);
    EXPECT_EQ(t, 0x40000002u);
    ASSERT_EQ(obj_class_lookup(0x80000001, &t, &c), 0);
    EXPECT_EQ(t, 0x80000001u);
    EXPECT_EQ(c.oc_mem_size, sizeof(nx_t));
    EXPECT_EQ(c.oc_init_new, &nx_init_new);

    for (uint32_t type : {0x1u, 0x3u, 0x4u, 0x5u, 0x6u, 0x7u, 0xbu, 0xdu, 0x11u, 0x12u}) {
        ASSERT_EQ(obj_class_lookup(type, &t, &c), 0) << type;
        EXPECT_GE(c.oc_mem_size, sizeof(obj_t));
        EXPECT_EQ(c.oc_subtype, 0u);
    }
    for (uint32_t type : {0x0u, 0x8u, 0xcu, 0xeu, 0x10u, 0x13u, 0xffffu})
        EXPECT_EQ(obj_class_lookup(type, &t, &c), 22) << type;
}

TEST(ObjClass, TraverseKinds)
{
    for (uint32_t t = 0; t < 0x20; t++) {
        bool want = t == 0x1 || t == 0x4 || t == 0x5 || t == 0xb || t == 0xd;
        EXPECT_EQ(obj_type_needs_traverse(t), want) << t;
        // A physical object follows the answer for its type, while an ephemeral one needs the
        // traverse whatever its type is.
        EXPECT_EQ(obj_kind_needs_traverse(t | OBJ_PHYSICAL), want);
        EXPECT_TRUE(obj_kind_needs_traverse(t | OBJ_EPHEMERAL));
    }
    // The volume rows (0xd) walk a real volume object: see the volume tests.
    obj_t o{};
    // Types 0x1 and 0x5 need a traverse by the check above, yet these two calls refuse them with
    // 22 just like the others.
    for (uint32_t t : {0x1u, 0x5u, 0x11u, 0x7u}) {
        o.o_type = t;
        EXPECT_EQ(obj_checkpoint_traverse_by_type(nullptr, 0, &o, nullptr), 22);
        EXPECT_EQ(obj_checkpoint_fixup_by_type(nullptr, &o, nullptr), 22);
    }
}

TEST(ObjAccessors, Fields)
{
    obj_t o{};
    o.o_oid = 77;
    o.o_xid = 5;
    o.o_mod_xid = 9;
    o.o_type = 0x40000003;
    o.o_subtype = 0xe;
    o.o_size = 8192;
    EXPECT_EQ(obj_oid(&o), 77u);
    // A nonzero modification transaction wins over o_xid. Once it is cleared the accessor falls
    // back to 5.
    EXPECT_EQ(obj_xid(&o), 9u);
    o.o_mod_xid = 0;
    EXPECT_EQ(obj_xid(&o), 5u);
    EXPECT_EQ(obj_type(&o), 3u);
    EXPECT_EQ(obj_type_flags(&o), 0x40000003u);
    EXPECT_EQ(obj_subtype(&o), 0xeu);
    EXPECT_EQ(obj_size(&o), 8192u);
    // Physical and ephemeral exclude each other, and nonpersistent is valid only together with a
    // fitting storage kind such as ephemeral.
    EXPECT_FALSE(obj_storage_valid(OBJ_PHYSICAL | OBJ_EPHEMERAL));
    EXPECT_FALSE(obj_storage_valid(OBJ_NONPERSISTENT));
    EXPECT_TRUE(obj_storage_valid(OBJ_NONPERSISTENT | OBJ_EPHEMERAL));
    EXPECT_TRUE(obj_storage_valid(OBJ_PHYSICAL | OBJ_NOHEADER));
}

} // namespace
