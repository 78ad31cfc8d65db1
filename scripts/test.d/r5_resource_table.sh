#!/usr/bin/env bash
# The bare-metal image carries the resource table that Linux's remoteproc
# reads: a section of its own, 256 bytes, 256-byte aligned, with the bytes of
# one RPMsg virtio device and two host-placed vrings.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build_root=${BUILD_ROOT:-$top/build}
elf=$build_root/r5/firmware/lumivant-firmware.elf
[ -f "$elf" ] || { echo "r5_resource_table: $elf missing" >&2; exit 1; }

python3 - "$elf" <<'PY'
import struct, subprocess, sys, tempfile, os
elf = sys.argv[1]
out = subprocess.run(["arm-none-eabi-readelf", "-S", "-W", elf], check=True,
                     capture_output=True, text=True).stdout
row = [l for l in out.splitlines() if " .resource_table " in l]
if not row:
    sys.exit("r5_resource_table: no .resource_table section")
f = row[0].split("]", 1)[1].split()
addr, size, align = int(f[2], 16), int(f[4], 16), int(f[-1])
errors = []
if size != 256:
    errors.append("size %d, not 256" % size)
if addr % 256 or align < 256:
    errors.append("address 0x%x / alignment %d, not 256-aligned" % (addr, align))
with tempfile.TemporaryDirectory() as d:
    raw = os.path.join(d, "rsc.bin")
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", "--only-section=.resource_table", elf, raw],
                   check=True)
    data = open(raw, "rb").read()
expect = bytearray(256)
struct.pack_into("<4I8I", expect, 0, 1, 1, 0, 0, 48, 0, 0, 0, 0, 0, 0, 0)
struct.pack_into("<6I4B", expect, 48, 3, 7, 0, 1, 0, 0, 0, 2, 0, 0)
struct.pack_into("<5I5I", expect, 76, 0xffffffff, 4096, 256, 1, 0, 0xffffffff, 4096, 256, 2, 0)
if data != bytes(expect):
    errors.append("bytes differ: %s" % data.hex())
if errors:
    sys.exit("r5_resource_table: " + "; ".join(errors))
print("r5_resource_table: present, 256 bytes at 0x%x, aligned %d" % (addr, align))
PY
