#!/usr/bin/env bash
# Builds dkx_videobuf for one architecture against Debian's kernel headers
# (set up by scripts/setup.d/kernel.sh) with warnings as errors, then checks
# what modinfo shows of it.
#
#   build-module.sh amd64|arm64 OUTDIR [--with-test-modules]
#
# kbuild writes its objects beside the sources, so the sources are copied
# into OUTDIR first. --with-test-modules adds the interrupt injector that
# only the emulated-board test loads.
set -euo pipefail
arch=$1 out=$2 with_test=${3:-}
src=$(cd "$(dirname "$0")/.." && pwd)
cache=${KERNEL_CACHE:-/var/cache/lumivant/kernel}/current

make_args=(KCFLAGS=-Werror)
case $arch in
amd64) headers=$cache/headers-amd64 ;;
arm64) headers=$cache/headers-arm64
       make_args+=(ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu-) ;;
*) echo "build-module.sh: unknown architecture '$arch'" >&2; exit 2 ;;
esac
if [ ! -f "$headers/Makefile" ]; then
    echo "build-module.sh: no $arch kernel headers at $headers; run scripts/setup" >&2
    exit 1
fi

rm -rf "$out"
mkdir -p "$out"
cp "$src"/Kbuild "$src"/*.c "$src"/*.h "$out"/
if [ "$with_test" = --with-test-modules ]; then
    cp "$src"/guest/videobuf_kick.c "$out"/
    make_args+=(VIDEOBUF_KICK=m)
fi

make -s -C "$headers" M="$out" "${make_args[@]}" modules

ko=$out/dkx_videobuf.ko
fail=0
expect() { # field wanted
    local got
    got=$(modinfo -F "$1" "$ko" | tr '\n' ' ' | sed 's/ $//')
    if [ "$got" != "$2" ]; then
        echo "modinfo $1: got '$got', want '$2'" >&2
        fail=1
    fi
}
expect name dkx_videobuf
expect version 1.0
expect license GPL
expect depends ""
expect parm ""
if ! modinfo -F alias "$ko" | grep -qx 'of:N\*T\*Cqmz,dorniket_kx_videobuf'; then
    echo "modinfo alias: no OF alias of qmz,dorniket_kx_videobuf" >&2
    fail=1
fi
[ "$fail" = 0 ] || exit 1
echo "build-module.sh: $arch $(modinfo -F vermagic "$ko")"
