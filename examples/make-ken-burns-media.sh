#!/usr/bin/env bash
# Makes stand-in media for examples/ken-burns.avs in DIR/media (default: beside the script):
# two camera-sized photos (2000x1500 JPEG, 1600x1200 PNG) and six seconds of music.
#   examples/make-ken-burns-media.sh [DIR]
set -euo pipefail
dir=${1:-$(dirname "$0")}/media
mkdir -p "$dir"
ff() { ffmpeg -nostdin -v error -y "$@"; }
ff -f lavfi -i "mandelbrot=size=2000x1500:maxiter=200" -frames:v 1 -update 1 -q:v 3 "$dir/burns1.jpg"
ff -f lavfi -i "testsrc2=size=1600x1200" -frames:v 1 -update 1 "$dir/burns2.png"
ff -f lavfi -i "sine=frequency=330:sample_rate=48000:duration=6" -ac 2 "$dir/burns-music.wav"
