// Container superblock class operations and the metadata layout of a new
// container.
#include <cstring>

#include "nx/core_util.h"
#include "nx/nx.h"

// Writes the superblock image of a new container, ties an image to its in-memory nx_t, and
// computes how much metadata a container of a given size needs. As class operations the first
// three run in order: nx_init_new on the bare buffer, nx_init_loaded on the record over it, and
// nx_destroy at the end to undo the latter's mutex. calc_metadata_params stands apart and touches
// no object: block counts give chunk tiers, these give bitmap and space manager sizes, and those
// feed the checkpoint areas.
int nx_init_new(void *buf, uint32_t size, void *argp)
{
    if (size < sizeof(nx_superblock_t) || !argp)
        return ZE_EINVAL;
    const nx_init_args_t *a = static_cast<const nx_init_args_t *>(argp);
    nx_superblock_t *sb = static_cast<nx_superblock_t *>(buf);
    sb->nx_magic = NX_MAGIC;
    sb->nx_block_size = a->ia_block_size;
    sb->nx_block_count = a->ia_block_count;
    sb->nx_flags = 0;
    sb->nx_features = 0;
    sb->nx_readonly_compatible_features = 0;
    sb->nx_incompatible_features = NX_INCOMPAT_FORMATTED;
    sb->nx_next_oid = NX_FIRST_OID;
    sb->nx_next_xid = a->ia_next_xid;
    std::memcpy(sb->nx_uuid, a->ia_uuid, sizeof sb->nx_uuid);
    return 0;
}

int nx_init_loaded(obj_t *o, void *argp)
{
    nx_t *nx = reinterpret_cast<nx_t *>(o);
    const nx_init_args_t *a = static_cast<const nx_init_args_t *>(argp);
    nx->nx_raw = static_cast<nx_superblock_t *>(o->o_phys);
    nx->nx_cache = o->o_cache;
    // Without arguments, as when obj_load_ephemeral passes null, the device fields keep what the
    // record already holds.
    if (a) {
        nx->nx_dev = a->ia_dev;
        nx->nx_dev_block_size = a->ia_dev_block_size;
        // Device blocks per container block, such as 4096 / 512 = 8; a device block size of 0
        // gives 0 instead of a division by zero.
        nx->nx_block_ratio = a->ia_dev_block_size ? a->ia_block_size / a->ia_dev_block_size : 0;
        nx->nx_readonly = a->ia_readonly;
        nx->nx_untrusted = a->ia_untrusted;
        nx->nx_demo_mode = a->ia_demo_mode;
    }
    int err = mutex_init_named(&nx->nx_omap_lock, "nx-omap-lock");
    if (err)
        return err;
    // Set once the mutex exists, so nx_destroy on a record without one leaves it alone.
    nx->nx_omap_lock_inited = 1;
    return 0;
}

int nx_destroy(obj_t *o)
{
    nx_t *nx = reinterpret_cast<nx_t *>(o);
    if (nx->nx_omap_lock_inited) {
        nx->nx_omap_lock_inited = 0;
        return mutex_destroy(&nx->nx_omap_lock);
    }
    return 0;
}

// ---- calc_metadata_params ---------------------------------------------------------------
// Exact arithmetic: products such as block size x block count exceed 64 bits
// for the largest containers, so every step runs in 128 bits.

namespace {

using u128 = unsigned __int128;

inline u128 div_up(u128 a, u128 b) { return (a + b - 1) / b; }
inline u128 round8(u128 a) { return (a + 7) & ~static_cast<u128>(7); }

struct Tier {
    u128 chunks, cibs, cabs;
};

Tier tier_counts(u128 blocks, u128 bpc, u128 e, u128 a)
{
    Tier t;
    t.chunks = div_up(blocks, bpc);
    t.cibs = div_up(t.chunks, e);
    t.cabs = div_up(t.cibs, a);
    // One cab would hold all the cibs, so that level is dropped. With 4096-byte blocks a cab takes
    // 507 cibs: 507 cibs give no cab, 508 give two.
    if (t.cabs == 1)
        t.cabs = 0;
    return t;
}

u128 record_estimate(u128 count, u128 size_class)
{
    if (size_class < (1u << 18))
        return div_up(count, 64);
    if (size_class < (1u << 20))
        return div_up(count, 32);
    return div_up(count, 16);
}

// Worked case with b = 4096 and r = 71: 1000000 blocks give 31250 records and 441 nodes; 2000000
// give 125000 records and 1761 nodes, cut to the cap of 512.
u128 node_limit(u128 count, u128 size_class, u128 r, u128 b)
{
    u128 lim = div_up(record_estimate(count, size_class), r);
    u128 cap = (2u << 20) / b;
    if (lim > cap)
        lim = cap;
    if (lim == 2)
        lim = 3;
    return lim;
}

} // namespace

