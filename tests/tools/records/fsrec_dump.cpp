// fsrec_dump: fills fake volumes with seeded records of every kind and
// prints each stored record, in tree order, as JSON: the key and value bytes
// and the fields the record layer parsed from them.
//
//   fsrec_dump [SEED [COUNT]]
//
// One JSON object per line: {"volume": ..., "tree_type": 2|4, "ci": 0|1,
// "tree": 1|2|3, "key": hex, "val": hex, "kind": n, "oid": n, "fields": {...}}
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nx/jobj/fs_records.h"
#include "nx/jobj/name_hash.h"
#include "nx/tree.h"
#include "tests/support/fake_objcache_env.h"
#include "tests/support/fake_records_volume.h"
#include "tests/support/jobj_samples.h"

using namespace zemt_test;

namespace {

// Stores pseudo-random records in fake volumes, one volume for each combination of tree type and
// case sensitivity that can be set up, then walks the volume's three trees and prints a line per
// record found. main finishes storing before the first walk, so lines follow key order and not the
// order of creation. dump_tree reads raw keys and values, has the record layer parse them back and
// hands the result to fields_json, which chooses the fields by kind. One random generator runs on
// through all the volumes, so they get different records.
std::string hexs(const void *p, size_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return hex(std::vector<uint8_t>(b, b + n));
}

// Builds one object as text. The string starts as the opening brace alone, so a length above 1
// tells sep that a member is already there and a comma is due. Nothing is escaped: str is fit only
// for text without quotes, backslashes or control characters, which is why names and data from
// records go through hexs first.
struct Json {
    std::string s = "{";
    void sep()
    {
        if (s.size() > 1)
            s += ", ";
    }
    void num(const char *k, uint64_t v)
    {
        sep();
        s += "\"" + std::string(k) + "\": " + std::to_string(v);
    }
    // Signed twin of num: a count of -1 prints as -1, where num would convert it to
    // 18446744073709551615.
    void snum(const char *k, int64_t v)
    {
        sep();
        s += "\"" + std::string(k) + "\": " + std::to_string(v);
    }
    void str(const char *k, const std::string &v)
    {
        sep();
        s += "\"" + std::string(k) + "\": \"" + v + "\"";
    }
    // Inserts v without quotes, so it must already be valid JSON, such as the result of
    // fields_json or xfields_json.
    void raw(const char *k, const std::string &v)
    {
        sep();
        s += "\"" + std::string(k) + "\": " + v;
    }
    std::string done() { return s + "}"; }
};

// Pairs the entry table with the data area: entries give type, flags and size, while the values
// lie one after another in xb_data, found by a running offset. A count of zero gives "[]".
std::string xfields_json(const xfield_blob_t *xb)
{
    std::string out = "[";
    uint32_t off = 0;
    for (uint16_t i = 0; i < xb->xb_count; i++) {
        const x_field_t &e = xb->xb_entries[i];
        Json j;
        j.num("type", e.x_type);
        j.num("flags", e.x_flags);
        j.str("data", hexs(xb->xb_data + off, e.x_size));
        out += (i ? ", " : "") + j.done();
        // A value takes up its size rounded up to 8 bytes: 5 gives (5 + 7) & ~7 = 8, 8 stays 8 and
        // 0 takes no room. Advancing by the bare size would start the next value inside the
        // padding.
        off += (e.x_size + 7u) & ~7u;
    }
    return out + "]";
}

// The kind decides which record struct the common header is cast to, so each case must name the
// struct that belongs to its kind. A kind without a case yields "{}".
std::string fields_json(const jobj_t *r)
{
    Json j;
    switch (r->kind) {
    case JOBJ_SNAP_METADATA: {
        auto *s = reinterpret_cast<const jobj_snap_metadata_t *>(r);
        j.num("extentref_tree_oid", s->extentref_tree_oid);
        j.num("sblock_oid", s->sblock_oid);
        j.num("create_time", s->create_time);
        j.num("change_time", s->change_time);
        j.num("inum", s->inum);
        j.num("extentref_tree_type", s->extentref_tree_type);
        j.num("reserved", s->reserved);
        j.str("name", hexs(s->name, s->name_len));
        break;
    }
    case JOBJ_PHYS_EXTENT: {
        auto *p = reinterpret_cast<const jobj_phys_ext_t *>(r);
        j.num("state", p->hdr.state);
        j.num("len", p->len);
        j.num("owning_obj_id", p->owning_obj_id);
        j.snum("refcnt", p->refcnt);
        break;
    }
    case JOBJ_INODE: {
        auto *i = reinterpret_cast<const jobj_inode_t *>(r);
        j.num("parent_id", i->parent_id);
        j.num("private_id", i->private_id);
        j.num("create_time", i->create_time);
        j.num("mod_time", i->mod_time);
        j.num("change_time", i->change_time);
        j.num("access_time", i->access_time);
        j.num("internal_flags", i->internal_flags);
        j.snum("nchildren_or_nlink", i->nchildren_or_nlink);
        j.num("default_protection_class", i->default_protection_class);
        j.num("write_gen_count", i->write_gen_count);
        j.num("bsd_flags", i->bsd_flags);
        j.num("owner", i->owner);
        j.num("group", i->group);
        j.num("mode", i->mode);
        j.num("pad1", i->pad1);
        j.num("pad2", i->pad2);
        j.raw("xfields", xfields_json(&i->xfields));
        break;
    }
    case JOBJ_XATTR: {
        auto *x = reinterpret_cast<const jobj_xattr_t *>(r);
        j.num("flags", x->flags);
        j.str("name", hexs(x->bytes, x->name_len));
        // Name and value share one byte array, the value starting right after name_len bytes.
        j.str("data", hexs(x->bytes + x->name_len, x->xdata_len));
        break;
    }
    case JOBJ_SIBLING_LINK: {
        auto *s = reinterpret_cast<const jobj_sibling_t *>(r);
        j.num("sibling_id", s->sibling_id);
        j.num("parent_id", s->parent_id);
        j.str("name", hexs(s->name, s->name_len));
        break;
    }
    case JOBJ_DSTREAM_ID:
        j.num("refcnt", reinterpret_cast<const jobj_dstream_id_t *>(r)->refcnt);
        break;
    case JOBJ_CRYPTO_STATE: {
        auto *c = reinterpret_cast<const jobj_crypto_t *>(r);
        j.num("refcnt", c->refcnt);
        j.num("major_version", c->state.major_version);
        j.num("minor_version", c->state.minor_version);
        j.num("cpflags", c->state.cpflags);
        j.num("persistent_class", c->state.persistent_class);
        j.num("key_os_version", c->state.key_os_version);
        j.num("key_revision", c->state.key_revision);
        j.str("key", hexs(c->key, c->state.key_len));
        break;
    }
    case JOBJ_FILE_EXTENT: {
        auto *f = reinterpret_cast<const jobj_file_extent_t *>(r);
        j.num("logical_addr", f->logical_addr);
        j.num("length", f->length);
        j.num("flags", f->flags);
        j.num("phys_block_num", f->phys_block_num);
        j.num("crypto_id", f->crypto_id);
        break;
    }
    case JOBJ_DIR_RECORD: {
        auto *d = reinterpret_cast<const jobj_drec_t *>(r);
        j.num("file_id", d->file_id);
        j.num("date_added", d->date_added);
        j.num("flags", d->flags);
        j.num("name_hash", d->name_hash);
        j.str("name", hexs(d->name, d->name_len));
        j.raw("xfields", xfields_json(&d->xfields));
        break;
    }
    case JOBJ_DIR_STATS: {
        auto *s = reinterpret_cast<const jobj_dir_stats_t *>(r);
        j.num("num_children", s->num_children);
        j.num("total_size", s->total_size);
        j.num("chained_key", s->chained_key);
        j.num("gen_count", s->gen_count);
        break;
    }
    case JOBJ_SNAP_NAME: {
        auto *s = reinterpret_cast<const jobj_snap_name_t *>(r);
        j.num("snap_xid", s->snap_xid);
        j.str("name", hexs(s->name, s->name_len));
        break;
    }
    }
    return j.done();
}

// Must agree with the trees main walks: a record stored under another tree id would be printed
// with the wrong "tree" or not be found by its kind.
int tree_of(uint8_t kind)
{
    if (kind == JOBJ_PHYS_EXTENT)
        return FS_TREE_EXTENTREF;
    if (kind == JOBJ_SNAP_METADATA || kind == JOBJ_SNAP_NAME)
        return FS_TREE_SNAP_META;
    return FS_TREE_ROOT;
}

// Walks one tree from its lowest key with repeated lookups, each starting from the last key found.
// Returns 0 once the keys run out, else the first error; lines printed before an error stay in the
// output.
int dump_tree(FakeRecordsVolume &vol, const char *name, uint32_t type, bool ci, int kind)
{
    obj_t *t;
    int err = fs_get_tree_current(vol.fs(), kind, 0, &t);
    if (err)
        return err;
    std::vector<uint8_t> k(JOBJ_KEY_CAP_MAX), v(JOBJ_VAL_BUF * 20);
    std::vector<uint8_t> cur(8, 0);
    // The first lookup accepts a key equal to the eight zero bytes in cur, so a record stored
    // right there is not missed. Later ones need a strictly greater key, or the walk would return
    // the same record for ever.
    for (bool first = true;; first = false) {
        std::memcpy(k.data(), cur.data(), cur.size());
        // Both lengths go in and come out of the lookup, so they are set again each round. Without
        // that, vlen would still hold the previous value's length and a longer value would appear
        // not to fit.
        uint32_t klen = uint32_t(cur.size()), vlen = uint32_t(v.size());
        err = first ? tree_lookup_ge(t, 0, k.data(), &klen, uint32_t(k.size()), v.data(), &vlen, nullptr)
                    : tree_lookup_gt(t, 0, k.data(), &klen, uint32_t(k.size()), v.data(), &vlen, nullptr);
        if (err)
            break;
        cur.assign(k.begin(), k.begin() + klen);
        int status = 0;
        jobj_t *r = key_val_to_jobj(vol.fs(), k.data(), klen, v.data(), vlen, &status);
        Json j;
        j.str("volume", name);
        j.num("tree_type", type);
        j.num("ci", ci);
        j.num("tree", uint64_t(kind));
        j.str("key", hexs(k.data(), klen));
        j.str("val", hexs(v.data(), vlen));
        // A record that does not parse is still printed with its key and value, but with "status"
        // in place of kind, oid and fields.
        if (r) {
            j.num("kind", r->kind);
            j.num("oid", r->oid);
            j.raw("fields", fields_json(r));
        } else {
            j.snum("status", status);
        }
        jobj_release(r);
        std::printf("%s\n", j.done().c_str());
    }
    obj_release(t);
    // Not found is how the walk normally ends, and also what an empty tree gives, so it counts as
    // success.
    return err == ZE_ENOENT ? 0 : err;
}

} // namespace

