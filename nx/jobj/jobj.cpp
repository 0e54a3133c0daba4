// In-memory records, their serialisation and parsing, and the key order.
#include "nx/jobj/jobj.h"

#include <cinttypes>
#include <cstring>

#include "nx/core_util.h"
#include "nx/jobj/dstream.h"
#include "nx/jobj/fs_records.h"
#include "nx/jobj/name_hash.h"
#include "nx/obj/obj_cache.h"

namespace {

// Converts file-system records between their in-memory form and the key and value bytes kept in
// the trees, and defines how those keys are ordered. A record is one allocation: a common header,
// the fields of its kind and, for several kinds, a tail with a name or data. Sizes are computed
// and checked before bytes are written or copied, so a change of layout has to be made in the
// size, write, parse and compare code together. Most entry points take the volume, because a
// case-insensitive one uses another directory key. The trees call back into fs_key_compare for
// order and jobj_refcnt_merge for counts.
template <typename T> T load(const void *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Counterpart of load for writing. Fields land at offsets such as 10 and 12, where a cast pointer
// could be misaligned.
template <typename T> void store(void *p, T v) { std::memcpy(p, &v, sizeof v); }

const uint8_t *bytes(const void *p) { return static_cast<const uint8_t *>(p); }

// Size of a record without its tail. Zero marks a kind that has no in-memory form, and jobj_alloc
// refuses it.
size_t fixed_size(uint8_t kind)
{
    switch (kind) {
    case JOBJ_SNAP_METADATA: return sizeof(jobj_snap_metadata_t);
    case JOBJ_PHYS_EXTENT: return sizeof(jobj_phys_ext_t);
    case JOBJ_INODE: return sizeof(jobj_inode_t);
    case JOBJ_XATTR: return sizeof(jobj_xattr_t);
    case JOBJ_SIBLING_LINK: return sizeof(jobj_sibling_t);
    case JOBJ_DSTREAM_ID: return sizeof(jobj_dstream_id_t);
    case JOBJ_CRYPTO_STATE: return sizeof(jobj_crypto_t);
    case JOBJ_FILE_EXTENT: return sizeof(jobj_file_extent_t);
    case JOBJ_DIR_RECORD: return sizeof(jobj_drec_t);
    case JOBJ_DIR_STATS: return sizeof(jobj_dir_stats_t);
    case JOBJ_SNAP_NAME: return sizeof(jobj_snap_name_t);
    default: return 0;
    }
}

// Compare two names of the given lengths. Bytes are compared up to the first
// difference or a NUL in both; a name that ends first without a NUL sorts
// first, so a prefix never equals a longer name.
int name_compare(const uint8_t *a, uint32_t la, const uint8_t *b, uint32_t lb)
{
    // Comparing "ab" of length 2 with "abc" of length 3 finds no difference in the first two
    // bytes, so the lengths decide and the shorter name sorts first.
    uint32_t n = la < lb ? la : lb;
    for (uint32_t i = 0; i < n; i++) {
        if (a[i] != b[i])
            return int(a[i]) - int(b[i]);
        // Both names hold a NUL here, so they are equal whatever follows it and whatever their
        // lengths.
        if (a[i] == 0)
            return 0;
    }
    return la < lb ? -1 : la > lb ? 1 : 0;
}

// Compares instead of subtracting, since a 64-bit difference cut down to int can lose its sign or
// become zero, as with 0x100000000 and 0.
int u64_compare(uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

} // namespace

// ---- Volume access ---------------------------------------------------------------------------

int fs_records_of(zemt_t *fs, fs_vol_records_t **out)
{
    *out = nullptr;
    // The object's type is checked before anything is asked of it, so a different kind of object
    // gives ZE_EINVAL.
    if (!fs || obj_type(reinterpret_cast<const obj_t *>(fs)) != OBJ_TYPE_FS)
        return ZE_EINVAL;
    // The records are reached through a table of services. Without the table or its entry, or when
    // it returns nothing, the volume is reported as unsupported.
    const obj_cache_services_t *svc = obj_cache_services();
    fs_vol_records_t *r = svc && svc->vol_fs_records ? svc->vol_fs_records(fs) : nullptr;
    if (!r)
        return ZE_ENOTSUP;
    *out = r;
    return 0;
}

namespace {

// Case-insensitivity of a volume; a null volume means case-sensitive.
int volume_case(zemt_t *fs, bool *ci)
{
    *ci = false;
    if (!fs)
        return 0;
    fs_vol_records_t *r;
    int err = fs_records_of(fs, &r);
    if (err)
        return err;
    *ci = (fs_sb_get64(r, ZEMT_SB_INCOMPAT_FEATURES) & ZEMT_INCOMPAT_CASE_INSENSITIVE) != 0;
    return 0;
}

} // namespace

// Any error reads as case-sensitive here. Code that must tell the two apart calls volume_case and
// looks at its error.
bool fs_is_case_insensitive(zemt_t *fs)
{
    bool ci;
    return volume_case(fs, &ci) == 0 && ci;
}

// ---- Allocation -------------------------------------------------------------------------------

jobj_t *jobj_alloc(uint8_t kind, size_t tail, uint64_t oid)
{
    size_t base = fixed_size(kind);
    // The size is kept in 16 bits, so the whole record must fit in 0xFFFF bytes. Testing the tail
    // by itself first keeps the sum from wrapping.
    if (base == 0 || tail > 0xFFFF || base + tail > 0xFFFF)
        return nullptr;
    size_t size = base + tail;
    // Zeroed memory matters for cleanup: the pointers a record may own start as null, so
    // jobj_release can be called on a record that is only partly filled.
    jobj_t *j = static_cast<jobj_t *>(core_calloc(1, size));
    if (!j)
        return nullptr;
    j->kind = kind;
    j->state = PEXT_KIND_NEW;
    j->size = uint16_t(size);
    // Drops the bits above the identifier, which share the key's header word with the kind.
    j->oid = oid & OBJ_ID_MASK;
    if (kind == JOBJ_INODE) {
        jobj_inode_t *ino = reinterpret_cast<jobj_inode_t *>(j);
        // Both locks are destroyed in jobj_release, so an inode record must be created here and
        // not by copying another one.
        rwlock_init_named(&ino->ino_lock, "ino-lock");
        rwlock_init_named(&ino->ino_io_lock, "ino-io-lock");
        ino->tail_hole_boundary = ~0ull; // none
    }
    return j;
}

// Frees the record with everything it owns; there is no count, so the caller must hold the last
// use. The kind chooses what is freed and the size is passed to core_free, so neither may change
// after allocation.
void jobj_release(jobj_t *j)
{
    if (!j)
        return;
    switch (j->kind) {
    case JOBJ_SNAP_METADATA: {
        jobj_snap_metadata_t *s = reinterpret_cast<jobj_snap_metadata_t *>(j);
        // The name of a snapshot is a separate allocation, unlike other kinds, whose names sit in
        // the record's tail.
        core_free(s->name, s->name_len);
        break;
    }
    case JOBJ_DIR_RECORD:
        xfield_blob_free(&reinterpret_cast<jobj_drec_t *>(j)->xfields);
        break;
    case JOBJ_INODE: {
        // The crypto hold is given up first, while the inode it refers to is still whole.
        jobj_inode_t *ino = reinterpret_cast<jobj_inode_t *>(j);
        if (ino->crypto_hold_fs)
            fs_dstream_release_crypto_hold(ino->crypto_hold_fs, ino);
        core_free(ino->link_target, ino->link_target_size);
        xfield_blob_free(&ino->xfields);
        rwlock_destroy(&ino->ino_lock);
        rwlock_destroy(&ino->ino_io_lock);
        break;
    }
    default:
        break;
    }
    core_free(j, j->size);
}

void jobj_free(jobj_t *j) { jobj_release(j); }

// ---- Key length check ------------------------------------------------------------------------

namespace {

// Checks that a key is long enough for its kind, including the name length it claims. The
// comparison and the parser read names without further tests and depend on this. Extra bytes at
// the end are accepted.
int key_len_check(bool ci, const void *key, uint32_t len)
{
    if (!key || len < sizeof(j_key_t))
        return ZE_EINVAL;
    switch (jkey_kind(load<uint64_t>(key))) {
    // These two serve as search keys and consist of the header alone.
    case JOBJ_ANY:
    case JOBJ_INVALID:
        return 0;
    case 12:
    case 13:
    case 14:
        return ZE_EINVAL;
    case JOBJ_SIBLING_LINK:
    case JOBJ_FILE_EXTENT:
        return len >= 16 ? 0 : ZE_EINVAL;
    case JOBJ_DIR_RECORD:
        if (ci) {
            // The packed word at offset 8 can be read only once the length is known to reach past
            // it.
            if (len < sizeof(drec_hashed_key_t))
                return ZE_EINVAL;
            // The name starts after the 12 fixed bytes, so a name of 5 bytes needs a key of at
            // least 17.
            uint32_t nl = load<uint32_t>(bytes(key) + 8) & DREC_LEN_MASK;
            return len >= sizeof(drec_hashed_key_t) + nl ? 0 : ZE_EINVAL;
        }
        [[fallthrough]];
    case JOBJ_XATTR:
    case JOBJ_SNAP_NAME: {
        if (len < 10)
            return ZE_EINVAL;
        // The plain form has a 16-bit length at offset 8 and the name at 10, so a name of 5 bytes
        // needs at least 15.
        uint32_t nl = load<uint16_t>(bytes(key) + 8);
        return len >= 10 + nl ? 0 : ZE_EINVAL;
    }
    default:
        return 0; // 1, 2, 3, 6, 7, 10: the header is the key
    }
}

} // namespace

int check_jobj_key_len(zemt_t *fs, const void *key, uint32_t len)
{
    bool ci;
    int err = volume_case(fs, &ci);
    if (err)
        return err;
    return key_len_check(ci, key, len);
}

// ---- Comparison -----------------------------------------------------------------------------

int fs_key_compare(void *owner, const void *k1, uint32_t l1, const void *k2, uint32_t l2, int *result)
{
    // The tree passes back its owner, which is the volume. The return value says whether the keys
    // could be compared; their order goes into *result, which stays untouched on error.
    zemt_t *fs = static_cast<zemt_t *>(owner);
    bool ci;
    if (volume_case(fs, &ci))
        return ZE_EINVAL;
    // Both keys are validated before any field past the header is read, so a damaged key gives an
    // error and not a read past its end.
    if (!k1 || !k2 || l1 < 8 || l2 < 8 || key_len_check(ci, k1, l1) || key_len_check(ci, k2, l2))
        return ZE_EINVAL;
    uint64_t h1 = load<uint64_t>(k1), h2 = load<uint64_t>(k2);
    // The identifier is compared before the kind, which keeps all records of one object next to
    // each other in the tree.
    int r = u64_compare(jkey_obj_id(h1), jkey_obj_id(h2));
    if (r == 0)
        r = int(jkey_kind(h1)) - int(jkey_kind(h2));
    if (r == 0) {
        const uint8_t *a = bytes(k1), *b = bytes(k2);
        switch (jkey_kind(h1)) {
        case JOBJ_DIR_RECORD:
            if (ci) {
                uint32_t x1 = load<uint32_t>(a + 8), x2 = load<uint32_t>(b + 8);
                // The hash comes first and the name only settles equal hashes, so entries of a
                // directory are stored in hash order, not by name. A search key must carry the
                // same hash as the stored key to find it.
                r = u64_compare(x1 >> DREC_HASH_SHIFT, x2 >> DREC_HASH_SHIFT);
                if (r == 0)
                    r = name_compare(a + 12, x1 & DREC_LEN_MASK, b + 12, x2 & DREC_LEN_MASK);
                break;
            }
            [[fallthrough]];
        case JOBJ_XATTR:
        case JOBJ_SNAP_NAME:
            r = name_compare(a + 10, load<uint16_t>(a + 8), b + 10, load<uint16_t>(b + 8));
            break;
        case JOBJ_SIBLING_LINK:
            // Siblings of one object are ordered by number; the name lives in the value and plays
            // no part.
            r = u64_compare(load<uint64_t>(a + 8), load<uint64_t>(b + 8));
            break;
        case JOBJ_FILE_EXTENT: {
            uint64_t o1 = load<uint64_t>(a + 8), o2 = load<uint64_t>(b + 8);
            // All ones sorts before every other offset.
            if (o1 == FEXT_OFFSET_FIRST || o2 == FEXT_OFFSET_FIRST)
                r = o1 == o2 ? 0 : o1 == FEXT_OFFSET_FIRST ? -1 : 1;
            else
                r = u64_compare(o1, o2);
            break;
        }
        // For the remaining kinds the header is the whole key, so equal headers mean equal keys.
        default:
            break;
        }
    }
    *result = r;
    return 0;
}

// ---- Serialisation ----------------------------------------------------------------------------

namespace {

// Name fields and key length of a record's key.
int key_layout(bool ci, const jobj_t *j, uint32_t *len)
{
    // The lengths here must agree with what write_key stores and with the minimum that
    // key_len_check accepts.
    switch (j->kind) {
    case JOBJ_ANY:
    case JOBJ_SNAP_METADATA:
    case JOBJ_PHYS_EXTENT:
    case JOBJ_INODE:
    case JOBJ_DSTREAM_ID:
    case JOBJ_CRYPTO_STATE:
    case JOBJ_DIR_STATS:
    case JOBJ_INVALID:
        *len = 8;
        return 0;
    // The header is followed by one 64-bit number, the sibling identifier or the logical offset.
    case JOBJ_SIBLING_LINK:
    case JOBJ_FILE_EXTENT:
        *len = 16;
        return 0;
    case JOBJ_XATTR:
        *len = 10u + reinterpret_cast<const jobj_xattr_t *>(j)->name_len;
        return 0;
    case JOBJ_SNAP_NAME:
        *len = 10u + reinterpret_cast<const jobj_snap_name_t *>(j)->name_len;
        return 0;
    case JOBJ_DIR_RECORD: {
        uint32_t nl = reinterpret_cast<const jobj_drec_t *>(j)->name_len;
        // write_key masks the length but copies the full name, so a longer name would produce a
        // key whose length field contradicts its contents.
        if (ci && nl > DREC_LEN_MASK)
            return ZE_E2BIG; // the hashed form holds 10 bits of length
        *len = (ci ? 12u : 10u) + nl;
        return 0;
    }
    default:
        return ZE_EINVAL;
    }
}

// Writes exactly the number of bytes key_layout reported and checks nothing itself. The caller
// must have compared that length with the buffer first.
void write_key(bool ci, const jobj_t *j, uint8_t *k)
{
    store<uint64_t>(k, jkey_make(j->oid, j->kind));
    switch (j->kind) {
    case JOBJ_SIBLING_LINK:
        store<uint64_t>(k + 8, reinterpret_cast<const jobj_sibling_t *>(j)->sibling_id);
        break;
    case JOBJ_FILE_EXTENT:
        store<uint64_t>(k + 8, reinterpret_cast<const jobj_file_extent_t *>(j)->logical_addr);
        break;
    case JOBJ_XATTR: {
        const jobj_xattr_t *x = reinterpret_cast<const jobj_xattr_t *>(j);
        store<uint16_t>(k + 8, x->name_len);
        std::memcpy(k + 10, x->bytes, x->name_len);
        break;
    }
    case JOBJ_SNAP_NAME: {
        const jobj_snap_name_t *s = reinterpret_cast<const jobj_snap_name_t *>(j);
        store<uint16_t>(k + 8, s->name_len);
        std::memcpy(k + 10, s->name, s->name_len);
        break;
    }
    case JOBJ_DIR_RECORD: {
        const jobj_drec_t *d = reinterpret_cast<const jobj_drec_t *>(j);
        if (ci) {
            // The length takes the low bits and the hash the bits above it. The hash is taken from
            // the record as it is, so whoever builds the record must have filled it in.
            store<uint32_t>(k + 8, (d->name_len & DREC_LEN_MASK) | (d->name_hash & NAME_HASH_MASK) << DREC_HASH_SHIFT);
            std::memcpy(k + 12, d->name, d->name_len);
        } else {
            store<uint16_t>(k + 8, d->name_len);
            std::memcpy(k + 10, d->name, d->name_len);
        }
        break;
    }
    default:
        break;
    }
}

// An empty blob is left out of the value altogether. The value then ends after its fixed part,
// which the parser accepts as having no extended fields.
bool blob_has_fields(const xfield_blob_t *xb) { return xb->xb_count != 0; }

} // namespace

// key_len carries the buffer's capacity in and the key's length out. On any error both the buffer
// and the length are left as they were.
int jobj_to_key(zemt_t *fs, const jobj_t *j, void *key, uint32_t *key_len)
{
    bool ci;
    int err = volume_case(fs, &ci);
    if (err)
        return err;
    uint32_t len;
    err = key_layout(ci, j, &len);
    if (err)
        return err;
    if (len > *key_len)
        return ZE_E2BIG;
    write_key(ci, j, static_cast<uint8_t *>(key));
    *key_len = len;
    return 0;
}

// Gives the exact number of value bytes that jobj_to_key_val will write, so callers can size a
// buffer beforehand. No volume is needed because case sensitivity affects keys, not values.
int jobj_val_size(const jobj_t *j, uint32_t *size)
{
    switch (j->kind) {
    // The snapshot's name is part of the value here, so a name of 7 bytes makes 50 + 7 = 57.
    case JOBJ_SNAP_METADATA:
        *size = 50u + reinterpret_cast<const jobj_snap_metadata_t *>(j)->name_len;
        return 0;
    case JOBJ_PHYS_EXTENT:
        *size = sizeof(phys_ext_val_t);
        return 0;
    case JOBJ_INODE: {
        const xfield_blob_t *xb = &reinterpret_cast<const jobj_inode_t *>(j)->xfields;
        *size = INODE_VAL_SIZE + (blob_has_fields(xb) ? uint32_t(xfield_blob_size(xb)) : 0);
        return 0;
    }
    // Only the attribute's data counts; its name is stored in the key.
    case JOBJ_XATTR:
        *size = 4u + reinterpret_cast<const jobj_xattr_t *>(j)->xdata_len;
        return 0;
    case JOBJ_SIBLING_LINK:
        *size = 10u + reinterpret_cast<const jobj_sibling_t *>(j)->name_len;
        return 0;
    case JOBJ_DSTREAM_ID:
        *size = 4;
        return 0;
    // Four bytes of reference count and 20 of state come before the variable-length key.
    case JOBJ_CRYPTO_STATE:
        *size = 24u + reinterpret_cast<const jobj_crypto_t *>(j)->state.key_len;
        return 0;
    case JOBJ_FILE_EXTENT:
        *size = 24;
        return 0;
    case JOBJ_DIR_RECORD: {
        const xfield_blob_t *xb = &reinterpret_cast<const jobj_drec_t *>(j)->xfields;
        *size = DREC_VAL_SIZE + (blob_has_fields(xb) ? uint32_t(xfield_blob_size(xb)) : 0);
        return 0;
    }
    case JOBJ_DIR_STATS:
        *size = 32;
        return 0;
    case JOBJ_SNAP_NAME:
        *size = 8;
        return 0;
    default:
        log_err("val_size_for_jobj", __LINE__, "***: unknown obj type %d\n", j->kind);
        return ZE_EINVAL;
    }
}

int jobj_to_key_val(zemt_t *fs, const jobj_t *j, void *key, uint32_t *key_len, void *val, uint32_t *val_len)
{
    // Both lengths are capacities on entry and real sizes on success. The key and the two lengths
    // are written last, so a failure leaves them unchanged, although the value buffer may already
    // be partly filled if the extended fields fail to serialise.
    if (*key_len < 1 || *key_len > JOBJ_KEY_CAP_MAX)
        return ZE_EINVAL;
    bool ci;
    int err = volume_case(fs, &ci);
    if (err)
        return err;
    uint32_t klen;
    err = key_layout(ci, j, &klen);
    if (err)
        return err;
    if (j->kind == JOBJ_ANY || j->kind == JOBJ_INVALID)
        return ZE_EINVAL; // search keys have no value
    uint32_t vlen;
    err = jobj_val_size(j, &vlen);
    if (err)
        return err;
    if (klen > *key_len)
        return ZE_E2BIG;

    uint8_t *v = static_cast<uint8_t *>(val);
    const uint32_t vcap = *val_len;
    switch (j->kind) {
    case JOBJ_PHYS_EXTENT: {
        const jobj_phys_ext_t *p = reinterpret_cast<const jobj_phys_ext_t *>(j);
        // Only a new extent is held to this. In other states a negative count passes, and merging
        // one lowers the stored count.
        if (p->hdr.state == PEXT_KIND_NEW && p->refcnt < 0) {
            // Can come from a corrupt tree: refuse rather than write it back.
            log_err("jobj_to_key_val", __LINE__, "inserting bad phy ext @ %p : kind %d refcnt %d\n",
                    static_cast<const void *>(p), p->hdr.state, p->refcnt);
            return nx_corruption_detected();
        }
        break;
    }
    case JOBJ_FILE_EXTENT: {
        const jobj_file_extent_t *f = reinterpret_cast<const jobj_file_extent_t *>(j);
        // The flags are stored above the length in the same word, so a longer length would spill
        // into them.
        if (f->length > FEXT_LEN_MAX) {
            log_err("jobj_to_key_val", __LINE__, "File extent too large (%llu > %llu): laddr %llu, paddr %llu\n",
                    (unsigned long long)f->length, (unsigned long long)FEXT_LEN_MAX,
                    (unsigned long long)f->logical_addr, (unsigned long long)f->phys_block_num);
            return ZE_EINVAL;
        }
        break;
    }
    default:
        break;
    }
    // Past this test the fixed part and its tail are known to fit, so the writes below need no
    // checks of their own. It also keeps the space left for extended fields from wrapping below
    // zero.
    if (vlen > vcap) {
        if (j->kind == JOBJ_INODE)
            log_err("jobj_to_key_val", __LINE__, "failed to serialize ino %lld into jval of size %zd\n",
                    (long long)j->oid, ssize_t(vcap));
        else if (j->kind == JOBJ_DIR_RECORD) {
            const jobj_drec_t *d = reinterpret_cast<const jobj_drec_t *>(j);
            log_err("jobj_to_key_val", __LINE__, "failed to serialize drec %lld/%.*s into jval of size %zd\n",
                    (long long)j->oid, int(d->name_len), reinterpret_cast<const char *>(d->name), ssize_t(vcap));
        }
        return ZE_E2BIG;
    }

    switch (j->kind) {
    case JOBJ_SNAP_METADATA: {
        const jobj_snap_metadata_t *s = reinterpret_cast<const jobj_snap_metadata_t *>(j);
        // Fixed parts are built as a structure and then copied, as the output may be unaligned.
        // The initialisers go by position and must follow the order of the structure's members.
        snap_metadata_val_t h{s->extentref_tree_oid, s->sblock_oid, s->create_time, s->change_time, s->inum,
                              s->extentref_tree_type, s->reserved, s->name_len};
        std::memcpy(v, &h, sizeof h);
        if (s->name_len)
            std::memcpy(v + sizeof h, s->name, s->name_len);
        break;
    }
    case JOBJ_PHYS_EXTENT: {
        const jobj_phys_ext_t *p = reinterpret_cast<const jobj_phys_ext_t *>(j);
        // The state takes the top four bits and the length the rest: state 1 with length 8 is
        // stored as 0x1000000000000008.
        phys_ext_val_t h{(p->len & PEXT_LEN_MASK) | uint64_t(p->hdr.state) << 60, p->owning_obj_id, p->refcnt};
        std::memcpy(v, &h, sizeof h);
        break;
    }
    case JOBJ_INODE: {
        const jobj_inode_t *i = reinterpret_cast<const jobj_inode_t *>(j);
        inode_val_t h{i->parent_id, i->private_id, i->create_time, i->mod_time, i->change_time,
                      i->access_time, i->internal_flags, i->nchildren_or_nlink, i->default_protection_class,
                      i->write_gen_count, i->bsd_flags, i->owner, i->group, i->mode, i->pad1, i->pad2};
        std::memcpy(v, &h, sizeof h);
        if (blob_has_fields(&i->xfields) &&
            xfield_blob_serialize(&i->xfields, v + INODE_VAL_SIZE, vcap - INODE_VAL_SIZE)) {
            log_err("jobj_to_key_val", __LINE__, "failed to serialize ino %lld into jval of size %zd\n",
                    (long long)j->oid, ssize_t(vcap));
            return ZE_E2BIG;
        }
        break;
    }
    case JOBJ_XATTR: {
        const jobj_xattr_t *x = reinterpret_cast<const jobj_xattr_t *>(j);
        xattr_val_t h{x->flags, x->xdata_len};
        std::memcpy(v, &h, sizeof h);
        // In memory the name and the data lie back to back. The name goes into the key, so the
        // value's copy starts just after it.
        std::memcpy(v + sizeof h, x->bytes + x->name_len, x->xdata_len);
        break;
    }
    case JOBJ_SIBLING_LINK: {
        const jobj_sibling_t *s = reinterpret_cast<const jobj_sibling_t *>(j);
        sibling_val_t h{s->parent_id, s->name_len};
        std::memcpy(v, &h, sizeof h);
        std::memcpy(v + sizeof h, s->name, s->name_len);
        break;
    }
    case JOBJ_DSTREAM_ID:
        store<uint32_t>(v, reinterpret_cast<const jobj_dstream_id_t *>(j)->refcnt);
        break;
    case JOBJ_CRYPTO_STATE: {
        const jobj_crypto_t *c = reinterpret_cast<const jobj_crypto_t *>(j);
        crypto_val_t h{c->refcnt, c->state};
        std::memcpy(v, &h, sizeof h);
        // The wrapped key follows the state, and its length is the key_len field inside that
        // state.
        std::memcpy(v + sizeof h, c->key, c->state.key_len);
        break;
    }
    case JOBJ_FILE_EXTENT: {
        const jobj_file_extent_t *f = reinterpret_cast<const jobj_file_extent_t *>(j);
        // No masking is needed because the length was checked above, so it cannot touch the flags
        // in the top byte.
        fext_val_t h{f->length | uint64_t(f->flags) << 56, f->phys_block_num, f->crypto_id};
        std::memcpy(v, &h, sizeof h);
        break;
    }
    case JOBJ_DIR_RECORD: {
        const jobj_drec_t *d = reinterpret_cast<const jobj_drec_t *>(j);
        drec_val_t h{d->file_id, d->date_added, d->flags};
        std::memcpy(v, &h, sizeof h);
        if (blob_has_fields(&d->xfields) &&
            xfield_blob_serialize(&d->xfields, v + DREC_VAL_SIZE, vcap - DREC_VAL_SIZE)) {
            log_err("jobj_to_key_val", __LINE__, "failed to serialize drec %lld/%.*s into jval of size %zd\n",
                    (long long)j->oid, int(d->name_len), reinterpret_cast<const char *>(d->name), ssize_t(vcap));
            return ZE_E2BIG;
        }
        break;
    }
    case JOBJ_DIR_STATS: {
        const jobj_dir_stats_t *s = reinterpret_cast<const jobj_dir_stats_t *>(j);
        // On disk the chained key comes before the generation count.
        dir_stats_val_t h{s->num_children, s->total_size, s->chained_key, s->gen_count};
        std::memcpy(v, &h, sizeof h);
        break;
    }
    case JOBJ_SNAP_NAME:
        store<uint64_t>(v, reinterpret_cast<const jobj_snap_name_t *>(j)->snap_xid);
        break;
    }
    // Written once nothing can fail any more, so the caller never sees a key without its finished
    // value.
    write_key(ci, j, static_cast<uint8_t *>(key));
    *key_len = klen;
    *val_len = vlen;
    return 0;
}

// ---- Parsing --------------------------------------------------------------------------------

namespace {

// Returns null so that a failing parse step can record its error and leave in a single statement.
// The status pointer is optional.
jobj_t *parse_fail(int *status, int err)
{
    if (status)
        *status = err;
    return nullptr;
}

jobj_t *parse_corrupt(int *status) { return parse_fail(status, nx_corruption_detected()); }

} // namespace

// Builds a record that the caller owns and frees with jobj_release. The first switch checks every
// length and works out the tail, and the second one copies on the strength of those checks, so a
// new kind has to be added to both.
jobj_t *key_val_to_jobj(zemt_t *fs, const void *key, uint32_t key_len, const void *val, uint32_t val_len,
                        int *status)
{
    if (status)
        *status = 0;
    bool ci;
    int err = volume_case(fs, &ci);
    if (err)
        return parse_fail(status, err);
    // From here on the name length inside the key is known to fit, so names can be copied from the
    // key without another test.
    if (!key || key_len < sizeof(j_key_t) || key_len_check(ci, key, key_len))
        return parse_corrupt(status);
    // A null value of length zero gets past this test but fails the next size check, as every
    // valid kind needs at least 4 bytes.
    if (!val && val_len)
        return parse_corrupt(status);
    const uint8_t *k = bytes(key), *v = bytes(val);
    const uint64_t hdr = load<uint64_t>(k);
    const uint8_t kind = jkey_kind(hdr);
    const uint64_t oid = jkey_obj_id(hdr);
    // This also keeps the kind within the bounds of the size table below.
    if (kind < JOBJ_SNAP_METADATA || kind > JOBJ_SNAP_NAME) {
        log_err("jobj_size_for_key_val", __LINE__, "*** unknown obj type %d\n", kind);
        return parse_fail(status, ZE_EINVAL);
    }

    // Fixed value part and the variable tail each kind needs.
    static constexpr uint32_t kFixedVal[12] = {0, 50, 20, 92, 4, 10, 4, 24, 24, 18, 32, 8};
    // The table is indexed by kind. Passing this test makes the fixed fields readable, including
    // the length fields used next.
    if (val_len < kFixedVal[kind])
        return parse_corrupt(status);
    size_t tail = 0;
    uint32_t name_len = 0;
    switch (kind) {
    // The length is checked but the tail stays zero, because this name gets an allocation of its
    // own.
    case JOBJ_SNAP_METADATA:
        name_len = load<uint16_t>(v + 48);
        if (val_len < 50u + name_len)
            return parse_corrupt(status);
        break;
    case JOBJ_XATTR: {
        name_len = load<uint16_t>(k + 8);
        uint32_t xl = load<uint16_t>(v + 2);
        if (val_len < 4u + xl)
            return parse_corrupt(status);
        // Name and data share the tail: a name of 3 bytes with 10 bytes of data needs a tail of 13
        // and a value of at least 14.
        tail = size_t(name_len) + xl;
        break;
    }
    case JOBJ_SIBLING_LINK:
        name_len = load<uint16_t>(v + 8);
        if (val_len < 10u + name_len)
            return parse_corrupt(status);
        tail = name_len;
        break;
    case JOBJ_CRYPTO_STATE:
        // The key length sits inside the state, which itself starts after the 4-byte reference
        // count.
        tail = load<uint16_t>(v + 4 + offsetof(jobj_wrapped_crypto_t, key_len));
        if (val_len < 24u + tail)
            return parse_corrupt(status);
        break;
    case JOBJ_DIR_RECORD:
        // The name comes from the key, whose length has been checked, so the value size has no
        // bearing on it.
        name_len = ci ? load<uint32_t>(k + 8) & DREC_LEN_MASK : load<uint16_t>(k + 8);
        tail = name_len;
        break;
    case JOBJ_SNAP_NAME:
        name_len = load<uint16_t>(k + 8);
        tail = name_len;
        break;
    default:
        break;
    }
    // jobj_alloc would refuse this size as well, but its null result would be reported as lack of
    // memory instead of corruption.
    if (fixed_size(kind) + tail > 0xFFFF)
        return parse_corrupt(status);
    jobj_t *j = jobj_alloc(kind, tail, oid);
    if (!j)
        return parse_fail(status, ZE_ENOMEM);

    switch (kind) {
    case JOBJ_SNAP_METADATA: {
        jobj_snap_metadata_t *s = reinterpret_cast<jobj_snap_metadata_t *>(j);
        snap_metadata_val_t h;
        std::memcpy(&h, v, sizeof h);
        s->extentref_tree_oid = h.extentref_tree_oid;
        s->sblock_oid = h.sblock_oid;
        s->create_time = h.create_time;
        s->change_time = h.change_time;
        s->inum = h.inum;
        s->extentref_tree_type = h.extentref_tree_type;
        s->reserved = h.reserved;
        if (name_len) {
            s->name = static_cast<uint8_t *>(core_malloc(name_len));
            if (!s->name) {
                // The name length is still zero at this point, matching the null name pointer that
                // jobj_release will pass on.
                jobj_release(j);
                return parse_fail(status, ZE_ENOMEM);
            }
            std::memcpy(s->name, v + 50, name_len);
        }
        s->name_len = uint16_t(name_len);
        break;
    }
    case JOBJ_PHYS_EXTENT: {
        jobj_phys_ext_t *p = reinterpret_cast<jobj_phys_ext_t *>(j);
        phys_ext_val_t h;
        std::memcpy(&h, v, sizeof h);
        // Replaces the new state that jobj_alloc set with the kind stored in the tree.
        p->hdr.state = uint8_t(h.len_and_kind >> 60);
        p->len = h.len_and_kind & PEXT_LEN_MASK;
        p->owning_obj_id = h.owning_obj_id;
        p->refcnt = h.refcnt;
        break;
    }
    case JOBJ_INODE: {
        jobj_inode_t *i = reinterpret_cast<jobj_inode_t *>(j);
        inode_val_t h;
        std::memcpy(&h, v, sizeof h);
        i->parent_id = h.parent_id;
        i->private_id = h.private_id;
        i->create_time = h.create_time;
        i->mod_time = h.mod_time;
        i->change_time = h.change_time;
        i->access_time = h.access_time;
        i->internal_flags = h.internal_flags;
        i->nchildren_or_nlink = h.nchildren_or_nlink;
        i->default_protection_class = h.default_protection_class;
        i->write_gen_count = h.write_gen_count;
        i->bsd_flags = h.bsd_flags;
        i->owner = h.owner;
        i->group = h.group;
        i->mode = h.mode;
        i->pad1 = h.pad1;
        i->pad2 = h.pad2;
        if (val_len > INODE_VAL_SIZE) {
            // Extended fields that cannot be parsed are logged, and the inode is still returned
            // with its fixed fields.
            int xf = xfield_blob_parse(&i->xfields, v + INODE_VAL_SIZE, val_len - INODE_VAL_SIZE);
            if (xf)
                log_err("key_val_to_jobj", __LINE__,
                        "failed to init extended fields on inode %lld from blob (xfret %d).\n", (long long)oid, xf);
        }
        const void *name;
        uint16_t nsize;
        // The last byte of the stored name is forced to NUL so that it can be read as a C string.
        // The size test keeps an empty field from being indexed at -1.
        if (xfield_blob_find(&i->xfields, INO_EXT_TYPE_NAME, nullptr, &name, &nsize) == 0 && nsize)
            const_cast<uint8_t *>(static_cast<const uint8_t *>(name))[nsize - 1] = 0;
        break;
    }
    case JOBJ_XATTR: {
        jobj_xattr_t *x = reinterpret_cast<jobj_xattr_t *>(j);
        x->flags = load<uint16_t>(v);
        x->name_len = uint16_t(name_len);
        x->xdata_len = load<uint16_t>(v + 2);
        // The name comes from the key and the data from the value. They are packed one after the
        // other, the layout jobj_to_key_val expects.
        std::memcpy(x->bytes, k + 10, name_len);
        std::memcpy(x->bytes + name_len, v + 4, x->xdata_len);
        break;
    }
    case JOBJ_SIBLING_LINK: {
        jobj_sibling_t *s = reinterpret_cast<jobj_sibling_t *>(j);
        // The sibling's own number comes from the key, its parent and name from the value.
        s->sibling_id = load<uint64_t>(k + 8);
        s->parent_id = load<uint64_t>(v);
        s->name_len = uint16_t(name_len);
        std::memcpy(s->name, v + 10, name_len);
        break;
    }
    case JOBJ_DSTREAM_ID:
        reinterpret_cast<jobj_dstream_id_t *>(j)->refcnt = load<uint32_t>(v);
        break;
    case JOBJ_CRYPTO_STATE: {
        jobj_crypto_t *c = reinterpret_cast<jobj_crypto_t *>(j);
        c->refcnt = load<uint32_t>(v);
        std::memcpy(&c->state, v + 4, sizeof c->state);
        // The length in the state just copied is the same one that sized the tail, so the key fits
        // exactly.
        std::memcpy(c->key, v + 24, c->state.key_len);
        break;
    }
    case JOBJ_FILE_EXTENT: {
        jobj_file_extent_t *f = reinterpret_cast<jobj_file_extent_t *>(j);
        fext_val_t h;
        std::memcpy(&h, v, sizeof h);
        f->logical_addr = load<uint64_t>(k + 8);
        f->length = h.len_and_flags & FEXT_LEN_MAX;
        // The top byte is kept whatever features the volume has, whereas lookup_file_extent
        // reports it only when the feature bit is set.
        f->flags = uint8_t(h.len_and_flags >> 56);
        f->phys_block_num = h.phys_block_num;
        f->crypto_id = h.crypto_id;
        break;
    }
    case JOBJ_DIR_RECORD: {
        jobj_drec_t *d = reinterpret_cast<jobj_drec_t *>(j);
        drec_val_t h;
        std::memcpy(&h, v, sizeof h);
        d->file_id = h.file_id;
        d->date_added = h.date_added;
        d->flags = h.flags;
        d->name_len = uint16_t(name_len);
        // The hash is kept as stored, not computed again, so writing the record back gives the
        // same key. The plain form has no hash and leaves zero.
        d->name_hash = ci ? load<uint32_t>(k + 8) >> DREC_HASH_SHIFT : 0;
        std::memcpy(d->name, k + (ci ? 12 : 10), name_len);
        // When nothing follows the fixed part the blob is set up empty. A failure in either case
        // is logged and the entry is still returned.
        int xf = val_len > DREC_VAL_SIZE ? xfield_blob_parse(&d->xfields, v + DREC_VAL_SIZE, val_len - DREC_VAL_SIZE)
                                         : xfield_blob_init(&d->xfields, 0);
        if (xf)
            log_err("key_val_to_jobj", __LINE__, "failed to init extended fields on drec %lld/%.*s from blob.\n",
                    (long long)oid, int(name_len), reinterpret_cast<const char *>(d->name));
        break;
    }
    case JOBJ_DIR_STATS: {
        jobj_dir_stats_t *s = reinterpret_cast<jobj_dir_stats_t *>(j);
        dir_stats_val_t h;
        std::memcpy(&h, v, sizeof h);
        s->num_children = h.num_children;
        s->total_size = h.total_size;
        s->chained_key = h.chained_key;
        s->gen_count = h.gen_count;
        break;
    }
    case JOBJ_SNAP_NAME: {
        jobj_snap_name_t *s = reinterpret_cast<jobj_snap_name_t *>(j);
        s->snap_xid = load<uint64_t>(v);
        s->name_len = uint16_t(name_len);
        std::memcpy(s->name, k + 10, name_len);
        break;
    }
    }
    return j;
}

// ---- Reference-count merge --------------------------------------------------------------

int jobj_refcnt_merge(void *ctx, void *stored_key, const void *key, uint32_t key_len, void *stored_val,
                      const void *val, uint32_t stored_val_len)
{
    // Called by the tree with the stored value in place, which is edited directly and keeps its
    // length. The new value's length is not passed, so it must come from a record of the same kind
    // serialised by jobj_to_key_val.
    jobj_merge_ctx_t *mc = static_cast<jobj_merge_ctx_t *>(ctx);
    uint8_t kind = jkey_kind(load<uint64_t>(stored_key ? stored_key : key));
    uint8_t *sv = static_cast<uint8_t *>(stored_val);
    const uint8_t *nv = bytes(val);
    switch (kind) {
    case JOBJ_PHYS_EXTENT: {
        if (stored_val_len < sizeof(phys_ext_val_t))
            return nx_corruption_detected();
        int32_t old = load<int32_t>(sv + 16);
        // Widened through a signed type, so a negative count survives when apply_jobj_op narrows
        // it back to 32 bits.
        mc->stored_count = uint64_t(int64_t(old));
        // The sum is taken in unsigned arithmetic, where overflow is defined. Adding -1 to 3 gives
        // 3 + 0xFFFFFFFF, which wraps to 2.
        store<int32_t>(sv + 16, int32_t(uint32_t(old) + uint32_t(load<int32_t>(nv + 16))));
        return 0;
    }
    case JOBJ_DSTREAM_ID:
    case JOBJ_CRYPTO_STATE: {
        if (stored_val_len < 4)
            return nx_corruption_detected();
        // Both kinds keep their reference count in the first four bytes, so one case serves them.
        // The rest of a stored crypto state, including its key, stays as it was.
        uint32_t old = load<uint32_t>(sv);
        mc->stored_count = old;
        store<uint32_t>(sv, old + load<uint32_t>(nv));
        return 0;
    }
    case JOBJ_DIR_STATS: {
        if (stored_val_len < sizeof(dir_stats_val_t))
            return nx_corruption_detected();
        dir_stats_val_t s, n;
        std::memcpy(&s, sv, sizeof s);
        std::memcpy(&n, nv, sizeof n);
        s.num_children += n.num_children;
        s.total_size += n.total_size;
        // The generation count moves on by one for each merge, whatever the new record holds.
        s.gen_count += 1;
        // The stored chained key is kept and the new record's is ignored. Reporting it lets the
        // caller learn the key already in the tree.
        mc->stored_count = s.chained_key;
        std::memcpy(sv, &s, sizeof s);
        return 0;
    }
    default:
        log_err("jobj_refcnt_merge", __LINE__, "don't know how to merge refcounts on objects of type %d\n", kind);
        return 0;
    }
}
