/*
 * Builds key and value bytes of file-system records by writing little-endian fields at fixed
 * offsets into zero-filled buffers, so a field not written reads as zero. Several builders use
 * object 20, the default number of inode, so their records describe one file together. Several
 * name-bearing builders share named, and add_xfields extends a finished value. Ranges go
 * unchecked: an oversized length is cut or spills into neighbouring bits.
 */
#include "tests/fsck/lib/records_kit.h"

#include <cstring>

#include "nx/xfield.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_records.h"

namespace fsck_kit::records {


uint64_t jk(uint64_t oid, uint8_t kind)
{
    return jkey_make(oid, kind);
}

// A key or value: 8-byte header word, a 16-bit name_len and the name with
// its NUL (name_len counts the NUL).
Bytes named(uint64_t head, const std::string &name)
{
    // The name "file" gives 10 + 4 + 1 = 15 bytes with name_len 5; the zero fill supplies the NUL.
    Bytes b(10 + name.size() + 1, 0);
    p64(b, 0, head);
    p16(b, 8, static_cast<uint16_t>(name.size() + 1));
    std::memcpy(b.data() + 10, name.data(), name.size());
    return b;
}

// Good records of each kind, patched by the rows.
Rec inode(uint64_t oid, uint16_t mode)
{
    Rec r{Bytes(8), Bytes(sizeof(inode_val_t))};
    p64(r.key, 0, jk(oid, JOBJ_INODE));
    p64(r.val, offsetof(inode_val_t, parent_id), 2);
    p64(r.val, offsetof(inode_val_t, private_id), oid);
    p32(r.val, offsetof(inode_val_t, nchildren_or_nlink), 1);
    p16(r.val, offsetof(inode_val_t, mode), mode);
    return r;
}
// Appends an extended-field blob of (type, data) entries to an inode or
// directory-record value.
void add_xfields(Rec &r, const std::vector<std::pair<uint8_t, Bytes>> &fields)
{
    // Headers and data are gathered apart because the blob puts all headers before the first data
    // byte. A header keeps the true size while the data is padded to 8: fields of 8 and 5 bytes
    // give a count of 2, 8 header bytes and 16 data bytes. A second call would append a second
    // blob, so pass all fields at once.
    Bytes data;
    Bytes hdrs;
    for (auto &[type, d] : fields) {
        hdrs.push_back(type);
        hdrs.push_back(0);
        hdrs.push_back(static_cast<uint8_t>(d.size()));
        hdrs.push_back(static_cast<uint8_t>(d.size() >> 8));
        Bytes padded = d;
        padded.resize((d.size() + 7) & ~size_t(7), 0);
        data.insert(data.end(), padded.begin(), padded.end());
    }
    Bytes blob(4);
    p16(blob, 0, static_cast<uint16_t>(fields.size()));
    p16(blob, 2, static_cast<uint16_t>(data.size()));
    blob.insert(blob.end(), hdrs.begin(), hdrs.end());
    blob.insert(blob.end(), data.begin(), data.end());
    r.val.insert(r.val.end(), blob.begin(), blob.end());
}
Bytes u64b(uint64_t v)
{
    Bytes b(8);
    p64(b, 0, v);
    return b;
}
Bytes dstream(uint64_t size, uint64_t alloced, uint64_t crypto)
{
    Bytes b(DSTREAM_LEN);
    p64(b, DSTREAM_SIZE, size);
    p64(b, DSTREAM_ALLOCED_SIZE, alloced);
    p64(b, DSTREAM_DEFAULT_CRYPTO_ID, crypto);
    return b;
}
Rec pext(uint64_t block, uint64_t len, uint64_t owner)
{
    Rec r{Bytes(8), Bytes(sizeof(phys_ext_val_t))};
    p64(r.key, 0, jk(block, JOBJ_PHYS_EXTENT));
    // The kind sits in the top 4 bits, so len must stay below 2^60.
    p64(r.val, 0, len | uint64_t(PEXT_KIND_NEW) << 60);
    p64(r.val, 8, owner);
    p32(r.val, 16, 1);
    return r;
}
Rec dstream_id()
{
    Rec r{Bytes(8), Bytes(4)};
    p64(r.key, 0, jk(20, JOBJ_DSTREAM_ID));
    p32(r.val, 0, 1);
    return r;
}
Rec fext(uint64_t len, uint64_t phys, uint8_t flags, uint64_t crypto)
{
    Rec r{Bytes(16), Bytes(24)};
    p64(r.key, 0, jk(20, JOBJ_FILE_EXTENT));
    // Flags fill the top byte above a 56-bit length. The key's second word, the logical offset,
    // stays 0, so a second extent of the file needs its key patched.
    p64(r.val, 0, len | uint64_t(flags) << 56);
    p64(r.val, 8, phys);
    p64(r.val, 16, crypto);
    return r;
}
Rec crypto(uint64_t id)
{
    Rec r{Bytes(8), Bytes(sizeof(crypto_val_t))};
    p64(r.key, 0, jk(id, JOBJ_CRYPTO_STATE));
    p32(r.val, 0, 1);
    // The wrapped state starts 4 bytes in, after the reference count, hence the 4 added to each
    // offset.
    p16(r.val, 4 + offsetof(jobj_wrapped_crypto_t, major_version), 5);
    p32(r.val, 4 + offsetof(jobj_wrapped_crypto_t, persistent_class), 1);
    p32(r.val, 4 + offsetof(jobj_wrapped_crypto_t, key_os_version), 0x14000001);
    p16(r.val, 4 + offsetof(jobj_wrapped_crypto_t, key_revision), 1);
    return r;
}
Rec xattr(const std::string &name, uint16_t flags, Bytes data)
{
    Rec r{named(jk(20, JOBJ_XATTR), name), Bytes(4)};
    p16(r.val, 0, flags);
    p16(r.val, 2, static_cast<uint16_t>(data.size()));
    r.val.insert(r.val.end(), data.begin(), data.end());
    return r;
}
Rec stream_xattr(uint64_t obj, Bytes ds)
{
    Bytes x = u64b(obj);
    x.insert(x.end(), ds.begin(), ds.end());
    return xattr("user.s", 1, x);
}
Rec drec(uint64_t parent, const std::string &name, uint64_t file_id, uint16_t flags)
{
    Rec r{named(jk(parent, JOBJ_DIR_RECORD), name), Bytes(sizeof(drec_val_t))};
    p64(r.val, 0, file_id);
    p16(r.val, 16, flags);
    return r;
}
Rec sibling(uint64_t sib, uint64_t parent, const std::string &name)
{
    Rec r{Bytes(16), named(parent, name)};
    p64(r.key, 0, jk(20, JOBJ_SIBLING_LINK));
    p64(r.key, 8, sib);
    return r;
}
Rec dir_stats(uint64_t chained, uint64_t gen)
{
    Rec r{Bytes(8), Bytes(32)};
    p64(r.key, 0, jk(20, JOBJ_DIR_STATS));
    p64(r.val, 16, chained);
    p64(r.val, 24, gen);
    return r;
}
Rec snap_meta(uint64_t xid, const std::string &name)
{
    Rec r{Bytes(8), Bytes(sizeof(snap_metadata_val_t))};
    p64(r.key, 0, jk(xid, JOBJ_SNAP_METADATA));
    p64(r.val, 0, 200);
    p64(r.val, 8, 300);
    p64(r.val, 32, 20);
    p32(r.val, 40, 0x40000002);
    // The name follows the fixed part, and its length counts the NUL pushed last: 5 for "snap".
    // The default transaction and name match those of snap_name, so the two records pair up.
    p16(r.val, 48, static_cast<uint16_t>(name.size() + 1));
    r.val.insert(r.val.end(), name.begin(), name.end());
    r.val.push_back(0);
    return r;
}
Rec snap_name(const std::string &name, uint64_t xid)
{
    Rec r{named(jk(SNAP_NAME_OBJ_ID, JOBJ_SNAP_NAME), name), Bytes(8)};
    p64(r.val, 0, xid);
    return r;
}


} // namespace fsck_kit::records
