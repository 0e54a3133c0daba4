// nxtool manifest IMG [-v INDEX]: one line per object of a volume, sorted by
// path, in the form the HFS Plus read-back writes (type, mode, owner, links,
// inode id, size, sha256 of the data, symbolic-link target, attributes).
// Everything is read from the records and the blocks their extents name.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "nx/core_errors.h"
#include "nx/core_util.h"
#include "nx/jobj/fs_records.h"
#include "nx/nx_mount.h"
#include "nx/tree.h"
#include "nx/zemt.h"

// Mounts an image read-only, walks one volume from its root directory and prints a line for each
// object found. Walker::dir turns directory records into names and calls Walker::object, which
// builds the line and calls dir again for a directory. Both get their raw records from records_of,
// and file or attribute contents from read_stream. The lines collect in a map keyed by path, which
// sorts them, and are printed only after the whole walk succeeded. Walker::error carries the first
// failure out of the recursion.
int cmd_manifest(int argc, char **argv);

namespace {

// One record, copied out of the tree as raw bytes. The first 8 key bytes pack the object
// identifier and the kind, so kind() needs a key of at least 8 bytes, which records_of ensures.
// memcpy avoids an unaligned read.
struct Rec {
    std::vector<uint8_t> key, val;
    uint8_t kind() const
    {
        uint64_t h;
        std::memcpy(&h, key.data(), 8);
        return jkey_kind(h);
    }
};

// Every record of one object identifier, in key order.
int records_of(zemt_t *fs, uint64_t oid, std::vector<Rec> *out)
{
    out->clear();
    obj_t *t;
    int err = fs_get_tree(fs, FS_TREE_ROOT, 0, 0, &t);
    if (err)
        return err;
    jobj_kv_buf b;
    if (!b.p) {
        obj_release(t);
        return ZE_ENOMEM;
    }
    // A header with this identifier and JOBJ_ANY is the starting point, so the lookup lands on the
    // object's first record. If it has none, the lookup lands on a later object and the check in
    // the loop ends with an empty list.
    uint64_t hdr = jkey_make(oid, JOBJ_ANY);
    std::memcpy(b.key(), &hdr, 8);
    uint32_t klen = 8, vlen = JOBJ_VAL_BUF;
    err = tree_lookup_ge(t, 0, b.key(), &klen, JOBJ_KEY_BUF, b.val(), &vlen, nullptr);
    while (!err) {
        uint64_t got;
        std::memcpy(&got, b.key(), 8);
        if (klen < 8 || jkey_obj_id(got) != oid)
            break;
        out->push_back({std::vector<uint8_t>(b.key(), b.key() + klen), std::vector<uint8_t>(b.val(), b.val() + vlen)});
        // vlen goes in as the buffer's capacity and comes out as the value's length, so it is
        // reset before each lookup. klen is not, because the key just found is the search key for
        // the next one.
        vlen = JOBJ_VAL_BUF;
        err = tree_lookup_gt(t, 0, b.key(), &klen, JOBJ_KEY_BUF, b.val(), &vlen, nullptr);
    }
    obj_release(t);
    // Running off the end of the tree (ZE_ENOENT) and meeting another object's record (0) are both
    // the normal end.
    return err == ZE_ENOENT || err == 0 ? 0 : err;
}

// Two lowercase digits a byte, high half first: 0xA5 becomes "a5".
std::string hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string sha256(const std::vector<uint8_t> &data)
{
    uint8_t md[32];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    return hex(md, n);
}

// The bytes of a data stream: its file extents over the device, holes as zeros.
int read_stream(nx_t *nx, zemt_t *fs, uint64_t stream_id, uint64_t size, std::vector<uint8_t> *out)
{
    // Starting from zeros is what makes holes read as zeros, since only mapped blocks are copied
    // in.
    out->assign(size, 0);
    std::vector<Rec> recs;
    int err = records_of(fs, stream_id, &recs);
    if (err)
        return err;
    const uint32_t bs = nx_block_size(nx);
    std::vector<uint8_t> block(bs);
    for (const Rec &r : recs) {
        // An extent's key holds the logical offset after the 8-byte header; its value holds length
        // with flags, then the physical block. Other kinds under the same identifier, and records
        // too short for these reads, are passed over.
        if (r.kind() != JOBJ_FILE_EXTENT || r.key.size() < 16 || r.val.size() < sizeof(fext_val_t))
            continue;
        uint64_t loff, len_flags, phys;
        std::memcpy(&loff, r.key.data() + 8, 8);
        std::memcpy(&len_flags, r.val.data(), 8);
        std::memcpy(&phys, r.val.data() + 8, 8);
        // The mask strips the flag bits that share the word with the length.
        uint64_t len = len_flags & FEXT_LEN_MAX;
        for (uint64_t at = 0; at < len && loff + at < size; at += bs) {
            // Physical block 0 marks a hole, so its range keeps the zeros.
            if (phys == 0)
                break;
            err = dev_read(nx->nx_dev, phys + at / bs, 1, block.data(), nullptr);
            if (err)
                return err;
            // The last block is cut to the extent and to the stream. With 4096-byte blocks, an
            // extent at 8192 of length 8192 and a size of 10000, the first pass copies 1808 bytes
            // and the next offset, 12288, ends the loop.
            uint64_t n = std::min<uint64_t>({uint64_t(bs), len - at, size - (loff + at)});
            std::memcpy(out->data() + loff + at, block.data(), n);
        }
    }
    return 0;
}

// Holds the state shared by the recursion. Once error is set, dir skips its remaining records, so
// the first failure is the one reported.
struct Walker {
    nx_t *nx;
    zemt_t *fs;
    std::map<std::string, std::string> lines;
    int error = 0;

