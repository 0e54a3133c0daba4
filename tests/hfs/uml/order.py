# Creates "x" + c with O_EXCL for every BMP unit c but surrogates and '/',
# recording for each whether it was created or refused and the inode its
# name reaches.
import os, sys
mnt, work = sys.argv[1], sys.argv[2]
d = mnt + "/o"
os.mkdir(d)
out = []
for c in range(1, 0x10000):
    if 0xD800 <= c <= 0xDFFF or c == 0x2F:
        continue
    p = d + "/x" + chr(c)
    try:
        os.close(os.open(p, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))
        how = "C"
    except FileExistsError:
        how = "R"
    except OSError as e:
        out.append("%04x E %d" % (c, e.errno))
        continue
    out.append("%04x %s %d" % (c, how, os.stat(p).st_ino))
with open(work + "/order.txt", "w") as f:
    f.write("\n".join(out) + "\n")
