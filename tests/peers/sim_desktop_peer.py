#!/usr/bin/python3
"""An independent judge of the simulated desktop's pictures, with nothing but zlib and struct.

  sim_desktop_peer.py write-png FILE WIDTH HEIGHT SEED
      writes an 8-bit RGB PNG of pseudo-random blocks (a window's image content)
  sim_desktop_peer.py check SHOWN.png EXPECTED.json
      compares a picture `kestrovan-sim show` wrote with the scene it must show:
      {"area": [l, t, r, b], "wallpaper": [r, g, b],
       "windows": [{"frame": [l, t, r, b], "png": FILE}, ...]}   (top of the z-order first)
      Each pixel is the image pixel of the topmost window over it (white beyond its image),
      else the wallpaper. A window given as {"frame": [...], "hatch": true} in place of a PNG, and
      the wallpaper "hatch", stand for the grey diagonal hatch a picture shows where it keeps a
      window out or where no window is: (x + y) & 12 == 0 gives (0x58, 0x58, 0x60), else
      (0x40, 0x40, 0x48), x and y counted from the picture's top-left. Prints "ok" or the first
      mismatch; exit status 0 only when all match.
  sim_desktop_peer.py same A.png B.png
      compares two pictures byte for byte (size, then every pixel's red, green and blue); prints
      "ok" or the first difference.
"""
import json
import struct
import sys
import zlib


def write_png(path, width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw))
                + chunk(b"IEND", b""))


def read_png(path):
    """Any 8-bit truecolour PNG (RGB or RGBA), as (width, height, rows of (r, g, b))."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(path + ": not a PNG")
    pos, idat = 8, b""
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour not in (2, 6) or interlace != 0:
                raise ValueError(path + ": only 8-bit RGB or RGBA without interlace")
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        filter_type = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if filter_type == 1:
                line[i] = (line[i] + a) & 0xFF
            elif filter_type == 2:
                line[i] = (line[i] + b) & 0xFF
            elif filter_type == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif filter_type == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
            elif filter_type != 0:
                raise ValueError(path + ": bad filter %d" % filter_type)
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def blocks(width, height, seed):
    """Blocks of 7 x 5 pixels in colours from a small linear congruential generator."""
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            v = (seed * 1103515245 + (x // 7) * 12345 + (y // 5) * 2654435761) & 0xFFFFFFFF
            row += [v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF]
        rows.append(row)
    return rows


def check(shown_path, scene_path):
    with open(scene_path) as f:
        scene = json.load(f)
    width, height, shown = read_png(shown_path)
    left, top, right, bottom = scene["area"]
    if (width, height) != (right - left, bottom - top):
        print("size %dx%d, expected %dx%d" % (width, height, right - left, bottom - top))
        return 1
    windows = [(w["frame"], None if w.get("hatch") else read_png(w["png"]))
               for w in scene["windows"]]
    wallpaper = scene["wallpaper"]

    def hatch(x, y):
        return (0x58, 0x58, 0x60) if (x + y) & 12 == 0 else (0x40, 0x40, 0x48)

    for y in range(height):
        for x in range(width):
            sx, sy = x + left, y + top
            expected = hatch(x, y) if wallpaper == "hatch" else tuple(wallpaper)
            for (l, t, r, b), png in windows:
                if l <= sx < r and t <= sy < b:
                    if png is None:
                        expected = hatch(x, y)
                        break
                    iw, ih, image = png
                    lx, ly = sx - l, sy - t
                    expected = image[ly][lx] if lx < iw and ly < ih else (255, 255, 255)
                    break
            if shown[y][x] != expected:
                print("pixel %d,%d is %s, expected %s" % (sx, sy, shown[y][x], expected))
                return 1
    print("ok")
    return 0


def same(a_path, b_path):
    aw, ah, a = read_png(a_path)
    bw, bh, b = read_png(b_path)
    if (aw, ah) != (bw, bh):
        print("sizes %dx%d and %dx%d" % (aw, ah, bw, bh))
        return 1
    for y in range(ah):
        if a[y] != b[y]:
            x = next(i for i in range(aw) if a[y][i] != b[y][i])
            print("pixel %d,%d is %s and %s" % (x, y, a[y][x], b[y][x]))
            return 1
    print("ok")
    return 0


def main():
    if sys.argv[1] == "write-png":
        width, height, seed = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
        write_png(sys.argv[2], width, height, blocks(width, height, seed))
        return 0
    if sys.argv[1] == "check":
        return check(sys.argv[2], sys.argv[3])
    if sys.argv[1] == "same":
        return same(sys.argv[2], sys.argv[3])
    print("unknown command")
    return 2


if __name__ == "__main__":
    sys.exit(main())