    void object(const std::string &path, uint64_t id, uint16_t dtype)
    {
        std::vector<Rec> recs;
        if (int e = records_of(fs, id, &recs)) {
            error = e;
            return;
        }
        // Points into recs, which must not change while ino is in use.
        const Rec *ino = nullptr;
        for (const Rec &r : recs)
            if (r.kind() == JOBJ_INODE && r.val.size() >= sizeof(inode_val_t))
                ino = &r;
        // An entry whose identifier has no usable inode record fails the manifest instead of
        // dropping out of it.
        if (!ino) {
            std::fprintf(stderr, "nxtool: %s: no inode %llu\n", path.c_str(), (unsigned long long)id);
            error = ZE_ENOENT;
            return;
        }
        inode_val_t iv;
        std::memcpy(&iv, ino->val.data(), sizeof iv);
        const uint16_t type = iv.mode & 0xF000;
        // Any type other than directory and symbolic link is shown as "file", and its data is
        // hashed below.
        const char *kind = type == 0x4000 ? "dir" : type == 0xA000 ? "symlink" : "file";
        uint64_t size = 0;
        // Zeroed so that xfield_blob_free gets a defined blob even when no extended fields follow
        // the inode value. The size then stays 0, as it does without a data stream field.
        xfield_blob_t xb{};
        if (ino->val.size() > sizeof(inode_val_t) &&
            xfield_blob_parse(&xb, ino->val.data() + sizeof(inode_val_t), ino->val.size() - sizeof(inode_val_t)) ==
                0) {
            j_dstream_t ds;
            if (xfield_blob_get(&xb, INO_EXT_TYPE_DSTREAM, nullptr, &ds, sizeof ds) == 0)
                size = ds.size;
        }
        xfield_blob_free(&xb);
        std::string digest = "-", target = "-";
        std::vector<std::string> attrs;
        for (const Rec &r : recs) {
            if (r.kind() != JOBJ_XATTR || r.key.size() < 10 || r.val.size() < 4)
                continue;
            uint16_t nl, flags, xl;
            std::memcpy(&nl, r.key.data() + 8, 2);
            std::memcpy(&flags, r.val.data(), 2);
            std::memcpy(&xl, r.val.data() + 2, 2);
            // Both lengths come from the record, so they are checked against its real size before
            // use. The name length counts a terminating zero byte, and a length of 0 would make nl
            // - 1 below wrong.
            if (size_t(nl) + 10 > r.key.size() || size_t(xl) + 4 > r.val.size() || nl == 0)
                continue;
            std::string name(reinterpret_cast<const char *>(r.key.data() + 10), nl - 1);
            std::vector<uint8_t> data;
            // With this flag the value holds a stream identifier at byte 4 and its size at byte
            // 12, and the contents are read from that stream. Otherwise the contents follow the
            // 4-byte header directly.
            if (flags & 1) {
                if (xl < 48)
                    continue;
                uint64_t sid, dsize;
                std::memcpy(&sid, r.val.data() + 4, 8);
                std::memcpy(&dsize, r.val.data() + 12, 8);
                if (int e = read_stream(nx, fs, sid, dsize, &data)) {
                    error = e;
                    return;
                }
            } else {
                data.assign(r.val.begin() + 4, r.val.begin() + 4 + xl);
            }
            // The link target is stored as an attribute. It goes into the target column without
            // its trailing zero bytes, and not into the attribute list.
            if (name == "com.tazel.fs.symlink") {
                while (!data.empty() && data.back() == 0)
                    data.pop_back();
                target.assign(data.begin(), data.end());
                continue;
            }
            attrs.push_back(name + "=" + std::to_string(data.size()) + ":" + sha256(data));
        }
        if (type == 0x8000 || (type != 0x4000 && type != 0xA000)) {
            std::vector<uint8_t> data;
            // The stream is looked up by the inode's private_id, which is not assumed to equal id.
            if (int e = read_stream(nx, fs, iv.private_id, size, &data)) {
                error = e;
                return;
            }
            digest = sha256(data);
        }
        // A link's size is the length of its target: "a/b" gives 3.
        if (type == 0xA000)
            size = target == "-" ? 0 : target.size();
        // Sorting makes the column independent of the order of the records.
        std::sort(attrs.begin(), attrs.end());
        std::string a;
        for (auto &x : attrs)
            a += (a.empty() ? "" : ",") + x;
        // Only fields of bounded width go into the fixed buffer; the path and the attributes,
        // which can be long, are joined as strings.
        char head[256];
        std::snprintf(head, sizeof head, "\t%s\t%o\t%u\t%u\t%d\t%llu\t%llu\t", kind, unsigned(iv.mode & 07777), iv.owner,
                      iv.group, iv.nchildren_or_nlink, (unsigned long long)id, (unsigned long long)size);
        lines[path] = path + head + digest + "\t" + target + "\t" + (a.empty() ? "-" : a);
        (void)dtype;
        if (type == 0x4000)
            dir(path, id);
    }

