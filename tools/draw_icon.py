#!/usr/bin/env python3
"""Draws the launcher's icon artwork into launcher/icons: an amber ring with a tail (a "Q")
on a dark disc, at 32, 128 and 256 pixels, plus .ico and .icns files that hold the PNGs.
Run by hand when the artwork changes; the build only reads the files."""
import math, struct, zlib, pathlib

def pixel(x, y, size):
    # Coordinates in a unit square, 4x4 supersampled by the caller.
    cx = cy = 0.5
    d = math.hypot(x - cx, y - cy)
    if d > 0.48:
        return None
    t = x  # left-to-right accent gradient
    amber = (255 * (1 - t) + 255 * t, 184 * (1 - t) + 106 * t, 56 * (1 - t) + 61 * t)
    dark = (5, 7, 13)
    ring = 0.22 <= d <= 0.34
    tail = abs((x - 0.58) - (y - 0.58)) < 0.05 and 0.55 < x < 0.8 and 0.55 < y < 0.8
    return amber if (ring or tail) else dark

def render(size):
    rows = []
    for j in range(size):
        row = bytearray([0])
        for i in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sj in range(4):
                for si in range(4):
                    c = pixel((i + (si + 0.5) / 4) / size, (j + (sj + 0.5) / 4) / size, size)
                    if c:
                        acc[0] += c[0]; acc[1] += c[1]; acc[2] += c[2]; acc[3] += 1
            a = acc[3] / 16
            rgb = [round(v / acc[3]) if acc[3] else 0 for v in acc[:3]]
            row += bytes(rgb + [round(a * 255)])
        rows.append(bytes(row))
    raw = b"".join(rows)
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))

out = pathlib.Path(__file__).resolve().parent.parent / "launcher" / "icons"
out.mkdir(parents=True, exist_ok=True)
pngs = {32: render(32), 128: render(128), 256: render(256)}
(out / "32x32.png").write_bytes(pngs[32])
(out / "128x128.png").write_bytes(pngs[128])
(out / "128x128@2x.png").write_bytes(pngs[256])
# ICO: a directory of PNG images (width/height 0 means 256).
entries, offset, blobs = b"", 6 + 16 * 3, b""
for size in (32, 128, 256):
    data = pngs[size]
    entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
    offset += len(data); blobs += data
(out / "icon.ico").write_bytes(struct.pack("<HHH", 0, 1, 3) + entries + blobs)
# ICNS: PNG elements icp5 (32), ic07 (128), ic08 (256).
body = b"".join(kind + struct.pack(">I", 8 + len(pngs[s])) + pngs[s]
                for kind, s in ((b"icp5", 32), (b"ic07", 128), (b"ic08", 256)))
(out / "icon.icns").write_bytes(b"icns" + struct.pack(">I", 8 + len(body)) + body)
