// Hostile extended-field blobs, then a stream of edits on whatever parsed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nx/core_util.h"
#include "nx/xfield.h"

namespace {

// Hands raw bytes to the blob parser, then replays the rest of the input as set, remove, lookup
// and copy operations on the blob that results. The blob is serialized and parsed again after a
// successful parse and after each operation, and serializing that second blob must give the same
// bytes. One blob is carried through the whole run, and a broken expectation ends it with abort().
void check_round_trip(const xfield_blob_t &xb)
{
    std::vector<uint8_t> s(xfield_blob_size(&xb));
    if (xfield_blob_serialize(&xb, s.data(), s.size()) != 0)
        abort();
    xfield_blob_t again;
    if (xfield_blob_parse(&again, s.data(), s.size()) != 0) {
        // Only a zero-size last field is refused on the way back in.
        if (xb.xb_count == 0 || xb.xb_entries[xb.xb_count - 1].x_size != 0)
            abort();
        return;
    }
    std::vector<uint8_t> t(xfield_blob_size(&again));
    xfield_blob_serialize(&again, t.data(), t.size());
    if (s != t)
        abort();
    xfield_blob_free(&again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // Big-endian length, capped to the bytes that follow: 01 02 asks for 258, but with 100 bytes
    // left the blob takes all 100 and no edits run.
    size_t blob_len = static_cast<size_t>(data[0]) << 8 | data[1];
    data += 2;
    size -= 2;
    if (blob_len > size)
        blob_len = size;
    int64_t before = core_alloc_bytes();
    xfield_blob_t xb;
    int err = xfield_blob_parse(&xb, data, blob_len);
    if (err) {
        if (xb.xb_entries || xb.xb_data || xb.xb_count)
            abort();
        // The edits run after a refused parse too, starting from an empty blob.
        xfield_blob_init(&xb, 0);
    } else {
        check_round_trip(xb);
    }
    const uint8_t *p = data + blob_len;
    size_t left = size - blob_len;
    while (left >= 3) {
        uint8_t op = p[0], type = p[1], n = p[2];
        p += 3;
        left -= 3;
        size_t len = n < left ? n : left;
        switch (op % 5) {
        case 0:
        case 1:
            xfield_blob_set(&xb, type, op, p, len);
            p += len;
            left -= len;
            break;
        case 2:
            xfield_blob_remove(&xb, type);
            break;
        case 3: {
            uint8_t buf[64];
            xfield_blob_get(&xb, type, nullptr, buf, n % sizeof buf);
            const void *ptr;
            uint16_t sz;
            // A found value must end within the used part of the blob's data.
            if (xfield_blob_find(&xb, type, nullptr, &ptr, &sz) == 0 &&
                (static_cast<const uint8_t *>(ptr) + sz > xb.xb_data + xb.xb_used))
                abort();
            break;
        }
        default: {
            xfield_blob_t copy;
            if (xfield_blob_copy(&copy, &xb) == 0) {
                xfield_blob_free(&xb);
                // The assignment hands copy's buffers to xb, so copy itself must not be freed.
                xb = copy;
            }
            break;
        }
        }
        check_round_trip(xb);
    }
    xfield_blob_free(&xb);
    if (core_alloc_bytes() != before)
        abort();
    return 0;
}
