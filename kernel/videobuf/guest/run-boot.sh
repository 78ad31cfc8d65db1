#!/usr/bin/env bash
# Boots Debian's arm64 kernel under qemu-system-aarch64 (software
# emulation) with the camera's video buffer binding in the device tree,
# loads the module built by scripts/build-module.sh and runs the guest test
# in an initramfs.
#
#   run-boot.sh MODULE_DIR WORK_DIR [full|probe-fail]
#
# QEMU exits 0 on power-off and on panic alike, so the verdict is the
# marker line on the console; any Oops, BUG, kernel warning or slab report
# fails the run too. The console log stays in WORK_DIR/console.log.
set -euo pipefail
module_dir=$(cd "$1" && pwd)
work=$2
mode=${3:-full}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
cache=${KERNEL_CACHE:-/var/cache/lumivant/kernel}/current
boot_timeout=${VIDEOBUF_BOOT_TIMEOUT:-240}

for f in "$cache/Image" "$cache/busybox" "$module_dir/dkx_videobuf.ko" "$module_dir/videobuf_kick.ko"; do
    if [ ! -e "$f" ]; then
        echo "run-boot.sh: missing $f (run scripts/setup and the arm64 module build)" >&2
        exit 1
    fi
done

rm -rf "$work"
mkdir -p "$work/rootfs"/{bin,dev,lib,proc,sys,tmp}
work=$(cd "$work" && pwd)

# The board: QEMU's own virt device tree (dumped with the same CPU, memory
# and CPU count as the boot) plus the camera's binding.
machine=(-cpu cortex-a53 -m 512 -smp 2 -nographic -nic none)
if ! qemu-system-aarch64 -M virt,dumpdtb="$work/virt.dtb" "${machine[@]}" >"$work/dumpdtb.log" 2>&1; then
    cat "$work/dumpdtb.log" >&2
    exit 1
fi
dtc -q -I dtb -O dts -o "$work/virt.dts" "$work/virt.dtb"
cat "$work/virt.dts" "$here/videobuf.dtsi" > "$work/board.dts"
if [ "$mode" = probe-fail ]; then
    cat "$here/missing-rd-ch1.dtsi" >> "$work/board.dts"
fi
dtc -q -I dts -O dtb -o "$work/board.dtb" "$work/board.dts"

# The initramfs: static busybox, the modules, the test program, /init.
aarch64-linux-gnu-gcc -static -O2 -Wall -Wextra -Werror -I"$src" \
    -o "$work/rootfs/bin/videobuf_guest_test" "$here/videobuf_guest_test.c"
cp "$cache/busybox" "$work/rootfs/bin/busybox"
cp "$here/init" "$work/rootfs/init"
chmod 0755 "$work/rootfs/init"
cp "$module_dir/dkx_videobuf.ko" "$module_dir/videobuf_kick.ko" "$work/rootfs/lib/"
(cd "$work/rootfs" && find . | cpio -o -H newc --quiet -R 0:0 | gzip -1 > "$work/initrd.gz")

rc=0
timeout --kill-after=10 "$boot_timeout" qemu-system-aarch64 -M virt "${machine[@]}" -no-reboot \
    -kernel "$cache/Image" -initrd "$work/initrd.gz" -dtb "$work/board.dtb" \
    -append "console=ttyAMA0 quiet panic=-1 oops=panic slub_debug=FZPU videobuf_test=$mode" \
    </dev/null > "$work/console.log" 2>&1 || rc=$?

log=$work/console.log
verdict=ok
if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    echo "run-boot.sh: no power-off within ${boot_timeout}s" >&2
    verdict=fail
elif [ "$rc" != 0 ]; then
    echo "run-boot.sh: qemu exited with $rc" >&2
    verdict=fail
fi
if ! grep -q "^videobuf-guest: PASS mode=$mode rc=0" "$log"; then
    echo "run-boot.sh: no pass verdict on the console" >&2
    verdict=fail
fi
# Kernel trouble: oopses, BUG:/kernel BUG, slab reports ("BUG kmalloc-64 ..."),
# WARN() splats, panics. The guest test never prints these words.
if grep -nE 'Oops|(^|[^A-Za-z])BUG[: ]|WARNING:|Kernel panic|Call trace:|Unable to handle kernel|INFO: ' "$log" >&2; then
    echo "run-boot.sh: kernel trouble on the console" >&2
    verdict=fail
fi

if [ "$verdict" != ok ]; then
    echo "---- console ($log) ----" >&2
    tail -n 300 "$log" >&2
    exit 1
fi
grep -E '^videobuf-guest: ' "$log"
echo "run-boot.sh: $mode passed"
