#!/bin/sh
# A VM testbed's first process. Mounts what a job needs, runs the job found on
# the second disk with its output on the second serial port (the host reads
# it as it comes), and powers the VM off. A job that hangs is ended by the
# host, which kills the VM. vm.py installs it with each name between @ signs
# filled in from its constants and the job's (job.py), so both sides agree.
#
# A mark in the job's folder changes that: @INTERACTIVE@, a shell whose
# terminal is the console, which the host connects to the user's. /tmp is on
# the root disk, which is the run's own copy: a run may move the image's
# files there (the ready Wine prefix) instead of copying them, and a run
# whose state the host keeps finds it there.
@ENVIRONMENT@

mountpoint -q /proc || mount -t proc proc /proc
mountpoint -q /sys || mount -t sysfs sysfs /sys
mountpoint -q /dev || mount -t devtmpfs devtmpfs /dev
mountpoint -q /run || mount -t tmpfs tmpfs /run
stty -F @JOB_PORT@ raw -echo 2>/dev/null

report() {
    printf '%s%s\n' '@STATUS@' "$*" > @JOB_PORT@
}

mkdir -p @JOB_DIR@
if mount @JOB_DEVICE@ @JOB_DIR@; then
    mkdir -p "$HOME"
    report "@UP@$(cut -d' ' -f1 /proc/uptime) s"
    if [ -e @JOB_DIR@/@INTERACTIVE@ ]; then
        stty -F @CONSOLE@ sane 2>/dev/null
        setsid --ctty --wait /bin/sh -c 'cd @JOB_DIR@ && exec /bin/sh ./@JOB_SCRIPT@' \
            < @CONSOLE@ > @CONSOLE@ 2>&1
    else
        (cd @JOB_DIR@ && exec /bin/sh ./@JOB_SCRIPT@) > @JOB_PORT@ 2>&1 < /dev/null
    fi
    report "@EXIT@$?"
    umount @JOB_DIR@
else
    report "@EXIT@125 (the job disk did not mount)"
fi
# The root disk left clean: a boot from it then has no journal to replay.
sync
mount -o remount,ro / 2>/dev/null
echo o > /proc/sysrq-trigger
sleep 60
