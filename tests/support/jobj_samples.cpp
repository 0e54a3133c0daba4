/*
 * Builds in-memory records from the caller's arguments and fixed sample values, and turns records
 * into key and value bytes. Each builder has alloc size the record with its variable tail and hand
 * ownership to a JobjPtr, then fills the fields through the typed pointer. random_record draws
 * arguments from the caller's generator and feeds them to the same builders. serialise passes a
 * record to jobj_to_key_val, and hex and unhex convert byte strings to and from text.
 */
#include "tests/support/jobj_samples.h"

#include <cctype>
#include <cstring>

#include "nx/core_util.h"

#include "nx/jobj/name_hash.h"

namespace zemt_test {

namespace {

// Callback for the normaliser. The length counts bytes, hence the division by 4. Each code point
// enters the CRC as four bytes, low byte first whatever the host order: 0x61 becomes 61 00 00 00.
// ctx holds the running CRC, so a name delivered in several runs hashes the same as in one.
void hash_run(const uint32_t *cps, size_t bytes, void *ctx)
{
    uint32_t *crc = static_cast<uint32_t *>(ctx);
    for (size_t i = 0; i < bytes / 4; i++) {
        uint8_t le[4] = {uint8_t(cps[i]), uint8_t(cps[i] >> 8), uint8_t(cps[i] >> 16), uint8_t(cps[i] >> 24)};
        *crc = crc32c_update(*crc, le, 4);
    }
}

// The returned pointer is a typed view of the record that out owns; it must not be released
// separately or used after out is gone. The cast relies on each record type starting with the
// common header.
template <typename T> T *alloc(uint8_t kind, size_t tail, uint64_t oid, JobjPtr &out)
{
    out.reset(jobj_alloc(kind, tail, oid));
    return reinterpret_cast<T *>(out.get());
}

// An empty name has length 0, not 1, so no NUL is stored for it; "ab" gives 3. The result is 16
// bits wide, which bounds the names a caller may pass.
uint16_t nul_len(const std::string &s) { return s.empty() ? 0 : uint16_t(s.size() + 1); }

} // namespace

// The CRC starts at all ones and is masked without a final inversion. *hash is written even when
// normalisation fails, from whatever was hashed up to then, so the return value decides whether it
// means anything.
int name_hash22(const std::string &name, uint32_t *hash)
{
    uint32_t crc = 0xFFFFFFFF;
    int err = normalizeCaseFoldAndHash(reinterpret_cast<const uint8_t *>(name.data()), name.size(), hash_run, &crc);
    *hash = crc & NAME_HASH_MASK;
    return err;
}

// The inode's own id doubles as private_id. The four times differ from each other, so two swapped
// fields show up in a comparison.
JobjPtr make_inode(uint64_t oid, uint64_t parent, uint16_t mode, const std::string &name, bool with_dstream)
{
    JobjPtr p;
    jobj_inode_t *i = alloc<jobj_inode_t>(JOBJ_INODE, 0, oid, p);
    i->parent_id = parent;
    i->private_id = oid;
    i->create_time = 1;
    i->mod_time = 2;
    i->change_time = 3;
    i->access_time = 4;
    i->internal_flags = 0x8000;
    i->nchildren_or_nlink = 1;
    i->default_protection_class = 3;
    i->write_gen_count = 5;
    i->owner = 501;
    i->group = 20;
    i->mode = mode;
    // The blob is set up only when a field will go into it; an inode with neither name nor stream
    // keeps xfields as jobj_alloc left it.
    if (!name.empty() || with_dstream)
        xfield_blob_init(&i->xfields, 64);
    // The stored size includes the NUL that c_str() provides, so "ab" takes 3 bytes.
    if (!name.empty())
        xfield_blob_set(&i->xfields, INO_EXT_TYPE_NAME, 0x02, name.c_str(), name.size() + 1);
    if (with_dstream) {
        uint64_t ds[5] = {5, 4096, 0, 5, 0};
        xfield_blob_set(&i->xfields, INO_EXT_TYPE_DSTREAM, 0x20, ds, sizeof ds);
    }
    return p;
}

JobjPtr make_drec(uint64_t parent, const std::string &name, uint64_t file_id, uint16_t flags, bool ci,
                  uint64_t sibling_id)
{
    JobjPtr p;
    uint16_t nl = nul_len(name);
    jobj_drec_t *d = alloc<jobj_drec_t>(JOBJ_DIR_RECORD, nl, parent, p);
    d->file_id = file_id;
    d->date_added = 7;
    d->flags = flags;
    d->name_len = nl;
    std::memcpy(d->name, name.c_str(), nl);
    // Only case-insensitive records get a hash; otherwise name_hash stays as allocated. The error
    // can be ignored for initialisation's sake, since name_hash22 sets h on failure too.
    if (ci) {
        uint32_t h;
        name_hash22(name, &h);
        d->name_hash = h;
    }
    // A sibling id of 0 means no extended field at all, so a record holding an explicit 0 cannot
    // be built here.
    if (sibling_id) {
        xfield_blob_init(&d->xfields, 8);
        xfield_blob_set(&d->xfields, DREC_EXT_TYPE_SIBLING_ID, 0x02, &sibling_id, 8);
    }
    return p;
}

JobjPtr make_xattr(uint64_t oid, const std::string &name, const std::string &data, uint16_t flags)
{
    JobjPtr p;
    uint16_t nl = nul_len(name);
    // Name and data share one tail, with the data straight after the name's NUL. Name "ab" with 5
    // data bytes needs a tail of 8, and the data starts at offset 3. xdata_len has 16 bits, so
    // data must stay below 65536 bytes.
    jobj_xattr_t *x = alloc<jobj_xattr_t>(JOBJ_XATTR, nl + data.size(), oid, p);
    x->flags = flags;
    x->name_len = nl;
    x->xdata_len = uint16_t(data.size());
    std::memcpy(x->bytes, name.c_str(), nl);
    std::memcpy(x->bytes + nl, data.data(), data.size());
    return p;
}

JobjPtr make_sibling(uint64_t oid, uint64_t sibling_id, uint64_t parent, const std::string &name)
{
    JobjPtr p;
    uint16_t nl = nul_len(name);
    jobj_sibling_t *s = alloc<jobj_sibling_t>(JOBJ_SIBLING_LINK, nl, oid, p);
    s->sibling_id = sibling_id;
    s->parent_id = parent;
    s->name_len = nl;
    std::memcpy(s->name, name.c_str(), nl);
    return p;
}

JobjPtr make_dstream_id(uint64_t oid, uint32_t refcnt)
{
    JobjPtr p;
    alloc<jobj_dstream_id_t>(JOBJ_DSTREAM_ID, 0, oid, p)->refcnt = refcnt;
    return p;
}

// The key bytes form the tail and key_len their count; an empty key gives a record without a tail.
JobjPtr make_crypto(uint64_t oid, uint32_t refcnt, uint32_t pclass, const std::string &key)
{
    JobjPtr p;
    jobj_crypto_t *c = alloc<jobj_crypto_t>(JOBJ_CRYPTO_STATE, key.size(), oid, p);
    c->refcnt = refcnt;
    c->state.major_version = 5;
    c->state.persistent_class = pclass;
    c->state.key_len = uint16_t(key.size());
    std::memcpy(c->key, key.data(), key.size());
    return p;
}

JobjPtr make_fext(uint64_t oid, uint64_t offset, uint64_t length, uint64_t phys, uint8_t flags, uint64_t crypto)
{
    JobjPtr p;
    jobj_file_extent_t *f = alloc<jobj_file_extent_t>(JOBJ_FILE_EXTENT, 0, oid, p);
    f->logical_addr = offset;
    f->length = length;
    f->phys_block_num = phys;
    f->flags = flags;
    f->crypto_id = crypto;
    return p;
}

JobjPtr make_dir_stats(uint64_t oid, uint64_t children, uint64_t size, uint64_t chained, uint64_t gen)
{
    JobjPtr p;
    jobj_dir_stats_t *s = alloc<jobj_dir_stats_t>(JOBJ_DIR_STATS, 0, oid, p);
    s->num_children = children;
    s->total_size = size;
    s->chained_key = chained;
    s->gen_count = gen;
    return p;
}

// Every snapshot name record has the same object id, so records differ by name; the transaction id
// is part of the contents.
JobjPtr make_snap_name(const std::string &name, uint64_t xid)
{
    JobjPtr p;
    uint16_t nl = nul_len(name);
    jobj_snap_name_t *s = alloc<jobj_snap_name_t>(JOBJ_SNAP_NAME, nl, SNAP_NAME_OBJ_ID, p);
    s->snap_xid = xid;
    s->name_len = nl;
    std::memcpy(s->name, name.c_str(), nl);
    return p;
}

// Here the transaction id is the record's object id. The name lives in a separate core_malloc
// block that the record points to, which is why the tail is 0. An empty name allocates nothing and
// leaves the pointer as jobj_alloc set it.
JobjPtr make_snap_meta(uint64_t xid, const std::string &name, uint64_t sblock, uint64_t tree)
{
    JobjPtr p;
    jobj_snap_metadata_t *s = alloc<jobj_snap_metadata_t>(JOBJ_SNAP_METADATA, 0, xid, p);
    s->extentref_tree_oid = tree;
    s->sblock_oid = sblock;
    s->create_time = 100;
    s->change_time = 200;
    s->inum = 0;
    s->extentref_tree_type = 0x40000002;
    uint16_t nl = nul_len(name);
    if (nl) {
        s->name = static_cast<uint8_t *>(core_malloc(nl));
        std::memcpy(s->name, name.c_str(), nl);
        s->name_len = nl;
    }
    return p;
}

// The kind argument goes into the header's state; the record's own kind remains JOBJ_PHYS_EXTENT.
// The first block number serves as the object id.
JobjPtr make_phys_ext(uint64_t block, uint64_t len, uint8_t kind, uint64_t owner, int32_t refcnt)
{
    JobjPtr p;
    jobj_phys_ext_t *e = alloc<jobj_phys_ext_t>(JOBJ_PHYS_EXTENT, 0, block, p);
    e->hdr.state = kind;
    e->len = len;
    e->owning_obj_id = owner;
    e->refcnt = refcnt;
    return p;
}

JobjPtr make_plain(uint8_t kind, uint64_t oid)
{
    if (kind == JOBJ_ANY || kind == JOBJ_INVALID) {
        // Search-only kinds have no record layout of their own: an Inode
        // record carries the header.
        JobjPtr p(jobj_alloc(JOBJ_INODE, 0, oid));
        p->kind = kind;
        return p;
    }
    return JobjPtr(jobj_alloc(kind, 0, oid));
}

namespace {

// Pieces are whole UTF-8 sequences and are added whole or not at all, so the name stays valid. One
// name in four aims for max_bytes; the rest aim for 1 to 24 bytes, so max_bytes should be at least
// 24 to act as a limit.
std::string random_name(std::mt19937_64 &rng, size_t max_bytes)
{
    static const char *const pieces[] = {"a", "B", "z", "0", ".", "-", "\xC3\xA9", "\xC3\x9F",
                                         "\xE1\xBE\x80", "\xEA\xB0\x80", "\xCC\x81", "\xCE\xA3"};
    std::string s;
    size_t target = rng() % 4 == 0 ? max_bytes : rng() % 24 + 1;
    while (s.size() < target) {
        const std::string p = pieces[rng() % (sizeof pieces / sizeof *pieces)];
        // The target is a ceiling, not an exact length: with 254 of 255 bytes filled, a two-byte
        // piece ends the name at 254.
        if (s.size() + p.size() > target)
            break;
        s.append(p);
    }
    // A target of 1 with a multi-byte first piece leaves nothing, and callers count on a non-empty
    // name.
    if (s.empty())
        s = "x";
    return s;
}

} // namespace

// Returns null for a kind without a case below, so callers looping over kinds must check. C++
// leaves the order of argument evaluation open, so one seed may give different records under
// different compilers.
JobjPtr random_record(std::mt19937_64 &rng, uint8_t kind, bool ci)
{
    // One id in four comes from the whole masked range; the others fall in 16 to 1015, where
    // repeats are likely.
    uint64_t oid = rng() % 4 == 0 ? (rng() & OBJ_ID_MASK) : rng() % 1000 + 16;
    switch (kind) {
    case JOBJ_SNAP_METADATA:
        return make_snap_meta(oid, rng() % 3 ? random_name(rng, 200) : "", rng(), rng());
    case JOBJ_PHYS_EXTENT: {
        // Every state; only New records must keep a non-negative count.
        uint8_t state = uint8_t(rng() % 16);
        // New records get 0 to 999, the other states -1000 to 999.
        int32_t refcnt = state == PEXT_KIND_NEW ? int32_t(rng() % 1000) : int32_t(rng() % 2000) - 1000;
        return make_phys_ext(oid | 1, rng() & PEXT_LEN_MASK, state, rng(), refcnt);
    }
    case JOBJ_INODE: {
        JobjPtr p = make_inode(oid, rng() % 100, rng() % 2 ? 0100644 : 040755,
                               rng() % 2 ? random_name(rng, 255) : "", rng() % 2);
        as<jobj_inode_t>(p)->write_gen_count = uint32_t(rng());
        // One inode in eight carries a random pad2, so the field is exercised with values other
        // than zero.
        as<jobj_inode_t>(p)->pad2 = rng() % 8 == 0 ? rng() : 0;
        return p;
    }
    case JOBJ_XATTR: {
        std::string data(rng() % 4 == 0 ? 3804 : rng() % 64, '\0');
        for (char &c : data)
            c = char(rng());
        return make_xattr(oid, random_name(rng, 254), data, uint16_t(rng() % 4));
    }
    case JOBJ_SIBLING_LINK:
        return make_sibling(oid, rng() % 8 == 0 ? 0 : rng(), rng() % 1000, random_name(rng, 255));
    case JOBJ_DSTREAM_ID:
        return make_dstream_id(oid, uint32_t(rng()));
    case JOBJ_CRYPTO_STATE:
        return make_crypto(oid, uint32_t(rng() % 100), uint32_t(rng() % 8), std::string(rng() % 3 ? 40 : 0, 'k'));
    case JOBJ_FILE_EXTENT:
        // One extent in eight has the special first offset; the mask clears the low 12 bits of the
        // others, making them multiples of 4096.
        return make_fext(oid, rng() % 8 == 0 ? FEXT_OFFSET_FIRST : rng() & ~0xFFFull, rng() & FEXT_LEN_MAX, rng(),
                         uint8_t(rng()), rng());
    case JOBJ_DIR_RECORD:
        // The | 1 keeps a wanted sibling id from being 0, which make_drec would take as no field.
        // Case-insensitive names may reach 1022 bytes instead of 255.
        return make_drec(oid, random_name(rng, ci ? 1022 : 255), rng(), uint16_t(rng() % 15), ci,
                         rng() % 4 == 0 ? rng() | 1 : 0);
    case JOBJ_DIR_STATS:
        return make_dir_stats(oid, rng(), rng(), rng(), rng());
    case JOBJ_SNAP_NAME:
        return make_snap_name(random_name(rng, 255), rng());
    default:
        return JobjPtr();
    }
}

// The lengths go in as capacities and come back as the bytes used, and the vectors are trimmed to
// them. On an error both vectors are emptied, so a partly written buffer is never mistaken for a
// result.
Serialised serialise(zemt_t *fs, const jobj_t *j, uint32_t key_cap, uint32_t val_cap)
{
    Serialised s;
    // A zero capacity still gets one byte of storage, so the key pointer is valid while the call
    // is told that it has no room.
    s.key.resize(key_cap ? key_cap : 1);
    s.val.resize(val_cap);
    uint32_t kl = key_cap, vl = val_cap;
    s.err = jobj_to_key_val(fs, j, s.key.data(), &kl, s.val.data(), &vl);
    if (s.err) {
        s.key.clear();
        s.val.clear();
    } else {
        s.key.resize(kl);
        s.val.resize(vl);
    }
    return s;
}

// Characters that are not hex digits are dropped first, so spaces and separators may stand
// anywhere. A last digit without a partner is ignored: "0a 1b c" gives 0A 1B.
std::vector<uint8_t> unhex(const std::string &h)
{
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : h)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes two lower-case digits per byte, high half first, so 5 becomes "05" and unhex restores the
// same bytes.
std::string hex(const std::vector<uint8_t> &b)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

} // namespace zemt_test
