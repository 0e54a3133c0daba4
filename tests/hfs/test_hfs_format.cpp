// A container formatted into HFS Plus free space through the converter's
// device: every block HFS Plus uses stays byte for byte as it was, and once
// completed the container mounts and passes its checks.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "hfs/hfs_dev_io.h"
#include "hfs/hfs_vol.h"
#include "nx/nx_mount.h"
#include "nx/spaceman.h"
#include "nx/tx.h"
#include "tests/hfs/lib/hfs_fixture_file.h"

namespace {

std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool hfs_block_used(const std::vector<uint8_t> &img, const hfs_vol *vol, uint64_t b)
{
    // The kit's allocation file is one contiguous extent.
    uint64_t start = be32(img.data(), HFSP_VH_OFFSET + offsetof(hfsp_volume_header, allocation_file) +
                                          offsetof(hfsp_fork_data, extents));
    uint8_t byte = img[start * vol->block_size + b / 8];
    return (byte >> (7 - b % 8)) & 1;
}

// Formats a container into the image's free space; the original bytes come back in *before.
void format_into(const std::string &path, std::vector<uint8_t> *before, uint64_t *changed_used, bool complete)
{
    *before = read_file(path);
    hfs_kit::Opened o;
    ASSERT_TRUE(hfs_kit::open_device(path, &o, 4096));
    ASSERT_EQ(hfs_kit::open_slice(&o), 0);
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
    ASSERT_EQ(tx_finish(nx, 1), 0);
    ASSERT_EQ(dev_barrier(h, 1), 0);
    std::vector<uint8_t> after = read_file(path);
    ASSERT_EQ(after.size(), before->size());
    *changed_used = 0;
    for (uint64_t b = 0; b < o.vol.total_blocks; b++) {
        if (!hfs_block_used(*before, &o.vol, b))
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
        hfs_kit::Opened again;
        ASSERT_TRUE(hfs_kit::open_device(path, &again, 4096));
        ASSERT_EQ(hfs_kit::open_slice(&again), 0);
        std::vector<hfs_kit::CatalogRow> rows;
        ASSERT_EQ(hfs_kit::catalog_by_scan(&again.vol, &rows), 0);
        EXPECT_EQ(hfs_kit::catalog_tree(rows).count("data/keep.bin"), 1u);
        g_hfs_ctx = &o.ctx;
    }
    nx_unmount(nx);
}

TEST(HfsFormat, TheContainerLandsInFreeSpaceOnly)
{
    hfs_kit::Spec spec;
    hfs_kit::Entry e;
    e.path = "data/keep.bin";
    e.data.assign(300000, 'k');
    e.extents = 5;
    spec.entries.push_back(e);
    spec.spare_blocks = 8192;
    hfs_kit::Image img;
    std::string err;
    ASSERT_TRUE(hfs_kit::build(spec, &img, &err)) << err;
    std::string path = hfs_kit::temp_image(img.bytes, "fmt");
    std::vector<uint8_t> before;
    uint64_t changed = ~0ull;
    format_into(path, &before, &changed, false);
    EXPECT_EQ(changed, 0u) << "HFS-allocated blocks were overwritten";
    unlink(path.c_str());
}

TEST(HfsFormat, ACompletedContainerMountsAndChecks)
{
    hfs_kit::Spec spec;
    hfs_kit::Entry e;
    e.path = "f";
    e.data.assign(100000, 'f');
    spec.entries.push_back(e);
    spec.spare_blocks = 8192;
    hfs_kit::Image img;
    std::string err;
    ASSERT_TRUE(hfs_kit::build(spec, &img, &err)) << err;
    std::string path = hfs_kit::temp_image(img.bytes, "fmtc");
    std::vector<uint8_t> before;
    uint64_t changed = ~0ull;
    format_into(path, &before, &changed, true);
    EXPECT_EQ(changed, 0u) << "HFS-allocated blocks were overwritten";
    nx_mount_options_t mo;
    nx_mount_options_parse(nullptr, &mo);
    nx_t *nx = nullptr;
    testing::internal::CaptureStdout();
    int merr = nx_mount(path.c_str(), nullptr, &mo, &nx);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(merr, 0);
    EXPECT_EQ(nx_check(nx), 0);
    nx_unmount(nx);
    unlink(path.c_str());
}

} // namespace
