# One line per path below a mounted volume: type, mode, owner, links, inode,
# size, sha256 of the data, symlink target, user.* attributes (name=hex).
import hashlib, os, stat, sys
root = sys.argv[1]
for dirpath, dirs, files in os.walk(root):
    dirs.sort()
    for name in sorted(dirs + files):
        p = os.path.join(dirpath, name)
        rel = os.path.relpath(p, root)
        if rel.startswith("\u2400") or rel.startswith(".HFS+ Private"):
            continue
        st = os.lstat(p)
        kind = "dir" if stat.S_ISDIR(st.st_mode) else "symlink" if stat.S_ISLNK(st.st_mode) else "file"
        digest, target = "-", "-"
        if kind == "file":
            with open(p, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
        if kind == "symlink":
            target = os.readlink(p)
        attrs = []
        if kind != "symlink":
            try:
                names = sorted(os.listxattr(p))
            except OSError:
                # hfsplus answers ENODATA for an object that never had attributes.
                names = []
            for a in names:
                if a.startswith("user."):
                    attrs.append(a + "=" + os.getxattr(p, a).hex())
        print("\t".join([rel, kind, "%o" % stat.S_IMODE(st.st_mode), str(st.st_uid), str(st.st_gid),
                         str(st.st_nlink), str(st.st_ino), str(st.st_size), digest, target,
                         ",".join(attrs) or "-"]))
