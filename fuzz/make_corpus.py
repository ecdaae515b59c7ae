#!/usr/bin/env python3
"""Writes the fuzzers' seed corpus: small valid PNG, JPEG (baseline and
progressive) and BMP files, each made here byte by byte so the corpus needs
no other tool and covers the container variants the decoder has separate
paths for.

    make_corpus.py OUTDIR

OUTDIR/fuzz_pipeline/ gets every image behind 16 header bytes for each
filter (the layout fuzz_pipeline.cpp reads); OUTDIR/fuzz_filters/ gets a few
raw pictures for the workers, OUTDIR/fuzz_write_jpeg/ a few for the JPEG
writer, one for each way it turns bytes into pixels; OUTDIR/fuzz_metadata/
JPEG and PNG files carrying EXIF (with a thumbnail), ICC profiles and XMP in
each of the forms the companion library reads.
"""
import math
import os
import re
import struct
import sys
import zlib

W, H = 13, 11  # odd sizes, so rows need padding and blocks are clipped


def picture(w=W, h=H):
    """An RGBA gradient with some alpha variation, rows top to bottom."""
    return [[((x * 255) // max(w - 1, 1), (y * 255) // max(h - 1, 1),
              (x * y * 2) % 256, 255 - (x + y) * 5 % 256) for x in range(w)]
            for y in range(h)]


# ---- PNG ------------------------------------------------------------------

def png_chunk(kind, body):
    return (struct.pack(">I", len(body)) + kind + body +
            struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))


def png_rows(pix, ctype, depth, palette=None):
    """Raw scanlines (without filter bytes) of one (sub)image."""
    rows = []
    for row in pix:
        if ctype == 6:
            vals = [c for p in row for c in p]
        elif ctype == 2:
            vals = [c for p in row for c in p[:3]]
        elif ctype == 4:
            vals = [c for p in row for c in (p[0], p[3])]
        elif ctype == 0:
            vals = [p[0] >> (8 - depth) if depth < 8 else p[0] for p in row]
        else:  # palette index
            vals = [palette.index(p) for p in row]
        if depth == 16:
            rows.append(b"".join(struct.pack(">H", v * 257) for v in vals))
        elif depth == 8:
            rows.append(bytes(vals))
        else:
            bits = "".join(format(v, "0%db" % depth) for v in vals)
            bits += "0" * (-len(bits) % 8)
            rows.append(bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8)))
    return rows


def filtered(rows, bpp, filter_type):
    out = b""
    prev = bytes(len(rows[0])) if rows else b""
    for row in rows:
        if filter_type == 1:
            line = bytes((row[i] - (row[i - bpp] if i >= bpp else 0)) & 255 for i in range(len(row)))
        elif filter_type == 2:
            line = bytes((row[i] - prev[i]) & 255 for i in range(len(row)))
        else:
            line = row
        out += bytes([filter_type]) + line
        prev = row
    return out


def png(pix, ctype, depth, interlace=False, filter_type=0):
    h, w = len(pix), len(pix[0])
    palette = None
    extra = b""
    if ctype == 3:
        palette = sorted(set(p for row in pix for p in row))
        extra = png_chunk(b"PLTE", b"".join(bytes(p[:3]) for p in palette))
        extra += png_chunk(b"tRNS", bytes(p[3] for p in palette))
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[ctype]
    bpp = max(1, channels * depth // 8)
    if interlace:
        data = b""
        for x0, y0, dx, dy in ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4),
                               (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)):
            sub = [row[x0::dx] for row in pix[y0::dy]]
            if sub and sub[0]:
                data += filtered(png_rows(sub, ctype, depth, palette), bpp, filter_type)
    else:
        data = filtered(png_rows(pix, ctype, depth, palette), bpp, filter_type)
    ihdr = struct.pack(">IIBBBBB", w, h, depth, ctype, 0, 0, 1 if interlace else 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + extra +
            png_chunk(b"IDAT", zlib.compress(data)) + png_chunk(b"IEND", b""))


# ---- BMP ------------------------------------------------------------------

