// Linux's hfsplus driver under user-mode Linux as an independent writer and
// reader: a kit image populated by Linux reads back through the converter's
// readers as Linux lists it, a container formatted into its free space
// leaves Linux's view unchanged, and the case-insensitive order table agrees
// with the one the kernel uses, over the whole BMP. Each test skips, saying
// why, when the kernel, its modules or the run's marker are missing.
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <set>
#include <sys/wait.h>
#include <algorithm>
#include <cstring>

#include "hfs/hfs_btree.h"
#include "hfs/hfs_unicode.h"
#include "nx/core_errors.h"
#include "nx/jobj/fs_records.h"
#include "nx/nx_mount.h"
#include "nx/options.h"
#include "nx/tree.h"
#include "nx/xfield.h"
#include "nx/zemt.h"
#include "tests/hfs/lib/hfs_fixture_file.h"
#include "tests/hfs/lib/hfs_format_into.h"

#ifndef HFS_UML_DIR
#error "HFS_UML_DIR names the directory of the UML scripts"
#endif

namespace {

// A file that can't be opened gives the empty string, not an error, so a missing marker or log
// reads the same as an empty one.
std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Why user-mode Linux cannot run here ("" when it can).
std::string uml_missing()
{
    // The shell's own lookup decides, so what counts is the PATH that uml_run's command will also
    // see.
    if (std::system("command -v linux >/dev/null 2>&1") != 0)
        return "no user-mode Linux kernel (the Debian package user-mode-linux) on PATH";
    // The kernel's release is a wildcard, since its directory name differs from host to host. The
    // match count is used only when glob reports success; any other result counts as no module.
    glob_t g;
    int r = glob("/usr/lib/uml/modules/*/kernel/fs/hfsplus/hfsplus.ko", 0, nullptr, &g);
    size_t n = r == 0 ? g.gl_pathc : 0;
    globfree(&g);
    if (n == 0)
        return "no hfsplus module under /usr/lib/uml/modules";
    return "";
}

// One boot and what it left behind. The directory in work outlives the boot, since the tests read
// manifests and logs from it, and stays until cleanup is called.
struct UmlRun {
    std::string work;
    std::string status;   // the marker's text, "" when none
    std::string console;
};

// Boots user-mode Linux over the host's tree with the image as /dev/ubda
// and runs one job script; a run without its marker after 60 s is "".
UmlRun uml_run(const std::string &image, const char *job, const char *opts)
{
    UmlRun r;
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // literal.
    char tmpl[] = "/tmp/hfsumlXXXXXX";
    r.work = mkdtemp(tmpl);
    // The guest's root is the host's own tree through hostfs, mounted rw. The same absolute paths
    // for work and job therefore hold on both sides, and what the script writes under work is
    // there for the host to read once the guest has stopped.
    std::string cmd = "timeout 60 linux mem=256M ubd0=" + image +
                      " root=/dev/root rootfstype=hostfs rootflags=/ rw init=" HFS_UML_DIR "/uml_init.sh"
                      " con0=fd:0,fd:1 con=null work=" + r.work + " job=" HFS_UML_DIR "/" + job + " opts=" + opts +
                      " < /dev/null > " + r.work + "/console.log 2>&1";
    // The exit status decides nothing: a timeout, a failed boot and a normal halt are told apart
    // by the marker alone.
    int rc = std::system(cmd.c_str());
    (void)rc;
    r.console = read_text(r.work + "/console.log");
    std::string done = read_text(r.work + "/done");
    // One trailing newline is dropped so that "ok\n" compares equal to "ok". A marker holding
    // nothing but a newline becomes "" and counts as no marker.
    if (!done.empty() && done.back() == '\n')
        done.pop_back();
    r.status = done;
    return r;
}

// Deletes the manifest and logs along with the directory, so a test must have read what it needs
// from r.work before the call.
void cleanup(const UmlRun &r)
{
    std::string cmd = "rm -rf '" + r.work + "'";
    int rc = std::system(cmd.c_str());
    (void)rc;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave the helper and the test would go on.
#define UML_OR_SKIP()                                   \
    do {                                                \
        std::string why = uml_missing();                \
        if (!why.empty())                               \
            GTEST_SKIP() << why;                        \
    } while (0)

// An empty status skips the test, while any text other than "ok" fails it and prints both logs. In
// the failing case cleanup is not reached and the work directory stays. The argument is evaluated
// several times, so pass a variable and not a call to uml_run.
#define RUN_OR_SKIP(run)                                                                      \
    do {                                                                                      \
        if ((run).status.empty()) {                                                           \
            cleanup(run);                                                                     \
            GTEST_SKIP() << "user-mode Linux wrote no done marker within 60 s";               \
        }                                                                                     \
        ASSERT_EQ((run).status, "ok") << (run).console << read_text((run).work + "/job.log"); \
    } while (0)

// The columns are kept as text, exactly as printed, so numbers with different leading zeros have
// to be converted before they are compared.
struct ManifestRow {
    std::string kind, mode, size, ino, nlink, uid, target;
};

// Keyed by path. A line that does not split into exactly 11 fields is dropped without a word, so
// callers check the number of rows before they rely on the result.
std::map<std::string, ManifestRow> parse_manifest(const std::string &text)
{
    std::map<std::string, ManifestRow> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::string cur;
        for (char c : line) {
            if (c == '\t') {
                f.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        // The last field has no tab after it and is added here: ten tabs give eleven fields, and
        // an empty last column still counts.
        f.push_back(cur);
        if (f.size() != 11)
            continue;
        // The indexes follow the member order of ManifestRow, not the order of the columns: size
        // is column 7, ino 6, nlink 5, uid 3 and target 9. Columns 4, 8 and 10 (group, digest and
        // attributes) are not kept.
        out[f[0]] = {f[1], f[2], f[7], f[6], f[5], f[3], f[9]};
    }
    return out;
}

constexpr uint32_t kHardLinkType = 0x686C6E6B;   // 'hlnk'

// The converter's view of the image against Linux's manifest.
void compare_with_manifest(const std::string &image, const std::map<std::string, ManifestRow> &manifest)
{
    hfs_kit::Opened o;
    ASSERT_TRUE(hfs_kit::open_device(image, &o));
    ASSERT_EQ(hfs_kit::open_slice(&o), 0);
    // The catalog is read along two independent paths, a scan and an iterator. They must give the
    // same records, and as many as the tree's header says there are leaf records.
    std::vector<hfs_kit::CatalogRow> scan, iter;
    ASSERT_EQ(hfs_kit::catalog_by_scan(&o.vol, &scan), 0);
    ASSERT_EQ(hfs_kit::catalog_by_iteration(&o.vol, &iter), 0);
    EXPECT_TRUE(hfs_kit::same_records(scan, iter));
    EXPECT_EQ(scan.size(), o.vol.catalog->leaf_records);
    // Holds pointers into scan, so scan must not grow or be reordered while the map is in use.
    // Only folder and file records go in, as the other kinds do not stand for a node of their own.
    std::map<uint32_t, const hfs_kit::CatalogRow *> by_id;
    for (auto &r : scan)
        if (r.type == HFSP_FOLDER_RECORD || r.type == HFSP_FILE_RECORD)
            by_id[r.id] = &r;
    auto tree = hfs_kit::catalog_tree(scan);
    size_t seen = 0;
    for (auto &[path, row] : manifest) {
        SCOPED_TRACE(path);
        auto t = tree.find(path);
        ASSERT_NE(t, tree.end());
        seen++;
        // The tree's value is text that starts with kind, mode and size, separated by spaces;
        // anything after these is not looked at.
        std::istringstream v(t->second);
        std::string kind, mode, size;
        v >> kind >> mode >> size;
        EXPECT_EQ(kind, row.kind);
        const hfs_kit::CatalogRow *rec = nullptr;
        for (auto &[id, r] : by_id)
            if (std::to_string(id) == row.ino)
                rec = r;
        // A name of a multiply linked file has a catalog record of its own that only points to the
        // shared inode file. Its mode, size and id need not be those Linux reports, so just the
        // kind is compared for such names.
        bool hardlink = row.kind == "file" && row.nlink != "1";
        if (!hardlink) {
            // Both are octal text and are compared as numbers, so "0644" and "644" are equal
            // (420).
            EXPECT_EQ(std::stoul(mode, nullptr, 8), std::stoul(row.mode, nullptr, 8));
            if (row.kind != "dir")
                EXPECT_EQ(size, row.size);
            ASSERT_NE(rec, nullptr) << "inode " << row.ino << " is a catalog node id";
            if (row.kind == "file")
                EXPECT_EQ(std::to_string(rec->uid), row.uid);
        }
    }
    // Nothing beyond what Linux lists, but for its private directory.
    size_t ours = 0;
    for (auto &[path, v] : tree)
        if (path.rfind("\xE2\x90\x80", 0) != 0)
            ours++;
    EXPECT_EQ(ours, seen);
    for (auto &r : scan)
        EXPECT_EQ(r.name.rfind("gone", 0), std::string::npos) << "a deleted name: " << r.name;
    // Every record is found by a search for its key.
    struct Keys {
        // The keys are copied out during the scan, so the searches can run after it has ended.
        std::vector<std::vector<uint8_t>> k;
    } keys;
    // The lambda captures nothing, as it has to convert to a plain function pointer; the
    // collection reaches it through arg.
    auto keep = [](void *arg, const hfs_record *r, int *) {
        static_cast<Keys *>(arg)->k.emplace_back(r->key, r->key + r->key_len);
        return 0;
    };
    ASSERT_EQ(hfs_btree_scan_b(o.vol.catalog, keep, &keys), 0);
    hfs_btree_iter *it;
    ASSERT_EQ(hfs_btree_iter_create(o.vol.catalog, &it), 0);
    for (auto &k : keys.k) {
        hfs_record r;
        EXPECT_EQ(hfs_btree_search(it, k.data(), static_cast<uint32_t>(k.size()), &r), 0);
    }
    hfs_btree_iter_free(it);
}

// The guest fills an empty volume and lists it, and that listing is the reference for both halves:
// first for the converter's readers on the same image, then for a second boot on a copy with a
// container in its free space.
TEST(HfsUml, LinuxPopulatesAndTheReadersAgree)
{
    UML_OR_SKIP();
    std::string image = hfs_kit::fixture_file("empty");
    ASSERT_FALSE(image.empty());
    UmlRun run = uml_run(image, "populate.py", "nls=utf8");
    RUN_OR_SKIP(run);
    std::string manifest_text = read_text(run.work + "/manifest.txt");
    auto manifest = parse_manifest(manifest_text);
    // A truncated or unparsable manifest would make the comparison below pass with little to
    // compare, hence the lower bound and the three known entries.
    ASSERT_GE(manifest.size(), 200u) << manifest_text;
    EXPECT_EQ(manifest.at("dir/big.bin").size, "200000");
    EXPECT_EQ(manifest.at("dir/sub/hardlink.txt").nlink, "2");
    EXPECT_EQ(manifest.at("dir/sub/link").target, "../small.txt");
    compare_with_manifest(image, manifest);
    // The manifest stays beside the build for whoever compares a converted volume.
    hfs_kit::write_file(::testing::TempDir() + "/hfs_uml_manifest.txt",
                        std::vector<uint8_t>(manifest_text.begin(), manifest_text.end()));

    // A container formatted into the free space: HFS blocks unchanged, and
    // Linux still reads the same volume.
    std::vector<uint8_t> before;
    // Starts at a value that can't pass the check for 0, so a format_into that gives up before
    // counting fails the test.
    uint64_t changed = ~0ull;
    std::string formatted = image + ".formatted";
    hfs_kit::format_into(image, &before, &changed, false, "dir/big.bin", formatted);
    EXPECT_EQ(changed, 0u);
    // Mounted read-only, so the second listing can't be affected by writes of the guest itself.
    UmlRun again = uml_run(formatted, "readonly.py", "ro,nls=utf8");
    RUN_OR_SKIP(again);
    // The texts are compared whole, so the order of the lines, the digests and the attributes must
    // match too, not only the columns that ManifestRow keeps.
    EXPECT_EQ(read_text(again.work + "/manifest.txt"), manifest_text);
    cleanup(run);
    cleanup(again);
    unlink(image.c_str());
    unlink(formatted.c_str());
}

#ifdef HFS2ZEMT_BIN
// Starts with one empty field, so the result is always one longer than the number of tabs:
// "a\t\tb" gives "a", "" and "b".
std::vector<std::string> split_tabs(const std::string &line)
{
    std::vector<std::string> f(1);
    for (char c : line) {
        if (c == '\t')
            f.emplace_back();
        else
            f.back() += c;
    }
    return f;
}

// Keeps all 11 columns, path included, so the column numbers of compare_converted's enum index a
// row directly. Of two lines with the same path the later one wins.
std::map<std::string, std::vector<std::string>> manifest_rows(const std::string &text)
{
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto f = split_tabs(line);
        if (f.size() == 11)
            out[f[0]] = f;
    }
    return out;
}

// Each call overwrites the same output file, so the text must be taken before the next call, as
// the return value does. The status is the exit code, or -1 when the shell did not exit normally;
// stderr is discarded.
std::string run_text(const std::string &cmd, int *status)
{
    std::string out = ::testing::TempDir() + "/hfs_uml_cmd.txt";
    int rc = std::system((cmd + " > " + out + " 2>/dev/null").c_str());
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return read_text(out);
}

// Gives the length in bytes, a colon and the digest: "6162" is the two bytes 61 and 62, so the
// result starts with "2:". An odd last digit is ignored. The first 64 characters of sha256sum's
// output are the digest.
std::string sha256_hex(const std::string &hexdata)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hexdata.size(); i += 2)
        bytes.push_back(uint8_t(std::stoul(hexdata.substr(i, 2), nullptr, 16)));
    std::string file = ::testing::TempDir() + "/hfs_uml_attr.bin";
    hfs_kit::write_file(file, bytes);
    int st;
    std::string out = run_text("sha256sum " + file, &st);
    return std::to_string(bytes.size()) + ":" + out.substr(0, 64);
}

