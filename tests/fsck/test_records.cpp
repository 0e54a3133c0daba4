// The file-system record checks in process: hand-built records of every
// kind, one table row per finding (the record, the answer; the lines, the
// result, the changed flag), the counting rules, the snapshot-name table
// and the debug dump of records cut short.
#include "tools/fsck_zemt/fsck_records.h"

#include <gtest/gtest.h>
#include <unistr.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "nx/jobj/jobj.h"
#include "tests/fsck/lib/check_rig.h"
#include "tests/fsck/lib/records_kit.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_log.h"
#include "tools/fsck_zemt/fsck_messages.h"
#include "tools/fsck_zemt/fsck_obj.h"

namespace {

using namespace fsck_kit::records;
constexpr uint64_t kVsbXid = 100;

// The run's message context and the volume a record belongs to.
struct Env {
    fsck_kit::MsgScope scope;
    Bytes vsb = Bytes(ZSB_COUNTS_SIZE);
    Bytes counts = Bytes(ZSB_COUNTS_SIZE);
    nx_superblock_t nx{};
    explicit Env(uint32_t answer = MSG_ANSWER_NO, int debug = 0) : scope(answer)
    {
        fsck_run().debug = debug;
        p64(vsb, offsetof(obj_phys_t, o_xid), kVsbXid);
        p64(vsb, ZSB_FS_FLAGS_OFF, 1);
        p64(counts, ZSB_NEXT_OBJ_ID, 16);
        nx.nx_block_size = 4096;
        nx.nx_block_count = 1000;
    }
    int check(Rec &r, int *changed, std::string *text, bool with_counts = true)
    {
        int rc = 0;
        *text = fsck_kit::captured([&] {
            rc = fsck_fs_record(nullptr, &nx, vsb.data(), r.key.data(), static_cast<uint32_t>(r.key.size()),
                                r.val.data(), static_cast<uint32_t>(r.val.size()), with_counts ? counts.data() : nullptr,
                                changed);
        });
        return rc;
    }
};

struct Row {
    const char *name;
    std::function<Rec()> make;
    int result;
    std::vector<std::string> lines;  // in this order in the output
    uint32_t answer = MSG_ANSWER_NO;
    int changed = 0;
    uint64_t fs_flags = 1;
};

// Fragments that must appear in order.
::testing::AssertionResult in_order(const std::string &text, const std::vector<std::string> &lines)
{
    size_t at = 0;
    for (const auto &l : lines) {
        size_t i = text.find(l, at);
        if (i == std::string::npos)
            return ::testing::AssertionFailure() << "missing after " << at << ": " << l << "\n--- output ---\n" << text;
        at = i + l.size();
    }
    return ::testing::AssertionSuccess();
}

template <class F>
std::function<Rec()> with(std::function<Rec()> base, F patch)
{
    return [base, patch] {
        Rec r = base();
        patch(r);
        return r;
    };
}

const std::vector<Row> &rows()
{
    static const std::vector<Row> kRows = [] {
        std::vector<Row> v;
        auto I = [] { return inode(); };
        auto D = [] { return inode(20, 040755); };
        const size_t mode = offsetof(inode_val_t, mode), flg = offsetof(inode_val_t, internal_flags);
        // ---- dispatch ----
        v.push_back({"short-key", [] { return Rec{Bytes(4), Bytes(4)}; }, 92, {"error: fs record key too short (4)"}});
        for (int kind : {0, 12, 15})
            v.push_back({"bad-kind", [kind] { return Rec{u64b(jk(7, static_cast<uint8_t>(kind))), Bytes(3)}; }, 0,
                         {"warning: obj_id: (7) has invalid type " + std::to_string(kind)}});
        // ---- inode ----
        v.push_back({"inode-good", I, 0, {}});
        v.push_back({"inode-92", I, 0, {}});
        v.push_back({"inode-key-len", with(I, [](Rec &r) { r.key.resize(9); }), 92,
                     {"error: inode_key: object (oid 0x14): invalid length (9)"}});
        v.push_back({"inode-oid-0", [] { return inode(1); }, 92, {"error: inode_key: invalid hdr.obj_id (0x1)"}});
        v.push_back({"inode-oid-5", with([] { return inode(5); }, [](Rec &r) { p64(r.val, 8, 20); }), 0,
                     {"warning: inode_key: invalid hdr.obj_id (0x5)"}});
        v.push_back({"inode-val-len", with(I, [](Rec &r) { r.val.resize(91); }), 92,
                     {"error: inode_val: object (oid 0x14): invalid length (91)"}});
        v.push_back({"inode-type-14", with(I, [=](Rec &r) { p16(r.val, mode, 0160000); }), 92,
                     {"error: inode_val: object (oid 0x14): invalid type (0160000)"}});
        v.push_back({"inode-type-0", with(I, [=](Rec &r) { p16(r.val, mode, 0644); }), 92,
                     {"error: inode_val: object (oid 0x14): invalid type (00)"}});
        v.push_back({"inode-type-3", with(I, [=](Rec &r) { p16(r.val, mode, 030644); }), 0,
                     {"warning: inode_val: object (oid 0x14): invalid type (030000)"}});
        v.push_back({"inode-parent-0", with(I, [](Rec &r) { p64(r.val, 0, 0); }), 92,
                     {"error: inode_val: object (oid 0x14): invalid parent_id (0x0)"}});
        v.push_back({"inode-parent-7", with(I, [](Rec &r) { p64(r.val, 0, 7); }), 0,
                     {"warning: inode_val: object (oid 0x14): invalid parent_id (0x7)"}});
        v.push_back({"inode-5-parent-1", with([] { return inode(5); }, [](Rec &r) { p64(r.val, 0, 1); }), 92,
                     {"error: inode_val: object (oid 0x5): invalid parent_id (0x1), given hdr.obj_id (0x5)"}});
        v.push_back({"inode-2-parent-1", with([] { return inode(2, 040755); }, [](Rec &r) { p64(r.val, 0, 1); }), 0,
                     {}});
        v.push_back({"inode-2-parent-2", [] { return inode(2, 040755); }, 92,
                     {"error: inode: obj_id (0x2) and parent_id (0x2) mismatch for root directory"}});
        v.push_back({"inode-3-parent-2", [] { return inode(3, 040755); }, 92,
                     {"error: inode: obj_id (0x3) and parent_id (0x2) mismatch for private directory"}});
        v.push_back({"inode-private-1", with(I, [](Rec &r) { p64(r.val, 8, 1); }), 92,
                     {"error: inode_val: object (oid 0x14): invalid private_id (0x1)"}});
        v.push_back({"inode-private-9", with(I, [](Rec &r) { p64(r.val, 8, 9); }), 0,
                     {"warning: inode_val object (oid 0x14): invalid private_id (0x9)"}});
        v.push_back({"inode-nlink", with(I, [](Rec &r) { p32(r.val, 56, 0xFFFFFFFF); }), 92,
                     {"error: inode_val: object (oid 0x14): invalid nlink (-1) "}});
        v.push_back({"inode-nchildren", with(D, [](Rec &r) { p32(r.val, 56, 0x80000000); }), 92,
                     {"error: inode_val: object (oid 0x14): invalid nchildren (-2147483648)"}});
        v.push_back({"inode-flags-high", with(I, [=](Rec &r) { p64(r.val, flg, 0x800); }), 0,
                     {"warning: inode_val: object (oid 0x14): invalid internal_flags (0x800)"}});
        v.push_back({"inode-flags-4-no", with(I, [=](Rec &r) { p64(r.val, flg, 4); }), 92,
                     {"error: inode_val: object (oid 0x14): invalid internal_flags (0x4), given type (0100000)",
                      "Fix inode_val: internal_flags (0x4)? NO"}});
        v.push_back({"inode-flags-4-yes", with(I, [=](Rec &r) { p64(r.val, flg, 4); }), 0,
                     {"Fix inode_val: internal_flags (0x4)? YES"}, MSG_ANSWER_YES, 1});
        v.push_back({"inode-flags-4-dir", with(D, [=](Rec &r) { p64(r.val, flg, 4); }), 0, {}});
        v.push_back({"inode-pclass", with(I, [](Rec &r) { p32(r.val, 60, 7); }), 92,
                     {"error: inode_val: object (oid 0x14): invalid default_protection_class (7)"}});
        v.push_back({"inode-bsd", with(I, [](Rec &r) { p32(r.val, 68, 0x10); }), 0,
                     {"warning: inode_val: object (oid 0x14): invalid bsd_flags (0x10)"}});
        v.push_back({"inode-pads", with(I, [](Rec &r) { p16(r.val, 82, 1); p64(r.val, 84, 2); }), 0,
                     {"warning: inode_val: object (oid 0x14): invalid pad1 (0x1)",
                      "warning: inode_val: object (oid 0x14): invalid pad2 (0x2)"}});
        // ---- extended fields ----
        auto XF = [](std::vector<std::pair<uint8_t, Bytes>> f) {
            return [f] {
                Rec r = inode();
                add_xfields(r, f);
                return r;
            };
        };
        const Bytes nm = {'f', 0};
        v.push_back({"xf-3-bytes", with(I, [](Rec &r) { r.val.resize(r.val.size() + 3, 0xFF); }), 0, {}});
        v.push_back({"xf-name", XF({{INO_EXT_TYPE_NAME, nm}, {INO_EXT_TYPE_DSTREAM, dstream(1, 4096)}}), 0, {}});
        v.push_back({"xf-headers-past", with(I, [](Rec &r) { Bytes b = {2, 0, 0, 0}; r.val.insert(r.val.end(), b.begin(), b.end()); }),
                     92,
                     {"error: xf : xf_num_exts (2) extended fields do not appear to fit in the inode/drec given "
                      "xf_used_data (0)",
                      "error: inode_val: object (oid 0x14): invalid xfields"}});
        v.push_back({"xf-dstream-short", XF({{INO_EXT_TYPE_DSTREAM, Bytes(8)}}), 92,
                     {"do not appear to fit", "invalid xfields"}});
        v.push_back({"xf-data-past-used",
                     with(XF({{INO_EXT_TYPE_DOCUMENT_ID, Bytes(4, 7)}}), [](Rec &r) { p16(r.val, 92 + 2, 2); }), 92,
                     {"do not appear to fit"}});
        v.push_back({"xf-name-size-0", XF({{INO_EXT_TYPE_NAME, {}}}), 92,
                     {"error: xf : INO_EXT_TYPE_NAME : invalid name (), given name_len (0)"}});
        v.push_back({"xf-name-no-nul", XF({{INO_EXT_TYPE_NAME, {'a', 'b'}}}), 92,
                     {"error: xf : INO_EXT_TYPE_NAME : invalid name (ab), given name_len (2)", "invalid xfields"}});
        v.push_back({"xf-name-utf8", XF({{INO_EXT_TYPE_NAME, {0xC0, 0x80, 0}}}), 0,
                     {"warning: xf : INO_EXT_TYPE_NAME : invalid name ("}});
        v.push_back({"xf-doc-id", XF({{INO_EXT_TYPE_DOCUMENT_ID, Bytes(4, 0)}}), 0,
                     {"warning: xf : INO_EXT_TYPE_DOCUMENT_ID :invalid doc_id (0x0)"}});
        v.push_back({"xf-dstream-bad", XF({{INO_EXT_TYPE_DSTREAM, dstream(5000, 4096)}}), 92,
                     {"error: invalid dstream.alloced_size (4096), is greater than dstream.size (5000)",
                      "error: xf : INO_EXT_TYPE_DSTREAM : invalid dstream", "invalid xfields"}});
        v.push_back({"xf-dstream-ok", XF({{INO_EXT_TYPE_DSTREAM, dstream(5000, 8192)}}), 0, {}});
        v.push_back({"xf-dirstats", XF({{INO_EXT_TYPE_DIR_STATS_KEY, u64b(7)}}), 0,
                     {"warning: xf : INO_EXT_TYPE_DIR_STATS_KEY : invalid dir_stats_key (0x7)"}});
        v.push_back({"xf-uuid", XF({{INO_EXT_TYPE_FS_UUID, Bytes(16)}}), 92,
                     {"error: xf : INO_EXT_TYPE_FS_UUID : uuid is NULL"}});
        v.push_back({"xf-sparse", XF({{INO_EXT_TYPE_SPARSE_BYTES, u64b(1)}}), 0,
                     {"warning: xf : INO_EXT_TYPE_SPARSE_BYTES : sparse_bytes set even though inode is not sparse"}});
        v.push_back({"xf-type-0", XF({{0, Bytes(8)}, {14, Bytes(1)}}), 0,
                     {"warning: invalid xf.xf_type (0x0)", "warning: invalid xf.xf_type (0xe)"}});
        // ---- data streams (through a stream attribute) ----
        v.push_back({"ds-crypto-unencrypted", [] { return stream_xattr(40, dstream(1, 4096, 9)); }, 92,
                     {"error: invalid dstream.default_crypto_id (0x9), given zemt_fs_flags (0x1)",
                      "error: xattr_val: object (oid 0x14): invalid dstream"}});
        v.push_back({"ds-crypto-1", [] { return stream_xattr(40, dstream(1, 4096, 1)); }, 92,
                     {"error: invalid dstream.default_crypto_id (0x1)\n"}, MSG_ANSWER_NO, 0, 0});
        v.push_back({"ds-crypto-both", [] { return stream_xattr(40, dstream(1, 4096, 7)); }, 0,
                     {"warning: invalid dstream.default_crypto_id (0x7)", "warning: invalid dstream.default_crypto_id (0x7)"},
                     MSG_ANSWER_NO, 0, 8});
        v.push_back({"ds-crypto-4", [] { return stream_xattr(40, dstream(1, 4096, 4)); }, 0,
                     {"warning: invalid dstream.default_crypto_id (0x4)"}, MSG_ANSWER_NO, 0, 0});
        // ---- physical extents, data-stream references, file extents ----
        v.push_back({"pext-good", [] { return pext(); }, 0, {}});
        v.push_back({"pext-key", with([] { return pext(); }, [](Rec &r) { r.key.resize(16); }), 92,
                     {"error: object (oid 0x64): Bad size for physical extent record key, len: 16"}});
        v.push_back({"pext-val", with([] { return pext(); }, [](Rec &r) { r.val.resize(24); }), 92,
                     {"error: object (oid 0x64): Bad size for physical extent record val, len: 24"}});
        v.push_back({"pext-zero", [] { return pext(100, 0); }, 92,
                     {"error: object (oid 0x64): Physical extent record length is 0"}});
        v.push_back({"pext-owner", [] { return pext(100, 1, 0); }, 92,
                     {"error: object (oid 0x64): Physical extent owning_obj_id is 0"}});
        v.push_back({"dsid-key", with(dstream_id, [](Rec &r) { r.key.resize(9); }), 92,
                     {"error: object (oid 0x14): Bad size for physical dstream record key, len: 9"}});
        v.push_back({"dsid-val", with(dstream_id, [](Rec &r) { r.val.resize(8); }), 92,
                     {"error: object (oid 0x14): Bad size for physical dstream record val len: 8"}});
        v.push_back({"fext-good", [] { return fext(); }, 0, {}});
        v.push_back({"fext-key", with([] { return fext(); }, [](Rec &r) { r.key.resize(8); }), 92,
                     {"error: fext_key : object (oid 0x14): Bad size for file extent record, key len: 8"}});
        v.push_back({"fext-val", with([] { return fext(); }, [](Rec &r) { r.val.resize(16); }), 92,
                     {"error: fext_val : object (oid 0x14): Bad size for file extent record, val len: 16"}});
        v.push_back({"fext-4097", [] { return fext(4097); }, 92,
                     {"error: fext_val : object (oid 0x14): Bad len for physical file extent record, len 4097"}});
        v.push_back({"fext-too-long", [] { return fext(4096ull * 1001); }, 92, {"Bad len for physical file extent"}});
        v.push_back({"fext-hole-long", [] { return fext(4096ull * 1001, 0); }, 0, {}});
        v.push_back({"fext-phys-end", [] { return fext(4096, 1000); }, 0, {}});
        v.push_back({"fext-phys-past", [] { return fext(4096, 1001); }, 92,
                     {"error: fext_val : object (oid 0x14): Bad phys_block_num for physical file extent record, "
                      "phys_block_num 1001"}});
        v.push_back({"fext-flags", [] { return fext(4096, 100, 0x02); }, 0,
                     {"warning: fext_val : object (oid 0x14): invalid flags: (0x02)"}});
        v.push_back({"fext-crypto", [] { return fext(4096, 100, 0, 9); }, 0,
                     {"warning: fe_val: object (oid 0x14): invalid crypto_id (0x9)"}});
        v.push_back({"fext-crypto-flag0", [] { return fext(4096, 100, 1, 9); }, 0, {}});
        // ---- crypto states ----
        v.push_back({"crypto-good", [] { return crypto(5); }, 0, {}});
        v.push_back({"crypto-key", with([] { return crypto(); }, [](Rec &r) { r.key.resize(9); }), 92,
                     {"error: crypto_key: object (oid 0x5): invalid length (9)"}});
        v.push_back({"crypto-id-1", [] { return crypto(1); }, 92, {"error: crypto_key: invalid hdr.obj_id (0x1)"}});
        v.push_back({"crypto-id-6", [] { return crypto(6); }, 0, {"warning: crypto_key: invalid hdr.obj_id (0x6)"}});
        v.push_back({"crypto-short", with([] { return crypto(); }, [](Rec &r) { r.val.resize(23); }), 92,
                     {"error: crypto_val:  object (oid 0x5): invalid length (23)"}});
        v.push_back({"crypto-long", with([] { return crypto(); }, [](Rec &r) { r.val.resize(153); p16(r.val, 22, 129); }),
                     0,
                     {"warning: crypto_val: invalid length (153)",
                      "warning: crypto_val: object (oid 0x5): invalid state.key_len (129)"}});
        v.push_back({"crypto-refcnt", with([] { return crypto(); }, [](Rec &r) { p32(r.val, 0, 0); }), 92,
                     {"error: crypto_val: object (oid 0x5): invalid refcnt (0)"}});
        v.push_back({"crypto-state",
                     with([] { return crypto(); },
                          [](Rec &r) {
                              p16(r.val, 4, 4);
                              p16(r.val, 6, 1);
                              p32(r.val, 8, 2);
                              p32(r.val, 12, 7);
                              p32(r.val, 16, 0);
                              p16(r.val, 20, 2);
                          }),
                     0,
                     {"invalid state.major_version (4)", "invalid state.minor_version (1)", "invalid state.cpflags (2)",
                      "invalid state.persistent_class (7)", "invalid state.key_os_version (0x0)",
                      "invalid state.key_revision (2)"}});
        v.push_back({"crypto-keylen", with([] { return crypto(); }, [](Rec &r) { p16(r.val, 22, 8); }), 92,
                     {"error: crypto_val: object (oid 0x5): invalid length (24), given state.key_len (8)"}});
        // ---- attributes ----
        auto X = [] { return xattr(); };
        v.push_back({"xattr-good", X, 0, {}});
        v.push_back({"xattr-key-10", [] { return Rec{named(jk(20, JOBJ_XATTR), ""), Bytes(4)}; }, 92,
                     {"error: xattr_key: object (oid 0x14): invalid name_len (1)"}});
        v.push_back({"xattr-key-776", [] { return xattr(std::string(765, 'n'), 2, {}); }, 0, {}});
        v.push_back({"xattr-key-777", [] { return xattr(std::string(766, 'n'), 2, {}); }, 92,
                     {"error: xattr_key: object (oid 0x14): invalid length (777)"}});
        v.push_back({"xattr-oid", with(X, [](Rec &r) { p64(r.key, 0, jk(9, JOBJ_XATTR)); }), 0,
                     {"warning: xattr_key: invalid hdr.obj_id (0x9)"}});
        v.push_back({"xattr-keylen", with(X, [](Rec &r) { r.key.push_back(0); }), 92,
                     {"error: xattr_key: object (oid 0x14): invalid length (18), given name_len (7)"}});
        v.push_back({"xattr-no-nul", with(X, [](Rec &r) { r.key.back() = 'x'; }), 92,
                     {"error: xattr_key: object (oid 0x14): invalid name (user.ax), given name_len (7)"}});
        v.push_back({"xattr-utf8", with(X, [](Rec &r) { r.key[10] = 0xFF; }), 0,
                     {"warning: xattr_key: object (oid 0x14): invalid name ("}});
        v.push_back({"xattr-val-short", with(X, [](Rec &r) { r.val.resize(3); }), 92,
                     {"error: xattr_val: object (oid 0x14): invalid length (3)"}});
        v.push_back({"xattr-flags-high", [] { return xattr("user.a", 0x12); }, 0,
                     {"warning: xattr_val: object (oid 0x14): invalid flags (0x12)"}});
        v.push_back({"xattr-both", [] { return xattr("user.a", 3, Bytes(48)); }, 92,
                     {"error: xattr_val: object (oid 0x14): invalid flags (0x3)"}});
        v.push_back({"xattr-symlink", [] { return xattr("com.tazel.fs.symlink", 6); }, 0, {}});
        v.push_back({"xattr-fs-owned", [] { return xattr("user.a", 6); }, 0,
                     {"warning: xattr_val: object (oid 0x14): invalid flags (0x6), given name (user.a"}});
        v.push_back({"xattr-stream-len", [] { return xattr("user.a", 1, Bytes(40)); }, 92,
                     {"error: xattr_val: object (oid 0x14): invalid xdata_len (40), given flags (0x1)"}});
        v.push_back({"xattr-embedded-big", [] { return xattr("user.a", 2, Bytes(3805)); }, 92,
                     {"invalid xdata_len (3805), given flags (0x2)"}});
        v.push_back({"xattr-len", with(X, [](Rec &r) { r.val.push_back(0); }), 92,
                     {"error: xattr_val: object (oid 0x14): invalid length (8), given xdata_len (3)"}});
        v.push_back({"xattr-stream-good", [] { return stream_xattr(); }, 0, {}});
        v.push_back({"xattr-stream-56", with([] { return stream_xattr(); }, [](Rec &r) { r.val.resize(56); }), 92,
                     {"invalid length (56), given xdata_len (48)"}});
        v.push_back({"xattr-obj-1", [] { return stream_xattr(1); }, 92,
                     {"error: xattr_val: object (oid 0x14): invalid xattr_obj_id (0x1)"}});
        v.push_back({"xattr-obj-8", [] { return stream_xattr(8); }, 0,
                     {"warning: xattr_val: invalid xattr_obj_id (0x8)"}});
        // ---- directory records ----
        auto R = [] { return drec(); };
        v.push_back({"drec-good", R, 0, {}});
        v.push_back({"drec-key-len", with(R, [](Rec &r) { r.key.resize(9); }), 92,
                     {"error: drec_key object (oid 0x2): invalid length (9)"}});
        v.push_back({"drec-oid-0", [] { return drec(0); }, 92, {"error: drec_key: invalid hdr.obj_id (0x0)"}});
        v.push_back({"drec-oid-9", [] { return drec(9); }, 0, {"warning: drec_key: invalid hdr.obj_id (0x9)"}});
        v.push_back({"drec-name-len", with(R, [](Rec &r) { p16(r.key, 8, 767); }), 92,
                     {"error: drec_key object (oid 0x2): invalid name_len (767)"}});
        v.push_back({"drec-keylen", with(R, [](Rec &r) { p16(r.key, 8, 4); }), 92,
                     {"error: drec_key object (oid 0x2): invalid length (15), given name_len (4)"}});
        v.push_back({"drec-no-nul", with(R, [](Rec &r) { r.key.back() = '!'; }), 92,
                     {"error: drec_key object (oid 0x2): invalid name (file!), given name_len (5)"}});
        v.push_back({"drec-utf8", with(R, [](Rec &r) { r.key[10] = 0xED; r.key[11] = 0xA0; r.key[12] = 0x80; }), 0,
                     {"warning: drec_key object (oid 0x2): invalid name ("}});
        v.push_back({"drec-val", with(R, [](Rec &r) { r.val.resize(17); }), 92,
                     {"error: drec_val object (oid 0x2): invalid length (17)"}});
        v.push_back({"drec-file-1", [] { return drec(2, "file", 1); }, 92,
                     {"error: drec_val object (oid 0x2): invalid file_id (0x1) (file)"}});
        v.push_back({"drec-file-9", [] { return drec(2, "file", 9); }, 0,
                     {"warning: drec_val: invalid file_id (0x9) (file)"}});
        v.push_back({"drec-root", [] { return drec(1, "root", 2, 4); }, 0, {}});
        v.push_back({"drec-ROOT", [] { return drec(1, "ROOT", 2, 4); }, 0,
                     {"warning: drec: hdr.obj_id (0x1), file_id (0x2) and name (ROOT) mismatch for root directory"}});
        v.push_back({"drec-private", [] { return drec(2, "private-dir", 3, 4); }, 0,
                     {"warning: drec: hdr.obj_id (0x2), file_id (0x3) and name (private-dir) mismatch for private "
                      "directory"}});
        v.push_back({"drec-flags", [] { return drec(2, "file", 20, 0x18); }, 0,
                     {"warning: drec_val object (oid 0x2): invalid flags (0x18)"}});
        v.push_back({"drec-type-0", [] { return drec(2, "file", 20, 0); }, 92,
                     {"error: drec_val object (oid 0x2): invalid type (0)"}});
        v.push_back({"drec-type-5", [] { return drec(2, "file", 20, 5); }, 0,
                     {"warning: drec_val object (oid 0x2): invalid type (5)"}});
        v.push_back({"drec-xf-sibling", [] { Rec r = drec(); add_xfields(r, {{1, u64b(9)}, {4, Bytes(8)}}); return r; },
                     0,
                     {"warning: xf : DREC_EXT_TYPE_SIBLING_ID : invalid sibling_id (0x9)",
                      "warning: invalid xf.xf_type (0x4)"}});
        v.push_back({"drec-xf-short", [] { Rec r = drec(); add_xfields(r, {{1, Bytes(4)}}); return r; }, 92,
                     {"do not appear to fit", "error: drec_val object (oid 0x2): invalid xfields"}});
        // ---- sibling links ----
        auto S = [] { return sibling(); };
        v.push_back({"sib-good", S, 0, {}});
        v.push_back({"sib-key", with(S, [](Rec &r) { r.key.resize(8); }), 92,
                     {"error: sibling_key object (oid 0x14): invalid length (8)"}});
        v.push_back({"sib-oid", with(S, [](Rec &r) { p64(r.key, 0, jk(0, JOBJ_SIBLING_LINK)); }), 92,
                     {"error: sibling_key: invalid hdr.obj_id (0x0)"}});
        v.push_back({"sib-id-1", [] { return sibling(1); }, 92,
                     {"error: sibling_key object (oid 0x14): invalid sibling_id (0x1)"}});
        v.push_back({"sib-id-4", [] { return sibling(4); }, 0, {"warning: sibling_key: invalid sibling_id (0x4)"}});
        v.push_back({"sib-val", with(S, [](Rec &r) { r.val.resize(9); }), 92,
                     {"error: sibling_val object (oid 0x14): invalid length (9)"}});
        v.push_back({"sib-parent-0", [] { return sibling(30, 0); }, 92,
                     {"error: sibling_val: object (oid 0x14): invalid parent_id (0x0)"}});
        v.push_back({"sib-parent-6", [] { return sibling(30, 6); }, 0, {"warning: sibling_val: invalid parent_id (0x6)"}});
        v.push_back({"sib-name-len", with(S, [](Rec &r) { p16(r.val, 8, 1); }), 92,
                     {"error: sibling_val object (oid 0x14): invalid length (15)"}});
        v.push_back({"sib-len", with(S, [](Rec &r) { p16(r.val, 8, 3); }), 92,
                     {"error: sibling_val object (oid 0x14): invalid length (15), given name_len (3)"}});
        v.push_back({"sib-no-nul", with(S, [](Rec &r) { r.val.back() = 'k'; }), 92,
                     {"error: sibling_val object (oid 0x14): invalid name (linkk), given name_len (5)"}});
        v.push_back({"sib-utf8", with(S, [](Rec &r) { r.val[10] = 0x80; }), 0,
                     {"warning: sibling_val object (oid 0x14): invalid name ("}});
        // ---- directory statistics ----
        v.push_back({"ds-good", [] { return dir_stats(); }, 0, {}});
        v.push_back({"ds-key", with([] { return dir_stats(); }, [](Rec &r) { r.key.resize(16); }), 92,
                     {"error: dir_stats_key object (oid 0x14): invalid length (16)"}});
        v.push_back({"ds-oid", with([] { return dir_stats(); }, [](Rec &r) { p64(r.key, 0, jk(12, JOBJ_DIR_STATS)); }),
                     0, {"warning: dir_stats_key: invalid hdr.obj_id (0xc)"}});
        v.push_back({"ds-val", with([] { return dir_stats(); }, [](Rec &r) { r.val.resize(24); }), 92,
                     {"error: dir_stats_val object (oid 0x14): invalid length (24)"}});
        v.push_back({"ds-chained-1", [] { return dir_stats(1); }, 92,
                     {"error: dir_stats_val: object (oid 0x14): invalid chained_key (0x1)"}});
        v.push_back({"ds-chained-5", [] { return dir_stats(5); }, 0, {"warning: dir_stats_val: invalid chained_key (0x5)"}});
        v.push_back({"ds-gen-0", [] { return dir_stats(0, 0); }, 92,
                     {"error: dir_stats_val object (oid 0x14): invalid gen_count (0)"}});
        // ---- snapshot names ----
        auto N = [] { return snap_name(); };
        v.push_back({"sn-good", N, 0, {}});
        v.push_back({"sn-key-long", [] { return snap_name(std::string(257, 's')); }, 92,
                     {"error: snap_name_key object (oid 0xfffffffffffffff) : invalid length (268)"}});
        v.push_back({"sn-oid", with(N, [](Rec &r) { p64(r.key, 0, jk(5, JOBJ_SNAP_NAME)); }), 92,
                     {"error: snap_name_key: invalid hdr.obj_id (0x5)"}});
        v.push_back({"sn-name-len", with(N, [](Rec &r) { p16(r.key, 8, 1); }), 92,
                     {"error: snap_name_key object (oid 0xfffffffffffffff) : invalid name_len (1)"}});
        v.push_back({"sn-len", with(N, [](Rec &r) { p16(r.key, 8, 4); }), 92,
                     {"snap_name_key object (oid 0xfffffffffffffff) : invalid length (15), given name_len (4)"}});
        v.push_back({"sn-no-nul", with(N, [](Rec &r) { r.key.back() = 'p'; }), 92,
                     {"snap_name_key object (oid 0xfffffffffffffff) : invalid name (snapp), given name_len (5)"}});
        v.push_back({"sn-utf8", with(N, [](Rec &r) { r.key[11] = 0xC1; }), 0,
                     {"warning: snap_name_key object (oid 0xfffffffffffffff) : invalid name ("}});
        v.push_back({"sn-val", with(N, [](Rec &r) { r.val.resize(16); }), 92,
                     {"error: snap_name_val object (oid 0xfffffffffffffff) : invalid length (16)"}});
        v.push_back({"sn-xid-0", [] { return snap_name("snap", 0); }, 92,
                     {"error: snap_name_val object (oid 0xfffffffffffffff) : invalid snap_xid (0x0)"}});
        v.push_back({"sn-xid-vsb", [] { return snap_name("snap", kVsbXid); }, 0, {}});
        v.push_back({"sn-xid-above", [] { return snap_name("snap", kVsbXid + 1); }, 92, {"invalid snap_xid (0x65)"}});
        // ---- snapshot metadata ----
        auto M = [] { return snap_meta(); };
        v.push_back({"sm-good", M, 0, {}});
        v.push_back({"sm-key", with(M, [](Rec &r) { r.key.resize(16); }), 92,
                     {"error: snap_metadata_key object (oid 0x32): invalid length (16)"}});
        v.push_back({"sm-xid", [] { return snap_meta(kVsbXid + 1); }, 92,
                     {"error: snap_metadata_key: invalid hdr.obj_id (0x65)"}});
        v.push_back({"sm-val-short", with(M, [](Rec &r) { r.val.resize(49); }), 92,
                     {"error: snap_metadata_val object (oid 0x32): invalid length (49)"}});
        v.push_back({"sm-tree", with(M, [](Rec &r) { p64(r.val, 0, 0); }), 92,
                     {"error: snap_metadata_val object (oid 0x32): invalid extentref_tree_oid (0x0)"}});
        v.push_back({"sm-sblock", with(M, [](Rec &r) { p64(r.val, 8, 0); }), 92,
                     {"error: snap_metadata_val object (oid 0x32): invalid sblock_oid (0x0)"}});
        v.push_back({"sm-inum-1", with(M, [](Rec &r) { p64(r.val, 32, 1); }), 92,
                     {"error: snap_metadata_val: object (oid 0x32) invalid inum (0x1)"}});
        v.push_back({"sm-inum-7", with(M, [](Rec &r) { p64(r.val, 32, 7); }), 0,
                     {"warning: snap_metadata_val: invalid inum (0x7)"}});
        v.push_back({"sm-tree-type", with(M, [](Rec &r) { p32(r.val, 40, 0x40000003); }), 92,
                     {"error: snap_metadata_val object (oid 0x32): invalid extentref_tree_type (0x40000003)"}});
        v.push_back({"sm-reserved", with(M, [](Rec &r) { p32(r.val, 44, 9); }), 0,
                     {"warning: snap_metadata_val object (oid 0x32): invalid reserved (0x9)"}});
        v.push_back({"sm-name-len", with(M, [](Rec &r) { p16(r.val, 48, 1); }), 92,
                     {"error: snap_metadata_val object (oid 0x32): invalid name_len (1)"}});
        v.push_back({"sm-longer", with(M, [](Rec &r) { r.val.push_back(0); }), 0,
                     {"warning: snap_metadata_val object (oid 0x32): invalid length (56), given name_len (5)"}});
        v.push_back({"sm-shorter", with(M, [](Rec &r) { p16(r.val, 48, 200); }), 92,
                     {"error: snap_metadata_val object (oid 0x32): invalid length (55), given name_len (200)"}});
        v.push_back({"sm-53", with(M, [](Rec &r) { r.val.resize(53); p16(r.val, 48, 2); r.val[51] = 0; }), 0,
                     {"warning: snap_metadata_val object (oid 0x32): invalid length (53), given name_len (2)"}});
        v.push_back({"sm-no-nul", with(M, [](Rec &r) { r.val.back() = 'x'; }), 0,
                     {"warning: snap_metadata_val object (oid 0x32): invalid name (snapx), given name_len (5)"}});
        v.push_back({"sm-utf8", with(M, [](Rec &r) { r.val[50] = 0xF5; }), 0,
                     {"warning: snap_metadata_val object (oid 0x32): invalid name ("}});
        return v;
    }();
    return kRows;
}

TEST(Records, Table)
{
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.name);
        Env env(row.answer);
        p64(env.vsb, ZSB_FS_FLAGS_OFF, row.fs_flags);
        Rec r = row.make();
        const Rec before = r;
        int changed = 0;
        std::string text;
        EXPECT_EQ(env.check(r, &changed, &text), row.result) << text;
        EXPECT_TRUE(in_order(text, row.lines));
        EXPECT_EQ(changed, row.changed);
        if (!row.changed)
            EXPECT_EQ(r.val, before.val) << "unchanged record";
        // A record that passes without a repair printed no error line.
        if (row.result == 0 && !row.changed)
            EXPECT_EQ(text.find("error: "), std::string::npos) << text;
        if (row.lines.empty())
            EXPECT_EQ(text, "");
    }
}

