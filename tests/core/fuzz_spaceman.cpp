// Space manager loading and walks over mutated structures: the input patches
// the stored space manager, the first chunk-info block and a chunk bitmap
// (check values re-stamped, so the mutations reach the checks behind them),
// then the image is loaded and allocation, status, freeing, draining and the
// trim run over whatever loaded.
//
// Input: records of 4 bytes: target (low 2 bits: 0 space manager, 1 cib,
// 2 bitmap), offset (16 bits, little-endian, modulo the target's size),
// value to XOR in.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nx/core_util.h"
#include "nx/spaceman_internal.h"
#include "tests/support/spaceman_fixture.h"

namespace {

void quiet(void *, int, const char *) {}

constexpr uint64_t CB = 32768;

uint64_t cib_bitmap(std::vector<uint8_t> &cib, uint32_t entry)
{
    return cib_entries(reinterpret_cast<cib_phys_t *>(cib.data()))[entry].ci_bitmap_addr;
}

void run(const uint8_t *data, size_t size)
{
    zemt_test::SpacemanEnvOptions o;
    o.block_count = 3 * CB + 100;
    zemt_test::SpacemanEnv env(o);
    if (env.setup_error)
        abort();
    const uint32_t bs = env.bs();
    // Chunks 0 and 1 get bitmaps.
    if (env.begin(5, false))
        abort();
    uint64_t b = CB - 10;
    if (spaceman_alloc(env.nx, SM_ALLOC_HINT, 20, 5, &b, nullptr))
        abort();
    if (env.commit())
        abort();
    std::vector<uint8_t> img = env.image();
    uint64_t cib_addr = 0;
    if (smi::cib_addr(env.nx, env.sm(), SM_DEV_MAIN, 0, &cib_addr))
        abort();
    std::vector<uint8_t> cib(bs), bm(bs);
    env.dev.read_bytes(cib_addr * bs, cib.data(), bs);
    uint64_t bm_addr = cib_bitmap(cib, 1);
    if (bm_addr)
        env.dev.read_bytes(bm_addr * bs, bm.data(), bs);

    for (size_t i = 0; i + 4 <= size; i += 4) {
        uint32_t target = data[i] & 3;
        uint32_t off = data[i + 1] | (uint32_t(data[i + 2]) << 8);
        uint8_t v = data[i + 3];
        if (target == 0)
            img[8 + off % (img.size() - 8)] ^= v;
        else if (target == 1)
            cib[8 + off % (bs - 8)] ^= v;
        else
            bm[off % bs] ^= v;
    }
    fletcher64_store(reinterpret_cast<obj_phys_t *>(cib.data()), cib.data() + 8, bs - 8);
    env.dev.write_bytes(cib_addr * bs, cib.data(), bs);
    if (bm_addr)
        env.dev.write_bytes(bm_addr * bs, bm.data(), bs);

    if (env.load_image(img, env.nx->nx_raw->nx_next_xid - 1))
        return;
    env.dev.set_features(DEV_FEATURE_UNMAP);
    spaceman_trim_free_blocks(env.nx);
    if (env.begin(7, false))
        return;
    uint64_t got[4] = {};
    uint64_t n = 0;
    got[0] = 0;
    spaceman_alloc(env.nx, 0, 5, 7, &got[0], nullptr);
    got[1] = CB - 3;
    spaceman_alloc(env.nx, SM_ALLOC_HINT, 40, 7, &got[1], &n);
    spaceman_alloc(env.nx, 0, 3000, 7, &got[2], &n);
    int st = 0;
    uint64_t fc = 0;
    spaceman_t *sm = env.sm();
    if (!sm)
        return;
    spaceman_check_allocation_status_internal(env.nx, sm, 0, CB - 10, 20, &st, nullptr);
    spaceman_check_allocation_status_internal(env.nx, sm, 2, 0, o.block_count, &st, &fc);
    spaceman_free(env.nx, CB - 10, 20, 7);
    env.commit();
    spaceman_set_durable_xid(env.nx, 7);
    if (env.begin(8))
        return;
    uint64_t pending = 0;
    for (int i = 0; i < 8; i++)
        spaceman_pending_free_blocks(env.nx, &pending, 8);
    env.commit();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    core_set_log_sink(quiet, nullptr);
    run(data, size);
    core_set_log_sink(nullptr, nullptr);
    return 0;
}
