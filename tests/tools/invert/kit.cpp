/*
 * Builds an inner container image as a string, stores it as a file in an outer volume, and reads
 * files and records back for comparison. make_inner_image fills a volume, notes the expected
 * contents and records, and copies the device's bytes only after the unmount. make_outer_volume
 * takes that result and writes it piece by piece, alternating with blocks of a second file. File
 * contents come from invert_pattern, so a size and a seed are enough to produce them again.
 */
#include "tests/tools/invert/kit.h"

#include <cstring>
#include <memory>

#include "nx/core_errors.h"
#include "nx/fs_data.h"
#include "nx/fs_drec.h"
#include "nx/fs_inode.h"
#include "nx/fs_snap.h"
#include "nx/fs_xattr.h"
#include "nx/jobj/dstream.h"
#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/nx_mount.h"
#include "nx/obj/obj_cache.h"
#include "nx/tx.h"
#include "nx/zemt_mount.h"
#include "tests/support/fs_objects.h"
#include "tests/support/test_device.h"

namespace zemt_test {

// A linear congruential generator in 32-bit unsigned arithmetic, whose wraparound is part of the
// sequence; the top byte of each state becomes the output. Seed 0 starts at 1, steps to 1103527590
// and gives 65, the letter A. The same seed with a smaller n gives a prefix of the longer string.
std::string invert_pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 24);
    }
    return s;
}

namespace {

// What a volume created encrypted would show: the unencrypted flag clear.
int patch_encrypted(zemt_t *fs)
{
    uint64_t xid = 0;
    int err = tx_enter(fs->zm_nx, &xid);
    if (err)
        return err;
    err = obj_modify(&fs->zm_obj, 0, xid);
    if (!err) {
        fs->zm_sb->zemt_fs_flags &= ~ZEMT_FS_UNENCRYPTED;
        err = obj_dirty(&fs->zm_obj, xid, 0);
    }
    // Once tx_enter has succeeded, the transaction is left on the failure path too. An earlier
    // error wins over the one from leaving.
    int lerr = tx_leave(fs->zm_nx, xid, TXF_COMMIT | TXF_WAIT);
    return err ? err : lerr;
}

int snapshot(zemt_t *fs)
{
    int err = 0;
    // Only success or failure matters here, so the returned metadata record is released at once. A
    // null result without an error code still counts as a failure, ZE_EIO.
    jobj_snap_metadata_t *m = clone_fs(fs, reinterpret_cast<const uint8_t *>("snap"), 4, &err);
    if (m)
        jobj_release(&m->hdr);
    return m ? 0 : err ? err : ZE_EIO;
}

} // namespace

std::vector<std::string> fs_records_but_extents(zemt_t *fs)
{
    struct ctx_t {
        zemt_t *fs;
        std::vector<std::string> out;
    } c{fs, {}};
    jobj_t start{};
    iterate_jobjs(
        fs, FS_TREE_ROOT, 0, &start,
        [](jobj_t *j, void *arg) {
            auto *c = static_cast<ctx_t *>(arg);
            if (j->kind == JOBJ_FILE_EXTENT)
                return 0;
            // kl and vl go in as buffer capacities and come back as the lengths used.
            std::vector<uint8_t> k(JOBJ_KEY_BUF), v(JOBJ_VAL_BUF);
            uint32_t kl = uint32_t(k.size()), vl = uint32_t(v.size());
            if (jobj_to_key_val(c->fs, j, k.data(), &kl, v.data(), &vl))
                return int(ZE_EIO);
            // Key and value are raw bytes and may contain a | themselves, so the strings are fit
            // for comparing whole, not for splitting.
            c->out.push_back(std::string(reinterpret_cast<char *>(k.data()), kl) + "|" +
                             std::string(reinterpret_cast<char *>(v.data()), vl));
            return 0;
        },
        &c);
    return c.out;
}

std::string read_root_file(zemt_t *fs, const std::string &name)
{
    jobj_drec_t *d = find_entry(fs, 2, name);
    if (!d)
        return "<missing>";
    jobj_inode_t *ino = fs_get_inode(fs, d->file_id);
    jobj_release(&d->hdr);
    if (!ino)
        return "<no inode>";
    const j_dstream_t *ds = inode_get_dstream(ino);
    std::string out;
    if (ds) {
        out.resize(ds->size);
        uint32_t got = 0;
        uint64_t pos = 0;
        // Reads at most 1 MiB at a time, so a 3 MiB file takes at least three rounds. An error or
        // an empty read ends the loop, and the resize to pos then gives a short result rather than
        // one padded with zeros.
        while (pos < ds->size) {
            uint32_t len = uint32_t(std::min<uint64_t>(ds->size - pos, 1 << 20));
            if (fs_read_stream(fs, ino->private_id, ds->size, pos, out.data() + pos, len, &got) || !got)
                break;
            pos += got;
        }
        out.resize(pos);
    }
    inode_release(ino);
    return out;
}