def bmp(pix, bits, top_down=False, bitfields=False):
    h, w = len(pix), len(pix[0])
    palette = b""
    colours = []
    if bits <= 8:
        # A grey ramp palette; pixel indices come from the red channel.
        colours = [(i * 255) // ((1 << bits) - 1) for i in range(1 << bits)]
        palette = b"".join(bytes([c, c, c, 0]) for c in colours)
    masks = struct.pack("<III", 0xFF0000, 0xFF00, 0xFF) if bitfields else b""
    rows = []
    for row in pix:
        if bits <= 8:
            idx = [p[0] >> (8 - bits) for p in row]
            bitstr = "".join(format(v, "0%db" % bits) for v in idx)
            bitstr += "0" * (-len(bitstr) % 8)
            line = bytes(int(bitstr[i:i + 8], 2) for i in range(0, len(bitstr), 8))
        elif bits == 16:
            line = b"".join(struct.pack("<H", ((p[0] >> 3) << 11) | ((p[1] >> 2) << 5) | (p[2] >> 3))
                            for p in row)
        elif bits == 24:
            line = b"".join(bytes([p[2], p[1], p[0]]) for p in row)
        else:
            line = b"".join(bytes([p[2], p[1], p[0], p[3]]) for p in row)
        rows.append(line + bytes(-len(line) % 4))
    if not top_down:
        rows.reverse()
    body = b"".join(rows)
    if bits == 16 and bitfields:
        masks = struct.pack("<III", 0xF800, 0x07E0, 0x001F)
    offset = 14 + 40 + len(masks) + len(palette)
    info = struct.pack("<IiiHHIIiiII", 40, w, -h if top_down else h, 1, bits,
                       3 if bitfields else 0, len(body), 2835, 2835,
                       len(colours), 0)
    return b"BM" + struct.pack("<IHHI", offset + len(body), 0, 0, offset) + info + masks + palette + body


# ---- JPEG -----------------------------------------------------------------

ZIGZAG = sorted(((x, y) for x in range(8) for y in range(8)),
                key=lambda p: (p[0] + p[1], p[0] if (p[0] + p[1]) % 2 == 0 else p[1]))
ZIGZAG = [y * 8 + x for x, y in ZIGZAG]
# Flat Huffman tables: every DC category a 4-bit code, every AC symbol an
# 8-bit one. Neither uses the all-ones code, and both are valid for any data.
DC_SYMBOLS = list(range(12))
AC_SYMBOLS = [0x00, 0xF0] + [(r << 4) | s for r in range(16) for s in range(1, 11)]
QUANT = 12


class Bits:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, value, length):
        for i in range(length - 1, -1, -1):
            self.acc = (self.acc << 1) | ((value >> i) & 1)
            self.n += 1
            if self.n == 8:
                self.out.append(self.acc)
                if self.acc == 0xFF:
                    self.out.append(0)
                self.acc = self.n = 0

    def flush(self):
        while self.n:
            self.put(1, 1)
        return bytes(self.out)


def category(v):
    return 0 if v == 0 else abs(v).bit_length()


def put_value(bits, v, s):
    if s:
        bits.put(v if v > 0 else v + (1 << s) - 1, s)


def fdct(block):
    out = []
    for v in range(8):
        for u in range(8):
            cu = 1 / math.sqrt(2) if u == 0 else 1
            cv = 1 / math.sqrt(2) if v == 0 else 1
            s = sum(block[y * 8 + x] * math.cos((2 * x + 1) * u * math.pi / 16) *
                    math.cos((2 * y + 1) * v * math.pi / 16) for y in range(8) for x in range(8))
            out.append(int(round(cu * cv * s / 4 / QUANT)))
    return [out[i] for i in ZIGZAG]


def planes(pix, ncomp):
    h, w = len(pix), len(pix[0])
    ys, cbs, crs = [], [], []
    for row in pix:
        yr, cbr, crr = [], [], []
        for r, g, b, _ in row:
            yr.append(0.299 * r + 0.587 * g + 0.114 * b)
            cbr.append(-0.1687 * r - 0.3313 * g + 0.5 * b + 128)
            crr.append(0.5 * r - 0.4187 * g - 0.0813 * b + 128)
        ys.append(yr)
        cbs.append(cbr)
        crs.append(crr)
    return [ys, cbs, crs][:ncomp]


