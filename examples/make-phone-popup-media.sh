#!/usr/bin/env bash
# Makes a stand-in phone clip for examples/phone-popup.avs in DIR/media (default: beside the
# script): 6 s filmed at 30 fps with 48 kHz sound, then trimmed the way people trim, without
# re-encoding (ffmpeg -ss 1.3 -i in.mp4 -c copy -t 4 cut.mp4).
#   examples/make-phone-popup-media.sh [DIR]
set -euo pipefail
dir=${1:-$(dirname "$0")}/media
mkdir -p "$dir"
ff() { ffmpeg -nostdin -v error -y "$@"; }
ff -f lavfi -i "testsrc2=size=640x360:rate=30" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
   -ac 2 -t 6 -c:v libx264 -pix_fmt yuv420p -preset veryfast -g 30 -c:a aac "$dir/phone.mp4"
ff -ss 1.3 -i "$dir/phone.mp4" -c copy -t 4 "$dir/phone-cut.mp4"
ff -f lavfi -i "testsrc=size=640x360" -frames:v 1 -update 1 "$dir/page.jpg"
