#!/usr/bin/env python3
"""Writes small files whose cost to decode is out of all proportion to their
size, for the test that holds the library's peak memory to stb_image's on
them and for the benchmark that times both (tests/test_reliability.cpp,
bench/bench_hostile.cpp).

    resource_files.py OUTDIR

jpeg-{30000x30000,46000x46000}-*: a grey frame of that size whose first
    Huffman code is invalid (or, at 46000 x 46000 progressive, too large for
    the decoder's own size check). The decoder refuses them at once; a
    decoder that prepares its planes before reading a scan pays for the
    whole declared size first.
jpeg-23000x23000-progressive-{ac-first,420-ac-first,420-luma-dc-first}-*:
    a progressive grey or 4:2:0 frame whose first scan does not write every
    coefficient: an AC scan, or a DC scan of luma alone, which leaves out the
    blocks that pad its MCUs; its first code is invalid. A decoder that
    clears the coefficients it has not written pays for the whole declared
    size first. (The size is near the largest whose RGBA output has fewer
    than 2^31 bytes: the library's own decoder leaves a larger frame to
    stb_image at its header.)
jpeg-23000x23000-progressive-scattered-ac-*: a grey progressive frame whose
    first scan puts one AC coefficient in every 16384th block (end-of-band
    runs skip the rest), then a DC scan whose first code is invalid: the
    writes land one per 2 MB, so a decoder whose planes sit on huge pages
    pays a whole huge page for each.
jpeg-dht-repeated.jpg: an 8 x 8 picture behind 64 KB of Huffman table
    segments, each redefining the same table.
jpeg-restart-every-mcu.jpg, jpeg-restart-every-mcu-empty.jpg: a 1200 x 1200
    grey frame with a restart marker after every MCU, the intervals holding
    one byte each or none at all (missing data reads as zeros).
jpeg-restart-every-mcu-progressive-40-refinements.jpg: the 1200 x 1200 grey
    frame, progressive, a restart marker after every MCU, one byte an
    interval, in a first DC scan and 40 DC refinement scans: 900,000
    intervals in 1.8 MB.
png-full-flush-every-3-bytes.png: 72 x 72 RGBA whose zlib stream is flushed
    (Z_FULL_FLUSH) after every 3 bytes of rows, so that it holds a deflate
    block, and an empty stored one, for every 3 bytes of picture.
"""
import os
import struct
import sys
import zlib


def segment(marker, body):
    return struct.pack(">BBH", 0xFF, marker, len(body) + 2) + body


# The example luma tables of the JPEG standard.
DC_COUNTS = [0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0]
DC_SYMBOLS = list(range(12))
AC_COUNTS = [0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D]
AC_SYMBOLS = bytes.fromhex(
    "01020300041105122131410613516107227114328191a1082342b1c11552d1f024"
    "33627282090a161718191a25262728292a3435363738393a434445464748494a53"
    "5455565758595a636465666768696a737475767778797a838485868788898a9293"
    "9495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9"
    "cad2d3d4d5d6d7d8d9dae1e2e3e4e5e6e7e8e9eaf1f2f3f4f5f6f7f8f9fa")


def dht(table_class, number, counts, symbols):
    return segment(0xC4, bytes([table_class << 4 | number] + counts) + bytes(symbols))


def grey_jpeg(sof, width, height, scan, data, tables=None, restart=0):
    """SOI, a DQT of ones, Huffman tables (the standard's by default), an
    optional restart interval, a one-component frame and one scan."""
    out = b"\xFF\xD8" + segment(0xDB, bytes([0]) + bytes([1] * 64))
    if tables is None:
        tables = dht(0, 0, DC_COUNTS, DC_SYMBOLS) + dht(1, 0, AC_COUNTS, AC_SYMBOLS)
    out += tables
    if restart:
        out += segment(0xDD, struct.pack(">H", restart))
    out += segment(sof, struct.pack(">BHHB", 8, height, width, 1) + bytes([1, 0x11, 0]))
    out += segment(0xDA, bytes([1, 1, 0x00]) + bytes(scan))
    return out + data + b"\xFF\xD9"


