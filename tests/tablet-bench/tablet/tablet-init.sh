#!/bin/sh
# PID 1 of the simulated tablet, started in fresh mount, PID and UTS namespaces inside the tablet's
# network namespace. It uses the machine's tools only until pivot_root; from then on only the
# tablet root exists here. Nothing mounted here is visible outside these namespaces.
set -eu
: "${BENCH_DIR:?}" "${BENCH_DISK_DEV:?}" "${BENCH_PART_DEVS:?}" "${BENCH_ROOT_PART:?}"
: "${BENCH_ROOT_MODE:?}" "${BENCH_UINPUT:?}"

newroot=$BENCH_DIR/mnt

mount --make-rprivate /
# The root partition must be mounted from the name /dev/mmcblk0pN so that the mount table shows
# the same source a tablet shows; that name exists only on this private /dev.
mount -t tmpfs -o mode=0755,nosuid tabletdev /dev
mknod -m 0660 /dev/mmcblk0 b "${BENCH_DISK_DEV%:*}" "${BENCH_DISK_DEV#*:}"
n=1
for majmin in $BENCH_PART_DEVS; do
  mknod -m 0660 "/dev/mmcblk0p$n" b "${majmin%:*}" "${majmin#*:}"
  n=$((n + 1))
done
mknod -m 0666 /dev/null c 1 3
mknod -m 0666 /dev/zero c 1 5
mknod -m 0666 /dev/full c 1 7
mknod -m 0666 /dev/random c 1 8
mknod -m 0666 /dev/urandom c 1 9
mknod -m 0666 /dev/tty c 5 0
if [ "$BENCH_UINPUT" = yes ]; then mknod -m 0660 /dev/uinput c 10 223; fi
ln -s /proc/self/fd /dev/fd
ln -s pts/ptmx /dev/ptmx
mkdir /dev/pts /dev/shm

mount -t ext4 -o "$BENCH_ROOT_MODE" "/dev/mmcblk0p$BENCH_ROOT_PART" "$newroot"
# No background inode-table initialisation: the bench's file systems are made lazily, and a
# tablet's home is not, so nothing but the system under test writes to it.
mount -t ext4 -o rw,nosuid,nodev,noinit_itable /dev/mmcblk0p4 "$newroot/home"
mount --move /dev "$newroot/dev"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$newroot/dev/pts"
mount -t tmpfs -o mode=1777,nosuid,nodev shm "$newroot/dev/shm"
mount -t proc -o nosuid,nodev,noexec proc "$newroot/proc"
mount --bind "$BENCH_DIR/cmdline" "$newroot/proc/cmdline"
mount --bind "$BENCH_DIR/sys" "$newroot/sys"
mount -t tmpfs -o mode=0755,nosuid,nodev run "$newroot/run"
mkdir -p "$newroot/run/sshd" "$newroot/run/systemd/system" "$newroot/run/tablet-bench"
chmod 0755 "$newroot/run/sshd"
mount --bind "$BENCH_DIR/state" "$newroot/run/tablet-bench"
mount -t tmpfs -o mode=1777,nosuid,nodev tmp "$newroot/tmp"
# The status files an Android first boot leaves in /run, healthy or still starting.
case ${BENCH_ANDROID:-} in
healthy)
  mkdir -p "$newroot/run/verdane" "$newroot/run/vd-session"
  : >"$newroot/run/verdane/android-ready"
  echo android >"$newroot/run/vd-session/state"
  printf 'selected=gpu\nreason=probe-passed\n' >"$newroot/run/verdane/gpu-status"
  ;;
half-started)
  mkdir -p "$newroot/run/vd-session"
  echo starting >"$newroot/run/vd-session/state"
  ;;
esac
hostname reMarkable
# A host key the bench made after a reset stands in for the root's own, the same on either slot.
if [ -n "${BENCH_HOST_KEY:-}" ]; then
  mount --bind "$BENCH_HOST_KEY" "$newroot/etc/ssh/ssh_host_ed25519_key"
  mount --bind "$BENCH_HOST_KEY.pub" "$newroot/etc/ssh/ssh_host_ed25519_key.pub"
fi

cd "$newroot"
pivot_root . .
umount -l .
cd /
exec /usr/sbin/sshd -D -f /etc/ssh/sshd_config -E /run/tablet-bench/sshd.log
