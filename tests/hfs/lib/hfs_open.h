// Opening an image file the way the converter opens a raw device: a context
// with its descriptors and geometry, the raw manager, and slice 0.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "hfs/hfs2zemt.h"
#include "hfs/hfs_vol.h"

namespace hfs_kit {

struct Opened {
    hfs2zemt_ctx ctx;
    hfs_vol vol;
    int init_result = -1;
    Opened() = default;
    Opened(const Opened &) = delete;
    ~Opened();
};

// Opens path read-write; sector_size 0: 512. The slice is set up only with
// open_slice; the raw manager is chosen either way.
bool open_device(const std::string &path, Opened *o, uint32_t sector_size = 0);
int open_slice(Opened *o);

// One catalog record as hfsdump prints it.
struct CatalogRow {
    uint16_t type;
    uint32_t parent;
    std::string name;   // UTF-8 through the converter's name map
    uint32_t id;        // folder or file id; thread: the parent it names
    uint64_t size;      // file data fork's logical size
    uint16_t mode;
    uint32_t finder_type;   // files: 'hlnk' for a hard link, 'slnk' for a symlink
    uint32_t uid;
    bool operator==(const CatalogRow &) const = default;
};
std::string row_text(const CatalogRow &r);
// The scan hands records out in file order, iteration in key order: the
// same set when sorted.
bool same_records(std::vector<CatalogRow> a, std::vector<CatalogRow> b);
// Rows of the catalog by the bulk scan and by keyed iteration from the start.
int catalog_by_scan(hfs_vol *vol, std::vector<CatalogRow> *rows);
int catalog_by_iteration(hfs_vol *vol, std::vector<CatalogRow> *rows);
// path -> "kind mode size" of every folder, file and symlink below the root.
std::map<std::string, std::string> catalog_tree(const std::vector<CatalogRow> &rows);

} // namespace hfs_kit