def progressive_jpeg(width, height, sampling, scans):
    """SOI, a DQT of ones, the standard's tables, a progressive frame of
    components 1, 2, ... with the given sampling bytes (all on table 0), and
    scans of (component ids, Ss, Se, Ah << 4 | Al, data)."""
    out = b"\xFF\xD8" + segment(0xDB, bytes([0]) + bytes([1] * 64))
    out += dht(0, 0, DC_COUNTS, DC_SYMBOLS) + dht(1, 0, AC_COUNTS, AC_SYMBOLS)
    frame = struct.pack(">BHHB", 8, height, width, len(sampling))
    for i, s in enumerate(sampling):
        frame += bytes([i + 1, s, 0])
    out += segment(0xC2, frame)
    for ids, ss, se, a, data in scans:
        header = bytes([len(ids)]) + b"".join(bytes([i, 0x00]) for i in ids)
        out += segment(0xDA, header + bytes([ss, se, a])) + data
    return out + b"\xFF\xD9"


# Tables of one code each, "0": a DC difference of 0 and an end of block, so
# that a block is two zero bits and an interval of one block is one byte.
ONE_CODE = dht(0, 0, [1] + [0] * 15, [0]) + dht(1, 0, [1] + [0] * 15, [0])
BASELINE_SCAN = [0, 63, 0]
FIRST_DC_SCAN = [0, 0, 0]
# Bits that match no code of the standard tables; 0xFF is stuffed.
BAD_CODE = b"\xFF\x00" * 3