TEST(Records, RepairClearsTheFlagInPlace)
{
    Env env(MSG_ANSWER_YES);
    Rec r = inode();
    p64(r.val, offsetof(inode_val_t, internal_flags), 0x5);
    int changed = 0;
    std::string text;
    ASSERT_EQ(env.check(r, &changed, &text), 0);
    EXPECT_EQ(le64(r.val.data(), offsetof(inode_val_t, internal_flags)), 0x1u);
}

TEST(Records, CountsOfTheRootTreeWalk)
{
    Env env;
    std::string text;
    int changed = 0;
    // Inodes count by type unless flagged; 2 and 3 are not directories of
    // the count; identifiers raise next_obj_id.
    std::vector<Rec> recs = {inode(20), inode(21, 040755), inode(22, 0120755), inode(23, 0140755),
                             inode(2, 040755), inode(900)};
    p64(recs[4].val, 0, 1);
    p64(recs[5].val, offsetof(inode_val_t, internal_flags), 1);
    for (auto &r : recs)
        ASSERT_EQ(env.check(r, &changed, &text), 0) << text;
    EXPECT_EQ(le64(env.counts.data(), ZSB_NUM_FILES), 1u);
    EXPECT_EQ(le64(env.counts.data(), ZSB_NUM_DIRECTORIES), 1u);
    EXPECT_EQ(le64(env.counts.data(), ZSB_NUM_SYMLINKS), 1u);
    EXPECT_EQ(le64(env.counts.data(), ZSB_NUM_OTHER_FSOBJECTS), 1u);
    EXPECT_EQ(le64(env.counts.data(), ZSB_NEXT_OBJ_ID), 901u);
    // A sibling identifier in a directory record's field counts too.
    Rec d = drec(2, "x", 20);
    add_xfields(d, {{DREC_EXT_TYPE_SIBLING_ID, u64b(5000)}});
    ASSERT_EQ(env.check(d, &changed, &text), 0) << text;
    EXPECT_EQ(le64(env.counts.data(), ZSB_NEXT_OBJ_ID), 5001u);
    // Without the record nothing is counted (and nothing breaks).
    Rec i = inode(7000);
    ASSERT_EQ(env.check(i, &changed, &text, false), 0);
    EXPECT_EQ(le64(env.counts.data(), ZSB_NEXT_OBJ_ID), 5001u);
}

