#!/bin/sh
# Renders icon.svg into the bundle icons and the tray icon. Needs ImageMagick
# and python3; the outputs are committed, so the build needs neither.
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

convert -background none -density 384 icon.svg -resize 1024x1024 "$tmp/master.png"
png() {  # size output
  convert "$tmp/master.png" -filter Lanczos -resize "$1x$1" -strip \
    -define png:color-type=6 -define png:bit-depth=8 "PNG32:$2"
}
png 32 32x32.png
png 128 128x128.png
png 256 128x128@2x.png
png 512 tray-icon.png
for s in 16 24 48 64 256; do png "$s" "$tmp/ico-$s.png"; done
convert "$tmp/ico-16.png" "$tmp/ico-24.png" 32x32.png "$tmp/ico-48.png" \
  "$tmp/ico-64.png" "$tmp/ico-256.png" icon.ico
png 1024 "$tmp/icns-1024.png"

# icns: "icns", total length, then (type, length, PNG) chunks, big-endian.
python3 - "$tmp" <<'PY'
import struct, sys
tmp = sys.argv[1]
chunks = [("ic07", "128x128.png"), ("ic08", "128x128@2x.png"), ("ic09", "tray-icon.png")]
body = b""
for kind, name in chunks:
    data = open(name, "rb").read()
    body += kind.encode() + struct.pack(">I", len(data) + 8) + data
open("icon.icns", "wb").write(b"icns" + struct.pack(">I", len(body) + 8) + body)
PY