class Bits:
    """Bits written most significant first, padded with ones and stuffed."""

    def __init__(self):
        self.value = 0
        self.count = 0

    def put(self, value, count):
        self.value = self.value << count | value
        self.count += count

    def bytes(self):
        pad = (-self.count) % 8
        value = self.value << pad | ((1 << pad) - 1)
        return value.to_bytes((self.count + pad) // 8, "big").replace(b"\xFF", b"\xFF\x00")


def scattered_ac(size):
    """A first AC scan of one coefficient, then an end-of-band run of 16383
    blocks, over and over; then a DC scan with an invalid first code."""
    blocks = ((size + 7) // 8) ** 2
    bits = Bits()
    for _ in range(0, blocks, 16384):
        bits.put(0b00, 2)  # symbol 0x01: a coefficient of size 1
        bits.put(1, 1)
        bits.put(0b10, 2)  # symbol 0x00: end of band
        bits.put(0b01, 2)  # symbol 0xD0: an end-of-band run of 2^13 + 13 bits
        bits.put(8191, 13)
    ac = dht(1, 0, [0, 3] + [0] * 14, [0x01, 0xD0, 0x00])
    out = b"\xFF\xD8" + segment(0xDB, bytes([0]) + bytes([1] * 64))
    out += dht(0, 0, DC_COUNTS, DC_SYMBOLS) + ac
    out += segment(0xC2, struct.pack(">BHHB", 8, size, size, 1) + bytes([1, 0x11, 0]))
    out += segment(0xDA, bytes([1, 1, 0x00, 1, 63, 0x00])) + bits.bytes()
    out += segment(0xDA, bytes([1, 1, 0x00, 0, 0, 0x00])) + BAD_CODE
    return out + b"\xFF\xD9"


def restart_intervals(blocks, interval_bytes):
    data = b""
    for i in range(blocks):
        data += interval_bytes
        if i + 1 < blocks:
            data += bytes([0xFF, 0xD0 + i % 8])
    return data


def full_flush_png(width, height):
    rows = b""
    for y in range(height):
        rows += b"\x00" + bytes((x * 7 + y * 13 + (x * y >> 3)) & 255 for x in range(4 * width))
    packer = zlib.compressobj(6)
    stream = b""
    for i in range(0, len(rows), 3):
        stream += packer.compress(rows[i:i + 3]) + packer.flush(zlib.Z_FULL_FLUSH)
    stream += packer.flush()

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(
            ">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", stream) + chunk(b"IEND", b"")


def files():
    yield "jpeg-30000x30000-baseline-bad-first-code.jpg", grey_jpeg(
        0xC0, 30000, 30000, BASELINE_SCAN, BAD_CODE)
    yield "jpeg-30000x30000-progressive-bad-first-code.jpg", grey_jpeg(
        0xC2, 30000, 30000, FIRST_DC_SCAN, BAD_CODE)
    yield "jpeg-46000x46000-progressive-outofmem.jpg", grey_jpeg(
        0xC2, 46000, 46000, FIRST_DC_SCAN, BAD_CODE)

    # A first scan that is not a whole first DC scan; a DC scan of every
    # component follows, so that the stream has data for each (the decoder
    # never reaches it).
    ac_first = ([1], 1, 63, 0x00, BAD_CODE)
    every_dc = ([1, 2, 3], 0, 0, 0x00, b"\x00" * 16)
    yield "jpeg-23000x23000-progressive-ac-first-bad-first-code.jpg", progressive_jpeg(
        23000, 23000, [0x11], [ac_first, ([1], 0, 0, 0x00, b"\x00" * 16)])
    yield "jpeg-23000x23000-progressive-420-ac-first-bad-first-code.jpg", progressive_jpeg(
        23000, 23000, [0x22, 0x11, 0x11], [ac_first, every_dc])
    yield "jpeg-23000x23000-progressive-420-luma-dc-first-bad-first-code.jpg", progressive_jpeg(
        23000, 23000, [0x22, 0x11, 0x11], [([1], 0, 0, 0x00, BAD_CODE), every_dc])

    # 2981 table segments of 22 bytes, the last of which the scan uses.
    tables = ONE_CODE * ((65536 - 200) // len(ONE_CODE))
    yield "jpeg-dht-repeated.jpg", grey_jpeg(0xC0, 8, 8, BASELINE_SCAN, b"\x00", tables=tables)

    blocks = (1200 // 8) ** 2
    yield "jpeg-restart-every-mcu.jpg", grey_jpeg(
        0xC0, 1200, 1200, BASELINE_SCAN, restart_intervals(blocks, b"\x00"), ONE_CODE, restart=1)
    yield "jpeg-restart-every-mcu-empty.jpg", grey_jpeg(
        0xC0, 1200, 1200, BASELINE_SCAN, restart_intervals(blocks, b""), ONE_CODE, restart=1)

    yield "jpeg-23000x23000-progressive-scattered-ac-bad-dc-code.jpg", scattered_ac(23000)

    # A first DC scan with a successive approximation bit, then 40 scans
    # refining it, each with a restart marker after every MCU.
    refinements = b"\xFF\xD8" + segment(0xDB, bytes([0]) + bytes([1] * 64)) + ONE_CODE
    refinements += segment(0xDD, struct.pack(">H", 1))
    refinements += segment(0xC2, struct.pack(">BHHB", 8, 1200, 1200, 1) + bytes([1, 0x11, 0]))
    refinements += segment(0xDA, bytes([1, 1, 0x00, 0, 0, 0x01])) + restart_intervals(blocks, b"\x00")
    for _ in range(40):
        refinements += segment(0xDA, bytes([1, 1, 0x00, 0, 0, 0x10])) + restart_intervals(blocks, b"\x00")
    yield "jpeg-restart-every-mcu-progressive-40-refinements.jpg", refinements + b"\xFF\xD9"

    yield "png-full-flush-every-3-bytes.png", full_flush_png(72, 72)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    os.makedirs(sys.argv[1], exist_ok=True)
    for name, data in files():
        with open(os.path.join(sys.argv[1], name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
