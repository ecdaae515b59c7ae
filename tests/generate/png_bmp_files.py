#!/usr/bin/env python3
"""Writes PNG and BMP files made by other encoders into OUTDIR, for the
tests that compare the fast decoders with stb_image on them.

    png_bmp_files.py pypng|optipng|bmp OUTDIR

pypng: every PNG colour type at every bit depth (grey 1/2/4/8/16, grey+alpha,
RGB and RGBA at 8 and 16, palette 1/2/4/8) at zlib levels 0, 1, 6 and 9,
tRNS on grey, RGB and palette, each interlaced (which the fast decoder hands
over), and a few with ancillary chunks before the data and the data in more
than one IDAT.
optipng: pypng's files re-encoded by optipng with each filter type forced
for every row and with its adaptive choice, with zlib's other strategies and
a small window, with the colour type and bit depth it re-chooses itself, and
interlaced.
bmp: BMPs written here byte by byte with the headers other encoders write:
24-bit with the 40-byte header, 32-bit with alpha as BI_RGB and as
bitfields in V4 and V5 headers, and 16-bit RGB565, RGB555, ARGB1555 and
ARGB4444 bitfields in V4 and V5 headers (and the first two behind a 40-byte
header).
Exits with 77, saying which tool is missing, when one is.
"""
import collections
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

SIZES = [(1, 1), (2, 3), (13, 7), (64, 5)]


def picture(w, h):
    """RGBA rows: colours that change from pixel to pixel, and an alpha that
    is 0 on every fifth diagonal."""
    return [[((x * 37 + y * 11) % 256, (x * x + y * 3) % 256, (x * 71 + y * 113) % 256,
              0 if (x + y) % 5 == 0 else (x * 7 + y * 5) % 256) for x in range(w)]
            for y in range(h)]


def missing(what):
    print(what + " is not installed")
    sys.exit(77)


# ---- pypng ----------------------------------------------------------------

def grey(p):
    return (p[0] * 77 + p[1] * 150 + p[2] * 29) >> 8


def wide(v, x, y):
    """A 16-bit sample whose low byte differs from its high one, so that a
    decoder keeping the wrong byte shows."""
    return v << 8 | (x * 13 + y * 7) & 255