TEST(Records, DeadEntriesOfThePrivateDirectoryWrapAround)
{
    Env env;
    std::string text;
    int changed = 0;
    Rec file = drec(3, "123-dead", 40, 8), dir = drec(3, "d-dead", 41, 4), link = drec(3, "l-dead", 42, 10);
    Rec live = drec(3, "x-deaf", 43, 8), other = drec(2, "x-dead", 44, 8);
    for (Rec *r : {&file, &dir, &link, &live, &other})
        ASSERT_EQ(env.check(*r, &changed, &text), 0) << text;
    // Counted before their inodes: the counters wrap and come back later.
    EXPECT_EQ(le64(env.counts.data(), ZSB_NUM_FILES), ~0ull);
    EXPECT_EQ(le64(env.counts.data(), ZSB_NUM_DIRECTORIES), ~0ull);
    EXPECT_EQ(le64(env.counts.data(), ZSB_NUM_SYMLINKS), ~0ull);
    Rec i = inode(40);
    ASSERT_EQ(env.check(i, &changed, &text), 0);
    EXPECT_EQ(le64(env.counts.data(), ZSB_NUM_FILES), 0u);
}

TEST(Records, FileExtentFlagWarningsStopAtFortyNine)
{
    Env env;
    std::string all;
    int changed = 0;
    for (int i = 0; i < 50; i++) {
        Rec r = fext(4096, 100, 0x04);
        std::string text;
        ASSERT_EQ(env.check(r, &changed, &text), 0);
        if (i == 49)
            EXPECT_EQ(text, "") << "the 50th bad-flag extent";
        all += text;
    }
    size_t n = 0;
    for (size_t at = 0; (at = all.find("invalid flags: (0x04)", at)) != std::string::npos; at++)
        n++;
    EXPECT_EQ(n, 49u);
}

