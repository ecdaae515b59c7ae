"""keep_metadata and auto_orient: a JPEG or PNG photograph's EXIF and ICC
profile carried into the filtered JPEG or PNG, read back here by a reader
of this file's own; and a photograph turned upright by each of EXIF's eight
orientations before the filter, against the decoded picture turned by
NumPy. The photographs are built here, as tests/test_io_metadata.cpp builds
its own."""

import io
import struct
import zlib

import pytest

np = pytest.importorskip("numpy")

import vantri  # noqa: E402

# ---- Building photographs ----------------------------------------------------------


def exif(orientation, next_ifd=0):
    """Little-endian TIFF: IFD0 with the camera's make and the orientation."""
    make = b"VantriCam\0"
    entries = [struct.pack("<HHII", 0x010F, 2, len(make), 8 + 2 + 12 * 2 + 4),
               struct.pack("<HHIHH", 0x0112, 3, 1, orientation, 0)]
    return (b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", len(entries)) + b"".join(entries)
            + struct.pack("<I", next_ifd) + make)


def icc_profile(size=1000):
    """A profile the companion library trusts: its size, "acsp", three tags
    within it, and bytes of no pattern."""
    profile = bytearray(np.random.default_rng(5).integers(0, 256, size, dtype=np.uint8).tobytes())
    profile[0:4] = struct.pack(">I", size)
    profile[4:8] = b"vtri"
    profile[12:24] = b"mntrRGB XYZ "
    profile[36:40] = b"acsp"
    profile[128:132] = struct.pack(">I", 3)
    for i, tag in enumerate([b"desc", b"wtpt", b"rTRC"]):
        profile[132 + 12 * i:144 + 12 * i] = tag + struct.pack(">II", 200 + 200 * i, 100)
    return bytes(profile)


def segment(marker, body):
    return bytes([0xFF, marker]) + struct.pack(">H", len(body) + 2) + body


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def jpeg_photo(pixels, orientation, profile=None, tiff=None):
    """The library's JPEG of the pixels with APP1 EXIF (and APP2 ICC) after
    SOI and JFIF's APP0 (20 bytes)."""
    file = vantri.write(pixels, None, "jpg")
    blocks = segment(0xE1, b"Exif\0\0" + (tiff or exif(orientation)))
    if profile:
        blocks += segment(0xE2, b"ICC_PROFILE\0\x01\x01" + profile)
    return file[:20] + blocks + file[20:]


def png_photo(pixels, orientation, profile=None, tiff=None):
    """The library's PNG with eXIf (and iCCP) after the signature and IHDR
    (33 bytes)."""
    file = vantri.write(pixels, None, "png")
    blocks = chunk(b"eXIf", tiff or exif(orientation))
    if profile:
        blocks += chunk(b"iCCP", b"Display P3\0\0" + zlib.compress(profile))
    return file[:33] + blocks + file[33:]


# ---- Reading them back -----------------------------------------------------------


def blocks(file):
    """A JPEG's or PNG's EXIF and ICC profile, as bytes (None where absent)."""
    found = {"exif": None, "icc": None}
    if file[:2] == b"\xff\xd8":
        at, icc = 2, b""
        while file[at] == 0xFF and file[at + 1] != 0xDA:
            length = struct.unpack(">H", file[at + 2:at + 4])[0]
            body = file[at + 4:at + 2 + length]
            if file[at + 1] == 0xE1 and body.startswith(b"Exif\0\0"):
                found["exif"] = body[6:]
            if file[at + 1] == 0xE2 and body.startswith(b"ICC_PROFILE\0"):
                icc += body[14:]
            at += 2 + length
        found["icc"] = icc or None
    else:
        at = 8
        while at < len(file):
            length = struct.unpack(">I", file[at:at + 4])[0]
            kind, data = file[at + 4:at + 8], file[at + 8:at + 8 + length]
            if kind == b"eXIf":
                found["exif"] = data
            if kind == b"iCCP":
                found["icc"] = zlib.decompress(data[data.index(b"\0") + 2:])
            at += 12 + length
    return found


def orientation_of(tiff):
    count = struct.unpack("<H", tiff[8:10])[0]
    for i in range(count):
        tag, _, _, value = struct.unpack("<HHIH", tiff[10 + 12 * i:20 + 12 * i])
        if tag == 0x0112:
            return value
    return None


def upright(pixels, orientation):
    """EXIF's eight orientations, by NumPy: how the stored picture is turned
    to be shown upright."""
    return {
        1: lambda a: a,
        2: lambda a: a[:, ::-1],
        3: lambda a: a[::-1, ::-1],
        4: lambda a: a[::-1],
        5: lambda a: a.transpose(1, 0, 2),
        6: lambda a: np.rot90(a, -1),
        7: lambda a: a[::-1, ::-1].transpose(1, 0, 2),
        8: lambda a: np.rot90(a, 1),
    }[orientation](pixels)


