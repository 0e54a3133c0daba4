// Argument records of the container file system's kernel interfaces: the
// mount(2) argument of type "zemt" and the conversion-context record of the
// file-system control command ZEMTIOC_SET_CONV_CTX. Both are read by a
// kernel driver, so every byte is given: fixed-width, little-endian, and the
// layout of the 32-bit platform the driver was written for.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "the records are built in place on little-endian hosts");

// mount_args.ma_kind.
constexpr uint16_t ZEMT_MOUNT_KIND_UPDATE = 0;
constexpr uint16_t ZEMT_MOUNT_KIND_DEVICE = 1;
constexpr uint16_t ZEMT_MOUNT_KIND_SNAPSHOT = 2;
constexpr uint16_t ZEMT_MOUNT_KIND_CRYPTO = 3;

constexpr size_t ZEMT_MOUNT_NAME_LEN = 256;
// With "-C" the device path travels in the name field, cut at this size.
constexpr size_t ZEMT_MOUNT_CRYPTO_PATH_LEN = 128;

typedef struct mount_args {
    // A 32-bit address of the device path on the driver's platform; a 64-bit
    // address does not fit, so it stays 0 and the path is handed to the
    // mounter beside the record.
    uint32_t ma_source;
    uint32_t ma_mount_flags;      // the volume mount options' flag word
    uint32_t ma_alt_flags;        // their second word
    uint16_t ma_kind;
    uint8_t ma_pad[6];
    uint32_t ma_snap_dev;         // kind 2: st_dev of the mounted volume
    char ma_name[ZEMT_MOUNT_NAME_LEN];   // snapshot name, or the "-C" device path
    int32_t ma_uid;               // -1: not given
    int32_t ma_gid;
} mount_args_t;
static_assert(sizeof(mount_args_t) == 288);
static_assert(offsetof(mount_args_t, ma_mount_flags) == 4);
static_assert(offsetof(mount_args_t, ma_alt_flags) == 8);
static_assert(offsetof(mount_args_t, ma_kind) == 12);
static_assert(offsetof(mount_args_t, ma_pad) == 14);
static_assert(offsetof(mount_args_t, ma_snap_dev) == 20);
static_assert(offsetof(mount_args_t, ma_name) == 24);
static_assert(offsetof(mount_args_t, ma_uid) == 280);
static_assert(offsetof(mount_args_t, ma_gid) == 284);

// conv_ctx_args.cc_mode.
constexpr uint32_t ZEMT_CONV_CTX_DRY_RUN = 0;
constexpr uint32_t ZEMT_CONV_CTX_FINALIZE = 1;
// Only the volume is named: a mounted crypto volume switches its context.
constexpr uint32_t ZEMT_CONV_CTX_SWITCH = 2;

typedef struct conv_ctx_args {
    uint8_t cc_nx_uuid[16];           // the container superblock's UUID
    uint8_t cc_vol_uuid[16];
    uint64_t cc_container_offset;     // bytes
    uint64_t cc_keylocker_start;      // the container's key-locker range
    uint64_t cc_keylocker_count;
    uint32_t cc_mode;
    uint32_t cc_pad;
} conv_ctx_args_t;
static_assert(sizeof(conv_ctx_args_t) == 64);
static_assert(offsetof(conv_ctx_args_t, cc_vol_uuid) == 16);
static_assert(offsetof(conv_ctx_args_t, cc_container_offset) == 32);
static_assert(offsetof(conv_ctx_args_t, cc_keylocker_start) == 40);
static_assert(offsetof(conv_ctx_args_t, cc_keylocker_count) == 48);
static_assert(offsetof(conv_ctx_args_t, cc_mode) == 56);
static_assert(offsetof(conv_ctx_args_t, cc_pad) == 60);

// _IOW('J', 6, conv_ctx_args_t) in the driver platform's encoding: direction
// in (0x80000000), the argument size in bits 16-28, the group and number.
constexpr uint32_t zemt_ioc_w(uint32_t group, uint32_t num, uint32_t size)
{
    return 0x80000000u | ((size & 0x1fffu) << 16) | (group << 8) | num;
}
constexpr uint32_t ZEMTIOC_SET_CONV_CTX = zemt_ioc_w('J', 6, sizeof(conv_ctx_args_t));
static_assert(ZEMTIOC_SET_CONV_CTX == 0x80404a06);
