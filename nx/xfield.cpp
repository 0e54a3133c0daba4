// Extended-field blob: parse, serialise and edit one field at a time.
#include "nx/xfield.h"

#include <cstring>

#include "nx/core_errors.h"
#include "nx/core_util.h"

namespace {

// Largest data area a 16-bit used size can describe, as a multiple of 8.
constexpr uint32_t kMaxData = 0xFFF8;

// Rounds up to a multiple of 8: 5 gives 8, 8 stays 8, 0 stays 0.
inline uint32_t pad8(uint32_t n) { return (n + 7u) & ~7u; }

struct Slot {
    uint32_t index;
    uint32_t offset;
};

// Entries store no offsets, so a field's data position is the sum of the padded sizes before it.
// With sizes 5 and 12, a third field starts at 8 + 16 = 24. Entry order and data order must
// therefore stay the same. If a type occurs twice, the first entry wins.
bool lookup(const xfield_blob_t *xb, uint8_t type, Slot *s)
{
    uint32_t off = 0;
    for (uint32_t i = 0; i < xb->xb_count; i++) {
        if (xb->xb_entries[i].x_type == type) {
            s->index = i;
            s->offset = off;
            return true;
        }
        off += pad8(xb->xb_entries[i].x_size);
    }
    return false;
}

// Grow the data area to hold `needed` bytes, by at least `step`.
bool grow_data(xfield_blob_t *xb, uint32_t needed, uint32_t step)
{
    if (xb->xb_data_cap >= needed)
        return true;
    // The capacity is kept in 16 bits, hence the clamp. Callers pass a step at least as large as
    // the shortfall, so the new capacity misses `needed` only when the clamp cuts it.
    uint32_t cap = xb->xb_data_cap + step;
    if (cap > kMaxData)
        cap = kMaxData;
    if (cap < needed)
        return false;
    void *p = core_realloc(xb->xb_data, xb->xb_data_cap, cap);
    if (!p)
        return false;
    xb->xb_data = static_cast<uint8_t *>(p);
    // xb_data_cap still holds the old capacity here, so exactly the added bytes are cleared; it
    // may be updated only afterwards.
    std::memset(xb->xb_data + xb->xb_data_cap, 0, cap - xb->xb_data_cap);
    xb->xb_data_cap = static_cast<uint16_t>(cap);
    return true;
}

bool grow_entries(xfield_blob_t *xb)
{
    if (xb->xb_count < xb->xb_entry_cap)
        return true;
    // Grows four entries at a time up to the 16-bit limit: 65533 + 4 is cut to 65535. On failure
    // the old array and capacity remain valid.
    uint32_t cap = xb->xb_entry_cap + 4u;
    if (cap > 0xFFFF)
        cap = 0xFFFF;
    if (cap <= xb->xb_count)
        return false;
    void *p = core_realloc(xb->xb_entries, xb->xb_entry_cap * sizeof(x_field_t), cap * sizeof(x_field_t));
    if (!p)
        return false;
    xb->xb_entries = static_cast<x_field_t *>(p);
    xb->xb_entry_cap = static_cast<uint16_t>(cap);
    return true;
}

// Zeroes the padding after the value, so no bytes of an earlier, longer value stay in the used
// area that serialising copies out. The caller must already have made room for the padded length.
void put_data(xfield_blob_t *xb, uint32_t off, const void *data, size_t len)
{
    if (len)
        std::memcpy(xb->xb_data + off, data, len);
    uint32_t padded = pad8(static_cast<uint32_t>(len));
    if (padded > len)
        std::memset(xb->xb_data + off + len, 0, padded - len);
}

} // namespace

// Allocation here is only a head start: if it fails, or the capacity is over the limit, the
// matching capacity stays 0, the call still returns 0, and xfield_blob_set allocates later.
int xfield_blob_init(xfield_blob_t *xb, size_t capacity)
{
    std::memset(xb, 0, sizeof *xb);
    if (capacity == 0)
        return 0;
    xb->xb_entries = static_cast<x_field_t *>(core_calloc(4, sizeof(x_field_t)));
    if (xb->xb_entries)
        xb->xb_entry_cap = 4;
    if (capacity <= kMaxData) {
        uint32_t cap = pad8(static_cast<uint32_t>(capacity));
        xb->xb_data = static_cast<uint8_t *>(core_calloc(1, cap));
        if (xb->xb_data)
            xb->xb_data_cap = static_cast<uint16_t>(cap);
    }
    return 0;
}

