/*
 * Turns std::string names and data into the pointer and length pairs the volume calls take. Errors
 * come back as return values or through an optional pointer, so the calling test decides what a
 * failure means. Only set_xattr enters a transaction of its own here, and it leaves it again
 * before returning.
 */
#include "tests/support/fs_objects.h"

#include "nx/core_errors.h"
#include "nx/fs_data.h"
#include "nx/fs_xattr.h"
#include "nx/tx.h"

namespace zemt_test {

// The lead byte holds the top bits and each later byte six more: 0xE9 gives 0xC0 | 3 and 0x80 |
// 0x29, the bytes C3 A9.
std::string utf8(uint32_t cp)
{
    std::string s;
    if (cp < 0x80) {
        s += char(cp);
    } else if (cp < 0x800) {
        s += char(0xC0 | cp >> 6);
        s += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += char(0xE0 | cp >> 12);
        s += char(0x80 | ((cp >> 6) & 0x3F));
        s += char(0x80 | (cp & 0x3F));
    } else {
        s += char(0xF0 | cp >> 18);
        s += char(0x80 | ((cp >> 12) & 0x3F));
        s += char(0x80 | ((cp >> 6) & 0x3F));
        s += char(0x80 | (cp & 0x3F));
    }
    return s;
}

jobj_inode_t *create_object(zemt_t *fs, jobj_inode_t *parent, const std::string &name, uint16_t mode, int *err,
                            uint32_t protection_class)
{
    fs_create_req_t req{};
    req.fs = fs;
    req.parent = parent ? parent : fs_root_dir(fs);
    req.name = u8(name);
    req.name_len = name.size();
    req.mode = mode;
    req.protection_class = protection_class;
    int e = fs_obj_create_do(&req);
    if (err)
        *err = e;
    return req.inode;
}

VolumeOptions with_root_dirs(bool case_insensitive)
{
    VolumeOptions o;
    o.case_insensitive = case_insensitive;
    o.root_dirs = true;
    return o;
}

jobj_drec_t *find_entry(zemt_t *fs, uint64_t dir, const std::string &name)
{
    uint32_t hash;
    jobj_drec_t *d = nullptr;
    // The lookup's error is dropped: d starts null, so a lookup that sets nothing returns null.
    lookup_drec_by_name(fs, dir, u8(name), name.size(), nullptr, &hash, &d);
    return d;
}

int write_all(zemt_t *fs, jobj_inode_t *ino, uint64_t pos, const std::string &data)
{
    uint64_t size = data.size();
    int err = fs_write_file(fs, ino, pos, data.data(), &size);
    return err ? err : size == data.size() ? 0 : ZE_EIO;
}

int set_xattr(zemt_t *fs, uint64_t owner, const char *name, const std::string &value)
{
    uint64_t xid = 0;
    int err = tx_enter(fs->zm_nx, &xid);
    if (err)
        return err;
    err = fs_set_xattr(fs, owner, name, value.data(), value.size(), xid);
    // Once entered, the transaction is left even when the set failed; the set's error then wins
    // over the leave's.
    int lerr = tx_leave(fs->zm_nx, xid, 0);
    return err ? err : lerr;
}

} // namespace zemt_test