def block_of(plane, bx, by, scale):
    """An 8x8 block of a plane at block (bx, by), subsampled by `scale`,
    repeating the last row and column past the edge."""
    h, w = len(plane), len(plane[0])
    vals = []
    for y in range(8):
        for x in range(8):
            acc = 0
            for dy in range(scale):
                for dx in range(scale):
                    px = min((bx * 8 + x) * scale + dx, w - 1)
                    py = min((by * 8 + y) * scale + dy, h - 1)
                    acc += plane[py][px]
            vals.append(acc / (scale * scale) - 128)
    return fdct(vals)


def segment(marker, body):
    return bytes([0xFF, marker]) + struct.pack(">H", len(body) + 2) + body


def huffman_tables():
    dc = bytes([0x00]) + bytes([0, 0, 0, len(DC_SYMBOLS)] + [0] * 12) + bytes(DC_SYMBOLS)
    ac = bytes([0x10]) + bytes([0] * 7 + [len(AC_SYMBOLS)] + [0] * 8) + bytes(AC_SYMBOLS)
    return segment(0xC4, dc + ac)


def encode_dc(bits, diff):
    s = category(diff)
    bits.put(DC_SYMBOLS.index(s), 4)
    put_value(bits, diff, s)


def encode_ac(bits, coefs):
    run = 0
    last = max([i for i in range(1, 64) if coefs[i]] or [0])
    for i in range(1, last + 1):
        if coefs[i] == 0:
            run += 1
            continue
        while run > 15:
            bits.put(AC_SYMBOLS.index(0xF0), 8)
            run -= 16
        s = category(coefs[i])
        bits.put(AC_SYMBOLS.index((run << 4) | s), 8)
        put_value(bits, coefs[i], s)
        run = 0
    if last < 63:
        bits.put(AC_SYMBOLS.index(0x00), 8)


