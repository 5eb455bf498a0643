#!/bin/busybox sh
# The guest's init: device nodes, the SCSI drivers, the drives, the check, then power off.
# Whatever happens, the last line the host looks for comes from guest_check or from here.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /tmp
echo "GUEST STARTED"

for module in $(cat /modules/order); do
    insmod "/modules/$module.ko" || echo "GUEST FAIL insmod $module"
done

# The adapters scan their targets on their own time; wait for every drive's two nodes.
wanted=$(cat /drives)
tries=0
while [ "$(ls /dev/sr* 2>/dev/null | wc -l)" -lt "$wanted" ] ||
      [ "$(ls /dev/sg* 2>/dev/null | wc -l)" -lt "$wanted" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 150 ]; then
        echo "GUEST FAIL only these nodes appeared: $(ls /dev/sr* /dev/sg* 2>/dev/null)"
        break
    fi
    usleep 200000
done

/guest_check /guest.conf /vdrive || echo "GUEST RESULT FAIL guest_check exited with $?"
sync
poweroff -f
