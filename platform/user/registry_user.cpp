/*
 * Implements the device registry by probing devices and image files on demand. A look-up by name
 * resolves it to a path, checks for a container, lists its volumes through a read-only mount and
 * records a disk entry, a container below it and the volumes below that. The other requests read
 * these records by id and do not touch the device, so they show its state at the time of the
 * look-up. Looking up the same name twice gives different ids, so equal devices cannot be
 * recognized by comparing them.
 */
#include "platform/user/user.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>

#include "nx/nx.h"
#include "nx/nx_mount.h"
#include "nx/obj/obj.h"
#include "nx/options.h"
#include "nx/zemt.h"
#include "nx/zemt_sb.h"

namespace {

constexpr const char *kDiskClass = "Media";
constexpr const char *kContainerClass = "TazelZEMTContainer";
constexpr const char *kVolumeClass = "TazelZEMTVolume";

// One shape for disks, containers and volumes. has_name and has_uuid tell a value that could not
// be read from one that is empty.
struct Entry {
    uint64_t id = 0;
    uint64_t parent = 0;
    const char *class_name = kDiskClass;
    std::string path;            // the device behind the entry
    std::string bsd_name;        // empty: none
    std::string location;        // empty: none
    std::string name;
    std::string uuid;
    bool has_name = false;
    bool has_uuid = false;
};

// Entries of every look-up so far: each look-up probes the device afresh and
// adds new entries, so ids handed out earlier stay valid for the process.
std::deque<Entry> g_entries;
// Starts at 1, because 0 stands for no parent here and for no volume in the volume_ids list.
uint64_t g_next_id = 1;

Entry *by_id(uint64_t id)
{
    for (auto &e : g_entries)
        if (e.id == id)
            return &e;
    return nullptr;
}

// A deque keeps references to its elements valid across push_back, so pointers from by_id also
// survive later additions.
Entry &add(Entry e)
{
    e.id = g_next_id++;
    g_entries.push_back(std::move(e));
    return g_entries.back();
}

bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// The path a BSD name stands for, or empty.
std::string resolve(const std::string &name)
{
    if (name.empty())
        return {};
    // The name is tried as given first, relative to the working directory if it has no leading
    // "/". So "sda" becomes "/dev/sda" only when there is no "sda" in that directory.
    if (exists(name))
        return name;
    if (name.find('/') == std::string::npos && exists("/dev/" + name))
        return "/dev/" + name;
    return {};
}

std::string uuid_text(const uint8_t u[16])
{
    // 32 hex digits, 4 hyphens and the terminating null make 37.
    char s[37];
    std::snprintf(s, sizeof s, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", u[0], u[1],
                  u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    return s;
}

// Block 0 holds an intact container superblock. Read by hand so that a
// device holding something else is looked at without a word from the core.
bool holds_container(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = false;
    nx_superblock_t head;
    if (pread(fd, &head, sizeof head, 0) == ssize_t(sizeof head) && head.nx_magic == NX_MAGIC &&
        (head.nx_o.o_type & 0xffff) == OBJ_TYPE_NX_SUPERBLOCK) {
        uint32_t bs = head.nx_block_size;
        // The size was read from the device, so it is checked before it sizes a buffer. The last
        // test accepts powers of two: 4096 & 4095 is 0, while 6144 & 6143 is 4096.
        if (bs >= NX_MIN_BLOCK_SIZE && bs <= NX_MAX_BLOCK_SIZE && (bs & (bs - 1)) == 0) {
            std::vector<uint8_t> block(bs);
            if (pread(fd, block.data(), bs, 0) == ssize_t(bs)) {
                auto *hdr = reinterpret_cast<const obj_phys_t *>(block.data());
                // The check needs the whole block, hence the second read at full size. The first 8
                // bytes are left out of the range being summed.
                ok = fletcher64_verify(hdr, block.data() + 8, bs - 8) == 0;
            }
        }
    }
    close(fd);
    return ok;
}

struct VolumeInfo {
    // Counted from 0, while locations and the number in a volume's BSD name are one higher.
    uint32_t slot;
    bool named;
    std::string name, uuid;
};

// Used slots with their names and UUIDs, from a read-only core mount that
// skips the consistency check. A container that does not mount has none.
std::vector<VolumeInfo> list_volumes(const std::string &path)
{
    std::vector<VolumeInfo> out;
    nx_mount_options_t mo;
    nx_mount_options_parse(nullptr, &mo);
    mo.nmo_mount_flags |= ZMNT_RDONLY;
    mo.nmo_flags |= NX_MOUNT_OPT_SKIP_SANITY;
    nx_t *nx = nullptr;
    if (nx_mount(path.c_str(), nullptr, &mo, &nx) != 0)
        return out;
    uint32_t max = nx->nx_raw->nx_max_file_systems;
    // The count comes from the container itself; the cap bounds the index into nx_fs_oid.
    if (max > NX_MAX_FILE_SYSTEMS)
        max = NX_MAX_FILE_SYSTEMS;
    for (uint32_t i = 0; i < max; i++) {
        uint64_t oid = nx->nx_raw->nx_fs_oid[i];
        if (!oid)
            continue;
        // A volume that cannot be opened is still listed, with named false, so it gets an entry
        // without name or UUID.
        VolumeInfo v{i, false, {}, {}};
        zemt_t *fs = nullptr;
        if (zemt_get(nx, oid, &fs) == 0) {
            const zemt_sb_t *sb = zemt_sb(fs);
            v.named = true;
            // The length is bounded by the field, so a name that fills it without a terminating
            // null is read correctly.
            v.name.assign(sb->zemt_volname, strnlen(sb->zemt_volname, sizeof sb->zemt_volname));
            v.uuid = uuid_text(sb->zemt_vol_uuid);
            zemt_release(fs);
        }
        out.push_back(std::move(v));
    }
    nx_unmount(nx);
    return out;
}

// A disk entry for the path, with its container and volumes; the id of the
// disk, and in *volume_ids[N] the volume at location N.
uint64_t probe_disk(const std::string &bsd_name, const std::string &path, std::vector<uint64_t> *volume_ids)
{
    Entry d;
    d.path = path;
    d.bsd_name = bsd_name;
    uint64_t disk = add(d).id;
    volume_ids->clear();
    // Anything that is not a container still counts as a disk, just without children.
    if (!holds_container(path))
        return disk;
    Entry c;
    c.parent = disk;
    c.class_name = kContainerClass;
    c.path = path;
    uint64_t container = add(c).id;
    for (auto &v : list_volumes(path)) {
        Entry e;
        e.parent = container;
        e.class_name = kVolumeClass;
        e.path = path;
        e.bsd_name = bsd_name + "s" + std::to_string(v.slot + 1);
        e.location = std::to_string(v.slot + 1);
        e.has_name = e.has_uuid = v.named;
        e.name = v.name;
        e.uuid = v.uuid;
        uint64_t id = add(e).id;
        // The list is indexed by location and unused ones hold 0. Slots 0 and 2 grow it to 2 and
        // then 4 elements, with ids at 1 and 3 and zeros at 0 and 2.
        if (volume_ids->size() <= v.slot + 1)
            volume_ids->resize(v.slot + 2, 0);
        (*volume_ids)[v.slot + 1] = id;
    }
    return disk;
}

int user_find_bsd(const char *bsd_name, uint64_t *id)
{
    std::string name = bsd_name ? bsd_name : "";
    std::vector<uint64_t> volumes;
    // The full name goes first, so an existing node whose name ends in "s" and digits is a disk of
    // its own, not a volume of another.
    std::string path = resolve(name);
    if (!path.empty()) {
        *id = probe_disk(name, path, &volumes);
        return 0;
    }
    // "<path>s<N>": digits after an "s" that does not follow a "/".
    size_t digits = name.size();
    // For "img.bins3" this stops at digits = 8, which gives volume 3 of "img.bin". "/dev/s1" is
    // turned down because nothing stands between the "/" and the "s".
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1])))
        digits--;
    if (digits == name.size() || digits < 2 || name[digits - 1] != 's' || name[digits - 2] == '/' ||
        name.size() - digits > 9)
        return PF_REGISTRY_NOT_FOUND;
    // At most nine digits get this far, so the conversion cannot overflow.
    uint64_t n = std::strtoull(name.c_str() + digits, nullptr, 10);
    std::string base = name.substr(0, digits - 1);
    path = resolve(base);
    if (path.empty() || n == 0)
        return PF_REGISTRY_NOT_FOUND;
    // The disk's id is not needed here. The entries added by the probe remain even if the volume
    // then turns out to be missing.
    probe_disk(base, path, &volumes);
    // Covers both a location past the last volume and a gap between volumes.
    if (n >= volumes.size() || !volumes[n])
        return PF_REGISTRY_NOT_FOUND;
    *id = volumes[n];
    return 0;
}