// What a hard-link inode of a converted volume says of its parent and name,
// beside the first of its sibling-link records (in key order), read
// straight from the records of volume 0.
struct LinkNames {
    bool found = false;
    uint64_t parent = 0;
    std::string name;
    size_t siblings = 0;
    uint64_t first_parent = 0;
    std::string first_name;
};

// The names in the records may count a terminating NUL in their length; without this, such a name
// would differ from the same name stored without one.
std::string without_nul(const uint8_t *p, size_t n)
{
    std::string s(reinterpret_cast<const char *>(p), n);
    while (!s.empty() && s.back() == '\0')
        s.pop_back();
    return s;
}

// Finds the first record of the inode and walks on while the object id stays the same. Failures
// leave found false or the names empty and are not reported otherwise; the caller asserts on the
// fields.
LinkNames link_names(const std::string &image, uint64_t inode)
{
    LinkNames out;
    nx_mount_options_t mo;
    nx_mount_options_parse(nullptr, &mo);
    nx_mount_options_parse("rdonly", &mo);
    nx_t *nx = nullptr;
    // What the mount prints is kept out of the test's output. The capture must be ended before the
    // function returns, which is why errors are carried along in err and nothing returns early.
    testing::internal::CaptureStderr();
    zemt_t *fs = nullptr;
    int err = nx_mount(image.c_str(), nullptr, &mo, &nx);
    if (!err)
        err = zemt_get(nx, nx->nx_raw->nx_fs_oid[0], &fs);
    if (!err) {
        obj_t *t = nullptr;
        jobj_kv_buf b;
        err = b.p ? fs_get_tree(fs, FS_TREE_ROOT, 0, 0, &t) : ZE_ENOMEM;
        // The search key is just the 8-byte header, the object id with JOBJ_ANY, and the lookup
        // takes the first key at or after it.
        uint64_t hdr = jkey_make(inode, JOBJ_ANY);
        if (!err)
            std::memcpy(b.key(), &hdr, 8);
        uint32_t klen = 8, vlen = JOBJ_VAL_BUF;
        if (!err)
            err = tree_lookup_ge(t, 0, b.key(), &klen, JOBJ_KEY_BUF, b.val(), &vlen, nullptr);
        while (!err) {
            uint64_t got;
            std::memcpy(&got, b.key(), 8);
            // Keys are ordered by object id first, so the first record of another object ends the
            // walk.
            if (klen < 8 || jkey_obj_id(got) != inode)
                break;
            const uint8_t *v = b.val();
            if (jkey_kind(got) == JOBJ_INODE && vlen >= sizeof(inode_val_t)) {
                out.found = true;
                std::memcpy(&out.parent, v, 8);
                xfield_blob_t xb{};
                const void *name = nullptr;
                uint16_t len = 0;
                // The extended fields follow the fixed part of the value. An inode without a name
                // field leaves out.name empty, which the caller's check then reports.
                if (xfield_blob_parse(&xb, v + sizeof(inode_val_t), vlen - sizeof(inode_val_t)) == 0 &&
                    xfield_blob_find(&xb, INO_EXT_TYPE_NAME, nullptr, &name, &len) == 0)
                    out.name = without_nul(static_cast<const uint8_t *>(name), len);
                xfield_blob_free(&xb);
            } else if (jkey_kind(got) == JOBJ_SIBLING_LINK && vlen >= 10) {
                // All sibling links are counted, but only the first in key order is kept for
                // comparison.
                if (out.siblings++ == 0) {
                    uint16_t n;
                    std::memcpy(&out.first_parent, v, 8);
                    std::memcpy(&n, v + 8, 2);
                    // The value is 8 bytes of parent, 2 bytes of length, then the name. The length
                    // is cut to what the value really holds: with n = 12 and vlen = 18, 8 bytes
                    // are read.
                    out.first_name = without_nul(v + 10, std::min<size_t>(n, vlen - 10));
                }
            }
            // The lookup has overwritten vlen with the length of the last value, so it is set back
            // to the buffer's size. klen is left alone, since the key just read is where the next
            // search starts.
            vlen = JOBJ_VAL_BUF;
            err = tree_lookup_gt(t, 0, b.key(), &klen, JOBJ_KEY_BUF, b.val(), &vlen, nullptr);
        }
        // Released from the inside out: the tree, the volume's cached trees, the volume, and last
        // the container they all belong to.
        if (t)
            obj_release(t);
        zemt_release_cached_trees(fs);
        zemt_release(fs);
    }
    if (nx)
        nx_unmount(nx);
    testing::internal::GetCapturedStderr();
    return out;
}

