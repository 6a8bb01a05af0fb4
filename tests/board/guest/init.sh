#!/bin/busybox sh
# /init of the board test's initramfs: bring up i2c, run the cases, power off.
/bin/busybox --install -s /bin
export PATH=/bin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
# Every i2c-dev node lives in /devall; /dev holds only the ones a case shows the tool.
mount -t devtmpfs devtmpfs /devall
exec </devall/console >/devall/console 2>&1
mount -t tmpfs tmpfs /dev
mknod /dev/null c 1 3
for module in /lib/modules/*.ko; do insmod "$module" || echo "BOARD: insmod $module failed"; done
for _ in $(seq 50); do [ -e /devall/i2c-1 ] && break; sleep 0.1; done
sh /cases.sh
reboot -f