bool user_conforms_to(uint64_t id, const char *class_name)
{
    Entry *e = by_id(id);
    // Exact match on the one class an entry has.
    return e && class_name && std::strcmp(e->class_name, class_name) == 0;
}

int user_location(uint64_t id, std::string *location)
{
    Entry *e = by_id(id);
    if (!e || e->location.empty())
        return PF_REGISTRY_NOT_FOUND;
    *location = e->location;
    return 0;
}

int user_parent(uint64_t id, uint64_t *parent)
{
    Entry *e = by_id(id);
    if (!e || !e->parent)
        return PF_REGISTRY_NOT_FOUND;
    *parent = e->parent;
    return 0;
}

int user_properties(uint64_t id, std::string *bsd_name)
{
    Entry *e = by_id(id);
    if (!e)
        return PF_REGISTRY_NOT_FOUND;
    *bsd_name = e->bsd_name;
    return 0;
}

int user_children(uint64_t id, std::vector<uint64_t> *children)
{
    children->clear();
    if (!by_id(id))
        return PF_REGISTRY_NOT_FOUND;
    // Parent ids are unique to one probe, so volumes from other look-ups of the same device do not
    // show up. The result follows the order of adding, which for volumes is slot order.
    for (auto &e : g_entries)
        if (e.parent == id)
            children->push_back(e.id);
    return 0;
}