// Overwrites xb without freeing it, so it must not own buffers. The fields are filled in only
// after every check and allocation has succeeded; on error xb is left empty. Bytes beyond the used
// data are ignored.
int xfield_blob_parse(xfield_blob_t *xb, const void *raw, size_t len)
{
    std::memset(xb, 0, sizeof *xb);
    if (len < sizeof(xf_blob_phys_t))
        return ZE_ENOSPC;
    const uint8_t *p = static_cast<const uint8_t *>(raw);
    xf_blob_phys_t h;
    std::memcpy(&h, p, sizeof h);
    const uint32_t count = h.xf_num_exts, used = h.xf_used_data;
    const size_t hdr = sizeof h + static_cast<size_t>(count) * sizeof(x_field_t);
    if (len < hdr + used)
        return ZE_EINVAL;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < count; i++) {
        x_field_t e;
        // Copying each entry out lets the raw buffer have any alignment.
        std::memcpy(&e, p + sizeof h + i * sizeof e, sizeof e);
        // Padding can push sum past used: a 12-byte field with used 12 brings it to 16. Testing
        // sum first keeps the unsigned subtraction from wrapping.
        if (sum >= used || e.x_size > used - sum)
            return ZE_EINVAL;
        sum += pad8(e.x_size);
    }
    // Lookups find data by the padded sizes: they must account for every used byte.
    if (sum != used)
        return ZE_EINVAL;
    const uint32_t cap = pad8(used);
    if (cap > 0xFFFF)
        return ZE_EINVAL;
    x_field_t *entries = nullptr;
    uint8_t *data = nullptr;
    if (count) {
        entries = static_cast<x_field_t *>(core_malloc(count * sizeof(x_field_t)));
        if (!entries)
            return ZE_ENOMEM;
        std::memcpy(entries, p + sizeof h, count * sizeof(x_field_t));
    }
    if (cap) {
        data = static_cast<uint8_t *>(core_malloc(cap));
        if (!data) {
            core_free(entries, count * sizeof(x_field_t));
            return ZE_ENOMEM;
        }
        std::memcpy(data, p + hdr, used);
        std::memset(data + used, 0, cap - used);
    }
    xb->xb_count = static_cast<uint16_t>(count);
    // The capacity must equal the allocated count, because xfield_blob_free passes it as the size
    // of the array.
    xb->xb_entry_cap = static_cast<uint16_t>(count);
    xb->xb_used = static_cast<uint16_t>(used);
    xb->xb_data_cap = static_cast<uint16_t>(cap);
    xb->xb_entries = entries;
    xb->xb_data = data;
    return 0;
}

size_t xfield_blob_size(const xfield_blob_t *xb)
{
    return sizeof(xf_blob_phys_t) + static_cast<size_t>(xb->xb_count) * sizeof(x_field_t) + xb->xb_used;
}

// Writes the header, the entries, then the used data; spare capacity is not written. Nothing is
// written when the buffer is too small.
int xfield_blob_serialize(const xfield_blob_t *xb, void *out, size_t capacity)
{
    size_t size = xfield_blob_size(xb);
    if (capacity < size)
        return ZE_ENOSPC;
    uint8_t *p = static_cast<uint8_t *>(out);
    xf_blob_phys_t h{xb->xb_count, xb->xb_used};
    std::memcpy(p, &h, sizeof h);
    if (xb->xb_count)
        std::memcpy(p + sizeof h, xb->xb_entries, xb->xb_count * sizeof(x_field_t));
    if (xb->xb_used)
        std::memcpy(p + sizeof h + xb->xb_count * sizeof(x_field_t), xb->xb_data, xb->xb_used);
    return 0;
}

// Makes a deep copy that shares no buffers with the source. Spare entry slots are dropped, while
// the whole data capacity is kept. The output is zeroed first without being freed, so it must not
// own buffers.
int xfield_blob_copy(xfield_blob_t *out, const xfield_blob_t *xb)
{
    std::memset(out, 0, sizeof *out);
    x_field_t *entries = nullptr;
    uint8_t *data = nullptr;
    if (xb->xb_count) {
        entries = static_cast<x_field_t *>(core_malloc(xb->xb_count * sizeof(x_field_t)));
        if (!entries)
            return ZE_ENOMEM;
        std::memcpy(entries, xb->xb_entries, xb->xb_count * sizeof(x_field_t));
    }
    if (xb->xb_data_cap) {
        data = static_cast<uint8_t *>(core_malloc(xb->xb_data_cap));
        if (!data) {
            core_free(entries, xb->xb_count * sizeof(x_field_t));
            return ZE_ENOMEM;
        }
        std::memcpy(data, xb->xb_data, xb->xb_data_cap);
    }
    out->xb_count = xb->xb_count;
    out->xb_entry_cap = xb->xb_count;
    out->xb_used = xb->xb_used;
    out->xb_data_cap = xb->xb_data_cap;
    out->xb_entries = entries;
    out->xb_data = data;
    return 0;
}

// Leaves an empty blob, so it can be filled again with xfield_blob_set.
void xfield_blob_free(xfield_blob_t *xb)
{
    core_free(xb->xb_entries, xb->xb_entry_cap * sizeof(x_field_t));
    core_free(xb->xb_data, xb->xb_data_cap);
    std::memset(xb, 0, sizeof *xb);
}

// Hands out a pointer into the blob's own data, which a later set, remove or free can move,
// overwrite or release. The flags and size outputs may be null, the data output may not.
int xfield_blob_find(const xfield_blob_t *xb, uint8_t type, uint8_t *flags, const void **data, uint16_t *size)
{
    Slot s;
    if (!lookup(xb, type, &s))
        return ZE_ENOENT;
    const x_field_t &e = xb->xb_entries[s.index];
    if (flags)
        *flags = e.x_flags;
    *data = xb->xb_data + s.offset;
    if (size)
        *size = e.x_size;
    return 0;
}

