#!/usr/bin/env python3
"""lumivant-firmware --fpga FILE --link PATH with linkpeer: after start-up on
factory settings, the register window holds both ISPs' fixed geometry and the
words of each chain's factory settings."""
import argparse
import os
import shutil
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import link_e2e as le  # noqa: E402

WINDOW = 0x80400000
ISP = (0x80400000, 0x80420000)
SENSOR_ITF = 0x80500000

GEOMETRY = {0x0410: 1936, 0x0414: 1088, 0x0408: 0, 0x040c: 0,
            0x1204: 0xfffffc38, 0x1208: 544, 0x120c: 1888, 0x1210: 1888,
            0x059c: 1920, 0x05a0: 1080, 0x0594: 8, 0x0598: 4,
            0x2310: 1920, 0x2314: 1080, 0x2308: 8, 0x230c: 4, 0x05a4: 4}

# Factory settings of either half, as the ISP registers hold them.
FACTORY = {
    0x0400: 0x697,            # ISP control, legal range
    0x0404: 0x40,             # acquisition: Bayer pattern 0
    0x2700: 0x31,             # black level and flare on, video-mode bits
    0x2728: 0, 0x272c: 1, 0x2730: 1, 0x2734: 0,   # black: green 1 on sites 1 and 2
    0x2758: 0, 0x275c: 0, 0x2760: 0, 0x2764: 0,   # flare
    # Filter: denoise 12 (row 12-17), detail 18.
    0x2534: 44, 0x2530: 26, 0x2528: 13, 0x252c: 5,
    0x253c: 16, 0x2540: 12, 0x2544: 10, 0x2548: 6, 0x254c: 2,
    0x2500: 0x4f3,
    # BT.709 in legal range: luma x 877/1024, chroma x 897/1024, 14 bits.
    0x0570: 0x2e9, 0x0574: 0x9cc, 0x0578: 0xfd, 0x057c: 0x3e67, 0x0580: 0x3a9a,
    0x0584: 0x702, 0x0588: 0x702, 0x058c: 0x39a4, 0x0590: 0x3f5d,
    0x056c: 64,
    # Master black 0: offsets 0, gains 1.0.
    0x0420: 0, 0x0424: 0, 0x0428: 0, 0x042c: 4096, 0x0430: 4096, 0x0434: 4096,
    # Colour processing: on, legal range; contrast and saturation 1.0.
    0x06b0: 1, 0x06b4: 128, 0x06b8: 0, 0x06bc: 128, 0x06c0: 0,
    # The default profile's (D65) correction matrix, 16 bits each, and its
    # zero offsets.
    0x05d0: 0x1897, 0x05d4: 0xf59f, 0x05d8: 0x01ca, 0x05dc: 0xfd6f, 0x05e0: 0x14c0,
    0x05e4: 0xfdd1, 0x05e8: 0x0388, 0x05ec: 0xf4ff, 0x05f0: 0x1779,
    0x0648: 0, 0x064c: 0, 0x0650: 0,
}
# The default profile's preset gains (red, green, blue) for the live chain.
D65_GAINS = (430, 256, 436)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--firmware", required=True)
    ap.add_argument("--linkpeer", required=True)
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="isp-e2e-")
    store = os.path.join(tmp, "store")
    os.mkdir(store)
    sock = os.path.join(tmp, "link")
    window = os.path.join(tmp, "fpga.bin")
    record = os.path.join(tmp, "record")
    # A black scene gives the white balance nothing to measure, so the gains
    # stay as start-up set them however many frames pass before the ping.
    fw, fd, _ = le.start_firmware(a.firmware, ["--link", sock, "--fpga", window, "--scene", "black"])
    try:
        s = le.Session(a.linkpeer, sock, record, store)
        le.check(s.wait_started(), "console 2 answers once the firmware has started")
        # The first ping after the start-up's play state: the pipeline is set.
        le.check(len(le.wait_pings(record, 1, 30)) >= 1, "the heartbeat runs after start-up")
        with open(window, "rb") as f:
            regs = f.read()
        chain = open(le.store_file(store, "chain_settings"), "rb").read()
        rc, _, err = s.finish(b"!close\n")
        le.check(rc == 0 and fw.wait(timeout=30) == 0, "the link closes and the firmware ends with 0")
    finally:
        if fd >= 0:
            os.close(fd)
        if fw.poll() is None:
            fw.kill()
            fw.wait()

    def word(address):
        o = address - WINDOW
        return int.from_bytes(regs[o:o + 4], "little")

    for n, base in enumerate(ISP):
        for off, want in list(GEOMETRY.items()) + list(FACTORY.items()):
            got = word(base + off)
            le.check(got == want, "ISP %d register 0x%04x: 0x%08x, expected 0x%08x" % (n, off, got, want))

    # White-balance gains: the live half's come from the sensor's default
    # profile and go to the sensor interface; the playback half's are 1.0 in
    # its own ISP.
    red, green, blue = D65_GAINS
    le.check(struct.unpack_from("<HHH", chain, 16) == D65_GAINS, "half 0 stores the profile's gains")
    for off, want in ((0x70, red), (0x74, green), (0x78, green), (0x7c, blue)):
        got = word(SENSOR_ITF + off)
        le.check(got == want, "sensor interface gain 0x%02x: %d, expected %d" % (off, got, want))
    le.check(word(ISP[0] + 0x053c) == 0 and word(ISP[0] + 0x0538) == 0,
             "chain 0's own gain registers stay untouched")
    le.check(struct.unpack_from("<HHH", chain, 2320 + 16) == (256, 256, 256), "half 1 has unity gains")
    le.check(word(ISP[1] + 0x053c) == 0x01000100 and word(ISP[1] + 0x0538) == 0x01000100,
             "chain 1's gains 256 in its ISP: 0x%08x 0x%08x" % (word(ISP[1] + 0x053c), word(ISP[1] + 0x0538)))

    if le.failures:
        print("kept for inspection:", tmp, file=sys.stderr)
        print("%d check(s) failed" % len(le.failures), file=sys.stderr)
        return 1
    shutil.rmtree(tmp, ignore_errors=True)
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
