/*
 * Opens an image file as a device for the tests and turns its catalog into rows they can compare.
 * open_device comes first, since it fills the context and descriptors that open_slice passes to
 * hfs_volume_init, and the destructor of Opened takes both apart again. The scan and the keyed
 * iteration share one callback, which decodes a record into a CatalogRow and appends it to the
 * caller's vector. same_records, row_text and catalog_tree then work on those rows alone.
 */
#include "tests/hfs/lib/hfs_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
#include <tuple>

#include "hfs/hfs_btree.h"
#include "hfs/hfs_unicode.h"
#include "hfs/vm.h"

namespace hfs_kit {

// The volume is released while its descriptors are still open, and they are closed afterwards.
Opened::~Opened()
{
    hfs_volume_release(&vol);
    if (vol.fd >= 0)
        close(vol.fd);
    if (ctx.plain_fd >= 0)
        close(ctx.plain_fd);
    if (ctx.crypto_fd >= 0)
        close(ctx.crypto_fd);
    vm_release(ctx.vm);
    // Cleared only when it points at this object's context, so the global does not dangle and
    // another live context stays current.
    if (g_hfs_ctx == &ctx)
        g_hfs_ctx = nullptr;
}

bool open_device(const std::string &path, Opened *o, uint32_t sector_size)
{
    hfs2zemt_ctx_init(&o->ctx);
    std::memset(&o->vol, 0, sizeof o->vol);
    // The zeroed volume would otherwise hold descriptor 0, which the destructor would close when
    // open below fails.
    o->vol.fd = -1;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    fstat(fd, &st);
    o->ctx.plain_fd = fd;
    // A second descriptor of its own, because the destructor closes plain_fd and crypto_fd
    // separately.
    o->ctx.crypto_fd = dup(fd);
    o->ctx.sector_size = sector_size ? sector_size : 512;
    o->ctx.device_size = static_cast<uint64_t>(st.st_size);
    // A partial last sector is not counted: 10000 bytes at 512 give 19 sectors, which cover 9728
    // bytes.
    o->ctx.sector_count = o->ctx.device_size / o->ctx.sector_size;
    std::snprintf(o->ctx.device_path, sizeof o->ctx.device_path, "%s", path.c_str());
    raw_init(fd, o->ctx.device_size, o->ctx.sector_size, 0, &o->ctx.vm);
    return true;
}

// The one-entry slice list points into the same Opened object, so it lasts exactly as long as the
// context. The context takes its block size from the volume only after a successful init.
int open_slice(Opened *o)
{
    o->ctx.slices = &o->vol;
    o->ctx.slice_count = 1;
    o->init_result = hfs_volume_init(&o->ctx, &o->vol, o->ctx.device_path, 0);
    if (o->init_result == 0)
        o->ctx.block_size = o->vol.block_size;
    return o->init_result;
}

namespace {

bool row_of(const hfs_record *r, CatalogRow *row)
{
    if (r->data_len < 2)
        return false;
    row->type = be16(r->data);
    row->parent = be32(r->key, offsetof(hfsp_catalog_key, parent_id));
    uint8_t name[1024];
    size_t len = sizeof name;
    // A name that cannot be converted leaves an empty name and keeps the row.
    if (hfs_utf16_to_utf8(reinterpret_cast<const uint16_t *>(r->key + offsetof(hfsp_catalog_key, name)),
                          be16(r->key, offsetof(hfsp_catalog_key, name_length)), name, &len) != 0)
        len = 0;
    row->name.assign(reinterpret_cast<char *>(name), len);
    row->id = 0;
    row->size = 0;
    row->mode = 0;
    row->finder_type = 0;
    row->uid = 0;
    switch (row->type) {
    case HFSP_FOLDER_RECORD:
        if (r->data_len < sizeof(hfsp_folder))
            return false;
        row->id = be32(r->data, offsetof(hfsp_folder, folder_id));
        row->mode = be16(r->data, offsetof(hfsp_folder, bsd) + offsetof(hfsp_bsd_info, file_mode));
        break;
    case HFSP_FILE_RECORD:
        if (r->data_len < sizeof(hfsp_file))
            return false;
        row->id = be32(r->data, offsetof(hfsp_file, file_id));
        row->mode = be16(r->data, offsetof(hfsp_file, bsd) + offsetof(hfsp_bsd_info, file_mode));
        row->size = be64(r->data, offsetof(hfsp_file, data_fork) + offsetof(hfsp_fork_data, logical_size));
        row->finder_type = be32(r->data, offsetof(hfsp_file, user_info));
        row->uid = be32(r->data, offsetof(hfsp_file, bsd) + offsetof(hfsp_bsd_info, owner_id));
        break;
    case HFSP_FOLDER_THREAD:
    case HFSP_FILE_THREAD:
        if (r->data_len < offsetof(hfsp_thread, name))
            return false;
        // A thread is keyed by the item's own id, so parent holds that id here and id holds the
        // folder the item lies in.
        row->id = be32(r->data, offsetof(hfsp_thread, parent_id));
        break;
    default:
        return false;
    }
    return true;
}

int collect(void *arg, const hfs_record *r, int *)
{
    CatalogRow row;
    if (!row_of(r, &row))
        return HFS_ERR_BTREE;
    static_cast<std::vector<CatalogRow> *>(arg)->push_back(row);
    return 0;
}

} // namespace

std::string row_text(const CatalogRow &r)
{
    const char *kind = r.type == HFSP_FOLDER_RECORD   ? "folder"
                       : r.type == HFSP_FILE_RECORD   ? "file"
                       : r.type == HFSP_FOLDER_THREAD ? "folder-thread"
                                                      : "file-thread";
    char buf[1400];
    std::snprintf(buf, sizeof buf, "%s parent=%u name=\"%s\" id=%u size=%llu mode=0%o", kind, r.parent, r.name.c_str(),
                  r.id, static_cast<unsigned long long>(r.size), r.mode);
    return buf;
}

// Both vectors are taken by value, so sorting leaves the caller's order alone. The sort uses four
// fields, the comparison all of them.
bool same_records(std::vector<CatalogRow> a, std::vector<CatalogRow> b)
{
    auto less = [](const CatalogRow &x, const CatalogRow &y) {
        return std::tie(x.parent, x.name, x.type, x.id) < std::tie(y.parent, y.name, y.type, y.id);
    };
    std::sort(a.begin(), a.end(), less);
    std::sort(b.begin(), b.end(), less);
    return a == b;
}

int catalog_by_scan(hfs_vol *vol, std::vector<CatalogRow> *rows)
{
    rows->clear();
    return hfs_btree_scan_b(vol->catalog, collect, rows);
}

int catalog_by_iteration(hfs_vol *vol, std::vector<CatalogRow> *rows)
{
    rows->clear();
    return hfs_catalog_iterate_from(vol, nullptr, collect, rows);
}

std::map<std::string, std::string> catalog_tree(const std::vector<CatalogRow> &rows)
{
    std::map<uint32_t, const CatalogRow *> by_id;
    for (auto &r : rows)
        if (r.type == HFSP_FOLDER_RECORD || r.type == HFSP_FILE_RECORD)
            by_id[r.id] = &r;
    // Climbs from a record to the root: "c" in folder "b" below the root gives "b/c". A parent
    // with no folder or file record gives "?/c".
    std::function<std::string(const CatalogRow *)> path = [&](const CatalogRow *r) -> std::string {
        if (r->parent == HFSP_ROOT_FOLDER_ID)
            return r->name;
        auto p = by_id.find(r->parent);
        if (p == by_id.end())
            return "?/" + r->name;
        return path(p->second) + "/" + r->name;
    };
    std::map<std::string, std::string> out;
    for (auto &[id, r] : by_id) {
        if (id == HFSP_ROOT_FOLDER_ID)
            continue;
        // The file type sits in the upper mode bits: mode 0120755 with size 9 becomes "symlink
        // 0755 9".
        const char *kind = r->type == HFSP_FOLDER_RECORD ? "dir" : (r->mode & 0170000) == 0120000 ? "symlink" : "file";
        char v[64];
        std::snprintf(v, sizeof v, "%s 0%o %llu", kind, r->mode & 07777, static_cast<unsigned long long>(r->size));
        out[path(r)] = v;
    }
    return out;
}

} // namespace hfs_kit
