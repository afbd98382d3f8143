#!/bin/sh
# The test VM's first process. Mounts what a job needs, runs the job found on
# the second disk with its output on the second serial port (the host reads
# it as it comes), and powers the VM off. A job that hangs is ended by the
# host, which kills the VM.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
HOME=/root
LANG=C.UTF-8
export PATH HOME LANG

mountpoint -q /proc || mount -t proc proc /proc
mountpoint -q /sys || mount -t sysfs sysfs /sys
mountpoint -q /dev || mount -t devtmpfs devtmpfs /dev
mountpoint -q /run || mount -t tmpfs tmpfs /run
mount -t tmpfs -o size=1536m tmpfs /tmp
stty -F /dev/ttyS1 raw -echo 2>/dev/null

report() {
    printf 'expired-testbed: %s\n' "$*" > /dev/ttyS1
}

mkdir -p /mnt/job
if mount /dev/vdb /mnt/job; then
    report "up after $(cut -d' ' -f1 /proc/uptime) s"
    (cd /mnt/job && exec /bin/sh ./job.sh) > /dev/ttyS1 2>&1 < /dev/null
    report "job exit $?"
    umount /mnt/job
else
    report "job exit 125 (the job disk did not mount)"
fi
sync
echo o > /proc/sysrq-trigger
sleep 60
