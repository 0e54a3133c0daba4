// nxtool clone IMG SRC DST [-v INDEX]: clones the object at SRC (a file
// shares its data, a directory's whole tree is cloned) as DST, whose
// parent must exist and whose name must be free.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nx/core_errors.h"
#include "nx/fs_clone.h"
#include "nx/fs_inode.h"
#include "nx/nx.h"
#include "tests/tools/records/nxtool_volume.h"

int cmd_clone(int argc, char **argv)
{
    int index;
    if (!nxtool_volume_tail(argc, argv, 3, &index))
        return 2;
    std::string dst(argv[2]);
    while (dst.size() > 1 && dst.back() == '/')
        dst.pop_back();
    const size_t slash = dst.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : dst.substr(0, slash);
    const std::string name = slash == std::string::npos ? dst : dst.substr(slash + 1);
    if (name.empty() || name == "/")
        return nxtool_fail("clone", ZE_EEXIST);
    nx_vol_session s;
    if (nxtool_open_volume(argv[0], index, true, &s))
        return 1;
    jobj_inode_t *src = nullptr, *dir = nullptr;
    int err = nxtool_lookup_path(s.fs, argv[1], &src);
    if (!err)
        err = nxtool_lookup_path(s.fs, parent.c_str(), &dir);
    if (!err && !inode_is_dir(dir))
        err = ZE_ENOTDIR;
    if (!err) {
        // The source holds still while it is cloned.
        inode_wrlock(src);
        jobj_inode_t *c = fs_obj_clone(s.fs, dir, reinterpret_cast<const uint8_t *>(name.data()), name.size() + 1, src,
                                       nullptr, &err, 0);
        inode_unlock(src);
        if (c)
            std::printf("cloned %s to %s (inode %llu)\n", argv[1], dst.c_str(), (unsigned long long)c->hdr.oid);
        inode_release(c);
    }
    inode_release(src);
    inode_release(dir);
    const int status = err ? nxtool_fail("clone", err) : 0;
    nxtool_close_volume(&s);
    return status;
}
