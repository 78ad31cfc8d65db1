#!/usr/bin/env bash
# Kernel headers for the dkx_videobuf module builds and the arm64 kernel that
# the emulated boot test runs.
#
# amd64: Debian's headers package of the current kernel ABI, installed.
# arm64: kernel image, headers and busybox-static downloaded and unpacked
# into a cache keyed by the ABI. The arm64 headers are never installed: that
# would pull in arm64 kbuild and compiler binaries. Their kbuild links point
# at the host's own linux-kbuild instead, which is why both use one ABI.
#
# Result: $KERNEL_CACHE/current -> <abi>/, holding
#   headers-amd64   the amd64 headers tree
#   headers-arm64   the unpacked arm64 headers tree
#   Image           the arm64 kernel
#   busybox         the static arm64 busybox
# Idempotent; only the first run per ABI touches the network.
set -euo pipefail

cache=${KERNEL_CACHE:-/var/cache/lumivant/kernel}
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
apt_get() { "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 "$@"; }

resolve_abi() {
    apt-cache depends linux-image-arm64:arm64 2>/dev/null |
        sed -n 's/.*Depends: linux-image-\([0-9.]*-[0-9]*\)-arm64.*/\1/p' | head -n1
}

# Fast path: a complete cache whose amd64 headers are installed. A newer
# ABI on the mirror does not matter until a fresh machine sets up.
if [ -f "$cache/current/.complete" ] &&
   [ -f "/usr/src/linux-headers-$(cat "$cache/current/abi")-amd64/Makefile" ]; then
    exit 0
fi

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${sudo_cmd[@]}" dpkg --add-architecture arm64
    apt_get update -q
fi

abi=$(resolve_abi)
if [ -z "$abi" ]; then
    apt_get update -q
    abi=$(resolve_abi)
fi
if [ -z "$abi" ]; then
    echo "setup.d/kernel.sh: cannot resolve the arm64 kernel ABI" >&2
    exit 1
fi

if ! dpkg-query -W -f='${Status}' "linux-headers-$abi-amd64" 2>/dev/null | grep -q 'install ok installed'; then
    apt_get install -y -q --no-install-recommends "linux-headers-$abi-amd64"
fi

dir="$cache/$abi"
if [ ! -f "$dir/.complete" ]; then
    echo "setup.d/kernel.sh: fetching arm64 kernel $abi"
    "${sudo_cmd[@]}" rm -rf "$dir"
    "${sudo_cmd[@]}" mkdir -p "$dir/debs" "$dir/root"
    "${sudo_cmd[@]}" chmod a+rwx "$dir/debs"    # apt downloads as _apt
    (cd "$dir/debs" && apt_get download \
        "linux-image-$abi-arm64:arm64" "linux-headers-$abi-arm64:arm64" "busybox-static:arm64")
    for deb in "$dir"/debs/*.deb; do
        "${sudo_cmd[@]}" dpkg -x "$deb" "$dir/root"
    done
    # The headers' scripts/ and tools/ are relative links into a
    # linux-kbuild tree beside them: use the host's amd64 one.
    "${sudo_cmd[@]}" mkdir -p "$dir/root/usr/lib"
    kbuild=$(readlink "$dir/root/usr/src/linux-headers-$abi-arm64/scripts")
    kbuild=${kbuild%/scripts}                 # ../../lib/linux-kbuild-X.Y
    "${sudo_cmd[@]}" ln -sfn "/usr/lib/$(basename "$kbuild")" "$dir/root/usr/lib/$(basename "$kbuild")"
    "${sudo_cmd[@]}" ln -sfn "root/usr/src/linux-headers-$abi-arm64" "$dir/headers-arm64"
    "${sudo_cmd[@]}" ln -sfn "/usr/src/linux-headers-$abi-amd64" "$dir/headers-amd64"
    "${sudo_cmd[@]}" ln -sfn "root/boot/vmlinuz-$abi-arm64" "$dir/Image"
    "${sudo_cmd[@]}" ln -sfn "root/bin/busybox" "$dir/busybox"
    # The image's own modules and board device trees are not needed (300 MB).
    "${sudo_cmd[@]}" rm -rf "$dir/debs" "$dir/root/lib/modules" "$dir/root/usr/lib/linux-image-$abi-arm64"
    echo "$abi" | "${sudo_cmd[@]}" tee "$dir/abi" >/dev/null
    "${sudo_cmd[@]}" touch "$dir/.complete"
fi
"${sudo_cmd[@]}" ln -sfn "$abi" "$cache/current"