TEST(Records, SnapshotNamesJoinTheirMetadata)
{
    // First walk: names remembered (the first of a transaction kept); second
    // walk: each metadata record compared.
    for (uint32_t answer : {MSG_ANSWER_NO, MSG_ANSWER_YES}) {
        Env env(answer);
        std::string text;
        int changed = 0;
        Rec a = snap_name("aaaa", 50), dup = snap_name("bbbb", 50);
        ASSERT_EQ(env.check(a, &changed, &text), 0);
        ASSERT_EQ(env.check(dup, &changed, &text), 0);
        Rec same = snap_meta(50, "aaaa");
        ASSERT_EQ(env.check(same, &changed, &text), 0);
        EXPECT_EQ(text, "");
        Rec off = snap_meta(50, "aaab");
        int rc = env.check(off, &changed, &text);
        EXPECT_TRUE(in_order(text, {"error: object (oid 0x32) : name mismatch between snap_meta record (aaab) and "
                                    "snap_name record (aaaa)",
                                    "Fix snap_metadata_val : name? "}));
        if (answer == MSG_ANSWER_YES) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(changed, 1);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(off.val.data() + 50)), "aaaa");
        } else {
            EXPECT_EQ(rc, 92);
        }
        // A name of another length is never rewritten.
        Rec longer = snap_meta(50, "aaaaa");
        changed = 0;
        EXPECT_EQ(env.check(longer, &changed, &text), 92);
        EXPECT_EQ(changed, 0);
        EXPECT_EQ(text.find("Fix snap_metadata_val"), std::string::npos);
        snap_name_table_free();
    }
}

