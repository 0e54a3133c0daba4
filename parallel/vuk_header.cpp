/*
 * Encodes and parses VUK entry headers in buffers the caller supplies, keeping no state of its own
 * between calls. Two constant tables drive the work: one maps a storage character to a value size
 * and type, the other maps a known key to its mask bit and required type. Encoding appends fields
 * one after another and fills in the header size last, once the total is known. Decoding checks
 * the prefix first, then steps from field to field by the size each one yields, sending known keys
 * to fixed slots and the rest to an optional array. A quick scan walks the same fields just to
 * count unknown keys and add up blob sizes.
 */
#include "parallel/vuk_header.h"
#include "parallel/pc_utils.h"

#include <cstring>

namespace {

// Used only for sizes and offsets, never laid over the data; reads and writes go byte by byte, so
// alignment and host byte order don't matter.
struct VukHeaderPrefix {
    char magic[4];
    uint8_t size[2];
};
// The prefix length is also a public constant, so a layout change here must fail the build rather
// than shift the fields.
static_assert(sizeof(VukHeaderPrefix) == kVukHeaderPrefixSize);
static_assert(offsetof(VukHeaderPrefix, size) == 4);

struct VukFieldPrefix {
    char key[3];
    char storage;
};
static_assert(sizeof(VukFieldPrefix) == 4);
static_assert(offsetof(VukFieldPrefix, storage) == 3);
// Offset of the value within a field, and so the size of a field that has no value.
constexpr size_t kValueAt = sizeof(VukFieldPrefix);

constexpr char kMagic[4] = {'V', 'U', 'K', '1'};

struct Storage {
    char type;
    uint8_t valueSize;  // bytes after the prefix; a path adds its length
    uint32_t valueType;
};

// Both decoders size fields from this table, while the encoders pass their storage characters and
// widths as literals. A changed row therefore needs the matching encoder changed too.
constexpr Storage kStorages[] = {
    {'1', 1, VUK_VALUE_UINT},   {'2', 2, VUK_VALUE_UINT},   {'4', 4, VUK_VALUE_UINT},
    {'8', 8, VUK_VALUE_UINT},   {'A', 2, VUK_VALUE_BLOB},   {'B', 4, VUK_VALUE_BLOB},
    {'C', 8, VUK_VALUE_BLOB},   {'F', 4, VUK_VALUE_CKSUM},  {'G', 20, VUK_VALUE_SHA1},
    {'H', 32, VUK_VALUE_SHA256}, {'P', 2, VUK_VALUE_PATH},  {'S', 8, VUK_VALUE_TIME},
    {'T', 12, VUK_VALUE_TIME},  {'*', 0, VUK_VALUE_NONE},
};

// Returns null for a character not in the table. The field's length is then unknown, so callers
// must stop instead of skipping ahead.
const Storage *storage_of(char type)
{
    for (const Storage &s : kStorages)
        if (s.type == type)
            return &s;
    return nullptr;
}

struct KnownKey {
    const char *key;
    uint32_t bit;
    uint32_t valueType;
};

// The value type is the one vuk_decodeHeader demands for that key. Width is left open: UID may
// arrive as '1', '2', '4' or '8', since these share VUK_VALUE_UINT.
constexpr KnownKey kKnownKeys[] = {
    {"TYP", VUK_TYP, VUK_VALUE_UINT},  {"UID", VUK_UID, VUK_VALUE_UINT},
    {"GID", VUK_GID, VUK_VALUE_UINT},  {"FLG", VUK_FLG, VUK_VALUE_UINT},
    {"MOD", VUK_MOD, VUK_VALUE_UINT},  {"DEV", VUK_DEV, VUK_VALUE_UINT},
    {"INO", VUK_INO, VUK_VALUE_UINT},  {"SIZ", VUK_SIZ, VUK_VALUE_UINT},
    {"MTM", VUK_MTM, VUK_VALUE_TIME},  {"DAT", VUK_DAT, VUK_VALUE_BLOB},
    {"XAT", VUK_XAT, VUK_VALUE_BLOB},  {"ACL", VUK_ACL, VUK_VALUE_BLOB},
    {"CKS", VUK_CKS, VUK_VALUE_CKSUM}, {"SH1", VUK_SH1, VUK_VALUE_SHA1},
    {"SH2", VUK_SH2, VUK_VALUE_SHA256}, {"PAT", VUK_PAT, VUK_VALUE_PATH},
    {"LNK", VUK_LNK, VUK_VALUE_PATH},
};
// One row for each of the 17 mask bits. A new key needs a bit, a row here, a case in
// vuk_decodeHeader and a line in vuk_encodeHeader.
static_assert(sizeof kKnownKeys / sizeof kKnownKeys[0] == 17);

// Compares exactly three bytes, so the key needs no terminator, but case matters: decoders
// upper-case a key before asking.
const KnownKey *known_key(const char *key)
{
    for (const KnownKey &k : kKnownKeys)
        if (memcmp(k.key, key, 3) == 0)
            return &k;
    return nullptr;
}

// Plain ASCII arithmetic, independent of the locale, so keys fold the same way everywhere.
char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Starts at the last byte, the most significant one: bytes 34 12 (hex) give 0x12, then 0x1234. n
// must be at most 8, or high bytes are shifted out.
uint64_t load_le(const uint8_t *p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;)
        v = (v << 8) | p[i];
    return v;
}

