// Builders of in-memory file-system records for tests, tools and fuzz seeds.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nx/jobj/jobj.h"

namespace zemt_test {

struct JobjDeleter {
    void operator()(jobj_t *j) const { jobj_release(j); }
};
using JobjPtr = std::unique_ptr<jobj_t, JobjDeleter>;

template <typename T> T *as(const JobjPtr &p) { return reinterpret_cast<T *>(p.get()); }

// The 22-bit name hash of a name (without its NUL); 22 when invalid.
int name_hash22(const std::string &name, uint32_t *hash);

// Names are stored with their NUL, as the volume layer writes them.
JobjPtr make_inode(uint64_t oid, uint64_t parent, uint16_t mode, const std::string &name = "",
                   bool with_dstream = false);
JobjPtr make_drec(uint64_t parent, const std::string &name, uint64_t file_id, uint16_t flags,
                  bool case_insensitive, uint64_t sibling_id = 0);
JobjPtr make_xattr(uint64_t oid, const std::string &name, const std::string &data, uint16_t flags = 2);
JobjPtr make_sibling(uint64_t oid, uint64_t sibling_id, uint64_t parent, const std::string &name);
JobjPtr make_dstream_id(uint64_t oid, uint32_t refcnt);
JobjPtr make_crypto(uint64_t oid, uint32_t refcnt, uint32_t pclass, const std::string &key);
JobjPtr make_fext(uint64_t oid, uint64_t offset, uint64_t length, uint64_t phys, uint8_t flags = 0,
                  uint64_t crypto = 0);
JobjPtr make_dir_stats(uint64_t oid, uint64_t children, uint64_t size, uint64_t chained, uint64_t gen);
JobjPtr make_snap_name(const std::string &name, uint64_t xid);
JobjPtr make_snap_meta(uint64_t xid, const std::string &name, uint64_t sblock, uint64_t tree);
JobjPtr make_phys_ext(uint64_t block, uint64_t len, uint8_t kind, uint64_t owner, int32_t refcnt);
// A search key record of a kind with no tail (Any, Inode, ...).
JobjPtr make_plain(uint8_t kind, uint64_t oid);

// A random record of the kind, covering both name extremes, every PhysExtent
// state, blobs with NAME and DSTREAM fields. Names are valid UTF-8.
JobjPtr random_record(std::mt19937_64 &rng, uint8_t kind, bool case_insensitive);

struct Serialised {
    int err = 0;
    std::vector<uint8_t> key, val;
};
Serialised serialise(zemt_t *fs, const jobj_t *j, uint32_t key_cap = 4095, uint32_t val_cap = 65536 + 256);

std::vector<uint8_t> unhex(const std::string &hex);
std::string hex(const std::vector<uint8_t> &bytes);

} // namespace zemt_test