int xfield_blob_get(const xfield_blob_t *xb, uint8_t type, uint8_t *flags, void *buf, size_t len)
{
    const void *data;
    uint16_t size;
    int err = xfield_blob_find(xb, type, flags, &data, &size);
    if (err)
        return err;
    // A longer value is cut to the buffer without an error, and a shorter one is followed by
    // zeros: 4 stored bytes read into 8 give 4 bytes and 4 zeros.
    size_t n = size < len ? size : len;
    if (n)
        std::memcpy(buf, data, n);
    if (n < len)
        std::memset(static_cast<uint8_t *>(buf) + n, 0, len - n);
    return 0;
}

// Replaces the field in place if the type exists, otherwise appends it. The data must not point
// into this blob, since growing or shifting can move the bytes before they are copied.
int xfield_blob_set(xfield_blob_t *xb, uint8_t type, uint8_t flags, const void *data, size_t len)
{
    if (len > 0xFFFF)
        return ZE_ENOSPC;
    const uint32_t N = pad8(static_cast<uint32_t>(len));
    Slot s;
    if (lookup(xb, type, &s)) {
        x_field_t &e = xb->xb_entries[s.index];
        const uint32_t P = pad8(e.x_size);
        const uint32_t used = xb->xb_used;
        // Bytes belonging to the fields behind this one; they must shift whenever the padded size
        // changes, or lookups would compute wrong offsets.
        const uint32_t tail = used - (s.offset + P);
        if (N > P) {
            // Space is secured before anything moves, so a failure leaves the blob unchanged.
            // Growing from 5 to 12 bytes at offset 0 with 24 used gives P 8, N 16 and tail 16:
            // bytes 8 to 23 move to 16 and used becomes 32.
            if (used + (N - P) > kMaxData || !grow_data(xb, used + (N - P), N))
                return ZE_ENOSPC;
            if (tail)
                std::memmove(xb->xb_data + s.offset + N, xb->xb_data + s.offset + P, tail);
            xb->xb_used = static_cast<uint16_t>(used + (N - P));
        } else if (N < P) {
            // Here the tail moves down and the freed end is cleared. Going from padded 16 to 8 at
            // offset 0 with 32 used moves bytes 16 to 31 down to 8, zeroes 24 to 31 and leaves 24
            // used.
            if (tail)
                std::memmove(xb->xb_data + s.offset + N, xb->xb_data + s.offset + P, tail);
            std::memset(xb->xb_data + used - (P - N), 0, P - N);
            xb->xb_used = static_cast<uint16_t>(used - (P - N));
        }
        e.x_flags = flags;
        e.x_size = static_cast<uint16_t>(len);
        put_data(xb, s.offset, data, len);
        return 0;
    }
    if (xb->xb_count == 0xFFFF)
        return ZE_ENOSPC;
    const uint32_t used = xb->xb_used;
    if (used + N > kMaxData)
        return ZE_ENOSPC;
    // Either array may have grown when the other fails; that is harmless, because the count and
    // used size change only after both succeed.
    if (!grow_entries(xb) || !grow_data(xb, used + N, N))
        return ZE_ENOSPC;
    xb->xb_entries[xb->xb_count] = x_field_t{type, flags, static_cast<uint16_t>(len)};
    xb->xb_count++;
    put_data(xb, used, data, len);
    xb->xb_used = static_cast<uint16_t>(used + N);
    return 0;
}

// Closes the gap in both the data and the entry array, keeping the order of the remaining fields.
// Removing 8 bytes at offset 8 of 24 moves the last 8 down, zeroes bytes 16 to 23 and leaves 16
// used. Capacities do not shrink.
int xfield_blob_remove(xfield_blob_t *xb, uint8_t type)
{
    Slot s;
    if (!lookup(xb, type, &s))
        return ZE_ENOENT;
    const uint32_t P = pad8(xb->xb_entries[s.index].x_size);
    const uint32_t used = xb->xb_used;
    if (used - s.offset - P)
        std::memmove(xb->xb_data + s.offset, xb->xb_data + s.offset + P, used - s.offset - P);
    if (P)
        std::memset(xb->xb_data + used - P, 0, P);
    xb->xb_used = static_cast<uint16_t>(used - P);
    if (s.index + 1u < xb->xb_count)
        std::memmove(xb->xb_entries + s.index, xb->xb_entries + s.index + 1,
                     (xb->xb_count - s.index - 1) * sizeof(x_field_t));
    xb->xb_count--;
    return 0;
}

// Returns 0 both for a missing field and for one whose flags are 0; xfield_blob_find tells them
// apart.
uint8_t xfield_blob_flags(const xfield_blob_t *xb, uint8_t type)
{
    Slot s;
    return lookup(xb, type, &s) ? xb->xb_entries[s.index].x_flags : 0;
}
