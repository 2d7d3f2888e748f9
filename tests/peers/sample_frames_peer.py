#!/usr/bin/python3
"""Draws the codec measurement's test pictures from their description and compares them with a
file of BGRA pictures written by `kestrovan-media-probe sample-frames`.

usage: sample_frames_peer.py WxH COUNT FILE   (exit 0 when every byte matches)
"""
import sys


def draw(w, h, n):
    rows = h + 18 * n
    canvas = bytearray(b"\xff" * (w * rows * 4))
    lines = max(0, -(-(rows - 24) // 18))
    cells = -(-(w - 16) // 8) if w > 16 else 0
    state = 12345
    for k in range(lines):
        y = 8 + 18 * k
        if y % 72 > 53:
            continue
        ink = (200, 80, 20) if y % 144 < 18 else (30, 30, 30)
        for j in range(cells):
            x = 6 + 8 * j
            if x & 48 == 48:
                continue
            for r in range(y, y + 10):
                for c in range(x, x + 6):
                    state = (state * 1103515245 + 12345) % (1 << 32)
                    if (state >> 16) % 3 == 0:
                        o = (r * w + c) * 4
                        canvas[o:o + 3] = bytes(ink)
    out = bytearray()
    for i in range(n):
        frame = bytearray(canvas[18 * i * w * 4:(18 * i + h) * w * 4])
        x0 = (37 * i) % (w - 16 if w > 16 else 1)
        for r in range(h // 2, min(h, h // 2 + 16)):
            for c in range(x0, min(w, x0 + 16)):
                o = (r * w + c) * 4
                frame[o:o + 3] = bytes((40, 120, 220))
        out += frame
    return bytes(out)


def main():
    w, h = (int(v) for v in sys.argv[1].split("x"))
    n = int(sys.argv[2])
    with open(sys.argv[3], "rb") as f:
        got = f.read()
    want = draw(w, h, n)
    if got != want:
        first = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
        print(f"{sys.argv[1]} x {n}: {len(got)} bytes against {len(want)}, first difference at byte {first}",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
