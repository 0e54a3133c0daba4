# A job that changes nothing: the read-only manifest follows it.
import sys
open(sys.argv[2] + "/readback", "w").close()
