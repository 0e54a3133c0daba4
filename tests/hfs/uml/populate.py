# Populates a freshly mounted kit image through Linux's hfsplus driver.
import os, sys
mnt, work = sys.argv[1], sys.argv[2]
os.makedirs(mnt + "/dir/sub/deeper")
with open(mnt + "/dir/small.txt", "w") as f:
    f.write("small\n")
with open(mnt + "/dir/big.bin", "wb") as f:
    f.write(bytes((i * 7 + 3) & 255 for i in range(200000)))
with open(mnt + "/top.txt", "w") as f:
    f.write("top\n")
os.chmod(mnt + "/top.txt", 0o600)
os.chown(mnt + "/top.txt", 1234, 567)
os.link(mnt + "/dir/small.txt", mnt + "/dir/sub/hardlink.txt")
# A link in the root: converted before its inode file in the private directory.
os.link(mnt + "/top.txt", mnt + "/top-link.txt")
os.symlink("../small.txt", mnt + "/dir/sub/link")
os.symlink("/nowhere/at/all", mnt + "/dangling")
with open(mnt + "/attrs.txt", "w") as f:
    f.write("attributes\n")
os.setxattr(mnt + "/attrs.txt", "user.hundred", b"h" * 100)
os.setxattr(mnt + "/attrs.txt", "user.three-thousand", bytes(i & 255 for i in range(3000)))
for i in range(60):
    with open(mnt + "/gone%02d" % i, "w") as f:
        f.write("g" * (i * 100))
for i in range(60):
    os.unlink(mnt + "/gone%02d" % i)
for i in range(200):
    with open(mnt + "/dir/sub/deeper/f%03d" % i, "w") as f:
        f.write(str(i))
open(work + "/readback", "w").close()