    void dir(const std::string &path, uint64_t id)
    {
        std::vector<Rec> recs;
        if (int e = records_of(fs, id, &recs)) {
            error = e;
            return;
        }
        for (const Rec &r : recs) {
            if (r.kind() != JOBJ_DIR_RECORD || error)
                continue;
            int st = 0;
            jobj_t *j = key_val_to_jobj(fs, r.key.data(), uint32_t(r.key.size()), r.val.data(),
                                        uint32_t(r.val.size()), &st);
            if (!j) {
                error = st ? st : ZE_EINVAL;
                return;
            }
            jobj_drec_t *d = reinterpret_cast<jobj_drec_t *>(j);
            // d points into j, so name, identifier and flags are copied out before j is released.
            std::string name(reinterpret_cast<const char *>(d->name), d->name_len ? d->name_len - 1 : 0);
            uint64_t fid = d->file_id;
            uint16_t t = d->flags & 0xF;
            jobj_release(j);
            // The root's path is empty, so names start without a slash: "a", then "a/b".
            object(path.empty() ? name : path + "/" + name, fid, t);
        }
    }
};

} // namespace

int cmd_manifest(int argc, char **argv)
{
    if (argc < 1) {
        std::fprintf(stderr, "usage: nxtool manifest IMG [-v INDEX]\n");
        return 2;
    }
    const char *img = argv[0];
    // Without -v this is slot 0 even if that slot is empty; nxtool_open_volume would instead
    // search for the first one in use.
    long index = 0;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "-v") && i + 1 < argc) {
            char *end;
            index = std::strtol(argv[++i], &end, 0);
            if (*end || index < 0 || index >= long(NX_MAX_FILE_SYSTEMS)) {
                std::fprintf(stderr, "nxtool: bad volume index %s\n", argv[i]);
                return 2;
            }
        } else {
            std::fprintf(stderr, "usage: nxtool manifest IMG [-v INDEX]\n");
            return 2;
        }
    }
    nx_mount_options_t mo;
    // mo has no initial value, so the call with nullptr has to come before the one that adds the
    // read-only word.
    nx_mount_options_parse(nullptr, &mo);
    nx_mount_options_parse("rdonly", &mo);
    nx_t *nx = nullptr;
    int err = nx_mount(img, nullptr, &mo, &nx);
    if (err) {
        std::fprintf(stderr, "nxtool: mount failed: %d - %s\n", err, core_strerror(err));
        return 1;
    }
    // A slot past the container's own limit is treated like an empty one, whose identifier is 0.
    uint64_t oid = uint32_t(index) < nx->nx_raw->nx_max_file_systems ? nx->nx_raw->nx_fs_oid[index] : 0;
    zemt_t *fs = nullptr;
    err = oid ? zemt_get(nx, oid, &fs) : ZE_ENOENT;
    if (err) {
        std::fprintf(stderr, "nxtool: no volume %ld: %d - %s\n", index, err, core_strerror(err));
        nx_unmount(nx);
        return 1;
    }
    Walker w{nx, fs, {}, 0};
    // The walk starts at directory 2 through dir and not object, so the root gets no line of its
    // own.
    w.dir("", 2);
    // Taken down from the inside out: cached trees, then the volume, then the container.
    zemt_release_cached_trees(fs);
    zemt_release(fs);
    nx_unmount(nx);
    if (w.error) {
        std::fprintf(stderr, "nxtool: manifest failed: %d - %s\n", w.error, core_strerror(w.error));
        return 1;
    }
    for (auto &[p, line] : w.lines)
        std::printf("%s\n", line.c_str());
    return 0;
}
