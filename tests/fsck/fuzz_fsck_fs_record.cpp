// One file-system record through the record checks, with the debug dump on:
// byte 0 picks the kind (low 4 bits), the answer (bit 4) and the volume's
// flags (bits 5 to 7), byte 1 the key length; the key, then the value,
// follow. Nothing may be read or written outside the two.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hfs/hfs_messages/hfs_messages.h"
#include "nx/jobj/jobj.h"
#include "tests/fsck/lib/fuzz_quiet.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_log.h"
#include "tools/fsck_zemt/fsck_messages.h"
#include "tools/fsck_zemt/fsck_obj.h"
#include "tools/fsck_zemt/fsck_records.h"

namespace {

FuzzQuiet &quiet()
{
    static FuzzQuiet q = [] {
        setenv("FSCK_ZEMT_LOG", "/dev/null", 1);
        FuzzQuiet r;
        r.open_once();
        return r;
    }();
    return q;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const FuzzQuiet &q = quiet();
    const uint8_t kind = data[0] & 0xF;
    const uint32_t answer = (data[0] & 0x10) ? MSG_ANSWER_YES : MSG_ANSWER_NO;
    const uint64_t fs_flags = (data[0] >> 5) & 7;
    const size_t rest = size - 2;
    const uint32_t klen = data[1] < rest ? data[1] : static_cast<uint32_t>(rest);
    // Exact-size copies: the sanitizers catch any read past either.
    std::vector<uint8_t> key(data + 2, data + 2 + klen), val(data + 2 + klen, data + size);
    if (klen >= 8)
        put_le64(key.data(), 0, (le64(key.data()) & OBJ_ID_MASK) | uint64_t(kind) << OBJ_TYPE_SHIFT);

    std::vector<uint8_t> vsb(ZSB_COUNTS_SIZE), counts(ZSB_COUNTS_SIZE);
    put_le64(vsb.data(), offsetof(obj_phys_t, o_xid), 100);
    put_le64(vsb.data(), ZSB_FS_FLAGS_OFF, fs_flags);
    nx_superblock_t nx{};
    nx.nx_block_size = 4096;
    nx.nx_block_count = 1000;
    nx.nx_o.o_xid = 100;

    q.silence();
    fsck_run_reset();
    fsck_run().debug = 1;
    msg_ctx *m = msg_ctx_create(&fsck_msg_profile);
    msg_ctx_add_table(m, fsck_msg_table);
    msg_set_output(m, 1);
    msg_set_answer(m, answer);
    fsck_run().msg = m;
    int changed = 0;
    // Twice, as the snapshot-metadata walks do: the second sees the names
    // the first remembered. No device: a snapshot's own tree is not walked.
    for (int pass = 0; pass < 2; pass++)
        fsck_fs_record(nullptr, &nx, vsb.data(), key.empty() ? nullptr : key.data(), klen,
                       val.empty() ? nullptr : val.data(), static_cast<uint32_t>(val.size()), counts.data(), &changed);
    fsck_run().msg = nullptr;
    msg_ctx_destroy(m);
    fsck_run_reset();
    q.restore();
    return 0;
}
