// fs_key_compare per record kind against memcmp of the same keys;
// normalizeCaseFoldAndHash per name against ICU's case fold plus NFD;
// crc32c_update against the SSE4.2 crc32 instruction.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "nx/jobj/fs_records.h"
#include "nx/jobj/name_hash.h"
#include "nx/obj/obj_cache.h"
#include "tests/support/jobj_samples.h"

#if ZEMT_BENCH_ICU
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#endif
#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

using namespace zemt_test;

namespace {

// A volume object with record state, reached through the cache services.
class BenchVolume {
public:
    // 512 words of 8 bytes make a zeroed 4096-byte superblock, and the uint64_t storage keeps it
    // aligned for 64-bit fields.
    explicit BenchVolume(bool ci) : sb_(512, 0)
    {
        obj_.o_type = OBJ_TYPE_FS;
        uint8_t *sb = reinterpret_cast<uint8_t *>(sb_.data());
        // The record state is tied to the superblock buffer first, because the feature word below
        // is written through it.
        fs_vol_records_init(&rec_, sb);
        fs_sb_set64(&rec_, ZEMT_SB_INCOMPAT_FEATURES, ci ? ZEMT_INCOMPAT_CASE_INSENSITIVE : 0);
        saved_ = *obj_cache_services();
        obj_cache_services_t svc = saved_;
        // The lambda captures nothing, so that it converts to a plain function pointer, and finds
        // its object through active_. Hence only one BenchVolume may exist at a time. For another
        // volume pointer it returns null.
        svc.vol_fs_records = [](zemt_t *fs) { return active_ && fs == active_->fs() ? &active_->rec_ : nullptr; };
        obj_cache_set_services(&svc);
        active_ = this;
    }
    ~BenchVolume()
    {
        // Putting the saved table back lets the next BenchVolume start from the real services
        // instead of copying this hook.
        fs_vol_records_destroy(&rec_);
        obj_cache_set_services(&saved_);
        active_ = nullptr;
    }
    // There is no full volume behind this pointer, just obj_. It serves as the identity the hook
    // compares and as an object header of type OBJ_TYPE_FS; code that reads further volume fields
    // must not be given it.
    zemt_t *fs() { return reinterpret_cast<zemt_t *>(&obj_); }

private:
    static inline BenchVolume *active_ = nullptr;
    obj_t obj_{};
    fs_vol_records_t rec_{};
    std::vector<uint64_t> sb_;
    obj_cache_services_t saved_{};
};

std::vector<std::vector<uint8_t>> keys_of_kind(zemt_t *fs, uint8_t kind, bool ci)
{
    // The fixed seed makes the keys repeatable: for one kind, BM_KeyMemcmp gets the same keys as
    // BM_KeyCompare with ci = 0.
    std::mt19937_64 rng(1);
    std::vector<std::vector<uint8_t>> keys;
    // The callers mask their indexes with 255, so this count has to stay 256.
    for (int i = 0; i < 256; i++) {
        JobjPtr r = random_record(rng, kind, ci);
        r->oid = 1000; // same identifier: the tail decides
        Serialised s = serialise(fs, r.get());
        keys.push_back(s.key);
    }
    return keys;
}

void BM_KeyCompare(benchmark::State &state)
{
    uint8_t kind = uint8_t(state.range(0));
    bool ci = state.range(1);
    BenchVolume vol(ci);
    auto keys = keys_of_kind(vol.fs(), kind, ci);
    size_t i = 0;
    for (auto _ : state) {
        // i = 50 pairs key 50 with key 353 & 255 = 97. The two indexes never coincide, as their
        // difference 6i + 3 is odd while 256 is even.
        const auto &a = keys[i & 255], &b = keys[(i * 7 + 3) & 255];
        int r;
        fs_key_compare(vol.fs(), a.data(), uint32_t(a.size()), b.data(), uint32_t(b.size()), &r);
        benchmark::DoNotOptimize(r);
        i++;
    }
}
// Arguments are the record kind, then case-insensitivity: five kinds times two settings make ten
// runs.
BENCHMARK(BM_KeyCompare)->ArgsProduct({{3, 4, 8, 9, 11}, {0, 1}});

void BM_KeyMemcmp(benchmark::State &state)
{
    uint8_t kind = uint8_t(state.range(0));
    BenchVolume vol(false);
    auto keys = keys_of_kind(vol.fs(), kind, false);
    size_t i = 0;
    for (auto _ : state) {
        const auto &a = keys[i & 255], &b = keys[(i * 7 + 3) & 255];
        // Compares just the common length, so a key that is a prefix of the other counts as equal
        // here.
        int r = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
        benchmark::DoNotOptimize(r);
        i++;
    }
}
BENCHMARK(BM_KeyMemcmp)->Arg(3)->Arg(4)->Arg(8)->Arg(9)->Arg(11);

const std::vector<std::string> &names(int which)
{
    // Built on the first call, which both name benchmarks make before their timed loop. The order
    // must match kSetNames. The last set is a single name, one letter followed by 31 combining
    // marks.
    static const std::vector<std::string> sets[] = {
        {"Makefile", "README.md", "libzemt_core.a", "IMG_20261221_120000.jpg"},
        {"Crème brûlée", "Ångström", "Übergrößenträger", "façade élémentaire"},
        {"한국어 파일", "가나다라마바사", "서울특별시"},
        {"Ἀριστοτέλης", "ᾈδης καὶ ᾠδή", "Φιλοσοφία"},
        {"a\xCC\x81\xCC\x82\xCC\x83\xCC\x84\xCC\x85\xCC\x86\xCC\x87\xCC\x88\xCC\x89\xCC\x8A\xCC\x8B\xCC\x8C\xCC\x8D"
         "\xCC\x8E\xCC\x8F\xCC\x90\xCC\x91\xCC\x92\xCC\x93\xCC\x94\xCC\x95\xCC\x96\xCC\x97\xCC\x98\xCC\x99\xCC\x9A"
         "\xCC\x9B\xCC\x9C\xCC\x9D\xCC\x9E\xCC\x9F"},
    };
    // which is not range-checked; the registrations keep it within 0 to 4.
    return sets[which];
}

void hash_run(const uint32_t *cps, size_t bytes, void *ctx)
{
    // The running checksum lives in ctx, so successive calls for one name chain into one value.
    // The length is in bytes, not in code points.
    uint32_t *crc = static_cast<uint32_t *>(ctx);
    *crc = crc32c_update(*crc, cps, bytes);
}

const char *const kSetNames[] = {"ascii", "latin", "hangul", "greek", "31marks"};

void BM_NameHash(benchmark::State &state)
{
    const auto &set = names(int(state.range(0)));
    state.SetLabel(kSetNames[state.range(0)]);
    size_t i = 0;
    for (auto _ : state) {
        const std::string &n = set[i++ % set.size()];
        // Each name starts from a fresh value, so no result depends on the name before it.
        uint32_t crc = 0xFFFFFFFF;
        normalizeCaseFoldAndHash(reinterpret_cast<const uint8_t *>(n.data()), n.size(), hash_run, &crc);
        benchmark::DoNotOptimize(crc);
    }
}
BENCHMARK(BM_NameHash)->DenseRange(0, 4);

#if ZEMT_BENCH_ICU
void BM_IcuFoldNfd(benchmark::State &state)
{
    const auto &set = names(int(state.range(0)));
    state.SetLabel(kSetNames[state.range(0)]);
    UErrorCode ec = U_ZERO_ERROR;
    // Fetched once outside the loop. The instance belongs to ICU and is not deleted here.
    const icu::Normalizer2 *nfd = icu::Normalizer2::getNFDInstance(ec);
    size_t i = 0;
    for (auto _ : state) {
        const std::string &n = set[i++ % set.size()];
        // The conversion to UTF-16 is part of the timed work, since BM_NameHash also starts from
        // UTF-8. No checksum is computed on this side.
        icu::UnicodeString s = icu::UnicodeString::fromUTF8(n);
        s.foldCase(U_FOLD_CASE_DEFAULT);
        icu::UnicodeString out = nfd->normalize(s, ec);
        benchmark::DoNotOptimize(out.length());
    }
}
BENCHMARK(BM_IcuFoldNfd)->DenseRange(0, 4);
#endif

void BM_Crc32c(benchmark::State &state)
{
    std::vector<uint8_t> buf(size_t(state.range(0)), 0x5A);
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32c_update(0xFFFFFFFF, buf.data(), buf.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32c)->Arg(16)->Arg(256)->Arg(4096);

#if defined(__x86_64__)
// The target attribute enables SSE4.2 for this function alone, so the file needs no special
// compiler flag. In return, a caller has to check the processor first.
__attribute__((target("sse4.2"))) uint32_t crc32c_sse42(uint32_t crc, const uint8_t *p, size_t n)
{
    uint64_t c = crc;
    // Whole 8-byte words go first, then single bytes: 20 bytes take two word steps and four byte
    // steps. memcpy makes the load valid at any alignment.
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        c = _mm_crc32_u64(c, w);
        p += 8;
        n -= 8;
    }
    uint32_t c32 = uint32_t(c);
    while (n--)
        c32 = _mm_crc32_u8(c32, *p++);
    // Returned without a final inversion, so that it can be compared directly with crc32c_update
    // from the same start value.
    return c32;
}

void BM_Crc32cSse42(benchmark::State &state)
{
    // Must come before the first call of crc32c_sse42, which would fault with an illegal
    // instruction on a processor lacking it.
    if (!__builtin_cpu_supports("sse4.2")) {
        state.SkipWithError("no SSE4.2");
        return;
    }
    std::vector<uint8_t> buf(size_t(state.range(0)), 0x5A);
    // Checked once, outside the timing: a speed comparison means something only if both give the
    // same checksum. After SkipWithError the loop below runs no iterations.
    if (crc32c_sse42(0xFFFFFFFF, buf.data(), buf.size()) != crc32c_update(0xFFFFFFFF, buf.data(), buf.size()))
        state.SkipWithError("results differ");
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32c_sse42(0xFFFFFFFF, buf.data(), buf.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32cSse42)->Arg(16)->Arg(256)->Arg(4096);
#endif

} // namespace

BENCHMARK_MAIN();
