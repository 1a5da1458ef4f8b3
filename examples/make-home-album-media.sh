#!/usr/bin/env bash
# Makes small stand-in media for examples/home-album.avs in DIR/media (default: beside the
# script): four photos of mixed sizes and orientations, two phone clips of different frame
# rates and sound formats (one filmed upright, stored rotated), and a music track.
#   examples/make-home-album-media.sh [DIR]
set -euo pipefail
dir=${1:-$(dirname "$0")}/media
mkdir -p "$dir"
ff() { ffmpeg -nostdin -v error -y "$@"; }
ff -f lavfi -i "testsrc2=size=800x600" -frames:v 1 "$dir/beach.jpg"                 # landscape
ff -f lavfi -i "mandelbrot=size=480x640" -frames:v 1 "$dir/tower.jpg"               # portrait
ff -f lavfi -i "smptehdbars=size=1024x576" -frames:v 1 "$dir/bars.jpg"              # wide
ff -f lavfi -i "life=size=300x300:mold=10:ratio=0.4:seed=7" -frames:v 1 "$dir/garden.png"
# Phone clip 1: 854x480 at 29.97 fps, AAC at 44.1 kHz stereo.
ff -f lavfi -i "testsrc=size=854x480:rate=30000/1001" \
   -f lavfi -i "sine=frequency=330:sample_rate=44100" -ac 2 -t 3 \
   -c:v libx264 -pix_fmt yuv420p -preset veryfast -c:a aac "$dir/phone1.mp4"
# Phone clip 2: filmed upright at 25 fps, stored 640x360 with a rotation, mono 48 kHz sound.
# The rotation is written by a remux: this ffmpeg turns the rotate tag into the file's display
# matrix only when it copies the stream, and drops it when it encodes.
ff -f lavfi -i "rgbtestsrc=size=640x360:rate=25" \
   -f lavfi -i "sine=frequency=550:sample_rate=48000" -t 3 \
   -c:v libx264 -pix_fmt yuv420p -preset veryfast -c:a aac "$dir/phone2-stored.mov"
ff -i "$dir/phone2-stored.mov" -c copy -metadata:s:v rotate=90 "$dir/phone2.mov"
rm "$dir/phone2-stored.mov"
# The music bed: 10 seconds of a slow two-note figure, 44.1 kHz stereo, as an M4A (AAC).
ff -f lavfi -i "aevalsrc=0.3*sin(2*PI*(220+110*gt(mod(t\,1)\,0.5))*t)|0.3*sin(2*PI*(330+110*gt(mod(t\,1)\,0.5))*t):s=44100:d=10" \
   -c:a aac -b:a 128k "$dir/music.m4a"
