// Builders of file-system records for the checker's tests and fixtures:
// a good record of each kind, which rows and images then patch.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nx/jobj/jobj.h"
#include "tools/fsck_zemt/fsck_le.h"

namespace fsck_kit::records {

using Bytes = std::vector<uint8_t>;

struct Rec {
    Bytes key, val;
};

inline void p16(Bytes &b, size_t off, uint16_t v) { put_le16(b.data(), off, v); }
inline void p32(Bytes &b, size_t off, uint32_t v) { put_le32(b.data(), off, v); }
inline void p64(Bytes &b, size_t off, uint64_t v) { put_le64(b.data(), off, v); }

// A record key's header word.
uint64_t jk(uint64_t oid, uint8_t kind);
// A key or value: 8-byte header word, a 16-bit name_len and the name with
// its NUL (name_len counts the NUL).
Bytes named(uint64_t head, const std::string &name);
// Good records of each kind.
Rec inode(uint64_t oid = 20, uint16_t mode = 0100644);
// Appends an extended-field blob of (type, data) entries to an inode or
// directory-record value.
void add_xfields(Rec &r, const std::vector<std::pair<uint8_t, Bytes>> &fields);
Bytes u64b(uint64_t v);
Bytes dstream(uint64_t size, uint64_t alloced, uint64_t crypto = 0);
Rec pext(uint64_t block = 100, uint64_t len = 1, uint64_t owner = 20);
Rec dstream_id();
Rec fext(uint64_t len = 4096, uint64_t phys = 100, uint8_t flags = 0, uint64_t crypto = 0);
Rec crypto(uint64_t id = 5);
Rec xattr(const std::string &name = "user.a", uint16_t flags = 2, Bytes data = {'a', 'b', 'c'});
Rec stream_xattr(uint64_t obj = 40, Bytes ds = dstream(10, 4096));
Rec drec(uint64_t parent = 2, const std::string &name = "file", uint64_t file_id = 20, uint16_t flags = 8);
Rec sibling(uint64_t sib = 30, uint64_t parent = 2, const std::string &name = "link");
Rec dir_stats(uint64_t chained = 0, uint64_t gen = 1);
Rec snap_meta(uint64_t xid = 50, const std::string &name = "snap");
Rec snap_name(const std::string &name = "snap", uint64_t xid = 50);

} // namespace fsck_kit::records