def palette_of(depth, with_alpha):
    """Palettes that do not fill their depth (but for 1 bit); with alpha,
    the first half of the entries carry it (pypng writes tRNS for those)."""
    count = {1: 2, 2: 3, 4: 13, 8: 200}[depth]
    entries = []
    for i in range(count):
        rgb = ((i * 53) % 256, (i * 97 + 11) % 256, (i * 31 + 200) % 256)
        entries.append(rgb + ((i * 41) % 256,) if with_alpha and i <= count // 2 else rgb)
    return entries


def png_formats(pic):
    """(name, pypng options, rows, tRNS key or None) for each colour type and
    depth; the key is the commonest colour, so that many pixels match it,
    and for a palette, the palette with alpha."""
    def rows(sample):
        return [[v for x, p in enumerate(row) for v in sample(p, x, y)] for y, row in enumerate(pic)]

    def commonest(rows, planes):
        pixels = [tuple(row[i:i + planes]) for row in rows for i in range(0, len(row), planes)]
        key = collections.Counter(pixels).most_common(1)[0][0]
        return key[0] if planes == 1 else key

    formats = []
    for depth in (1, 2, 4, 8, 16):
        if depth == 16:
            r = rows(lambda p, x, y: (wide(grey(p), x, y),))
        else:
            r = rows(lambda p, x, y: (grey(p) >> (8 - depth),))
        formats.append(("grey%d" % depth, dict(greyscale=True, bitdepth=depth), r, commonest(r, 1)))
    for depth in (8, 16):
        if depth == 16:
            ga = rows(lambda p, x, y: (wide(grey(p), x, y), wide(p[3], y, x)))
            rgb = rows(lambda p, x, y: [wide(v, x + k, y) for k, v in enumerate(p[:3])])
            rgba = rows(lambda p, x, y: [wide(v, x + k, y) for k, v in enumerate(p)])
        else:
            ga = rows(lambda p, x, y: (grey(p), p[3]))
            rgb = rows(lambda p, x, y: p[:3])
            rgba = rows(lambda p, x, y: p)
        formats.append(("greyalpha%d" % depth, dict(greyscale=True, alpha=True, bitdepth=depth), ga, None))
        formats.append(("rgb%d" % depth, dict(greyscale=False, bitdepth=depth), rgb, commonest(rgb, 3)))
        formats.append(("rgba%d" % depth, dict(greyscale=False, alpha=True, bitdepth=depth), rgba, None))
    for depth in (1, 2, 4, 8):
        count = len(palette_of(depth, False))
        r = rows(lambda p, x, y: ((x * 5 + y * 3 + x * y + p[0]) % count,))
        formats.append(("palette%d" % depth, dict(palette=palette_of(depth, False), bitdepth=depth), r,
                        palette_of(depth, True)))
    return formats


def write_png(png, path, w, h, rows, **options):
    with open(path, "wb") as f:
        png.Writer(w, h, **options).write(f, rows)


def pypng(out):
    try:
        import png
    except ImportError:
        missing("pypng (python3-png)")
    for w, h in SIZES:
        stem = os.path.join(out, "pypng_%dx%d_" % (w, h))
        for name, options, rows, trns in png_formats(picture(w, h)):
            for level in (0, 1, 6, 9):
                write_png(png, "%s%s_z%d.png" % (stem, name, level), w, h, rows, compression=level, **options)
            write_png(png, stem + name + "_interlaced.png", w, h, rows, interlace=True, **options)
            if trns is not None and name.startswith("palette"):
                write_png(png, stem + name + "_trns.png", w, h, rows, **dict(options, palette=trns))
            elif trns is not None:
                write_png(png, stem + name + "_trns.png", w, h, rows, transparent=trns, **options)
            if name in ("grey16", "rgba8", "palette4"):
                # gAMA, bKGD and pHYs before the data, and the data in IDATs
                # cut where pypng flushes the stream (the zlib header alone
                # in the first, where the stream is long enough).
                background = (0,) if "grey" in name else (0, 0, 0) if "rgb" in name else None
                write_png(png, stem + name + "_chunks.png", w, h, rows, chunk_limit=8, gamma=0.45455,
                          background=background, x_pixels_per_unit=2835, y_pixels_per_unit=2835,
                          unit_is_meter=True, **options)


# ---- optipng --------------------------------------------------------------

def png_chunks(data):
    at = 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        yield kind, data[at + 8:at + 8 + length]
        at += 12 + length


def row_filters(path):
    """The filter type of each row of a non-interlaced PNG."""
    with open(path, "rb") as f:
        chunks = list(png_chunks(f.read()))
    w, h, depth, colour = struct.unpack(">IIBB", chunks[0][1][:10])
    planes = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    stride = 1 + (w * planes * depth + 7) // 8
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    return {raw[y * stride] for y in range(h)}


def optipng(out):
    # Debian's optipng itself, not whatever else a PATH may put first.
    tool = "/usr/bin/optipng" if os.access("/usr/bin/optipng", os.X_OK) else shutil.which("optipng")
    if not tool:
        missing("optipng")
    try:
        import png
    except ImportError:
        missing("pypng (python3-png), which writes optipng's sources,")
    # The sources cover every pixel width the filters step by (1, 2, 3, 4, 6
    # and 8 bytes, and the bit-packed rows); the reducible ones leave optipng
    # a smaller colour type or bit depth to find.
    keep = ("grey1", "palette4", "grey8", "greyalpha8", "grey16", "rgb8", "rgba8", "greyalpha16", "rgb16",
            "rgba16")
    with tempfile.TemporaryDirectory(dir=out, prefix=".") as scratch:
        sources, reducible = [], []
        for w, h in SIZES:
            pic = picture(w, h)
            for name, options, rows, _ in png_formats(pic):
                if name in keep:
                    sources.append(os.path.join(scratch, "%dx%d_%s.png" % (w, h, name)))
                    write_png(png, sources[-1], w, h, rows, compression=0, **options)
            few = [[(v >> 6) * 85 for p in row for v in (grey(p),) for _ in range(3)] for row in pic]
            reductions = {
                # grey in RGB, four levels: grey at 2 bits
                "rgb8_grey4levels": (dict(greyscale=False, bitdepth=8), few),
                # 16-bit samples with equal bytes: 8 bits
                "rgba16_equalbytes": (dict(greyscale=False, alpha=True, bitdepth=16),
                                      [[v * 257 for p in row for v in p] for row in pic]),
                # alpha 0 or 255 with one colour where it is 0: a tRNS key or palette
                "rgba8_keyed": (dict(greyscale=False, alpha=True, bitdepth=8),
                                [[v for p in row for v in ((0, 0, 0, 0) if p[3] == 0 else p[:3] + (255,))]
                                 for row in pic]),
                # opaque grey+alpha: grey
                "greyalpha8_opaque": (dict(greyscale=True, alpha=True, bitdepth=8),
                                      [[v for p in row for v in (grey(p), 255)] for row in pic]),
                # 200 palette entries of which few are used: a shorter palette
                "palette8_fewused": (dict(palette=palette_of(8, True), bitdepth=8),
                                     [[(x + y) % 3 * 60 for x in range(w)] for y in range(h)]),
            }
            for name, (options, rows) in reductions.items():
                reducible.append(os.path.join(scratch, "%dx%d_%s.png" % (w, h, name)))
                write_png(png, reducible[-1], w, h, rows, compression=0, **options)

        def run(suffix, arguments, files):
            results = os.path.join(scratch, suffix)
            subprocess.run([tool, "-quiet", "-force", "-dir", results] + arguments + files, check=True)
            for source in files:
                stem = os.path.splitext(os.path.basename(source))[0]
                os.rename(os.path.join(results, os.path.basename(source)),
                          os.path.join(out, "optipng_%s_%s.png" % (stem, suffix)))

        # Each filter for every row (-nx keeps the colour type and depth).
        # A one-pixel image optipng writes unfiltered whatever it is asked.
        for f in range(6):
            run("f%d" % f, ["-nx", "-f%d" % f, "-zc9", "-zm8", "-zs0"], sources)
            if f < 5:
                for source in sources:
                    if os.path.basename(source).startswith("1x1_"):
                        continue
                    stem = os.path.splitext(os.path.basename(source))[0]
                    made = row_filters(os.path.join(out, "optipng_%s_f%d.png" % (stem, f)))
                    if made != {f}:
                        sys.exit("optipng wrote filters %s, not %d, in %s" % (sorted(made), f, source))
        # zlib's filtered, Huffman-only and run-length strategies; fast
        # compression in a 256-byte window.
        for strategy in (1, 2, 3):
            run("zs%d" % strategy, ["-nx", "-f5", "-zc9", "-zm8", "-zs%d" % strategy], sources)
        run("zc1_zw256", ["-nx", "-f5", "-zc1", "-zm1", "-zs0", "-zw", "256"], sources)
        # The colour type and bit depth optipng picks.
        run("o2", ["-o2"], sources + reducible)
        run("interlaced", ["-i1", "-o1"], sources + reducible)


# ---- BMP ------------------------------------------------------------------

def pack(p, masks):
    """One pixel in bitfields: each channel's top bits under its mask."""
    v = 0
    for channel, mask in zip(p, masks):
        if mask:
            shift = (mask & -mask).bit_length() - 1
            bits = bin(mask).count("1")
            v |= (channel >> (8 - bits)) << shift
    return v


def bmp_file(pic, bits, header, masks=None):
    """A bottom-up BMP as encoders write one: BI_RGB for 24 bits and for
    masks None, BI_BITFIELDS otherwise (the masks inside a V4/V5 header, or
    after a 40-byte one)."""
    h, w = len(pic), len(pic[0])
    stride = (w * bits // 8 + 3) & ~3
    rows = b""
    for row in reversed(pic):
        if bits == 24:
            line = b"".join(bytes((b, g, r)) for r, g, b, a in row)
        elif masks is None:
            line = b"".join(bytes((b, g, r, a)) for r, g, b, a in row)
        else:
            line = b"".join(struct.pack("<H" if bits == 16 else "<I", pack(p, masks)) for p in row)
        rows += line + bytes(stride - len(line))
    info = struct.pack("<iiHHIIiiII", w, h, 1, bits, 0 if masks is None else 3, len(rows), 2835, 2835, 0, 0)
    if header >= 108:
        # Calibrated RGB with sRGB's endpoints (2.30 fixed point) and gamma
        # (16.16) in a V4 header; the sRGB colour space and the images
        # rendering intent in a V5 one.
        info += struct.pack("<4I", *(masks or (0xFF0000, 0xFF00, 0xFF, 0xFF000000)))
        if header == 108:
            endpoints = [0.64, 0.33, 0.03, 0.30, 0.60, 0.10, 0.15, 0.06, 0.79]
            info += struct.pack("<I9I3I", 0, *[int(v * (1 << 30)) for v in endpoints], *[0x23333] * 3)
        else:
            info += struct.pack("<I9I3I4I", 0x73524742, *[0] * 12, 4, 0, 0, 0)
    elif masks is not None:
        info += struct.pack("<3I", *masks[:3])
    size_and_info = struct.pack("<I", header) + info
    offset = 14 + len(size_and_info)
    return b"BM" + struct.pack("<IHHI", offset + len(rows), 0, 0, offset) + size_and_info + rows


def bmp(out):
    sixteen = {"RGB565": (0xF800, 0x7E0, 0x1F, 0), "RGB555": (0x7C00, 0x3E0, 0x1F, 0),
               "ARGB1555": (0x7C00, 0x3E0, 0x1F, 0x8000), "ARGB4444": (0xF00, 0xF0, 0xF, 0xF000)}
    for w, h in SIZES:
        pic = picture(w, h)
        files = {"bmp3": bmp_file(pic, 24, 40),
                 "rgba_bi_rgb": bmp_file(pic, 32, 40),
                 "bmp5_alpha": bmp_file(pic, 32, 124, (0xFF0000, 0xFF00, 0xFF, 0xFF000000)),
                 "bmp4_alpha": bmp_file(pic, 32, 108, (0xFF0000, 0xFF00, 0xFF, 0xFF000000))}
        for subtype, masks in sixteen.items():
            files[subtype + "_v4"] = bmp_file(pic, 16, 108, masks)
            files[subtype + "_v5"] = bmp_file(pic, 16, 124, masks)
            if not masks[3]:
                files[subtype + "_masks_after_header"] = bmp_file(pic, 16, 40, masks)
        for name, data in files.items():
            with open(os.path.join(out, "bmp_%dx%d_%s.bmp" % (w, h, name)), "wb") as f:
                f.write(data)


def main():
    tools = {"pypng": pypng, "optipng": optipng, "bmp": bmp}
    if len(sys.argv) != 3 or sys.argv[1] not in tools:
        sys.exit("usage: png_bmp_files.py pypng|optipng|bmp OUTDIR")
    os.makedirs(sys.argv[2], exist_ok=True)
    tools[sys.argv[1]](sys.argv[2])


if __name__ == "__main__":
    main()
