/*
 * Runs the formatter on an HFS Plus image file and measures what it did to the volume inside. The
 * file is read before and after the commit, and the volume's allocation bitmap tells which blocks
 * to compare. The run ends either by completing the conversion or by opening the old volume a
 * second time to check that its catalog still reads.
 */
#include "tests/hfs/lib/hfs_format_into.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "hfs/hfs_dev_io.h"
#include "hfs/hfs_vol.h"
#include "nx/nx_mount.h"
#include "nx/spaceman.h"
#include "nx/tx.h"
#include "tests/hfs/lib/hfs_open.h"

namespace hfs_kit {

void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty vector.
std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Formats a container into the image's free space; the original bytes come back in *before.
void format_into(const std::string &path, std::vector<uint8_t> *before, uint64_t *changed_used, bool complete,
                 const char *must_exist, const std::string &copy_to)
{
    *before = read_file(path);
    Opened o;
    ASSERT_TRUE(open_device(path, &o, 4096));
    ASSERT_EQ(open_slice(&o), 0);
    // Read before nx_format, so it shows the blocks HFS Plus held at the start.
    std::vector<uint8_t> bitmap(static_cast<size_t>(hfs_stream_alloc_bytes(o.vol.allocation)));
    ASSERT_EQ(hfs_read(o.vol.allocation, 0, static_cast<uint32_t>(bitmap.size()), bitmap.data()), 0);
    dev_handle_t *h = nullptr;
    ASSERT_EQ(hfs_dev_init(&o.ctx, 0, &h), 0);
    nx_format_options_t fo;
    nx_format_options_parse(nullptr, &fo);
    fo.nfo_block_size = o.vol.block_size;
    spaceman_alloc_source_t src = {&o.ctx, hfs_sas_alloc, hfs_sas_fill_bitmap};
    nx_t *nx = nullptr;
    testing::internal::CaptureStdout();
    int err = nx_format(nullptr, h, &fo, &src, &nx);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(err, 0);
    // Commit and barrier come before the file is read back, since the comparison needs the writes
    // to have reached it.
    ASSERT_EQ(tx_finish(nx, 1), 0);
    ASSERT_EQ(dev_barrier(h, 1), 0);
    std::vector<uint8_t> after = read_file(path);
    ASSERT_EQ(after.size(), before->size());
    *changed_used = 0;
    for (uint64_t b = 0; b < o.vol.total_blocks; b++) {
        // Bits run from the most significant down: block 10 is bit 5 of byte 1.
        if (!((bitmap[b / 8] >> (7 - b % 8)) & 1))
            continue;
        if (std::memcmp(before->data() + b * o.vol.block_size, after.data() + b * o.vol.block_size,
                        o.vol.block_size) != 0)
            ++*changed_used;
    }
    EXPECT_NE(after, *before) << "the container was written somewhere";
    if (complete) {
        ASSERT_EQ(nx_conversion_complete(nx), 0);
    } else {
        // A dry run is never unmounted (unmounting writes block 0): the HFS
        // Plus volume must read as before while the container is mounted.
        Opened again;
        ASSERT_TRUE(open_device(path, &again, 4096));
        ASSERT_EQ(open_slice(&again), 0);
        std::vector<CatalogRow> rows;
        ASSERT_EQ(catalog_by_scan(&again.vol, &rows), 0);
        if (must_exist)
            EXPECT_EQ(catalog_tree(rows).count(must_exist), 1u);
        if (!copy_to.empty())
            write_file(copy_to, read_file(path));
        // Points the global back at the context the container was formatted through before
        // nx_unmount runs, as again dies with this block.
        g_hfs_ctx = &o.ctx;
    }
    nx_unmount(nx);
}


} // namespace hfs_kit