int calc_metadata_params(uint32_t block_size, uint64_t main_blocks, uint64_t tier2_blocks,
                         nx_metadata_params_t *out)
{
    if (block_size < NX_MIN_BLOCK_SIZE || block_size > NX_MAX_BLOCK_SIZE)
        return ZE_EINVAL;
    const u128 B = block_size;
    const u128 N = main_blocks, N2 = tier2_blocks;
    const u128 bpc = 8 * B;
    const u128 E = (B - 40) / 32;
    const u128 A = (B - 40) / 8;

    Tier t1 = tier_counts(N, bpc, E, A);
    Tier t2 = tier_counts(N2, bpc, E, A);

    const u128 P = 3 * (t1.chunks + t1.cibs + t1.cabs + t2.chunks + t2.cibs + t2.cabs);
    // One bit per block, packed in 64-bit words: P = 100000 needs 1563 words or 12504 bytes, so
    // four blocks of 4096.
    const u128 M = div_up(div_up(P, 64) * 8, B);
    if (M > 0xFFFFFFFFu)
        return ZE_EFBIG;
    u128 area = 16 * M;
    // The area has to fit 16 bits. For M from 4096 to 8191 it is held at 0xFFFE, which still has
    // room for at least seven copies of M.
    if (area > 0xFFFF) {
        if (M >= 8192)
            return ZE_EFBIG;
        area = 0xFFFE;
    }

    const u128 cabs = t1.cabs + t2.cabs;
    const u128 X = cabs != 0 ? cabs : t1.cibs + t2.cibs;
    u128 sm_bytes = 336 + round8(2 * M) + 8 * M + 8 * X + round8(2 * area);
    if (sm_bytes > 0x100000)
        return ZE_EFBIG;
    sm_bytes = div_up(sm_bytes, B) * B;
    const u128 S = sm_bytes / B;

    // With B = 4096 the inner term is 596, cut to 576 by the mask, which leaves 3424 / 48 = 71
    // records.
    const u128 R = (B - (((4 * ((B - 96) / 4 / 7) + 28)) & ~static_cast<u128>(31)) - 96) / 48;
    const u128 main_lim = node_limit(N, N, R, B);
    const u128 tier2_lim = node_limit(N2, N2, R, B);
    const u128 ip_lim = node_limit(P, N + N2, R, B);

    u128 max_fs = div_up(B * N, static_cast<u128>(512) << 20);
    if (max_fs > NX_MAX_FILE_SYSTEMS)
        max_fs = NX_MAX_FILE_SYSTEMS;

    const u128 Q = main_lim < 8 ? main_lim : 8;
    u128 K = main_lim + ip_lim + tier2_lim + 2 + S;
    if (S > 1)
        K += S - 1;
    K += max_fs * Q * 8;

    const u128 maps_per_block = (B - 40) / 40;
    // With B = 4096 a map block takes 101 entries, so K = 100 gives 4 * (1 + 1) = 8 descriptor
    // blocks against 400 data blocks.
    const u128 desc = 4 * (div_up(K, maps_per_block) + 1);
    const u128 data = 4 * K;
    if (desc > 0xFFFFFFFFu || data > 0xFFFFFFFFu)
        return ZE_EFBIG;

    // Filled locally so that the error returns above leave the caller's struct untouched.
    nx_metadata_params_t p{};
    p.mp_block_size = block_size;
    p.mp_main_blocks = main_blocks;
    p.mp_main_chunks = static_cast<uint64_t>(t1.chunks);
    p.mp_main_cibs = static_cast<uint64_t>(t1.cibs);
    p.mp_main_cabs = static_cast<uint64_t>(t1.cabs);
    p.mp_tier2_blocks = tier2_blocks;
    p.mp_tier2_chunks = static_cast<uint64_t>(t2.chunks);
    p.mp_tier2_cibs = static_cast<uint64_t>(t2.cibs);
    p.mp_tier2_cabs = static_cast<uint64_t>(t2.cabs);
    p.mp_blocks_per_chunk = static_cast<uint64_t>(bpc);
    p.mp_chunks_per_cib = static_cast<uint64_t>(E);
    p.mp_cibs_per_cab = static_cast<uint64_t>(A);
    p.mp_ip_blocks = static_cast<uint64_t>(P);
    p.mp_ip_bm_blocks = static_cast<uint64_t>(M);
    p.mp_ip_bm_copies = 16;
    p.mp_ip_bm_area_blocks = static_cast<uint64_t>(area);
    p.mp_spaceman_size = static_cast<uint64_t>(sm_bytes);
    p.mp_ip_fq_node_limit = static_cast<uint64_t>(ip_lim);
    p.mp_main_fq_node_limit = static_cast<uint64_t>(main_lim);
    p.mp_tier2_fq_node_limit = static_cast<uint64_t>(tier2_lim);
    p.mp_xp_desc_blocks = static_cast<uint64_t>(desc);
    p.mp_xp_data_blocks = static_cast<uint64_t>(data);
    p.mp_max_file_systems = static_cast<uint64_t>(max_fs);
    p.mp_ephemeral_four = 4;
    p.mp_min_checkpoint_blocks = static_cast<uint64_t>(Q);
    p.mp_fq_records_per_node = static_cast<uint64_t>(R);
    p.mp_checkpoint_blocks = static_cast<uint64_t>(K);
    *out = p;
    return 0;
}