TEST(Records, DebugDumpStaysInsideShortRecords)
{
    // -d dumps the rejected record; cut-short records of every kind are
    // read through padded copies, names within their record.
    Env env(MSG_ANSWER_NO, 1);
    std::string text;
    int changed = 0;
    Rec d = drec(2, "abc");
    d.key.back() = 'd';  // no NUL
    EXPECT_EQ(env.check(d, &changed, &text), 92);
    EXPECT_TRUE(in_order(text, {"obj-id:        2 type: DirRecord   9", "name-len: 4 name: abcd"}));
    Rec big = drec(2, "abc");
    p16(big.key, 8, 600);  // name_len past the key
    EXPECT_EQ(env.check(big, &changed, &text), 92);
    EXPECT_NE(text.find("name: abc"), std::string::npos) << text;
    Rec in = inode(20);
    add_xfields(in, {{INO_EXT_TYPE_NAME, {'n', 'a', 'm', 'e', 0}}});
    p16(in.val, offsetof(inode_val_t, mode), 0);
    EXPECT_EQ(env.check(in, &changed, &text), 92);
    EXPECT_NE(text.find("name: name"), std::string::npos) << text;
    p16(in.val, 92 + 2, 0);  // the name field now lies outside xf_used_data
    EXPECT_EQ(env.check(in, &changed, &text), 92);
    EXPECT_NE(text.find("name: NO-NAME"), std::string::npos) << text;
    // Two bytes past the fixed part: too short for a blob's own header.
    Rec stub = inode(20, 0);
    stub.val.resize(sizeof(inode_val_t) + 2, 0xFF);
    EXPECT_EQ(env.check(stub, &changed, &text), 92);
    EXPECT_NE(text.find("name: NO-NAME"), std::string::npos) << text;
    Rec c = crypto();
    c.val.resize(6);
    EXPECT_EQ(env.check(c, &changed, &text), 92);
    EXPECT_NE(text.find("refcnt: 1 \nvers: 5.0 flags: 0 class: 0 os: 00-0 revision: 0 key len: 0"), std::string::npos)
        << text;
    for (uint8_t kind = 1; kind <= 11; kind++) {
        for (uint32_t klen : {8u, 9u, 11u}) {
            Bytes key(klen, 0xFF);
            p64(key, 0, jk(3, kind));
            Bytes val(1, 0xFF);
            fsck_kit::captured([&] { print_fs_record(key.data(), klen, val.data(), 1); });
        }
    }
    // Debug off: only the error line.
    Env quiet;
    EXPECT_EQ(quiet.check(d, &changed, &text), 92);
    EXPECT_EQ(text, "error: drec_key object (oid 0x2): invalid name (abcd), given name_len (4)\n");
}