// Linux's manifest of the populated volume against nxtool's of the converted one.
void compare_converted(const std::map<std::string, std::vector<std::string>> &linux_rows,
                       const std::map<std::string, std::vector<std::string>> &ours)
{
    enum { PATH, KIND, MODE, UID, GID, NLINK, INO, SIZE, DIGEST, TARGET, ATTRS };
    std::map<std::string, std::string> ino_map, ino_back;
    for (auto &[path, l] : linux_rows) {
        SCOPED_TRACE(path);
        auto it = ours.find(path);
        ASSERT_NE(it, ours.end());
        const auto &o = it->second;
        EXPECT_EQ(o[KIND], l[KIND]);
        EXPECT_EQ(o[MODE], l[MODE]);
        EXPECT_EQ(o[UID], l[UID]);
        EXPECT_EQ(o[GID], l[GID]);
        // Sizes, link counts and inode numbers of directories are not compared, as each file
        // system counts them in its own way.
        if (l[KIND] == "dir")
            continue;
        EXPECT_EQ(o[SIZE], l[SIZE]);
        EXPECT_EQ(o[DIGEST], l[DIGEST]);
        EXPECT_EQ(o[TARGET], l[TARGET]);
        if (l[KIND] == "file")
            EXPECT_EQ(o[NLINK], l[NLINK]);
        // Inode ids as groups: one of Linux's is one of ours and back.
        auto [a, fresh_a] = ino_map.emplace(l[INO], o[INO]);
        auto [b, fresh_b] = ino_back.emplace(o[INO], l[INO]);
        // emplace leaves an existing entry alone, so a second name of an inode is checked against
        // the first. If Linux's 20 went with our 31, a later 20 with 32 fails here; two Linux
        // inodes merged into one of ours fail in the reverse map.
        EXPECT_EQ(a->second, o[INO]);
        EXPECT_EQ(b->second, l[INO]);
        // user.* attributes under the names the HFS Plus volume holds.
        std::set<std::string> want, got;
        if (l[ATTRS] != "-") {
            std::istringstream in(l[ATTRS]);
            std::string one;
            while (std::getline(in, one, ',')) {
                size_t eq = one.find('=');
                // Linux's side gives the value in hex. It is reduced to length and digest, the
                // form in which the converted volume's manifest gives it.
                want.insert(one.substr(0, eq) + "=" + sha256_hex(one.substr(eq + 1)));
            }
        }
        if (o[ATTRS] != "-") {
            std::istringstream in(o[ATTRS]);
            std::string one;
            // Names starting with com.tazel. are left out, and the rest get the user. prefix under
            // which Linux lists them, unless they have it. Sets make the order irrelevant.
            while (std::getline(in, one, ','))
                if (one.rfind("com.tazel.", 0) != 0)
                    got.insert(one.rfind("user.", 0) == 0 ? one : "user." + one);
        }
        EXPECT_EQ(got, want);
    }
    // Each of Linux's paths was found above, so equal sizes rule out extra ones.
    EXPECT_EQ(ours.size(), linux_rows.size());
    for (auto &[path, o] : ours)
        EXPECT_EQ(path.find("gone"), std::string::npos) << "a deleted name: " << path;
}

