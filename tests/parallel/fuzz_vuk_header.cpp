// VUK header decoding of any bytes: the full decoder with a few extra-field
// slots, and the header information walk, which must agree on the size.
#include "parallel/vuk_header.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    VukHeader h;
    VukHeaderField fields[3];
    uint32_t count = 0;
    const int n = vuk_decodeHeader(&h, data, size, fields, 3, &count);
    uint32_t extras = 0;
    uint64_t blobs = 0;
    const int info = vuk_decodeHeaderInfo(data, size, &extras, &blobs);
    // Where both take a header they agree on its size and its extra fields
    // (the walk alone refuses blob sizes whose sum overflows).
    if (n >= 0 && info >= 0 && (info != n || extras != count))
        abort();
    if (n >= 0) {
        // A decoded header encodes again.
        static uint8_t out[65536];
        if (h.fieldMask & VUK_TYP)
            vuk_encodeHeader(out, sizeof out, &h, fields, count < 3 ? count : 3);
    }
    return 0;
}
