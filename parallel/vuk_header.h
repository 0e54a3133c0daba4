// VUK entry headers: "VUK1", a 16-bit header size, then self-describing
// fields (three-letter key, storage-type character, little-endian value).
// The decoded form is VukHeader plus VukHeaderField for keys it has no slot
// for.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kVukPathCapacity = 1024;
// A path needs its terminator inside the record's buffer.
constexpr uint32_t kVukMaxPathLength = kVukPathCapacity - 2;
constexpr uint32_t kVukHeaderMaxSize = 65535;
constexpr uint32_t kVukHeaderPrefixSize = 6;

// Field-presence mask bits of VukHeader.
enum : uint32_t {
    VUK_TYP = 1u << 0,
    VUK_UID = 1u << 1,
    VUK_GID = 1u << 2,
    VUK_FLG = 1u << 3,
    VUK_MOD = 1u << 4,
    VUK_DEV = 1u << 5,
    VUK_INO = 1u << 6,
    VUK_SIZ = 1u << 7,
    VUK_MTM = 1u << 8,
    VUK_DAT = 1u << 9,
    VUK_XAT = 1u << 10,
    VUK_ACL = 1u << 11,
    VUK_CKS = 1u << 12,
    VUK_SH1 = 1u << 13,
    VUK_SH2 = 1u << 14,
    VUK_PAT = 1u << 15,
    VUK_LNK = 1u << 16,
};

// Value types of a field.
enum : uint32_t {
    VUK_VALUE_NONE = 0,
    VUK_VALUE_UINT = 1,
    VUK_VALUE_BLOB = 2,
    VUK_VALUE_TIME = 3,
    VUK_VALUE_CKSUM = 4,
    VUK_VALUE_SHA1 = 5,
    VUK_VALUE_SHA256 = 6,
    VUK_VALUE_PATH = 7,
    VUK_VALUE_MARKER = 8,
};

// Entry types (TYP values).
enum : uint32_t {
    VUK_TYPE_BLOCK = 'B',
    VUK_TYPE_CHAR = 'C',
    VUK_TYPE_DIR = 'D',
    VUK_TYPE_FILE = 'F',
    VUK_TYPE_HARDLINK = 'H',
    VUK_TYPE_SYMLINK = 'L',
    VUK_TYPE_METADATA = 'M',
    VUK_TYPE_FIFO = 'P',
    VUK_TYPE_SOCKET = 'S',
};

bool vuk_entry_type_valid(uint32_t type);

struct VukTime {
    int64_t seconds;
    int64_t nanoseconds;
};

struct VukHeader {
    uint32_t fieldMask;
    uint32_t type;
    uint32_t uid;
    uint32_t gid;
    uint32_t flags;
    uint32_t mode;
    uint32_t dev;
    uint64_t ino;
    uint64_t size;
    VukTime mtime;
    uint64_t datSize;
    uint64_t xatSize;
    uint64_t aclSize;
    uint32_t cksum;
    uint8_t sha1[20];
    uint8_t sha256[32];
    char path[kVukPathCapacity];
    char link[kVukPathCapacity];
};

struct VukHeaderField {
    char key[4];
    uint32_t valueType;
    union {
        uint64_t u;        // unsigned value or blob size
        uint32_t cksum;
        uint8_t sha1[20];
        uint8_t sha256[32];
        VukTime time;
        char path[kVukPathCapacity];
    } value;
};
static_assert(sizeof(VukHeaderField) == 8 + kVukPathCapacity);

// Field encoders: the field size written, or -1 when capacity is short.
int vuk_encodeKeyValue_marker(uint8_t *out, size_t capacity, const char *key);
int vuk_encodeKeyValue_uint(uint8_t *out, size_t capacity, const char *key, uint64_t value);
int vuk_encodeKeyValue_blob(uint8_t *out, size_t capacity, const char *key, uint64_t size);
int vuk_encodeKeyValue_cksum(uint8_t *out, size_t capacity, const char *key, uint32_t value);
int vuk_encodeKeyValue_sha1(uint8_t *out, size_t capacity, const char *key, const uint8_t digest[20]);
int vuk_encodeKeyValue_sha256(uint8_t *out, size_t capacity, const char *key, const uint8_t digest[32]);
int vuk_encodeKeyValue_path(uint8_t *out, size_t capacity, const char *key, const char *path);
int vuk_encodeKeyValue_timespec(uint8_t *out, size_t capacity, const char *key, VukTime time);
int vuk_encodeHeaderField(uint8_t *out, size_t capacity, const VukHeaderField *field);

int vuk_encodeHeader(uint8_t *out, size_t capacity, const VukHeader *header,
                     const VukHeaderField *fields, uint32_t fieldCount);
int vuk_decodeHeaderField(VukHeaderField *field, const uint8_t *data, size_t size);
int vuk_decodeHeader(VukHeader *header, const uint8_t *data, size_t size, VukHeaderField *fields,
                     uint32_t fieldCapacity, uint32_t *fieldCount);
int vuk_decodeHeaderInfo(const uint8_t *data, size_t size, uint32_t *extraCount, uint64_t *blobBytes);

// Mask bit of a known key (three upper-case characters), or 0.
uint32_t vuk_known_key_bit(const char *key);