int user_name(uint64_t id, std::string *name)
{
    Entry *e = by_id(id);
    // Tests has_name rather than the text, so a volume with an empty name is found and yields "".
    if (!e || !e->has_name)
        return PF_REGISTRY_NOT_FOUND;
    *name = e->name;
    return 0;
}

int user_string_property(uint64_t id, const char *key, std::string *value)
{
    Entry *e = by_id(id);
    if (!e)
        return PF_REGISTRY_NOT_FOUND;
    if (std::strcmp(key, PF_REGISTRY_KEY_UUID) == 0 && e->has_uuid) {
        *value = e->uuid;
        return 0;
    }
    if (std::strcmp(key, PF_REGISTRY_KEY_BSD_NAME) == 0 && !e->bsd_name.empty()) {
        *value = e->bsd_name;
        return 0;
    }
    return PF_REGISTRY_NOT_FOUND;
}

} // namespace

// The order must follow pf_registry_provider; functions with equal signatures could be swapped
// without a compile error.
const pf_registry_provider pf_user_registry = {
    user_find_bsd, user_conforms_to, user_location, user_parent,
    user_properties, user_children, user_name, user_string_property,
};

// Not a registry request: user_open uses it to get from a container's id to the device to open. It
// searches the entries here whichever provider is installed.
int pf_user_registry_path(uint64_t id, std::string *path)
{
    Entry *e = by_id(id);
    if (!e)
        return PF_REGISTRY_NOT_FOUND;
    *path = e->path;
    return 0;
}

// The two belong together: user_open checks the class through the current provider but takes the
// path from the entries here, so the ids must come from this registry. A later
// pf_registry_set_fake switches the registry half back to the table.
void pf_user_install(void)
{
    pf_registry_set_provider(&pf_user_registry);
    pf_user_client_set_provider(&pf_user_client);
}
