#!/usr/bin/env bash
# Writes the ImageSource seeds of the file-sources corpus (fuzz/corpus/file_sources), each
# named by its SHA-1 as libFuzzer names its inputs: small PNG and JPEG photos made with
# ffmpeg, in the layout file_sources_fuzz.cpp reads. FuzzedDataProvider takes bytes from the
# front (the 32 bytes of the serving plan, then the file) and numbers from the back, so each
# seed ends with its choices in reverse: source 4 (ImageSource), end, whether a pixel_type is
# given and which, whether rotate is given and its value, no change to the file, a cut length.
#   fuzz/make-image-seeds.sh [CORPUS]
set -euo pipefail
corpus=${1:-$(dirname "$0")/corpus/file_sources}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ff() { ffmpeg -nostdin -v error -y "$@"; }

# seed PICTURE END PIXEL_TYPE(-1: not given, 0-4: RGB32 RGB24 YV12 YUY2 I420) ROTATE(-1, 0, 1)
seed() {
  local picture=$1 end=$2 pixels=$3 rotate=$4 choices=() out
  choices+=(4 "$end")
  if [ "$pixels" -ge 0 ]; then choices+=(1 "$pixels"); else choices+=(0); fi
  if [ "$rotate" -ge 0 ]; then choices+=(1 "$rotate"); else choices+=(0); fi
  choices+=(0 0 0)  # no change to the file; a cut length of 0
  out=$work/seed
  {
    printf '\x03\x02\x01\x00%.0s' 1 2 3 4 5 6 7 8  # the plan: a few frames, parities
    cat "$picture"
    for ((i = ${#choices[@]} - 1; i >= 0; --i)); do printf "\\x$(printf %02x "${choices[i]}")"; done
  } >"$out"
  mv "$out" "$corpus/$(sha1sum "$out" | cut -c1-40)"
}

ff -f lavfi -i testsrc2=size=16x12 -frames:v 1 -update 1 "$work/rgb.png"
ff -f lavfi -i testsrc2=size=8x8 -vf format=rgba -frames:v 1 -update 1 "$work/rgba.png"
ff -f lavfi -i testsrc2=size=8x4 -vf format=gray -frames:v 1 -update 1 "$work/gray.png"
ff -f lavfi -i testsrc2=size=8x4 -vf format=rgb48be -frames:v 1 -update 1 "$work/deep.png"
ff -f lavfi -i testsrc2=size=8x8 -vf format=pal8 -frames:v 1 -update 1 "$work/palette.png"
ff -f lavfi -i testsrc2=size=10x6 -frames:v 1 -update 1 "$work/odd.png"
ff -f lavfi -i testsrc2=size=16x16 -q:v 8 -frames:v 1 -update 1 "$work/420.jpg"
ff -f lavfi -i testsrc2=size=8x8 -vf format=yuvj444p -q:v 8 -frames:v 1 -update 1 "$work/444.jpg"
ff -f lavfi -i testsrc2=size=8x8 -vf format=gray -q:v 8 -frames:v 1 -update 1 "$work/gray.jpg"
# Taken upright, stored on its side: an EXIF APP1 segment (big-endian TIFF, one IFD entry:
# Orientation = 6) right after the JPEG's start.
ff -f lavfi -i testsrc2=size=12x8 -q:v 8 -frames:v 1 -update 1 "$work/side.jpg"
{
  head -c 2 "$work/side.jpg"
  printf '\xff\xe1\x00\x22Exif\x00\x00MM\x00\x2a\x00\x00\x00\x08\x00\x01\x01\x12\x00\x03'
  printf '\x00\x00\x00\x01\x00\x06\x00\x00\x00\x00\x00\x00'
  tail -c +3 "$work/side.jpg"
} >"$work/turned.jpg"
head -c 300 "$work/420.jpg" >"$work/cut.jpg"

seed "$work/rgb.png" 0 -1 -1
seed "$work/rgba.png" 1 0 -1
seed "$work/gray.png" 0 2 -1
seed "$work/deep.png" 2 1 -1
seed "$work/palette.png" 0 3 -1
seed "$work/odd.png" 0 -1 -1
seed "$work/420.jpg" 3 2 -1
seed "$work/444.jpg" 0 4 -1
seed "$work/gray.jpg" 1 3 -1
seed "$work/turned.jpg" 0 2 1
seed "$work/turned.jpg" 0 0 0
seed "$work/cut.jpg" 0 -1 -1