@pytest.fixture
def pixels():
    rng = np.random.default_rng(21)
    picture = rng.integers(0, 256, (9, 13, 4), dtype=np.uint8)
    picture[..., 3] = 255
    return picture


# ---- keep_metadata -------------------------------------------------------------


@pytest.mark.parametrize("source", ["jpeg", "png"])
def test_metadata_is_kept_into_jpeg_and_png_outputs(tmp_path, pixels, source):
    profile = icc_profile()
    photo = (jpeg_photo if source == "jpeg" else png_photo)(pixels, 6, profile)
    src = tmp_path / f"photo.{source}"
    src.write_bytes(photo)
    for format in ["jpg", "png"]:
        plain = tmp_path / f"plain.{format}"
        vantri.sharpen(src, plain, amount=1.5)
        assert blocks(plain.read_bytes()) == {"exif": None, "icc": None}  # the library writes none
        kept = tmp_path / f"kept.{format}"
        vantri.sharpen(src, kept, amount=1.5, keep_metadata=True)
        stream = io.BytesIO()
        vantri.sharpen(src, stream, format=format, amount=1.5, keep_metadata=True)
        returned = vantri.sharpen(io.BytesIO(photo), format=format, amount=1.5,
                                  keep_metadata=True)
        for data in [kept.read_bytes(), stream.getvalue(), returned]:
            found = blocks(data)
            assert found["icc"] == profile, format
            assert orientation_of(found["exif"]) == 6, format
            assert np.array_equal(vantri.read(io.BytesIO(data)), vantri.read(plain)), format


def test_metadata_left_out_is_said_and_nothing_goes_into_a_bmp(tmp_path, pixels):
    # IFD0 says another IFD follows, past the end of the block.
    broken = png_photo(pixels, 3, icc_profile(), tiff=exif(3, next_ifd=10**6))
    with pytest.warns(UserWarning) as caught:
        data = vantri.blur(io.BytesIO(broken), format="jpg", keep_metadata=True)
    notes = [str(w.message) for w in caught]
    assert len(notes) == 1 and notes[0].startswith("blur: EXIF left out: "), notes
    assert blocks(data)["exif"] is None and blocks(data)["icc"] == icc_profile()
    assert vantri.blur(io.BytesIO(broken), format="bmp", keep_metadata=True) == \
        vantri.blur(io.BytesIO(broken), format="bmp")


# ---- auto_orient -----------------------------------------------------------------


@pytest.mark.parametrize("orientation", range(1, 9))
def test_a_photograph_is_turned_upright_before_the_filter(tmp_path, pixels, orientation):
    # Emboss reads its neighbours by direction: a picture turned the wrong
    # way gives other pixels.
    photo = png_photo(pixels, orientation)
    expected = vantri.emboss(np.ascontiguousarray(upright(pixels, orientation)))
    assert np.array_equal(vantri.emboss(io.BytesIO(photo), auto_orient=True), expected)
    src = tmp_path / "photo.png"
    src.write_bytes(photo)
    assert np.array_equal(vantri.emboss(src, auto_orient=True), expected)
    if orientation != 1:
        assert not np.array_equal(vantri.emboss(src), expected)  # only when asked
    # Kept, the orientation then says the picture is upright.
    vantri.emboss(src, tmp_path / "out.png", auto_orient=True, keep_metadata=True)
    out = (tmp_path / "out.png").read_bytes()
    assert orientation_of(blocks(out)["exif"]) == 1
    assert np.array_equal(vantri.read(tmp_path / "out.png"), expected)


def test_an_upright_jpeg_keeps_its_format_and_profile(tmp_path, pixels):
    photo = tmp_path / "portrait.jpg"
    photo.write_bytes(jpeg_photo(pixels, 8, icc_profile()))
    turned = np.ascontiguousarray(upright(vantri.read(photo), 8))
    # An extension the library does not know: the photograph's format, not
    # the carrier's BMP.
    with pytest.warns(UserWarning, match="wrote JPEG, the input's format"):
        vantri.blur(photo, tmp_path / "soft.jpe", radius=1.0, auto_orient=True, keep_metadata=True)
    out = (tmp_path / "soft.jpe").read_bytes()
    assert out[:2] == b"\xff\xd8"
    assert blocks(out)["icc"] == icc_profile() and orientation_of(blocks(out)["exif"]) == 1
    assert out == vantri.blur(photo, format="jpg", radius=1.0, auto_orient=True, keep_metadata=True)
    assert np.array_equal(vantri.read(io.BytesIO(vantri.blur(photo, format="png", radius=1.0,
                                                             auto_orient=True))),
                          vantri.blur(turned, radius=1.0))
