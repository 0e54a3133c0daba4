// devprobe: open a device or image through the core's device layer, report
// what it sees, round-trip one block and print the layout a container of
// that size would get.
#include <fcntl.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dev/dev.h"
#include "nx/core_errors.h"
#include "nx/nx.h"

// Exit status is 2 for a wrong argument count and 1 when the open, the round trip or the close
// fails. An error from the layout calculation is only printed and leaves the status as it was.
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: devprobe <device-or-image>\n");
        return 2;
    }
    dev_handle_t *d = nullptr;
    int err = dev_init(argv[1], O_RDWR, &d);
    if (err) {
        std::fprintf(stderr, "devprobe: %s: %s (%d)\n", argv[1], core_strerror(err), err);
        return 1;
    }
    uint32_t features = 0, writable = 0, external = 0;
    dev_get_features(d, &features, &writable, &external);
    const uint32_t bs = dev_block_size(d);
    const uint64_t count = dev_block_count(d);
    std::printf("physical block size: %u\n", dev_phys_block_size(d));
    std::printf("block size: %u\n", bs);
    std::printf("block count: %" PRIu64 "\n", count);
    std::printf("features: %u\n", features);
    std::printf("writable: %u\n", writable);
    std::printf("external: %u\n", external);
    std::printf("flags: %u\n", dev_query_flags(d));

    int status = 0;
    // An empty device is excluded because count - 1 would wrap around to the largest 64-bit
    // number. The probe goes to the last block, and the pattern stays there afterwards, replacing
    // what the block held.
    if (count > 0 && writable) {
        const uint64_t blk = count - 1;
        std::vector<uint8_t> out(bs), in(bs, 0);
        // Byte i is (i * 31 + 7) mod 256: 7, 38, 69 and so on, with byte 9 wrapping to 30. The
        // read buffer starts as zeros, so a read that fills nothing cannot compare equal.
        for (uint32_t i = 0; i < bs; i++)
            out[i] = static_cast<uint8_t>(i * 31 + 7);
        // Each step runs only if the one before it succeeded; otherwise it takes over the earlier
        // code. A write that fails with 5 is therefore printed as write 5 read 5 barrier 5, and
        // the first non-zero number belongs to the step that failed.
        int w = dev_write(d, blk, 1, out.data(), nullptr);
        int r = w ? w : dev_read(d, blk, 1, in.data(), nullptr);
        int b = r ? r : dev_barrier(d, 0);
        bool same = w == 0 && r == 0 && out == in;
        std::printf("round trip: block %" PRIu64 " write %d read %d barrier %d: %s\n", blk, w, r, b,
                    same && b == 0 ? "ok" : "FAILED");
        if (!same || b)
            status = 1;
    }

    nx_metadata_params_t p;
    int lerr = calc_metadata_params(bs, count, 0, &p);
    if (lerr) {
        std::printf("layout: %s (%d)\n", core_strerror(lerr), lerr);
    } else {
        std::printf("layout: chunks %" PRIu64 ", cibs %" PRIu64 ", cabs %" PRIu64 "\n", p.mp_main_chunks,
                    p.mp_main_cibs, p.mp_main_cabs);
        std::printf("layout: internal pool %" PRIu64 " blocks, bitmap %" PRIu64 " block(s), bitmap area %" PRIu64
                    " blocks\n",
                    p.mp_ip_blocks, p.mp_ip_bm_blocks, p.mp_ip_bm_area_blocks);
        // mp_spaceman_size is in bytes, hence the division by the block size.
        std::printf("layout: space manager %" PRIu64 " block(s), free-queue records per node %" PRIu64 "\n",
                    p.mp_spaceman_size / bs, p.mp_fq_records_per_node);
        std::printf("layout: free-queue node limits main %" PRIu64 ", internal pool %" PRIu64 ", second tier %" PRIu64
                    "\n",
                    p.mp_main_fq_node_limit, p.mp_ip_fq_node_limit, p.mp_tier2_fq_node_limit);
        std::printf("layout: volumes %" PRIu64 ", minimum checkpoint blocks %" PRIu64 ", checkpoint blocks %" PRIu64
                    "\n",
                    p.mp_max_file_systems, p.mp_min_checkpoint_blocks, p.mp_checkpoint_blocks);
        std::printf("layout: checkpoint descriptor blocks %" PRIu64 ", data blocks %" PRIu64 "\n",
                    p.mp_xp_desc_blocks, p.mp_xp_data_blocks);
    }
    int cerr = dev_close(d);
    if (cerr) {
        std::fprintf(stderr, "devprobe: close: %s (%d)\n", core_strerror(cerr), cerr);
        status = 1;
    }
    return status;
}