def jpeg(pix, ncomp=3, subsample=False, progressive=False):
    h, w = len(pix), len(pix[0])
    comps = planes(pix, ncomp)
    hmax = 2 if subsample else 1
    sampling = [hmax] + [1] * (ncomp - 1)
    mcux, mcuy = -(-w // (8 * hmax)), -(-h // (8 * hmax))
    # Blocks of each component in MCU order.
    blocks = []
    for c in range(ncomp):
        scale = hmax // sampling[c]
        blocks.append({(bx, by): block_of(comps[c], bx, by, scale)
                       for by in range(mcuy * sampling[c]) for bx in range(mcux * sampling[c])})
    out = b"\xFF\xD8"
    out += segment(0xDB, bytes([0]) + bytes([QUANT] * 64))
    frame = struct.pack(">BHHB", 8, h, w, ncomp)
    for c in range(ncomp):
        frame += bytes([c + 1, (sampling[c] << 4) | sampling[c], 0])
    out += segment(0xC2 if progressive else 0xC0, frame)
    out += huffman_tables()

    def scan_header(cs, ss, se):
        body = bytes([len(cs)]) + b"".join(bytes([c + 1, 0x00]) for c in cs)
        return segment(0xDA, body + bytes([ss, se, 0]))

    if not progressive:
        bits = Bits()
        pred = [0] * ncomp
        for my in range(mcuy):
            for mx in range(mcux):
                for c in range(ncomp):
                    n = sampling[c]
                    for dy in range(n):
                        for dx in range(n):
                            coefs = blocks[c][(mx * n + dx, my * n + dy)]
                            encode_dc(bits, coefs[0] - pred[c])
                            pred[c] = coefs[0]
                            encode_ac(bits, coefs)
        out += scan_header(range(ncomp), 0, 63) + bits.flush()
    else:
        # Spectral selection: all DC coefficients first, then each
        # component's AC coefficients in a scan of its own.
        assert not subsample
        bits = Bits()
        pred = [0] * ncomp
        for my in range(mcuy):
            for mx in range(mcux):
                for c in range(ncomp):
                    coefs = blocks[c][(mx, my)]
                    encode_dc(bits, coefs[0] - pred[c])
                    pred[c] = coefs[0]
        out += scan_header(range(ncomp), 0, 0) + bits.flush()
        for c in range(ncomp):
            bits = Bits()
            for by in range(-(-h // 8)):
                for bx in range(-(-w // 8)):
                    encode_ac(bits, blocks[c][(bx, by)])
            out += scan_header([c], 1, 63) + bits.flush()
    return out + b"\xFF\xD9"


# ---- metadata -------------------------------------------------------------

def tiff(ifds, big=False):
    """EXIF's TIFF structure from a list of IFDs, each a list of entries
    (tag, type, values) and the index of the next IFD or None. A value that
    is an int names an IFD's index when the tag points to one (0x8769,
    0x8825, 0xA005), and "thumbnail" stands for the thumbnail's offset; the
    thumbnail (bytes) is put after the last IFD's values."""
    order = ">" if big else "<"
    sizes = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 7: 1}
    pointers = (0x8769, 0x8825, 0xA005)

    def value_bytes(kind, values):
        if kind in (1, 2, 7):
            return values
        if kind == 3:
            return b"".join(struct.pack(order + "H", v) for v in values)
        return b"".join(struct.pack(order + "I", v) for v in values)

    at = 8
    offsets, value_at = [], []
    for entries, _ in ifds:
        offsets.append(at)
        at += 2 + 12 * len(entries) + 4
        places = []
        for tag, kind, values in entries:
            n = len(value_bytes(kind, values if isinstance(values, (bytes, list)) else [0]))
            places.append(at if n > 4 else None)
            if n > 4:
                at += n + (n & 1)
        value_at.append(places)
    thumbnail_at = at
    out = bytearray(b"MM\0*" if big else b"II*\0") + struct.pack(order + "I", 8)
    for i, (entries, next_ifd) in enumerate(ifds):
        table = struct.pack(order + "H", len(entries))
        values_out = b""
        for (tag, kind, values), place in zip(entries, value_at[i]):
            if values == "thumbnail":
                values = [thumbnail_at]
            elif tag in pointers:
                values = [offsets[values]]
            data = value_bytes(kind, values)
            count = len(data) // sizes[kind] if kind != 5 else len(data) // 8
            if place is None:
                table += struct.pack(order + "HHI", tag, kind, count) + data.ljust(4, b"\0")
            else:
                table += struct.pack(order + "HHII", tag, kind, count, place)
                values_out += data + b"\0" * (len(data) & 1)
        table += struct.pack(order + "I", offsets[next_ifd] if next_ifd is not None else 0)
        out += table + values_out
    return bytes(out)


THUMBNAIL = b"\xff\xd8\xff\xdb" + b"the unfiltered thumbnail" + b"\xff\xd9"


def camera_exif(orientation, big=False):
    ifd0 = ([(0x010F, 2, b"VantriCam\0"), (0x0112, 3, [orientation]), (0x8769, 4, 1),
             (0x8825, 4, 2)], 3)
    exif = ([(0x9003, 2, b"2024:05:01 12:00:00\0"), (0x927C, 7, b"maker note, absolute offsets"),
             (0xA005, 4, 4)], None)
    gps = ([(0x0000, 1, bytes([2, 3, 0, 0])), (0x0002, 5, [48, 1, 51, 1, 30, 1])], None)
    ifd1 = ([(0x0103, 3, [6]), (0x011A, 5, [72, 1]), (0x0201, 4, "thumbnail"),
             (0x0202, 4, [len(THUMBNAIL)])], None)
    interoperability = ([(0x0001, 2, b"R98\0")], None)
    return tiff([ifd0, exif, gps, ifd1, interoperability], big) + THUMBNAIL


def icc_profile(size):
    body = bytearray((i * 73 + 19) & 255 for i in range(size))
    body[0:4] = struct.pack(">I", size)
    body[12:24] = b"mntrRGB XYZ "
    body[36:40] = b"acsp"
    body[128:132] = struct.pack(">I", 2)
    body[132:156] = b"desc" + struct.pack(">II", 156, 40) + b"wtpt" + struct.pack(">II", 196, 20)
    return bytes(body)


XMP = (b'<?xpacket begin="\xef\xbb\xbf" id="W5M0MpCehiHzreSzNTczkc9d"?>'
       b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
       b'<rdf:Description xmlns:tiff="http://ns.adobe.com/tiff/1.0/" tiff:Orientation="6"/>'
       b'</rdf:RDF></x:xmpmeta><?xpacket end="w"?>')


def jpeg_with_metadata(exif=None, icc=None, icc_chunk=65519, xmp=None):
    """A JPEG of the corpus with APP1 EXIF, APP1 XMP and the profile in APP2
    chunks of `icc_chunk` bytes, after SOI."""
    segments = b""
    if exif is not None:
        segments += segment(0xE1, b"Exif\0\0" + exif)
    if xmp is not None:
        segments += segment(0xE1, b"http://ns.adobe.com/xap/1.0/\0" + xmp)
    if icc is not None:
        pieces = [icc[i:i + icc_chunk] for i in range(0, len(icc), icc_chunk)]
        for n, piece in enumerate(pieces):
            segments += segment(0xE2, b"ICC_PROFILE\0" + bytes([n + 1, len(pieces)]) + piece)
    picture_file = jpeg(picture(8, 8))
    return picture_file[:2] + segments + picture_file[2:]


def png_with_metadata(exif=None, icc=None, xmp=None, compressed_xmp=False):
    """A PNG of the corpus with iCCP, eXIf and iTXt after IHDR."""
    chunks = b""
    if icc is not None:
        chunks += png_chunk(b"iCCP", b"sRGB-ish\0\0" + zlib.compress(icc))
    if exif is not None:
        chunks += png_chunk(b"eXIf", exif)
    if xmp is not None:
        text = zlib.compress(xmp) if compressed_xmp else xmp
        chunks += png_chunk(b"iTXt", b"XML:com.adobe.xmp\0" + bytes([int(compressed_xmp), 0]) +
                            b"\0\0" + text)
    picture_file = png(picture(8, 8), 6, 8)
    return picture_file[:33] + chunks + picture_file[33:]


def metadata_files():
    profile = icc_profile(600)
    yield "jpeg_exif_icc_xmp.jpg", jpeg_with_metadata(camera_exif(6), profile, 256, XMP)
    yield "jpeg_exif_big_endian.jpg", jpeg_with_metadata(camera_exif(8, big=True))
    yield "jpeg_icc_one_chunk.jpg", jpeg_with_metadata(icc=profile)
    yield "png_exif_icc_xmp.png", png_with_metadata(camera_exif(3), profile, XMP)
    yield "png_xmp_compressed.png", png_with_metadata(camera_exif(5, big=True), xmp=XMP,
                                                      compressed_xmp=True)


# ---- corpus ---------------------------------------------------------------

def images():
    pix = picture()
    grey = [[(v, v, v, 255) for v in (p[0] for p in row)] for row in pix]
    few = [[(255 * ((x // 3) % 2), 80, 255 * ((y // 2) % 2), 128 + 127 * (x % 2)) for x in range(W)]
           for y in range(H)]
    yield "png_rgba8.png", png(pix, 6, 8)
    yield "png_rgba16_sub.png", png(pix, 6, 16, filter_type=1)
    yield "png_rgb8_up.png", png(pix, 2, 8, filter_type=2)
    yield "png_grey1.png", png(grey, 0, 1)
    yield "png_grey_alpha8.png", png(pix, 4, 8)
    yield "png_palette4_trns.png", png(few, 3, 4)
    yield "png_rgb8_interlaced.png", png(pix, 2, 8, interlace=True)
    for bits in (1, 4, 8, 16, 24, 32):
        for top_down in (False, True):
            order = "topdown" if top_down else "bottomup"
            yield "bmp_%d_%s.bmp" % (bits, order), bmp(pix, bits, top_down)
    yield "bmp_32_bitfields.bmp", bmp(pix, 32, bitfields=True)
    yield "bmp_16_565.bmp", bmp(pix, 16, bitfields=True)
    yield "jpeg_baseline_444.jpg", jpeg(pix)
    yield "jpeg_baseline_420.jpg", jpeg(picture(19, 17), subsample=True)
    yield "jpeg_baseline_grey.jpg", jpeg(pix, ncomp=1)
    yield "jpeg_progressive_444.jpg", jpeg(picture(16, 16), progressive=True)
    yield "jpeg_progressive_odd.jpg", jpeg(pix, progressive=True)


def pipeline_header(filter_index, output):
    # filter, output container, "small values" mode with 2 (0.5 as a float),
    # a 3x3 kernel of weights 1/16 around a centre of 8/16.
    return bytes([filter_index, output, 1, 2, 0, 0, 0, 0, 1, 1, 1, 1, 8, 1, 1, 1])


def cjpeg_seeds(outdir):
    """Where cjpeg is installed, a few of its files too: the sampling
    factors, restart intervals and optimised tables the byte-by-byte writer
    above does not make."""
    import shutil
    import subprocess
    import tempfile
    if not shutil.which("cjpeg"):
        return
    pix = picture(21, 18)
    ppm = b"P6\n21 18\n255\n" + bytes(c for row in pix for p in row for c in p[:3])
    with tempfile.NamedTemporaryFile(suffix=".ppm") as source:
        source.write(ppm)
        source.flush()
        for n, options in enumerate((["-sample", "2x1"], ["-sample", "1x2"], ["-sample", "4x1"],
                                     ["-sample", "2x2", "-restart", "1B"], ["-optimize"],
                                     ["-grayscale", "-restart", "1"], ["-rgb"])):
            out = os.path.join(outdir, "cjpeg_%d.jpg" % n)
            subprocess.run(["cjpeg"] + options + ["-outfile", out, source.name], check=False)


def filter_count():
    """How many filters src/filters/filter_list.h lists: the fuzzers pick one
    by its position, the first header byte modulo this."""
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "filters",
                          "filter_list.h")
    with open(header) as f:
        count = len(re.findall(r"^\s*X\(\w+,", f.read(), re.MULTILINE))
    if count == 0:
        sys.exit("make_corpus.py: no filters found in " + header)
    return count


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_corpus.py OUTDIR")
    root = sys.argv[1]
    filters = filter_count()
    for sub in ("fuzz_pipeline", "fuzz_filters", "fuzz_write_jpeg", "fuzz_decode_png_bmp", "fuzz_decode_jpeg",
                "fuzz_metadata", "images"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    for n, (name, data) in enumerate(images()):
        with open(os.path.join(root, "images", name), "wb") as f:
            f.write(data)
        if not name.startswith("jpeg"):
            with open(os.path.join(root, "fuzz_decode_png_bmp", name), "wb") as f:
                f.write(data)
        for filter_index in range(filters):
            seed = pipeline_header(filter_index, (n + filter_index) % 4) + data
            with open(os.path.join(root, "fuzz_pipeline", "%s.%d" % (name, filter_index)), "wb") as f:
                f.write(seed)
        if name.endswith(".jpg"):
            with open(os.path.join(root, "fuzz_decode_jpeg", name), "wb") as f:
                f.write(data)
    cjpeg_seeds(os.path.join(root, "fuzz_decode_jpeg"))
    for name, data in metadata_files():
        with open(os.path.join(root, "fuzz_metadata", name), "wb") as f:
            f.write(data)
    for filter_index in range(filters):
        for w, h in ((1, 1), (1, 9), (9, 1), (7, 5)):
            header = bytes([filter_index, w - 1, h - 1, 2, 0, 0, 0, 0, 1, 2, 1, 2])
            body = bytes(c for row in picture(w, h) for p in row for c in p)
            with open(os.path.join(root, "fuzz_filters", "%d_%dx%d" % (filter_index, w, h)), "wb") as f:
                f.write(header + body)

    # Width - 1, height - 1, the mode, then the content (fuzz_write_jpeg.cpp).
    for mode in range(3):
        for w, h in ((1, 1), (9, 17), (33, 8), (80, 40)):
            body = bytes(c for row in picture(w, h) for p in row for c in p)
            if mode == 2:
                body = body[:32]
            with open(os.path.join(root, "fuzz_write_jpeg", "mode%d_%dx%d" % (mode, w, h)), "wb") as f:
                f.write(bytes([w - 1, h - 1, mode]) + body)


if __name__ == "__main__":
    main()