// Writes the low n bytes and silently drops anything above them, so callers make sure the value
// fits.
void store_le(uint8_t *p, uint64_t v, size_t n)
{
    for (size_t i = 0; i < n; i++, v >>= 8)
        p[i] = static_cast<uint8_t>(v);
}

// Writes the prefix and reserves the value; null when capacity is short.
uint8_t *begin_field(uint8_t *out, size_t capacity, const char *key, char storage, size_t valueSize)
{
    // Checked before the first write, so a field that doesn't fit leaves the buffer untouched.
    if (capacity < kValueAt + valueSize)
        return nullptr;
    for (size_t i = 0; i < sizeof(VukFieldPrefix::key); i++)
        out[offsetof(VukFieldPrefix, key) + i] = static_cast<uint8_t>(upper(key[i]));
    out[offsetof(VukFieldPrefix, storage)] = static_cast<uint8_t>(storage);
    return out + kValueAt;
}

// Picks the narrowest width that holds the value and has a form; a zero in forms rules that width
// out. With "1248", 300 is too big for one byte (300 >> 8 is 1), so it becomes '2' with two bytes,
// six in all.
int encode_sized(uint8_t *out, size_t capacity, const char *key, uint64_t value, const char forms[4])
{
    static constexpr size_t kWidths[4] = {1, 2, 4, 8};
    for (int i = 0; i < 4; i++) {
        const size_t w = kWidths[i];
        // The w < 8 test comes first because shifting a 64-bit value by 64 is undefined; eight
        // bytes hold any value anyway.
        if (forms[i] == 0 || (w < 8 && value >> (8 * w) != 0))
            continue;
        uint8_t *v = begin_field(out, capacity, key, forms[i], w);
        if (!v)
            return -1;
        store_le(v, value, w);
        return static_cast<int>(kValueAt + w);
    }
    return -1;
}

// For fields whose width must not vary with the value. Higher bits are cut off, so the caller
// passes a value that already fits.
int encode_uint_as(uint8_t *out, size_t capacity, const char *key, uint64_t value, char storage,
                   size_t width)
{
    uint8_t *v = begin_field(out, capacity, key, storage, width);
    if (!v)
        return -1;
    store_le(v, value, width);
    return static_cast<int>(kValueAt + width);
}

// Accepts a buffer longer than the header, since hs is the header's own length, prefix included.
// An hs below 6 or beyond the buffer is refused, which lets callers compute hs - pos without
// wrapping.
bool header_prefix_ok(const uint8_t *data, size_t size, size_t *headerSize)
{
    if (size < kVukHeaderPrefixSize || memcmp(data, kMagic, sizeof kMagic) != 0)
        return false;
    const size_t hs = load_le(data + offsetof(VukHeaderPrefix, size), 2);
    if (hs < kVukHeaderPrefixSize || hs > size)
        return false;
    *headerSize = hs;
    return true;
}

} // namespace

bool vuk_entry_type_valid(uint32_t type)
{
    switch (type) {
    case VUK_TYPE_BLOCK: case VUK_TYPE_CHAR: case VUK_TYPE_DIR: case VUK_TYPE_FILE:
    case VUK_TYPE_HARDLINK: case VUK_TYPE_SYMLINK: case VUK_TYPE_METADATA: case VUK_TYPE_FIFO:
    case VUK_TYPE_SOCKET:
        return true;
    default:
        return false;
    }
}

