#!/usr/bin/env python3
"""After the host firmware's start-up with linkpeer's store and a register
file, the image pipeline's tables are in the file: both LUTs on with 1024
entries holding the factory master curve, unity lens shading, the knee's
unity gains with WDR off, the multi-colour words of the factory mode, and
the defect table of the flip read from Linux's persistent store."""
import argparse
import os
import shutil
import struct
import sys
import tempfile

sys.dont_write_bytecode = True  # no cache beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import link_e2e as e2e  # noqa: E402

check = e2e.check
ISPS = (0x80400000, 0x80420000)


def golden(tables, name):
    words = []
    with open(os.path.join(tables, name + ".tbl")) as f:
        data = False
        for line in f:
            if not data:
                data = line.startswith("data ")
                continue
            words.append(int(line.split()[1], 16))
    return words


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--firmware", required=True)
    ap.add_argument("--linkpeer", required=True)
    ap.add_argument("--tables", required=True, help="the golden tables of gen_maths_tables.py")
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="tables-e2e-")
    store = os.path.join(tmp, "store")
    os.makedirs(os.path.join(store, "persistent"))
    # A defect table for flip 0 (the factory flip): two pixels and the end mark.
    table = [0xAFFE0003, 0x00120345, 0x07000101, 0x07FF1FFF]
    with open(e2e.store_file(store, "dpc_table_0", persistent=True), "wb") as f:
        f.write(struct.pack("<4I", *table))
    sock = os.path.join(tmp, "link")
    window = os.path.join(tmp, "fpga")
    record = os.path.join(tmp, "record")
    fw, fd, _ = e2e.start_firmware(a.firmware, ["--link", sock, "--fpga", window])
    try:
        s = e2e.Session(a.linkpeer, sock, record, store)
        check(s.wait_started(), "console 2 answers once the firmware has started")
        with open(window, "rb") as f:
            regs = f.read()

        def words(address, count=1):
            o = address - 0x80400000
            return list(struct.unpack_from("<%dI" % count, regs, o))

        master = golden(a.tables, "lut_samples_factory")
        for n, isp in enumerate(ISPS):
            lut = isp + 0x10000
            check(words(lut + 0x4000) == [3], "chain %d: LUT on with 1024 entries: %r" % (n, words(lut + 0x4000)))
            for c, colour in enumerate(("red", "green", "blue")):
                check(words(lut + 0x1000 * c, 1024) == master,
                      "chain %d: the %s table is the factory master curve" % (n, colour))
            check(words(isp + 0x1000, 128) == [16384] * 128, "chain %d: unity lens shading" % n)
            check(words(isp + 0x8000, 1024) == [16384] * 1024, "chain %d: the knee's unity gains" % n)
            check(words(isp + 0xc000)[0] & 1 == 0, "chain %d: WDR off" % n)
            check(words(isp + 0x2f84) == [2], "chain %d: multi-colour mode 2" % n)
            check(words(isp + 0x2f00, 24) == [0x40000000] * 24,
                  "chain %d: 24 segments at unity saturation and no hue shift" % n)
        # The table's last entry went through the defect block, correction on.
        dpc = 0x80520000
        check(words(dpc + 0x2964) == [2] and words(dpc + 0x2968) == [0x07FF1FFF],
              "the defect table was written: index %r entry %r" % (words(dpc + 0x2964), words(dpc + 0x2968)))
        check(words(dpc + 0x2900)[0] & 1 == 1 and words(dpc + 0x295c)[0] & 2 == 2, "defect correction on")
        rc, _, err = s.finish(b"!close\n")
        check(rc == 0 and fw.wait(timeout=30) == 0, "the link closes and the firmware ends with 0")

        reads = []
        for fields in e2e.record_lines(record):
            if fields[0] == "<" and fields[1] == "RPMSG_CONFIG_INFO":
                b = bytes.fromhex(fields[2])
                reads.append((b[12:].split(b"\0")[0].decode(), b[8] & 1))
        check(("dpc_table_0", 1) in reads, "the persistent read of dpc_table_0: %r" % reads)
    finally:
        if fd >= 0:
            os.close(fd)
        if fw.poll() is None:
            fw.kill()
            fw.wait()
        if not e2e.failures:
            shutil.rmtree(tmp, ignore_errors=True)
    if e2e.failures:
        print("%d check(s) failed" % len(e2e.failures), file=sys.stderr)
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
