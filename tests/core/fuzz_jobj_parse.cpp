// Records from hostile bytes: parse, re-serialise, re-parse to the same
// bytes, then order and print both forms.
//
// Input: byte 0 bit 0 case-insensitive volume; bytes 1-2 the key length
// (little-endian); the key; the rest is the value.
#include <cstdint>
#include <cstring>
#include <vector>

#include "nx/jobj/fs_records.h"
#include "tests/support/fake_records_volume.h"

namespace {

zemt_test::FakeRecordsVolume *volume()
{
    static zemt_test::FakeRecordsVolume *v = new zemt_test::FakeRecordsVolume();
    return v;
}

[[noreturn]] void fail(const char *what)
{
    __builtin_printf("fuzz_jobj_parse: %s\n", what);
    __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    zemt_test::FakeRecordsVolume *vol = volume();
    vol->set_case_insensitive(data[0] & 1);
    size_t klen = size_t(data[1]) | size_t(data[2]) << 8;
    if (klen > size - 3)
        klen = size - 3;
    // Separate buffers, so reads past either end are caught.
    std::vector<uint8_t> key(data + 3, data + 3 + klen);
    std::vector<uint8_t> val(data + 3 + klen, data + size);
    zemt_t *fs = vol->fs();

    char kt[256], vt[256];
    jobj_to_string(kt, sizeof kt, key.data(), uint32_t(key.size()), vt, sizeof vt, val.data(), uint32_t(val.size()));
    int r;
    fs_key_compare(fs, key.data(), uint32_t(key.size()), key.data(), uint32_t(key.size()), &r);

    int status = -1;
    jobj_t *j = key_val_to_jobj(fs, key.data(), uint32_t(key.size()), val.data(), uint32_t(val.size()), &status);
    if (!j) {
        if (status == 0)
            fail("no record and no status");
        return 0;
    }
    std::vector<uint8_t> k1(JOBJ_KEY_CAP_MAX), v1(200000);
    uint32_t kl1 = uint32_t(k1.size()), vl1 = uint32_t(v1.size());
    int err = jobj_to_key_val(fs, j, k1.data(), &kl1, v1.data(), &vl1);
    jobj_release(j);
    if (err) {
        // Only what the writer refuses to store: a New extent with a negative
        // count, a key too long for the buffer.
        if (err != ZE_ECORRUPT && err != ZE_E2BIG)
            fail("parsed record does not serialise");
        return 0;
    }
    k1.resize(kl1);
    v1.resize(vl1);
    if (fs_key_compare(fs, key.data(), uint32_t(key.size()), k1.data(), kl1, &r) || r != 0)
        fail("re-serialised key orders differently");

    jobj_t *j2 = key_val_to_jobj(fs, k1.data(), kl1, v1.data(), vl1, &status);
    if (!j2)
        fail("re-serialised record does not parse");
    std::vector<uint8_t> k2(JOBJ_KEY_CAP_MAX), v2(200000);
    uint32_t kl2 = uint32_t(k2.size()), vl2 = uint32_t(v2.size());
    err = jobj_to_key_val(fs, j2, k2.data(), &kl2, v2.data(), &vl2);
    jobj_release(j2);
    if (err || kl2 != kl1 || vl2 != vl1 || std::memcmp(k1.data(), k2.data(), kl1) ||
        std::memcmp(v1.data(), v2.data(), vl1))
        fail("second round trip differs");
    jobj_to_string(kt, sizeof kt, k1.data(), kl1, vt, sizeof vt, v1.data(), vl1);
    return 0;
}
