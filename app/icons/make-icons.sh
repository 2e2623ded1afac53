#!/usr/bin/env bash
# Draws Corvid's icon set (a dark tile, a bird's head in profile and a signal
# trace) and writes the PNG sizes and icon.ico (16, 32, 48, 64, 128 and 256,
# PNG-stored, 16x16 first). Run by hand after changing the artwork; the
# results are committed.
set -euo pipefail
cd "$(dirname "$0")"
im=/usr/bin/convert
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Drawn on a 1024 canvas (4x the 256 design grid), then scaled down.
$im -size 1024x1024 xc:none \
  -fill '#1e2433' -draw "roundrectangle 32,32 991,991 208,208" \
  -fill '#e9edf5' -draw "path 'M 224,656 C 240,416 400,264 600,264 C 704,264 776,320 808,392 L 952,448 L 800,496 C 768,624 640,720 480,736 L 224,784 Z'" \
  -fill '#1e2433' -draw "circle 640,400 692,400" \
  -fill '#38bdf8' -draw "circle 656,388 672,388" \
  -fill none -stroke '#38bdf8' -strokewidth 48 -draw "stroke-linecap round stroke-linejoin round polyline 160,864 336,864 400,784 472,928 544,816 600,864 864,864" \
  "PNG32:$tmp/master.png"

for s in 16 32 48 64 128 256; do
  $im "$tmp/master.png" -filter Lanczos -resize "${s}x${s}" -strip "PNG32:$tmp/$s.png"
done
cp "$tmp/32.png" 32x32.png
cp "$tmp/128.png" 128x128.png
cp "$tmp/256.png" 128x128@2x.png
# icon.ico: a directory of six PNG-stored 32-bit images, smallest first.
python3 - "$tmp" <<'PY'
import struct, sys
sizes = [16, 32, 48, 64, 128, 256]
pngs = [open(f"{sys.argv[1]}/{s}.png", "rb").read() for s in sizes]
out = struct.pack("<HHH", 0, 1, len(sizes))
offset = 6 + 16 * len(sizes)
for s, png in zip(sizes, pngs):
    out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(png), offset)
    offset += len(png)
open("icon.ico", "wb").write(out + b"".join(pngs))
PY
