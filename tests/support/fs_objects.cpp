#include "tests/support/fs_objects.h"

namespace zemt_test {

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
    lookup_drec_by_name(fs, dir, u8(name), name.size(), nullptr, &hash, &d);
    return d;
}

} // namespace zemt_test
