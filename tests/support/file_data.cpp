/*
 * Supplies the expected and the actual side of file-write tests. A test applies each write to a
 * byte vector as well as to the volume, then compares the vector with what the file reads back.
 * The extent list is turned into a short string, so a layout can be compared with one literal.
 */
#include "tests/support/file_data.h"

#include <gtest/gtest.h>

#include <cstring>

#include "nx/fs_data.h"
#include "nx/jobj/dstream.h"
#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"

namespace zemt_test {

std::vector<uint8_t> pattern(uint64_t len, uint32_t seed)
{
    std::vector<uint8_t> v(len);
    // Adding 1 keeps seed 0 from giving state 0, which the shifts and xors below would never
    // leave.
    uint32_t x = seed * 2654435761u + 1;
    for (uint64_t i = 0; i < len; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = uint8_t(x | 1); // never 0: zeros in a read are never the pattern's
    }
    return v;
}

void model_write(std::vector<uint8_t> *model, uint64_t pos, const std::vector<uint8_t> &bytes)
{
    if (bytes.empty())
        return;
    // A write past the end leaves zeros in the gap: 2 bytes at position 10 of a 4-byte model grow
    // it to 12, with bytes 4 to 9 zero.
    if (model->size() < pos + bytes.size())
        model->resize(pos + bytes.size(), 0);
    std::memcpy(model->data() + pos, bytes.data(), bytes.size());
}

std::string stream_layout(zemt_t *fs, uint64_t stream, bool merge)
{
    std::vector<ExtentRow> list = stream_extents(fs, stream);
    std::vector<ExtentRow> shown;
    for (const ExtentRow &e : list) {
        // Physical block 0 marks a hole. Only the kind and the logical offsets decide a merge, so
        // D0+4096 and D4096+4096 become D0+8192 even when their blocks lie apart on the device.
        if (merge && !shown.empty() && (shown.back().phys == 0) == (e.phys == 0) &&
            shown.back().off + shown.back().len == e.off) {
            shown.back().len += e.len;
            continue;
        }
        shown.push_back(e);
    }
    std::string out;
    for (const ExtentRow &e : shown) {
        if (!out.empty())
            out += ' ';
        out += (e.phys ? "D" : "H") + std::to_string(e.off) + "+" + std::to_string(e.len);
    }
    return out;
}

uint64_t inode_sparse_bytes(const jobj_inode_t *ino)
{
    uint64_t v = 0;
    xfield_blob_get(&ino->xfields, INO_EXT_TYPE_SPARSE_BYTES, nullptr, &v, sizeof v);
    return v;
}

std::vector<uint8_t> read_all(zemt_t *fs, const jobj_inode_t *ino)
{
    const j_dstream_t *ds = inode_get_dstream(const_cast<jobj_inode_t *>(ino));
    if (!ds)
        return {};
    std::vector<uint8_t> out(ds->size);
    uint64_t done = 0;
    while (done < out.size()) {
        // Each request is capped at 16 MiB, which also keeps the length within 32 bits.
        const uint32_t want = uint32_t(std::min<uint64_t>(out.size() - done, 1u << 24));
        uint32_t got = 0;
        int err = fs_read_stream(fs, ino->private_id, ds->size, done, out.data() + done, want, &got);
        EXPECT_EQ(err, 0) << "read at " << done;
        // A read that gives no bytes ends the loop, which would otherwise repeat the same request
        // forever.
        if (err || !got)
            return {};
        done += got;
    }
    return out;
}

} // namespace zemt_test
