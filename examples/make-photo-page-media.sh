#!/usr/bin/env bash
# Makes small stand-in photos for examples/photo-page.avs in DIR/media (default: beside the
# script): three landscape photos and one taken with the camera turned, stored sideways with
# an EXIF Orientation of 6 (shown turned 90 degrees clockwise), as phones store them.
#   examples/make-photo-page-media.sh [DIR]
set -euo pipefail
dir=${1:-$(dirname "$0")}/media
mkdir -p "$dir"
ff() { ffmpeg -nostdin -v error -y "$@"; }
ff -f lavfi -i "testsrc2=size=800x600" -frames:v 1 -update 1 "$dir/photo1.jpg"
ff -f lavfi -i "smptehdbars=size=1024x576" -frames:v 1 -update 1 "$dir/photo2.jpg"
ff -f lavfi -i "mandelbrot=size=640x480" -frames:v 1 -update 1 "$dir/photo3.png"
# Taken upright, stored 640x480 on its side: an EXIF APP1 segment right after the JPEG's
# start (big-endian TIFF, one IFD entry: Orientation = 6).
ff -f lavfi -i "testsrc=size=640x480" -vf transpose=cclock -frames:v 1 -update 1 "$dir/side.jpg"
{
  head -c 2 "$dir/side.jpg"
  printf '\xff\xe1\x00\x22Exif\x00\x00MM\x00\x2a\x00\x00\x00\x08\x00\x01'
  printf '\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00\x00\x00\x00\x00'
  tail -c +3 "$dir/side.jpg"
} > "$dir/photo4.jpg"
rm "$dir/side.jpg"