// The order matters: the dry run works on a copy and is checked by a second boot, and only then is
// the image itself converted in place, after which Linux's driver has no volume to mount.
TEST(HfsUml, ConvertedVolumeMatchesLinux)
{
    UML_OR_SKIP();
    std::string image = hfs_kit::fixture_file("empty");
    ASSERT_FALSE(image.empty());
    UmlRun run = uml_run(image, "populate.py", "nls=utf8");
    RUN_OR_SKIP(run);
    std::string manifest_text = read_text(run.work + "/manifest.txt");
    auto linux_rows = manifest_rows(manifest_text);
    ASSERT_GE(linux_rows.size(), 200u);
    const std::string conv = std::string(HFS2ZEMT_BIN) + " --no-warning -S - ";

    // A dry run: Linux reads the same volume afterwards.
    std::string dry = image + ".dry";
    hfs_kit::write_file(dry, hfs_kit::read_file(image));
    int st = -1;
    std::string out = run_text(conv + "-n " + dry, &st);
    ASSERT_EQ(st, 0) << out;
    UmlRun again = uml_run(dry, "readonly.py", "ro,nls=utf8");
    RUN_OR_SKIP(again);
    EXPECT_EQ(read_text(again.work + "/manifest.txt"), manifest_text);

    // The conversion, checked, read back through the container's records.
    out = run_text(conv + image, &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_NE(out.find("postV=zemt-318.42.1 r=0 "), std::string::npos) << out;
    // The check runs before the records are read, so a damaged container shows up as such and not
    // as a list of differing files.
    std::string fsck_out = run_text("FSCK_ZEMT_LOG=/dev/null " FSCK_ZEMT_BIN " -n " + image, &st);
    EXPECT_EQ(st, 0) << fsck_out;
    std::string ours_text = run_text(NXTOOL_BIN " manifest " + image, &st);
    ASSERT_EQ(st, 0) << ours_text;
    auto ours = manifest_rows(ours_text);
    compare_converted(linux_rows, ours);
    // Every name of a linked file was converted before its inode file (the
    // private directory's children sort after the root's): the inode took
    // the parent and name of its first sibling link. The root link's
    // parent is the root directory.
    for (const char *p : {"top-link.txt", "dir/sub/hardlink.txt"}) {
        SCOPED_TRACE(p);
        // Asserted first, since at() below would throw for a missing path. Column 6 of the row is
        // the inode number.
        ASSERT_EQ(ours.count(p), 1u);
        LinkNames l = link_names(image, std::stoull(ours.at(p)[6]));
        ASSERT_TRUE(l.found);
        EXPECT_EQ(l.siblings, 2u);
        EXPECT_EQ(l.parent, l.first_parent);
        EXPECT_EQ(l.name, l.first_name);
        EXPECT_FALSE(l.name.empty());
        // Both names lie in the root, and which of them has the first sibling link depends on the
        // ids they were given, so either is accepted.
        if (std::string(p) == "top-link.txt") {
            EXPECT_EQ(l.parent, 2u);
            EXPECT_TRUE(l.name == "top.txt" || l.name == "top-link.txt") << l.name;
        }
    }
    // Files read back through the volume layer have Linux's digests.
    for (const char *p : {"dir/big.bin", "dir/sub/hardlink.txt", "top.txt", "dir/sub/deeper/f123"}) {
        SCOPED_TRACE(p);
        std::string got = ::testing::TempDir() + "/hfs_uml_get.bin";
        run_text(NXTOOL_BIN " get " + image + " /" + p + " " + got, &st);
        ASSERT_EQ(st, 0);
        std::string sum = run_text("sha256sum " + got, &st);
        // Column 8 is the digest that Linux took of the same file before the conversion.
        EXPECT_EQ(sum.substr(0, 64), linux_rows.at(p)[8]);
    }
    std::vector<uint8_t> bytes = hfs_kit::read_file(image);
    // Makes sure that the looks at byte 32 and at the last 4096 bytes stay inside the buffer.
    ASSERT_GT(bytes.size(), 8192u);
    EXPECT_EQ(std::memcmp(bytes.data() + 32, "NXSB", 4), 0);
    // HFS Plus keeps its alternate header 1024 bytes before the end of the volume, which falls
    // within these 4096 bytes.
    EXPECT_TRUE(std::all_of(bytes.end() - 4096, bytes.end(), [](uint8_t b) { return b == 0; }))
        << "the alternate volume header is gone";
    cleanup(run);
    cleanup(again);
    unlink(image.c_str());
    unlink(dry.c_str());
}
#endif

// The guest tries names made of "x" and one more UTF-16 unit, and notes for each whether it was
// created or refused because an equal name exists. The test checks the table both ways: refused
// names must compare equal to the one that stood in their way, and the created ones must be in
// strictly ascending order.
TEST(HfsUml, TheOrderTableAgreesWithTheKernel)
{
    UML_OR_SKIP();
    std::string image = hfs_kit::fixture_file("empty-large");
    ASSERT_FALSE(image.empty());
    UmlRun run = uml_run(image, "order.py", "nls=utf8,nodecompose");
    RUN_OR_SKIP(run);
    std::map<uint32_t, std::pair<char, std::string>> res;   // unit -> (C/R/E, inode)
    std::istringstream in(read_text(run.work + "/order.txt"));
    std::string line;
    // The units are swapped to be big-endian in memory on a little-endian host, as on the volume:
    // 0x0041 becomes 0x4100, stored as the bytes 00 41.
    while (std::getline(in, line)) {
        unsigned c;
        char how;
        char ino[32];
        // The width of 31 leaves room for the terminating NUL in ino. A line that does not give
        // all three items is left out.
        if (std::sscanf(line.c_str(), "%x %c %31s", &c, &how, ino) == 3)
            res[c] = {how, ino};
    }
    ASSERT_GT(res.size(), 60000u);
    if (res.at('a').first != 'R')
        GTEST_SKIP() << "the kernel created \"xa\" after \"xA\": not a case-insensitive catalog";
    // Inode -> the unit whose name created it.
    std::map<std::string, uint32_t> creator;
    // Refused entries carry the inode of the name that was already there, so this map leads from a
    // refusal to the unit it collided with.
    for (auto &[c, v] : res)
        if (v.first == 'C')
            creator[v.second] = c;
    auto name = [](uint32_t c) {
        // As the kernel stores it: U+2400 becomes NUL.
        return std::vector<uint16_t>{static_cast<uint16_t>('x' << 8), static_cast<uint16_t>(c == 0x2400 ? 0 : (c >> 8 | c << 8))};
    };
    size_t refused = 0;
    for (auto &[c, v] : res) {
        if (v.first != 'R')
            continue;
        refused++;
        auto cr = creator.find(v.second);
        ASSERT_NE(cr, creator.end()) << std::hex << c;
        auto a = name(c), b = name(cr->second);
        EXPECT_EQ(hfs_unicode_compare(a.data(), 2, b.data(), 2), 0) << std::hex << "U+" << c << " was refused as U+" << cr->second;
    }
    // Without enough refusals the loop above would have proved nothing about case folding.
    EXPECT_GT(refused, 200u);
    // The kernel's keys, in its order, ascend strictly by the table.
    hfs_kit::Opened o;
    ASSERT_TRUE(hfs_kit::open_device(image, &o));
    ASSERT_EQ(hfs_kit::open_slice(&o), 0);
    hfsp_catalog_key key;
    // The names lie in the directory "o" of the root, and its id is needed to find them in the
    // catalog.
    hfs_catalog_key_init(HFSP_ROOT_FOLDER_ID, "o", &key);
    hfs_btree_iter *it;
    ASSERT_EQ(hfs_btree_iter_create(o.vol.catalog, &it), 0);
    hfs_record r;
    ASSERT_EQ(hfs_btree_search(it, reinterpret_cast<uint8_t *>(&key), hfs_catalog_key_bytes(&key), &r), 0);
    uint32_t dir = be32(r.data, offsetof(hfsp_folder, folder_id));
    hfs_btree_iter_free(it);
    struct Walk {
        uint32_t dir;
        std::vector<std::vector<uint8_t>> names;
    } w{dir, {}};
    auto take = [](void *arg, const hfs_record *rec, int *stop) {
        Walk *w = static_cast<Walk *>(arg);
        uint32_t parent = be32(rec->key, offsetof(hfsp_catalog_key, parent_id));
        // Catalog keys are ordered by parent id before name, so the first larger parent means that
        // the directory is finished.
        if (parent > w->dir) {
            *stop = 1;
            return 0;
        }
        uint16_t n = be16(rec->key, offsetof(hfsp_catalog_key, name_length));
        // The record with an empty name is the directory's own thread record and no entry. Names
        // are kept as raw big-endian units, two bytes each.
        if (parent == w->dir && n)
            w->names.emplace_back(rec->key + offsetof(hfsp_catalog_key, name), rec->key + offsetof(hfsp_catalog_key, name) + 2 * n);
        return 0;
    };
    hfsp_catalog_key start;
    // An empty name sorts before all others of the same parent, so the walk starts at the
    // directory's first record.
    hfs_catalog_key_init(dir, "", &start);
    ASSERT_EQ(hfs_catalog_iterate_from(&o.vol, &start, take, &w), 0);
    // Each unit that was not refused must have left exactly one name in the directory.
    EXPECT_EQ(w.names.size(), res.size() - refused);
    // The comparison is transitive only if the table is sound, so neighbours are what is tested: a
    // result of 0 would mean that the kernel keeps apart two names the table takes for equal.
    for (size_t i = 1; i < w.names.size(); i++) {
        auto &a = w.names[i - 1], &b = w.names[i];
        ASSERT_LT(hfs_unicode_compare(a.data(), static_cast<uint32_t>(a.size() / 2), b.data(), static_cast<uint32_t>(b.size() / 2)), 0)
            << "keys " << i - 1 << " and " << i;
    }
    cleanup(run);
    unlink(image.c_str());
}

} // namespace
