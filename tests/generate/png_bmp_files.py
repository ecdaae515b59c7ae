#!/usr/bin/env python3
"""Writes PNG and BMP files made by other encoders into OUTDIR, for the
tests that compare the fast decoders with stb_image on them.

    png_bmp_files.py pillow|magick OUTDIR

pillow: every PNG mode Pillow writes (RGBA, RGB, L, LA, P, 1, I;16) at
several compression settings, tRNS on RGB, L and P, and Pillow's BMPs.
magick: ImageMagick's PNG colour types at 8 and 16 bits, its interlaced PNG
(which the fast decoder hands over), and its BMP variants (BMP3, BMP5 with
alpha, RGB565, RGB555, ARGB1555, ARGB4444).
Exits with 77 when the tool is missing.
"""
import os
import shutil
import subprocess
import sys

SIZES = [(1, 1), (2, 3), (13, 7), (64, 5)]


def picture(Image, w, h):
    im = Image.new("RGBA", (w, h))
    px = im.load()
    for y in range(h):
        for x in range(w):
            px[x, y] = ((x * 37 + y * 11) % 256, (x * x + y * 3) % 256, (x * 71 + y * 113) % 256,
                        0 if (x + y) % 5 == 0 else (x * 7 + y * 5) % 256)
    return im


def pillow(out):
    try:
        from PIL import Image
    except ImportError:
        sys.exit(77)
    for w, h in SIZES:
        base = picture(Image, w, h)
        modes = {
            "RGBA": base, "RGB": base.convert("RGB"), "L": base.convert("L"),
            "LA": base.convert("LA"), "P": base.convert("RGB").quantize(colors=13),
            "1": base.convert("1"),
            "I16": base.convert("L").point(lambda v: v * 257, "I").convert("I;16"),
        }
        for mode, im in modes.items():
            stem = os.path.join(out, "pillow_%dx%d_%s" % (w, h, mode))
            for level in (0, 6, 9):
                im.save("%s_z%d.png" % (stem, level), compress_level=level)
            if mode in ("RGB", "L", "P"):
                im.save(stem + "_trns.png", transparency=im.getpixel((0, 0)))
            if mode in ("RGB", "RGBA"):
                im.save(stem + ".bmp")


def magick(out):
    # Debian's ImageMagick itself, not whatever else a PATH may put first.
    convert = "/usr/bin/convert" if os.access("/usr/bin/convert", os.X_OK) else shutil.which("convert")
    if not convert:
        sys.exit(77)
    try:
        from PIL import Image
    except ImportError:
        sys.exit(77)
    for w, h in SIZES[1:]:
        src = os.path.join(out, "source_%dx%d.png" % (w, h))
        picture(Image, w, h).save(src)
        stem = os.path.join(out, "magick_%dx%d" % (w, h))
        runs = []
        for depth in (8, 16):
            for kind, extra in (("rgb", ["-define", "png:color-type=2"]),
                                ("rgba", ["-define", "png:color-type=6"]),
                                ("grey", ["-colorspace", "gray", "-define", "png:color-type=0"]),
                                ("greyalpha", ["-colorspace", "gray", "-define", "png:color-type=4"])):
                runs.append(["-depth", str(depth)] + extra + ["%s_%s%d.png" % (stem, kind, depth)])
        runs.append(["-colors", "9", "PNG8:%s_palette.png" % stem])
        runs.append(["-interlace", "PNG", "%s_interlaced.png" % stem])
        runs.append(["-type", "truecolor", "BMP3:%s_bmp3.bmp" % stem])
        runs.append(["-type", "truecoloralpha", "%s_bmp5_alpha.bmp" % stem])
        for subtype in ("RGB565", "RGB555", "ARGB1555", "ARGB4444"):
            runs.append(["-define", "bmp:subtype=" + subtype, "%s_%s.bmp" % (stem, subtype)])
        for run in runs:
            subprocess.run([convert, src] + run, check=True)
        os.remove(src)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("pillow", "magick"):
        sys.exit("usage: png_bmp_files.py pillow|magick OUTDIR")
    os.makedirs(sys.argv[2], exist_ok=True)
    (pillow if sys.argv[1] == "pillow" else magick)(sys.argv[2])


if __name__ == "__main__":
    main()
