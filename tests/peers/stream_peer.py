#!/usr/bin/python3
"""An independent judge of what kestrovan-media-probe stream wrote, with nothing but the standard
library (PNG reading from sim_desktop_peer.py beside it).

  stream_peer.py write-png FILE WIDTH HEIGHT
      writes an RGB PNG like a still page of text: a soft gradient with lines of small marks
  stream_peer.py ivf FILE
      reads an IVF file on its own and prints one JSON line: {"fourcc", "width", "height",
      "frames" (counted), "header_frames" (the header's count), "keyframes" (indexes of the
      frames that start with a keyframe), "sizes" ([width, height] of each keyframe's picture,
      VP9 only), "timestamps"}. AV1: the first frame or frame-header OBU has show_existing_frame
      0 and frame_type KEY_FRAME; VP9: the uncompressed header has show_existing_frame 0 and
      frame_type 0.
  stream_peer.py psnr FILE.yuv WIDTH HEIGHT PICTURE.png MIN_DB
      the luma PSNR of the last I420 picture of a raw decoder output against the PNG's luma
      (BT.601, limited range); prints "psnr X" and exits 0 only when X is above MIN_DB.
"""
import json
import math
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sim_desktop_peer import read_png, write_png  # noqa: E402


def screen(width, height):
    """A soft gradient with lines of small dark and light marks, like text on a page."""
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            r, g, b = 60 + x * 120 // max(width, 1), 90 + y * 100 // max(height, 1), 170
            if (y // 6) % 3 == 1:
                v = ((x // 3) * 2654435761 + (y // 2) * 40503 + 12345) & 0xFFFF
                if v % 3 == 0:
                    r, g, b = 20 + v % 40, 20 + v % 30, 30
                elif v % 3 == 1:
                    r, g, b = 240, 240 - v % 50, 200 + v % 50
            row += [r, g, b]
        rows.append(row)
    return rows


def leb128(data, pos):
    value, shift = 0, 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, pos


def av1_is_key(unit):
    pos = 0
    while pos < len(unit):
        header = unit[pos]
        kind, has_extension, has_size = (header >> 3) & 15, header & 4, header & 2
        pos += 2 if has_extension else 1
        if not has_size:
            return False
        size, pos = leb128(unit, pos)
        if kind in (3, 6):  # OBU_FRAME_HEADER, OBU_FRAME
            return unit[pos] >> 5 == 0
        pos += size
    return False


def vp9_key(frame):
    """(is a keyframe, (width, height) of a keyframe) from the uncompressed header."""
    bits = int.from_bytes(frame[:16].ljust(16, b"\0"), "big")
    at = [128]

    def read(n):
        at[0] -= n
        return (bits >> at[0]) & ((1 << n) - 1)

    if read(2) != 2:
        return False, None
    profile = read(1) | (read(1) << 1)
    if profile == 3:
        read(1)
    if read(1):  # show_existing_frame
        return False, None
    if read(1):  # frame_type: 0 is a keyframe
        return False, None
    read(2)  # show_frame, error_resilient_mode
    if read(24) != 0x498342:
        return True, None
    if profile >= 2:
        read(1)
    colour_space = read(3)
    if colour_space != 7:  # not CS_RGB: colour range, then the subsampling of profiles 1 and 3
        read(1)
        if profile in (1, 3):
            read(3)
    elif profile in (1, 3):
        read(1)
    return True, (read(16) + 1, read(16) + 1)


def ivf(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"DKIF":
        raise ValueError(path + ": not an IVF file")
    fourcc = data[8:12].decode()
    width, height = struct.unpack("<HH", data[12:16])
    (header_frames,) = struct.unpack("<I", data[24:28])
    pos, index, keys, sizes, stamps = 32, 0, [], [], []
    while pos + 12 <= len(data):
        size, stamp = struct.unpack("<IQ", data[pos:pos + 12])
        frame = data[pos + 12:pos + 12 + size]
        if len(frame) != size:
            raise ValueError("frame %d is cut short" % index)
        if fourcc == "AV01":
            key = av1_is_key(frame)
        else:
            key, picture = vp9_key(frame)
            if key:
                sizes.append(list(picture) if picture else None)
        if key:
            keys.append(index)
        stamps.append(stamp)
        pos += 12 + size
        index += 1
    print(json.dumps({"fourcc": fourcc, "width": width, "height": height, "frames": index,
                      "header_frames": header_frames, "keyframes": keys, "sizes": sizes,
                      "timestamps": stamps}))
    return 0


def luma(r, g, b):
    return 16.0 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0


def psnr(yuv_path, width, height, png_path, min_db):
    with open(yuv_path, "rb") as f:
        data = f.read()
    picture = width * height + 2 * ((width + 1) // 2) * ((height + 1) // 2)
    if len(data) < picture or len(data) % picture != 0:
        print("the decoder output is not whole %dx%d I420 pictures" % (width, height))
        return 1
    last = data[len(data) - picture:len(data) - picture + width * height]
    png_width, png_height, rows = read_png(png_path)
    if (png_width, png_height) != (width, height):
        print("the picture is %dx%d, the stream %dx%d" % (png_width, png_height, width, height))
        return 1
    total = 0.0
    for y in range(height):
        for x in range(width):
            d = last[y * width + x] - luma(*rows[y][x])
            total += d * d
    mse = total / (width * height)
    value = 99.0 if mse == 0 else 10 * math.log10(255.0 * 255.0 / mse)
    print("psnr %.2f" % value)
    return 0 if value > min_db else 1


def main():
    if sys.argv[1] == "write-png":
        width, height = int(sys.argv[3]), int(sys.argv[4])
        write_png(sys.argv[2], width, height, screen(width, height))
        return 0
    if sys.argv[1] == "ivf":
        return ivf(sys.argv[2])
    if sys.argv[1] == "psnr":
        return psnr(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5],
                    float(sys.argv[6]))
    print("unknown command")
    return 2


if __name__ == "__main__":
    sys.exit(main())