// Expects upper case; a lower-case spelling of a known key gives 0.
uint32_t vuk_known_key_bit(const char *key)
{
    const KnownKey *k = known_key(key);
    return k ? k->bit : 0;
}

int vuk_encodeKeyValue_marker(uint8_t *out, size_t capacity, const char *key)
{
    return begin_field(out, capacity, key, '*', 0) ? static_cast<int>(kValueAt) : -1;
}

int vuk_encodeKeyValue_uint(uint8_t *out, size_t capacity, const char *key, uint64_t value)
{
    return encode_sized(out, capacity, key, value, "1248");
}

// Stores only the blob's size, not its bytes. There is no one-byte form, so a size of 5 still
// takes 'A' and two bytes.
int vuk_encodeKeyValue_blob(uint8_t *out, size_t capacity, const char *key, uint64_t size)
{
    static constexpr char kForms[4] = {0, 'A', 'B', 'C'};
    return encode_sized(out, capacity, key, size, kForms);
}

int vuk_encodeKeyValue_cksum(uint8_t *out, size_t capacity, const char *key, uint32_t value)
{
    return encode_uint_as(out, capacity, key, value, 'F', 4);
}

// Digest bytes are copied in their given order, not treated as a little-endian number.
int vuk_encodeKeyValue_sha1(uint8_t *out, size_t capacity, const char *key, const uint8_t digest[20])
{
    uint8_t *v = begin_field(out, capacity, key, 'G', 20);
    if (!v)
        return -1;
    memcpy(v, digest, 20);
    return static_cast<int>(kValueAt + 20);
}

int vuk_encodeKeyValue_sha256(uint8_t *out, size_t capacity, const char *key, const uint8_t digest[32])
{
    uint8_t *v = begin_field(out, capacity, key, 'H', 32);
    if (!v)
        return -1;
    memcpy(v, digest, 32);
    return static_cast<int>(kValueAt + 32);
}

// An empty path writes nothing and returns 0, which is success with no field. Otherwise a two-byte
// length precedes the unterminated text: "a/b" takes 4 + 2 + 3 = 9 bytes.
int vuk_encodeKeyValue_path(uint8_t *out, size_t capacity, const char *key, const char *path)
{
    const size_t n = strlen(path);
    if (n == 0)
        return 0;
    // The length must fit its two-byte slot.
    if (n > 0xFFFF)
        return -1;
    uint8_t *v = begin_field(out, capacity, key, 'P', 2 + n);
    if (!v)
        return -1;
    store_le(v, n, 2);
    memcpy(v + 2, path, n);
    return static_cast<int>(kValueAt + 2 + n);
}

// Whole seconds use 'S' and 12 bytes in all; a nonzero nanosecond part switches to 'T' and 16.
// Times before the epoch keep their sign, as the seconds are stored as a two's complement pattern.
int vuk_encodeKeyValue_timespec(uint8_t *out, size_t capacity, const char *key, VukTime time)
{
    if (time.nanoseconds < 0 || time.nanoseconds >= 1000000000)
        return -1;
    const bool withNanos = time.nanoseconds != 0;
    uint8_t *v = begin_field(out, capacity, key, withNanos ? 'T' : 'S', withNanos ? 12 : 8);
    if (!v)
        return -1;
    store_le(v, static_cast<uint64_t>(time.seconds), 8);
    if (!withNanos)
        return static_cast<int>(kValueAt + 8);
    store_le(v + 8, static_cast<uint64_t>(time.nanoseconds), 4);
    return static_cast<int>(kValueAt + 12);
}

int vuk_encodeHeaderField(uint8_t *out, size_t capacity, const VukHeaderField *f)
{
    switch (f->valueType) {
    case VUK_VALUE_UINT: return vuk_encodeKeyValue_uint(out, capacity, f->key, f->value.u);
    case VUK_VALUE_BLOB: return vuk_encodeKeyValue_blob(out, capacity, f->key, f->value.u);
    case VUK_VALUE_TIME: return vuk_encodeKeyValue_timespec(out, capacity, f->key, f->value.time);
    case VUK_VALUE_CKSUM: return vuk_encodeKeyValue_cksum(out, capacity, f->key, f->value.cksum);
    case VUK_VALUE_SHA1: return vuk_encodeKeyValue_sha1(out, capacity, f->key, f->value.sha1);
    case VUK_VALUE_SHA256: return vuk_encodeKeyValue_sha256(out, capacity, f->key, f->value.sha256);
    case VUK_VALUE_PATH: {
        // The value is a fixed buffer: never read past it, terminator or not.
        char path[kVukPathCapacity];
        memcpy(path, f->value.path, sizeof path);
        path[sizeof path - 1] = 0;
        return vuk_encodeKeyValue_path(out, capacity, f->key, path);
    }
    case VUK_VALUE_MARKER: return vuk_encodeKeyValue_marker(out, capacity, f->key);
    default:
        PC_FAIL("invalid valueType in field");
        return -1;
    }
}

