// Option words of container format, volume creation and container mount.
// Each parser, given no string, fills its record with defaults; given one, it
// changes only what the words name and returns null when every word was
// accepted, else a pointer into the string at the first word it rejected.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct nx_format_options {
    uint8_t nfo_uuid[16];
    uint32_t nfo_block_size;     // 0: choose automatically
    uint32_t nfo_omap_type;
} nx_format_options_t;
static_assert(sizeof(nx_format_options_t) == 24);

constexpr uint16_t ZEMT_NEWFS_ENCRYPTED = 0x1;
constexpr uint16_t ZEMT_NEWFS_EFFACEABLE = 0x2;
constexpr uint16_t ZEMT_NEWFS_CASE_INSENSITIVE = 0x4;
constexpr uint16_t ZEMT_ROLE_SYSTEM = 0x1;
constexpr uint16_t ZEMT_ROLE_USER = 0x2;
constexpr uint16_t ZEMT_ROLE_RECOVERY = 0x4;
constexpr uint16_t ZEMT_ROLE_VM = 0x8;
constexpr uint16_t ZEMT_ROLE_PREBOOT = 0x10;

constexpr size_t ZEMT_NEWFS_NAME_LEN = 256;
constexpr size_t ZEMT_NEWFS_PASSWORD_LEN = 128;

// Also the input of the kernel driver's create-volume call: layout fixed.
typedef struct zemt_newfs_options {
    uint8_t zno_uuid[16];
    uint64_t zno_reserve;
    uint64_t zno_quota;
    uint32_t zno_omap_type;
    uint32_t zno_fstree_type;
    uint32_t zno_extentref_type;
    uint32_t zno_snap_meta_type;
    int32_t zno_index;           // -1: first free slot
    uint16_t zno_flags;
    uint16_t zno_role;
    char zno_name[ZEMT_NEWFS_NAME_LEN];
    char zno_password[ZEMT_NEWFS_PASSWORD_LEN];
} zemt_newfs_options_t;
static_assert(sizeof(zemt_newfs_options_t) == 440);
static_assert(offsetof(zemt_newfs_options_t, zno_reserve) == 16);
static_assert(offsetof(zemt_newfs_options_t, zno_quota) == 24);
static_assert(offsetof(zemt_newfs_options_t, zno_omap_type) == 32);
static_assert(offsetof(zemt_newfs_options_t, zno_fstree_type) == 36);
static_assert(offsetof(zemt_newfs_options_t, zno_extentref_type) == 40);
static_assert(offsetof(zemt_newfs_options_t, zno_snap_meta_type) == 44);
static_assert(offsetof(zemt_newfs_options_t, zno_index) == 48);
static_assert(offsetof(zemt_newfs_options_t, zno_flags) == 52);
static_assert(offsetof(zemt_newfs_options_t, zno_role) == 54);
static_assert(offsetof(zemt_newfs_options_t, zno_name) == 56);
static_assert(offsetof(zemt_newfs_options_t, zno_password) == 312);

constexpr uint8_t NX_MOUNT_OPT_SKIP_SANITY = 0x1;
constexpr uint8_t NX_MOUNT_OPT_DEV_HANDLE = 0x2;   // the device argument is an open dev_handle_t
constexpr uint8_t NX_MOUNT_OPT_DEMO_MODE = 0x4;

// Mount flags produced by the word parsers.
constexpr uint32_t ZMNT_RDONLY = 0x1;
constexpr uint32_t ZMNT_NOEXEC = 0x4;
constexpr uint32_t ZMNT_NOSUID = 0x8;
constexpr uint32_t ZMNT_NODEV = 0x10;
constexpr uint32_t ZMNT_UNION = 0x20;
constexpr uint32_t ZMNT_NOATIME = 0x100;
constexpr uint32_t ZMNT_QUARANTINE = 0x400;
constexpr uint32_t ZMNT_DONTBROWSE = 0x100000;
constexpr uint32_t ZMNT_NOOWNERS = 0x200000;
constexpr uint32_t ZMNT_AUTOMOUNTED = 0x400000;
constexpr uint32_t ZMNT_DEFWRITE = 0x2000000;
constexpr uint32_t ZMNT_CPROTECT = 0x80;
constexpr uint32_t ZMNT_UPDATE = 0x10000;

typedef struct nx_mount_options {
    uint32_t nmo_mount_flags;
    int32_t nmo_checkpoint;      // -1: newest valid checkpoint
    uint8_t nmo_flags;
    uint8_t nmo_pad[3];
} nx_mount_options_t;
static_assert(sizeof(nx_mount_options_t) == 12);

typedef struct fs_mount_options {
    uint32_t fmo_mount_flags;
    uint32_t fmo_alt_flags;
} fs_mount_options_t;

constexpr uint32_t NX_OMAP_TYPE_DEFAULT = 0x40000002;

const char *nx_format_options_parse(const char *str, nx_format_options_t *opts);
const char *zemt_newfs_options_parse(const char *str, zemt_newfs_options_t *opts);
// The volume name (cut to 255 bytes on a character boundary) and the
// password taken whole, commas included; the password setter gives 22 for
// more than 127 bytes and leaves the record as it was.
void zemt_newfs_options_set_name(zemt_newfs_options_t *opts, const char *name);
int zemt_newfs_options_set_password(zemt_newfs_options_t *opts, const char *password);
const char *nx_mount_options_parse(const char *str, nx_mount_options_t *opts);
const char *fs_mount_options_parse(const char *str, fs_mount_options_t *opts);

// One row of a mount-word table: the word, the flag it sets, and whether the
// word negates ("noowners" style entries are listed positive with neg set).
typedef struct mntopt {
    const char *m_option;
    int m_inverse;
    uint32_t m_flag;
    int m_altloc;
} mntopt_t;

// Position of the first word (without a leading "no", ignoring "=..." on)
// not in the table (terminated by a null m_option), or of the first
// occurrence of `word`; null otherwise.
const char *mount_options_check(const mntopt_t *table, const char *str, const char *word);

// Decimal with an optional K/M/G/T suffix; all ones on error or overflow.
uint64_t size_string_parse(const char *text);

typedef const char *(*nx_format_parser_fn)(const char *str, void *record);

// Null when every word was accepted by one of the two parsers, else the
// position of the first word neither accepts.
const char *format_options_split(const char *str, nx_format_parser_fn nx_parse, void *nx_record,
                                 nx_format_parser_fn fs_parse, void *fs_record);

// Adapters with the splitter's signature.
const char *nx_format_options_parse_any(const char *str, void *record);
const char *zemt_newfs_options_parse_any(const char *str, void *record);
