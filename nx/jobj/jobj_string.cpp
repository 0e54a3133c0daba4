// One-line debug text of a record's key and value. Everything is read
// through the lengths actually present: names are clamped to the key or
// value bytes, short values print as "<BAD-VAL-LEN>".
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "nx/jobj/jobj.h"

namespace {

// Formats one record's key and value into two caller-supplied buffers, allocating nothing.
// jobj_to_string checks the arguments and hands the key to key_text and the value to val_text; the
// kind in the key's 8-byte header picks the layout for both. Fields are copied out with memcpy by
// load, so records may sit at any alignment, and numbers are taken in host byte order. key_text
// writes a common prefix first and append adds the parts that depend on the kind, so the buffer
// must hold a terminated string before append runs.
template <typename T> T load(const uint8_t *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Append to a bounded text; truncates silently.
void append(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void append(char *buf, size_t size, const char *fmt, ...)
{
    size_t used = std::strlen(buf);
    // With no room for another character the text stays as it is; this also keeps size - used
    // above 1 for vsnprintf.
    if (used + 1 >= size)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf + used, size - used, fmt, ap);
    va_end(ap);
}

// Returns out, so the call can stand as a printf argument; two such calls in one statement need
// separate buffers.
const char *kind_name(uint8_t kind, char out[32])
{
    static const char *const names[] = {"Any",         "SnapMetadata", "PhysExtent", "Inode",
                                        "Xattr",       "SiblingLink",  "DstreamID",  "CryptoState",
                                        "FileExtent",  "DirRecord",    "DirSize",    "SnapName"};
    if (kind < 12)
        std::snprintf(out, 32, "%s", names[kind]);
    else if (kind == JOBJ_INVALID)
        std::snprintf(out, 32, "INVALID");
    else
        std::snprintf(out, 32, "type:%d", kind);
    return out;
}

const char *state_name(uint8_t state, char out[32])
{
    static const char *const names[] = {"Any", "New", "Update", "Dead", "RefCntUpd"};
    if (state <= PEXT_KIND_REFCNT_UPD)
        std::snprintf(out, 32, "%s", names[state]);
    else
        std::snprintf(out, 32, "kind:%d", state);
    return out;
}

// Bytes of a name present in a buffer of `avail` bytes from the name's start.
int clamp(uint32_t name_len, size_t avail) { return int(name_len < avail ? name_len : avail); }

// Needs klen >= 8 and size > 0, which jobj_to_string checks. A tail too short for its kind adds
// nothing, leaving just the id, kind and state.
void key_text(char *out, size_t size, const uint8_t *k, uint32_t klen, const uint8_t *v, uint32_t vlen)
{
    uint64_t hdr = load<uint64_t>(k);
    uint8_t kind = jkey_kind(hdr);
    uint8_t state = PEXT_KIND_NEW;
    // The state is stored in the value, not the key: the top 4 bits of its first word. A first
    // word of 0x1000000000000008 gives state 1; with no usable value the default PEXT_KIND_NEW
    // stands.
    if (kind == JOBJ_PHYS_EXTENT && v && vlen >= 8)
        state = uint8_t(load<uint64_t>(v) >> 60);
    char kn[32], sn[32];
    std::snprintf(out, size, "id:%lld %s %s", (long long)jkey_obj_id(hdr), kind_name(kind, kn), state_name(state, sn));
    const uint8_t *tail = k + 8;
    // Unsigned: a klen under 8 would wrap to a huge rest and defeat the length checks below.
    const size_t rest = klen - 8;
    switch (kind) {
    case JOBJ_XATTR:
    case JOBJ_SNAP_NAME:
        // The 2-byte length is printed as stored, while the name is cut to the bytes present: a
        // stored 300 with rest 12 prints "300:" and at most 10 bytes.
        if (rest >= 2) {
            uint16_t nl = load<uint16_t>(tail);
            if (kind == JOBJ_XATTR)
                append(out, size, " %d:%.*s", nl, clamp(nl, rest - 2), reinterpret_cast<const char *>(tail + 2));
            else
                append(out, size, " %u:%.*s", nl, clamp(nl, rest - 2), reinterpret_cast<const char *>(tail + 2));
        }
        break;
    case JOBJ_SIBLING_LINK:
    case JOBJ_FILE_EXTENT:
        if (rest >= 8)
            append(out, size, " %lld", (long long)load<uint64_t>(tail));
        break;
    case JOBJ_DIR_RECORD: {
        // The key does not say which form it has: take the hashed form when
        // it fits the key exactly with a NUL-terminated name.
        if (rest >= 4) {
            uint32_t lh = load<uint32_t>(tail);
            uint32_t nl = lh & DREC_LEN_MASK;
            // The size test comes before the NUL test, so tail[4 + nl - 1] is the key's last byte
            // and cannot lie outside it. For "a.txt" nl is 6 with its NUL, rest must be 10, and 5
            // characters are printed.
            if (nl > 0 && 4 + size_t(nl) == rest && tail[4 + nl - 1] == 0) {
                append(out, size, " 0x%06x:%u:%.*s", lh >> DREC_HASH_SHIFT, nl, int(nl) - 1,
                       reinterpret_cast<const char *>(tail + 4));
                break;
            }
        }
        if (rest >= 2) {
            uint16_t nl = load<uint16_t>(tail);
            append(out, size, " %u:%.*s", nl, clamp(nl, rest - 2), reinterpret_cast<const char *>(tail + 2));
        }
        break;
    }
    default:
        break;
    }
}

void val_text(char *out, size_t size, uint8_t kind, const uint8_t *v, uint32_t vlen)
{
    // Smallest value size by kind, covering the loads made in that kind's case. Where a name
    // follows, the minimum ends at its length field: 48 + 2 = 50 for snapshot metadata, 8 + 2 = 10
    // for a sibling link.
    static constexpr uint32_t kFixed[12] = {0, 50, 20, 92, 4, 10, 4, 24, 24, 18, 32, 8};
    out[0] = 0;
    if (vlen == 0) {
        std::snprintf(out, size, ".");
        return;
    }
    if (kind < 1 || kind > 11) {
        std::snprintf(out, size, "---UNKNOWN---");
        return;
    }
    // Past this point vlen - 50 and vlen - 10 cannot wrap, which the name clamps rely on.
    if (vlen < kFixed[kind]) {
        std::snprintf(out, size, "<BAD-VAL-LEN>");
        return;
    }
    switch (kind) {
    case JOBJ_SNAP_METADATA: {
        uint16_t nl = load<uint16_t>(v + 48);
        std::snprintf(out, size,
                      "ef_oid:%llu sb_oid:%llu create_time:%llu inum:%llu ctime:%llu ef_type:0x%x rsrvd:%u name:%u:%.*s",
                      (unsigned long long)load<uint64_t>(v), (unsigned long long)load<uint64_t>(v + 8),
                      (unsigned long long)load<uint64_t>(v + 16), (unsigned long long)load<uint64_t>(v + 32),
                      (unsigned long long)load<uint64_t>(v + 24), load<uint32_t>(v + 40), load<uint32_t>(v + 44), nl,
                      clamp(nl, vlen - 50), reinterpret_cast<const char *>(v + 50));
        break;
    }
    case JOBJ_PHYS_EXTENT:
        std::snprintf(out, size, "len:%lld owning_obj_id:%lld refcnt: %d",
                      (long long)(load<uint64_t>(v) & PEXT_LEN_MASK), (long long)load<uint64_t>(v + 8),
                      load<int32_t>(v + 16));
        break;
    case JOBJ_INODE: {
        uint16_t mode = load<uint16_t>(v + 80);
        // The 32-bit field at 56 is one number with two labels, chosen by the mode.
        std::snprintf(out, size,
                      "parent:%lld private:%lld flags:0x%llx mode:%o uid/gid:%d/%d bsdflags:0x%x %s:%d "
                      "cr8:mod:chg:acc %lld:%lld:%lld:%lld",
                      (long long)load<uint64_t>(v), (long long)load<uint64_t>(v + 8),
                      (unsigned long long)load<uint64_t>(v + 48), mode, load<int32_t>(v + 72), load<int32_t>(v + 76),
                      load<uint32_t>(v + 68), S_ISDIR(mode) ? "nchildren" : "nlink", load<int32_t>(v + 56),
                      (long long)load<uint64_t>(v + 16), (long long)load<uint64_t>(v + 24),
                      (long long)load<uint64_t>(v + 32), (long long)load<uint64_t>(v + 40));
        break;
    }
    case JOBJ_XATTR:
        std::snprintf(out, size, "flags:0x%x", load<uint16_t>(v));
        break;
    case JOBJ_SIBLING_LINK: {
        uint16_t nl = load<uint16_t>(v + 8);
        std::snprintf(out, size, "parent:%lld name:%d:%.*s", (long long)load<uint64_t>(v), nl, clamp(nl, vlen - 10),
                      reinterpret_cast<const char *>(v + 10));
        break;
    }
    case JOBJ_DSTREAM_ID:
        std::snprintf(out, size, "refcnt:%d", load<int32_t>(v));
        break;
    case JOBJ_CRYPTO_STATE:
        std::snprintf(out, size, "crypto state persistent class 0x%x,", load<uint32_t>(v + 4 + 8));
        break;
    case JOBJ_FILE_EXTENT: {
        uint64_t lf = load<uint64_t>(v);
        // One word holds both: the low bits are the length, the top 8 bits the flags.
        std::snprintf(out, size, "len:%lld phys:%lld crypto:%lld flags:%llx", (long long)(lf & FEXT_LEN_MAX),
                      (long long)load<uint64_t>(v + 8), (long long)load<uint64_t>(v + 16),
                      (unsigned long long)(lf >> 56));
        break;
    }
    case JOBJ_DIR_RECORD:
        std::snprintf(out, size, "file-id: %lld date-added:%lld flags:0x%x", (long long)load<uint64_t>(v),
                      (long long)load<uint64_t>(v + 8), load<uint16_t>(v + 16));
        break;
    case JOBJ_DIR_STATS:
        std::snprintf(out, size, "num children:%lld total size:%lld gen-count:%lld chained-key: %lld",
                      (long long)load<uint64_t>(v), (long long)load<uint64_t>(v + 8),
                      (long long)load<uint64_t>(v + 24), (long long)load<uint64_t>(v + 16));
        break;
    case JOBJ_SNAP_NAME:
        std::snprintf(out, size, "snap_xid:%llu", (unsigned long long)load<uint64_t>(v));
        break;
    }
}

} // namespace

void jobj_to_string(char *ktext, size_t ksize, const void *key, uint32_t klen, char *vtext, size_t vsize,
                    const void *val, uint32_t vlen)
{
    const uint8_t *k = static_cast<const uint8_t *>(key);
    const uint8_t *v = static_cast<const uint8_t *>(val);
    // A null value counts as empty whatever vlen says, so it prints "." and is not read for the
    // extent state.
    if (!v)
        vlen = 0;
    if (ktext && ksize) {
        ktext[0] = 0;
        if (!k || klen < 8)
            std::snprintf(ktext, ksize, "<BAD-KEY-LEN>");
        else
            key_text(ktext, ksize, k, klen, v, vlen);
    }
    // Without a readable header 0xFF stands in for the kind; val_text then prints "---UNKNOWN---",
    // or "." for an empty value.
    if (vtext && vsize)
        val_text(vtext, vsize, k && klen >= 8 ? jkey_kind(load<uint64_t>(k)) : 0xFF, v, vlen);
}