// Returns the total size or -1. After a failure the buffer may hold the magic and some fields, but
// the size slot hasn't been written, so its contents must not be used.
int vuk_encodeHeader(uint8_t *out, size_t capacity, const VukHeader *h, const VukHeaderField *fields,
                     uint32_t fieldCount)
{
    // The size slot has 16 bits; capping the capacity here keeps the final total within it.
    if (capacity > kVukHeaderMaxSize)
        capacity = kVukHeaderMaxSize;
    if (!(h->fieldMask & VUK_TYP)) {
        PC_FAIL("invalid header, TYP must be set");
        return -1;
    }
    if (!vuk_entry_type_valid(h->type)) {
        PC_FAIL("invalid entryType");
        return -1;
    }
    if (capacity < kVukHeaderPrefixSize)
        return -1;
    memcpy(out, kMagic, sizeof kMagic);
    size_t pos = kVukHeaderPrefixSize;
    // Advances past a field just written. Zero counts as success, so an empty path is simply left
    // out.
    auto put = [&](int n) {
        if (n < 0)
            return false;
        pos += static_cast<size_t>(n);
        return true;
    };
    // Can't wrap: each encoder checks its capacity before writing, so pos never passes capacity.
    auto room = [&] { return capacity - pos; };
    // One path buffer cannot hold more than its capacity; clip hostile
    // records at their terminator slot.
    auto path_of = [](const char (&p)[kVukPathCapacity], char (&tmp)[kVukPathCapacity]) {
        memcpy(tmp, p, sizeof tmp);
        tmp[sizeof tmp - 1] = 0;
        return tmp;
    };
    // Shared by PAT and LNK, which works because the first path is already encoded when the second
    // overwrites it.
    char tmp[kVukPathCapacity];
    const uint32_t m = h->fieldMask;
    // Always one byte: the type was checked above, and the valid letters fit.
    if (!put(encode_uint_as(out + pos, room(), "TYP", h->type, '1', 1)))
        return -1;
    if ((m & VUK_PAT) && !put(vuk_encodeKeyValue_path(out + pos, room(), "PAT", path_of(h->path, tmp))))
        return -1;
    if ((m & VUK_LNK) && !put(vuk_encodeKeyValue_path(out + pos, room(), "LNK", path_of(h->link, tmp))))
        return -1;
    if ((m & VUK_UID) && !put(vuk_encodeKeyValue_uint(out + pos, room(), "UID", h->uid)))
        return -1;
    if ((m & VUK_GID) && !put(vuk_encodeKeyValue_uint(out + pos, room(), "GID", h->gid)))
        return -1;
    // Fixed at two bytes, with bits above the low 16 dropped by the mask.
    if ((m & VUK_MOD) && !put(encode_uint_as(out + pos, room(), "MOD", h->mode & 0xFFFF, '2', 2)))
        return -1;
    if ((m & VUK_DEV) && !put(vuk_encodeKeyValue_uint(out + pos, room(), "DEV", h->dev)))
        return -1;
    if ((m & VUK_INO) && !put(vuk_encodeKeyValue_uint(out + pos, room(), "INO", h->ino)))
        return -1;
    if ((m & VUK_SIZ) && !put(vuk_encodeKeyValue_uint(out + pos, room(), "SIZ", h->size)))
        return -1;
    if ((m & VUK_FLG) && !put(vuk_encodeKeyValue_uint(out + pos, room(), "FLG", h->flags)))
        return -1;
    if ((m & VUK_MTM) && !put(vuk_encodeKeyValue_timespec(out + pos, room(), "MTM", h->mtime)))
        return -1;
    if ((m & VUK_CKS) && !put(vuk_encodeKeyValue_cksum(out + pos, room(), "CKS", h->cksum)))
        return -1;
    if ((m & VUK_SH1) && !put(vuk_encodeKeyValue_sha1(out + pos, room(), "SH1", h->sha1)))
        return -1;
    if ((m & VUK_SH2) && !put(vuk_encodeKeyValue_sha256(out + pos, room(), "SH2", h->sha256)))
        return -1;
    if ((m & VUK_DAT) && !put(vuk_encodeKeyValue_blob(out + pos, room(), "DAT", h->datSize)))
        return -1;
    if ((m & VUK_XAT) && !put(vuk_encodeKeyValue_blob(out + pos, room(), "XAT", h->xatSize)))
        return -1;
    if ((m & VUK_ACL) && !put(vuk_encodeKeyValue_blob(out + pos, room(), "ACL", h->aclSize)))
        return -1;
    for (uint32_t i = 0; fields && i < fieldCount; i++)
        if (!put(vuk_encodeHeaderField(out + pos, room(), &fields[i])))
            return -1;
    // Only now is the total known; it counts the prefix as well.
    store_le(out + offsetof(VukHeaderPrefix, size), pos, 2);
    return static_cast<int>(pos);
}