TEST(Records, TypeNames)
{
    EXPECT_STREQ(record_type_name(11), "SnapName");
    EXPECT_STREQ(record_type_name(0), "Any");
    EXPECT_STREQ(record_type_name(12), "Unknown type 12");
    EXPECT_STREQ(record_type_name(16), "Unknown type 16");
    EXPECT_STREQ(record_type_name(-1), "Unknown type -1");
}

TEST(Utf8, AgreesWithLibunistring)
{
    std::mt19937_64 rng(0x5eed);
    const int scale = std::getenv("ZEMT_TEST_SCALE") ? std::atoi(std::getenv("ZEMT_TEST_SCALE")) : 1;
    // Adversarial pieces: boundaries of every sequence length, surrogates,
    // overlongs, past U+10FFFF, stray continuations, truncations, NULs.
    const std::vector<Bytes> pieces = {
        {0}, {0x7F}, {0x80}, {0xBF}, {0xC0, 0x80}, {0xC1, 0xBF}, {0xC2, 0x80}, {0xDF, 0xBF}, {0xE0, 0x80, 0x80},
        {0xE0, 0x9F, 0xBF}, {0xE0, 0xA0, 0x80}, {0xED, 0x9F, 0xBF}, {0xED, 0xA0, 0x80}, {0xED, 0xBF, 0xBF},
        {0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}, {0xF0, 0x8F, 0xBF, 0xBF}, {0xF0, 0x90, 0x80, 0x80},
        {0xF4, 0x8F, 0xBF, 0xBF}, {0xF4, 0x90, 0x80, 0x80}, {0xF5, 0x80, 0x80, 0x80}, {0xF8}, {0xFF}, {0xE1, 0x80},
        {0xF0, 0x90, 0x80}, {'a'}, {0xC3, 0xA9},
    };
    for (int i = 0; i < 20000 * scale; i++) {
        Bytes b;
        const int n = static_cast<int>(rng() % 6);
        for (int j = 0; j < n; j++) {
            if (rng() % 3 == 0) {
                b.push_back(static_cast<uint8_t>(rng()));
            } else {
                const Bytes &p = pieces[rng() % pieces.size()];
                b.insert(b.end(), p.begin(), p.end());
            }
        }
        const bool ours = is_valid_utf8(b.data(), static_cast<uint32_t>(b.size())) == 0;
        const bool theirs = u8_check(b.data(), b.size()) == nullptr;
        ASSERT_EQ(ours, theirs) << ::testing::PrintToString(b);
    }
}

} // namespace