// ok becomes true only at the very end. Failures after the volume exists are counted in bad, so
// that the unmount still happens, and the image is then returned without bytes.
InnerImage make_inner_image(const InnerOptions &opt)
{
    InnerImage img;
    TestDevice dev(opt.block_size, opt.bytes / opt.block_size);
    if (opt.no_volume) {
        nx_format_options_t fo;
        nx_format_options_parse(nullptr, &fo);
        fo.nfo_block_size = opt.block_size;
        nx_t *nx = nullptr;
        if (nx_format(nullptr, dev.handle(), &fo, nullptr, &nx))
            return img;
        nx_unmount(nx);
    } else {
        zemt_t *fs = nullptr;
        if (format_and_create_volume(nullptr, dev.handle(), opt.block_size, "Inner",
                                     opt.case_insensitive ? "case=insensitive" : nullptr, nullptr, &fs))
            return img;
        struct F {
            const char *name;
            size_t size;
        } files[] = {{"empty", 0}, {"small", 100}, {"blocks", 5 * size_t(opt.block_size)}, {"big", 3 << 20}};
        // When every create succeeds, the data for empty, small, blocks and big comes from seeds 1
        // to 4 in that order.
        unsigned seed = 1;
        int bad = 0;
        for (const F &f : files) {
            jobj_inode_t *ino = create_object(fs, nullptr, f.name);
            if (!ino) {
                bad++;
                continue;
            }
            std::string data = invert_pattern(f.size, seed++);
            if (f.size && write_all(fs, ino, 0, data))
                bad++;
            if (opt.sibling_record && !std::strcmp(f.name, "small")) {
                uint64_t xid = 0;
                bad += tx_enter(fs->zm_nx, &xid) != 0;
                bad += insert_sibling_link(fs, ino->hdr.oid, 900, 2, reinterpret_cast<const uint8_t *>("small"), 5,
                                           xid) != 0;
                bad += tx_leave(fs->zm_nx, xid, 0) != 0;
            }
            jobj_file_extent_t fe;
            if (!std::strcmp(f.name, "big") && lookup_file_extent(fs, ino->private_id, 0, 0, &fe) == 0)
                img.big_file_block = fe.phys_block_num;
            img.files[f.name] = data;
            inode_release(ino);
        }
        if (jobj_inode_t *dir = create_object(fs, nullptr, "dir", 040755)) {
            if (jobj_inode_t *sub = create_object(fs, dir, "nested", 0100600)) {
                bad += set_xattr(fs, sub->hdr.oid, "user.small", "tiny value") != 0;
                // Stream-backed values need the attribute stream writer;
                // where the volume layer has none yet (45) the record kind is
                // left out.
                int e = set_xattr(fs, sub->hdr.oid, "user.large", invert_pattern(9000, 7));
                bad += e != 0 && e != ZE_ENOTSUP;
                inode_release(sub);
            }
            inode_release(dir);
        }
        if (jobj_inode_t *link = create_object(fs, nullptr, "link", 0120777)) {
            // The stored link target includes its terminating NUL, which the explicit character
            // adds to the value's length.
            bad += set_xattr(fs, link->hdr.oid, XATTR_SYMLINK_NAME, std::string("dir/nested") + '\0') != 0;
            inode_release(link);
        }
        if (opt.snapshot)
            bad += snapshot(fs) != 0;
        if (opt.encrypted_flag)
            bad += patch_encrypted(fs) != 0;
        img.records = fs_records_but_extents(fs);
        unmount_container_and_volume(fs);
        if (bad)
            return img;
    }
    img.bytes.resize(opt.bytes);
    dev.read_bytes(0, img.bytes.data(), img.bytes.size());
    img.ok = true;
    return img;
}

int make_outer_volume(const char *path, dev_handle_t *handle, const InnerImage &img, const OuterOptions &opt)
{
    zemt_t *fs = nullptr;
    int err = format_and_create_volume(path, handle, opt.block_size, "Outer",
                                       opt.case_insensitive ? "case=insensitive" : nullptr, nullptr, &fs);
    if (err)
        return err;
    jobj_inode_t *image = create_object(fs, nullptr, "inner.img");
    jobj_inode_t *other = create_object(fs, nullptr, "other");
    // If just one of the two creates fails, the loop is skipped and the other inode is still
    // released below.
    if (!image || !other)
        err = ZE_EIO;
    const size_t chunk = 64 << 10;
    std::string others;
    for (size_t pos = 0, k = 0; !err && pos < img.bytes.size(); pos += chunk, k++) {
        std::string piece = img.bytes.substr(pos, chunk);
        if (opt.hole_at && opt.hole_at >= pos && opt.hole_at < pos + chunk) {
            // Leave the block holding hole_at unwritten: a hole in the file.
            const size_t bs = opt.block_size;
            // Rounds the hole down to a block boundary within this piece. With hole_at 70000 and
            // 4096-byte blocks, pos is 65536 and cut is 4096: bytes 65536 to 69631 are written,
            // 69632 to 73727 are skipped, and writing resumes at 73728.
            size_t cut = (opt.hole_at - pos) / bs * bs;
            err = write_all(fs, image, pos, piece.substr(0, cut));
            if (!err && cut + bs < piece.size())
                err = write_all(fs, image, pos + cut + bs, piece.substr(cut + bs));
        } else {
            err = write_all(fs, image, pos, piece);
        }
        if (!err)
            err = write_all(fs, other, others.size(), invert_pattern(kInvertBs, unsigned(100 + k)));
        // others holds no file data; its size is the next write offset in "other", which grows by
        // kInvertBs per piece whatever the outer block size is.
        others.resize(others.size() + kInvertBs);
    }
    if (image)
        inode_release(image);
    if (other)
        inode_release(other);
    if (!err && opt.snapshot)
        err = snapshot(fs);
    if (!err && opt.encrypted_flag)
        err = patch_encrypted(fs);
    unmount_container_and_volume(fs);
    return err;
}

} // namespace zemt_test