// Returns the bytes consumed, at least 4 on success, so a loop over fields always moves forward.
int vuk_decodeHeaderField(VukHeaderField *f, const uint8_t *data, size_t size)
{
    if (size < kValueAt)
        return -1;
    // Also terminates the three-letter key and zeroes the unused part of the value, which later
    // whole-buffer path copies rely on.
    memset(f, 0, sizeof *f);
    for (size_t i = 0; i < 3; i++)
        f->key[i] = upper(static_cast<char>(data[offsetof(VukFieldPrefix, key) + i]));
    const char type = static_cast<char>(data[offsetof(VukFieldPrefix, storage)]);
    const Storage *s = storage_of(type);
    if (!s) {
        PC_FAIL("invalid fields storage type");
        return -1;
    }
    size_t fieldSize = kValueAt + s->valueSize;
    // Covers the fixed part only, which for a path is its two-byte length; that makes the length
    // readable before the text is checked below.
    if (size < fieldSize)
        return -1;
    const uint8_t *v = data + kValueAt;
    f->valueType = s->valueType;
    switch (s->valueType) {
    case VUK_VALUE_UINT:
    case VUK_VALUE_BLOB:
        f->value.u = load_le(v, s->valueSize);
        break;
    case VUK_VALUE_CKSUM:
        f->value.cksum = static_cast<uint32_t>(load_le(v, 4));
        break;
    case VUK_VALUE_SHA1:
        memcpy(f->value.sha1, v, 20);
        break;
    case VUK_VALUE_SHA256:
        memcpy(f->value.sha256, v, 32);
        break;
    case VUK_VALUE_TIME:
        f->value.time.seconds = static_cast<int64_t>(load_le(v, 8));
        // The table size tells the two time forms apart: 12 bytes carry nanoseconds, 8 do not.
        f->value.time.nanoseconds = s->valueSize == 12 ? static_cast<int64_t>(load_le(v + 8, 4)) : 0;
        break;
    case VUK_VALUE_PATH: {
        const size_t n = load_le(v, 2);
        fieldSize += n;
        if (size < fieldSize)
            return -1;
        if (n > kVukMaxPathLength) {
            PC_FAIL("path too long in header");
            return -1;
        }
        memcpy(f->value.path, v + 2, n);
        f->value.path[n] = 0;
        break;
    }
    default:
        break;
    }
    return static_cast<int>(fieldSize);
}

