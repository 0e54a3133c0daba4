// Extended-field blob carried by inode and directory records: a count, the
// used data size, 4-byte entry headers and 8-byte-aligned field data.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct x_field {
    uint8_t x_type;
    uint8_t x_flags;
    uint16_t x_size;     // unpadded data size
} x_field_t;
static_assert(sizeof(x_field_t) == 4);

typedef struct xf_blob_phys {
    uint16_t xf_num_exts;
    uint16_t xf_used_data;
    // x_field_t entries[xf_num_exts]; then the data
} xf_blob_phys_t;
static_assert(sizeof(xf_blob_phys_t) == 4);

constexpr uint8_t DREC_EXT_TYPE_SIBLING_ID = 1;
constexpr uint8_t INO_EXT_TYPE_DOCUMENT_ID = 3;
constexpr uint8_t INO_EXT_TYPE_NAME = 4;
constexpr uint8_t INO_EXT_TYPE_DSTREAM = 8;
constexpr uint8_t INO_EXT_TYPE_DIR_STATS_KEY = 10;
constexpr uint8_t INO_EXT_TYPE_FS_UUID = 11;
constexpr uint8_t INO_EXT_TYPE_SPARSE_BYTES = 13;

// In memory. All zero is an empty blob with nothing allocated.
typedef struct xfield_blob {
    uint16_t xb_count;
    uint16_t xb_entry_cap;
    uint16_t xb_used;
    uint16_t xb_data_cap;       // a multiple of 8
    x_field_t *xb_entries;      // xb_entry_cap entries
    uint8_t *xb_data;           // xb_data_cap bytes
} xfield_blob_t;

int xfield_blob_init(xfield_blob_t *xb, size_t capacity);
int xfield_blob_parse(xfield_blob_t *xb, const void *raw, size_t len);
int xfield_blob_serialize(const xfield_blob_t *xb, void *out, size_t capacity);
size_t xfield_blob_size(const xfield_blob_t *xb);
int xfield_blob_copy(xfield_blob_t *out, const xfield_blob_t *xb);
void xfield_blob_free(xfield_blob_t *xb);
int xfield_blob_get(const xfield_blob_t *xb, uint8_t type, uint8_t *flags, void *buf, size_t len);
int xfield_blob_find(const xfield_blob_t *xb, uint8_t type, uint8_t *flags, const void **data,
                     uint16_t *size);
int xfield_blob_set(xfield_blob_t *xb, uint8_t type, uint8_t flags, const void *data, size_t len);
int xfield_blob_remove(xfield_blob_t *xb, uint8_t type);
uint8_t xfield_blob_flags(const xfield_blob_t *xb, uint8_t type);
