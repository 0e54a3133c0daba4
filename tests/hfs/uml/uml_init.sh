#!/bin/sh
# Init process of a user-mode Linux run over the host's tree: loads the HFS
# Plus driver, mounts /dev/ubda at WORK/mnt, runs one job script, writes
# WORK/done and powers off. WORK, JOB and OPTS come from the kernel command line.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev 2>/dev/null
for a in $(cat /proc/cmdline); do
  case "$a" in
    work=*) WORK="${a#work=}" ;;
    job=*) JOB="${a#job=}" ;;
    opts=*) OPTS="${a#opts=}" ;;
  esac
done
M=/usr/lib/uml/modules/$(uname -r)/kernel
status=ok
insmod $M/drivers/cdrom/cdrom.ko 2>/dev/null
insmod $M/fs/nls/nls_utf8.ko 2>/dev/null
insmod $M/fs/hfsplus/hfsplus.ko || status="fail insmod"
mkdir -p "$WORK/mnt"
if [ "$status" = ok ]; then
  mount -t hfsplus -o "$OPTS" /dev/ubda "$WORK/mnt" || status="fail mount"
fi
if [ "$status" = ok ]; then
  python3 "$JOB" "$WORK/mnt" "$WORK" > "$WORK/job.log" 2>&1 || status="fail job"
  umount "$WORK/mnt" || status="fail umount"
fi
if [ "$status" = ok ] && [ -f "$WORK/readback" ]; then
  mount -t hfsplus -o ro,"$OPTS" /dev/ubda "$WORK/mnt" || status="fail ro mount"
  if [ "$status" = ok ]; then
    python3 "$(dirname "$JOB")/manifest.py" "$WORK/mnt" > "$WORK/manifest.txt" 2>>"$WORK/job.log" || status="fail manifest"
    umount "$WORK/mnt"
  fi
fi
echo "$status" > "$WORK/done"
sync
echo o > /proc/sysrq-trigger
sleep 10