// Clears h first, so slots without a field read as zero. If decoding fails partway, h and fields
// may be partly filled and fieldCount is left unset.
int vuk_decodeHeader(VukHeader *h, const uint8_t *data, size_t size, VukHeaderField *fields,
                     uint32_t fieldCapacity, uint32_t *fieldCount)
{
    memset(h, 0, sizeof *h);
    size_t hs = 0;
    if (!header_prefix_ok(data, size, &hs))
        return -1;
    uint32_t extras = 0;
    VukHeaderField f;
    for (size_t pos = kVukHeaderPrefixSize; pos < hs;) {
        // Limited to the header's own length, so a field can't run on into bytes that follow the
        // header.
        int n = vuk_decodeHeaderField(&f, data + pos, hs - pos);
        if (n < 0)
            return -1;
        pos += static_cast<size_t>(n);
        const KnownKey *k = known_key(f.key);
        if (!k) {
            // Extras beyond the capacity are still counted, so fieldCount can exceed what was
            // stored. With capacity 2 and three unknown keys, two are kept and the count is 3.
            if (fields && extras < fieldCapacity)
                fields[extras] = f;
            extras++;
            continue;
        }
        // Must precede the switch, which reads a union member chosen by key alone. SIZ stored as
        // blob form 'A' is refused even though '2' has the same layout.
        if (f.valueType != k->valueType) {
            PC_FAIL("invalid type for default field %s", k->key);
            return -1;
        }
        // Set just for the 32-bit slots, so their range check is written once below.
        uint32_t *u32 = nullptr;
        switch (k->bit) {
        case VUK_TYP: u32 = &h->type; break;
        case VUK_UID: u32 = &h->uid; break;
        case VUK_GID: u32 = &h->gid; break;
        case VUK_FLG: u32 = &h->flags; break;
        case VUK_MOD: u32 = &h->mode; break;
        case VUK_DEV: u32 = &h->dev; break;
        case VUK_INO: h->ino = f.value.u; break;
        case VUK_SIZ: h->size = f.value.u; break;
        case VUK_MTM: h->mtime = f.value.time; break;
        case VUK_DAT: h->datSize = f.value.u; break;
        case VUK_XAT: h->xatSize = f.value.u; break;
        case VUK_ACL: h->aclSize = f.value.u; break;
        case VUK_CKS: h->cksum = f.value.cksum; break;
        case VUK_SH1: memcpy(h->sha1, f.value.sha1, 20); break;
        case VUK_SH2: memcpy(h->sha256, f.value.sha256, 32); break;
        case VUK_PAT: memcpy(h->path, f.value.path, kVukPathCapacity); break;
        case VUK_LNK: memcpy(h->link, f.value.path, kVukPathCapacity); break;
        }
        if (u32) {
            // Taking the low bits would turn UID 2^32 into root.
            if (f.value.u > UINT32_MAX) {
                PC_FAIL("value out of range for field %s", k->key);
                return -1;
            }
            *u32 = static_cast<uint32_t>(f.value.u);
            if (k->bit == VUK_TYP && !vuk_entry_type_valid(h->type)) {
                PC_FAIL("invalid entryType");
                return -1;
            }
        }
        // Set only after the value has been accepted. A repeated key overwrites the earlier value,
        // so the last one wins.
        h->fieldMask |= k->bit;
    }
    if (fieldCount)
        *fieldCount = extras;
    return static_cast<int>(hs);
}

// Lets a caller size the extras array before vuk_decodeHeader. It doesn't compare value types with
// known keys or limit path length, so a header accepted here can still be refused there.
int vuk_decodeHeaderInfo(const uint8_t *data, size_t size, uint32_t *extraCount, uint64_t *blobBytes)
{
    size_t hs = 0;
    if (!header_prefix_ok(data, size, &hs))
        return -1;
    uint32_t extras = 0;
    uint64_t blobs = 0;
    for (size_t pos = kVukHeaderPrefixSize; pos < hs;) {
        // Keeps the read of the storage character inside the header.
        if (hs - pos < kValueAt)
            return -1;
        const Storage *s = storage_of(static_cast<char>(data[pos + offsetof(VukFieldPrefix, storage)]));
        if (!s) {
            PC_FAIL("invalid storage type in VUK header");
            return -1;
        }
        size_t n = kValueAt + s->valueSize;
        if (hs - pos < n)
            return -1;
        // A path grows by its stored length, while a blob adds its size to the sum, whatever its
        // key, and takes no more header room. Blobs of 3 and 5 bytes report 8.
        if (s->valueType == VUK_VALUE_PATH)
            n += load_le(data + pos + kValueAt, 2);
        else if (s->valueType == VUK_VALUE_BLOB &&
                 __builtin_add_overflow(blobs, load_le(data + pos + kValueAt, s->valueSize), &blobs)) {
            PC_FAIL("blob sizes overflow in VUK header");
            return -1;
        }
        // Repeated because a path's length has just enlarged n.
        if (hs - pos < n)
            return -1;
        // Folded as in vuk_decodeHeaderField, so both functions agree on which keys are extras.
        char key[3];
        for (size_t i = 0; i < 3; i++)
            key[i] = upper(static_cast<char>(data[pos + i]));
        if (!known_key(key))
            extras++;
        pos += n;
    }
    if (extraCount)
        *extraCount = extras;
    if (blobBytes)
        *blobBytes = blobs;
    return static_cast<int>(hs);
}