int main(int argc, char **argv)
{
    // Base 0 lets the seed be written in decimal, in hex with 0x or in octal with a leading 0.
    uint64_t seed = argc > 1 ? std::strtoull(argv[1], nullptr, 0) : 1;
    int count = argc > 2 ? std::atoi(argv[2]) : 40;
    crc32c_init();
    std::mt19937_64 rng(seed);
    for (uint32_t type : {2u, 4u}) {
        for (bool ci : {false, true}) {
            ObjCacheEnv env;
            if (env.setup_error)
                return 1;
            // The volume is built on env and declared after it, so it is destroyed first at the
            // end of each round.
            FakeRecordsVolume vol(env, {.case_insensitive = ci, .tree_type = type});
            // An unavailable tree type is skipped, not failed. It draws nothing from rng, so the
            // next volume gets the records this one would have had.
            if (vol.setup_error() == ZE_ENOTSUP) {
                std::fprintf(stderr, "fsrec_dump: tree type %u not available, skipped\n", type);
                continue;
            }
            if (vol.setup_error()) {
                std::fprintf(stderr, "fsrec_dump: volume set-up failed: %d\n", vol.setup_error());
                return 1;
            }
            for (int i = 0; i < count; i++) {
                // Each round tries all eleven kinds that fields_json knows; with the default count
                // of 40 that is 440 records per volume, less those skipped below.
                for (uint8_t kind = 1; kind <= 11; kind++) {
                    JobjPtr r = random_record(rng, kind, ci);
                    // The skips come after random_record has drawn from rng, so leaving a record
                    // out does not shift the ones after it.
                    if (kind == JOBJ_PHYS_EXTENT && r->state == PEXT_KIND_NEW && as<jobj_phys_ext_t>(r)->refcnt < 0)
                        continue;
                    if (r->kind == JOBJ_XATTR && as<jobj_xattr_t>(r)->xdata_len > 2000)
                        continue;
                    Serialised s = serialise(vol.fs(), r.get());
                    // Records the layer refuses to serialise, or whose key is longer than
                    // JOBJ_KEY_BUF, are passed over silently; a failure to store one ends the run.
                    if (s.err || s.key.size() > JOBJ_KEY_BUF)
                        continue;
                    // Extents of every state are stored; insert takes only New and Update.
                    int err = r->state == PEXT_KIND_NEW || r->state == PEXT_KIND_UPDATE
                                  ? insert_jobj(vol.fs(), tree_of(kind), r.get(), vol.xid())
                                  : update_jobj(vol.fs(), tree_of(kind), r.get(), vol.xid());
                    if (err) {
                        std::fprintf(stderr, "fsrec_dump: storing a kind %d record failed: %d\n", kind, err);
                        return 1;
                    }
                }
            }
            std::string name = std::string(type == 2 ? "btree" : "mtree") + (ci ? "-ci" : "-cs");
            for (int kind : {FS_TREE_ROOT, FS_TREE_EXTENTREF, FS_TREE_SNAP_META}) {
                int err = dump_tree(vol, name.c_str(), type, ci, kind);
                if (err) {
                    std::fprintf(stderr, "fsrec_dump: walking tree %d failed: %d\n", kind, err);
                    return 1;
                }
            }
        }
    }
    return 0;
}
