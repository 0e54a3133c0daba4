// The test kit's HFS Plus image writer, written from the published volume
// format: a volume header and its alternate, the allocation file, and the
// extents, catalog and attributes B-trees, with the shapes the converter's
// readers must handle (fragmented forks, overflow extents, fork attributes,
// freed leaves that still hold records, journals, Dazu wrappers).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hfs_kit {

enum class Kind { Dir, File, Symlink };

struct Attr {
    std::string name;
    std::string value;
    uint32_t fork_extents = 0;   // 0: inline; otherwise a fork attribute in that many extents
};

struct Entry {
    Kind kind = Kind::File;
    std::string path;            // relative to the root, '/'-separated (HFS names may hold ':')
    std::string data;            // file bytes or symlink target
    uint32_t mode = 0;           // permission bits; 0: 0644 / 0755
    uint32_t uid = 0, gid = 0;
    uint32_t extents = 1;        // data fork split into this many extents
    std::vector<Attr> attrs;
    uint32_t id = 0;             // set by the writer
};

enum class Journal { None, Empty, NonEmpty, NeedInit };

struct Spec {
    uint32_t block_size = 4096;
    uint32_t total_blocks = 0;   // 0: fit the content with room to spare
    bool hfsx = false;
    uint16_t signature = 0;      // 0: from hfsx
    uint16_t version = 0;        // 0: from the signature
    uint32_t attributes = 1u << 8;   // unmounted cleanly
    std::string volume_name = "Untitled";
    uint64_t volume_id = 0x0123456789abcdefull;
    uint32_t catalog_node_size = 8192;
    uint32_t extents_node_size = 4096;
    uint32_t attributes_node_size = 8192;
    uint32_t extra_catalog_nodes = 16;   // free nodes after the used ones
    std::vector<Entry> entries;
    std::vector<Entry> deleted;          // records left in a freed catalog leaf
    Journal journal = Journal::None;
    uint32_t spare_blocks = 256;         // free blocks beyond the content
};

struct Image {
    std::vector<uint8_t> bytes;
    std::map<std::string, uint32_t> ids;   // path -> catalog node id
    uint32_t catalog_first_block = 0;
    bool save(const std::string &path) const;
};

bool build(Spec spec, Image *out, std::string *err);

// Named fixtures for hfs_fixture and the tests.
struct FixtureInfo {
    const char *name;
    const char *what;
};
const std::vector<FixtureInfo> &fixtures();
bool make_fixture(const std::string &name, Image *out, std::string *err);
// The tree of a host directory (files, directories, symbolic links).
bool spec_from_tree(const std::string &dir, Spec *spec, std::string *err);

// A Dazu device holding the image as slice 0 (its chunks in reversed order
// when shuffle), with the given header type (true: the CRC form).
struct DazuSpec {
    uint64_t device_size = 64ull << 20;
    uint32_t sector_size = 4096;
    bool crc_type = true;
    bool shuffle = false;
};
bool wrap_dazu(const Image &hfs, const DazuSpec &d, std::vector<uint8_t> *dev, std::string *err);
// Several slices, slice i in the chunks after slice i - 1's (each run
// reversed when shuffle).
bool wrap_dazu_slices(const std::vector<const Image *> &slices, const DazuSpec &d, std::vector<uint8_t> *dev,
                      std::string *err);

// Patches of built images.
void set_catalog_leaf_flink(Image *img, const Spec &spec, uint32_t node, uint32_t flink);

} // namespace hfs_kit
