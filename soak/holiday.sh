#!/usr/bin/env bash
# The whole holiday of examples/holiday.avs (40 phone clips of mixed kinds, 100 photos, an MP3
# bed; about 10190 frames at 1920x1080) through the command at its defaults, as a user runs it:
# renders holiday.mp4 and prints the wall time, the frames a second and the peak resident
# memory beside the bound --memory sets by default (a quarter of the machine's memory), which
# it may pass by no more than the encoder and the libraries take (2.5 GiB). Then checks the
# .mp4 as players read it: its length, its colour tags, and its colours decoded to RGB by
# ffmpeg with the tagged matrix: a chart of known colours (a photo), a phone clip and an HDR
# clip, each beside its source as ffmpeg shows it (the HDR clip through ffmpeg's own
# tone-mapping chain). Exits 1 when a check fails. Takes a few minutes.
#   soak/holiday.sh [build directory, default build] [media directory, default: made in a
#                   temporary one with examples/make-holiday-media.sh] [extra quadrivista options]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
if [ -n "${2:-}" ]; then
  media=$(realpath "$2")
else
  examples/make-holiday-media.sh "$out"
  media=$out/media/holiday
fi
shift 2 || shift $# || true
mkdir -p "$out/album/media"
ln -sfn "$media" "$out/album/media/holiday"
cp examples/holiday.avs "$out/album/"
failed=0
fail() { echo "holiday: $*" >&2; failed=1; }

/usr/bin/time -v "$build/quadrivista" "$out/album/holiday.avs" -o "$out/holiday.mp4" \
  --no-progress "$@" >"$out/log" 2>&1 || { cat "$out/log" >&2; exit 1; }
wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$out/log")
peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$out/log")
bound=$(awk '/^MemTotal:/ {print int($2 / 4)}' /proc/meminfo)
grep -E "^Output" "$out/log" || true
echo "holiday: wall ${wall}, peak RSS $((peak / 1024)) MiB, --memory bound $((bound / 1024)) MiB"
# Beyond the bound: libx264's own memory (about 1 GB at 1080p, as in ffmpeg), the libraries, the
# sound kept decoded and the photos' decoding. The HDR clip's tone-mapping alone once took 1.5 GB
# more (10 GB in all on 15 cores and 23 GB).
[ "$peak" -le $((bound + 2560 * 1024)) ] ||
  fail "peak RSS $((peak / 1024)) MiB: more than 2.5 GiB past the bound"

probe() { ffprobe -v error -select_streams "$1" -show_entries "$2" -of default=nw=1:nk=1 \
  "$out/holiday.mp4"; }
frames=$("$build/quadrivista" --info "$out/album/holiday.avs" | sed -n 's/^frames: //p')
[ "$(probe v stream=nb_frames)" = "$frames" ] ||
  fail "frames: $(probe v stream=nb_frames), not the script's $frames"
tags=$(probe v stream=color_range,color_space,color_transfer,color_primaries | paste -sd' ')
[ "$tags" = "tv bt709 bt709 bt709" ] || fail "colour tags: $tags, not tv bt709 bt709 bt709"
[ "$(probe a stream=sample_rate,channels | paste -sd' ')" = "48000 2" ] ||
  fail "sound: $(probe a stream=sample_rate,channels | paste -sd' ')"

# The mean RGB of the 16x16 patch around X,Y of frame N of FILE, decoded by ffmpeg with the
# matrix its tags name (after FILTERS, if given).
patch() { # FILE N X Y [FILTERS]
  local seek=()
  [ "$2" -eq 0 ] || seek=(-ss "$(awk "BEGIN {print ($2 - 0.5) / 30}")")  # to frame N at 30 fps
  ffmpeg -nostdin -v error "${seek[@]}" -i "$1" \
    -vf "${5:+$5,}format=rgb24,crop=16:16:$(($3 - 8)):$(($4 - 8)),scale=1:1:flags=area" \
    -frames:v 1 -f rawvideo - | od -An -tu1 | xargs
}
# Compares a patch of the album with one of a source; at most 4 apart in each of R, G and B.
near() { # WHAT ALBUM SOURCE
  local a=($2) s=($3) k d
  for k in 0 1 2; do
    d=$((a[k] - s[k]))
    if [ "${d#-}" -gt 4 ]; then fail "$1: the album shows $2, its source $3"; return; fi
  done
  echo "holiday: $1: album $2, source $3"
}
# The chart (photo100) fills frames 5683 to 5719 of the album: 4032x3024 shown 1440x1080 from
# x 240, so each patch's centre is at (240 + 0.357 x, 0.357 y).
i=0
for c in "672 756" "2016 756" "3360 756" "672 2268" "2016 2268" "3360 2268"; do
  set -- $c
  near "chart patch $i" "$(patch "$out/holiday.mp4" 5695 $((240 + $1 * 1080 / 3024)) $(($2 * 1080 / 3024)))" \
    "$(patch "$media/photos/photo100.jpg" 0 "$1" "$2")"
  i=$((i + 1))
done
# Clip 1 (1080p, shown whole) plays its frame k at album frame 5745 + k; clip 11 (HDR) at
# 6621 + 240 + k, the third page of clips starting after the first two (30 frames and each clip
# and 15 more, less the 15 of each slide).
length() { # CLIP...: the frames of the clips at 30 fps
  local f total=0
  for f in "$@"; do
    echo "FFmpegSource(\"$media/clips/$f\", fpsnum=30)" >"$out/clip.avs"
    total=$((total + $("$build/quadrivista" --info "$out/clip.avs" | sed -n 's/^frames: //p')))
  done
  echo "$total"
}
day1=$((30 + 60 + $(length clip01.mp4 clip02.mp4 clip03.mp4 clip04.mp4)))
day2=$((30 + 60 + $(length clip05.mp4 clip06.mov clip07.mp4 clip08.mp4)))
hdr=$((5715 + day1 - 15 + day2 - 15 + 30 + 30 + $(length clip09.mp4 clip10.mp4)))
tonemap="zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,format=yuv420p"
for c in "200 200" "960 540" "300 900"; do
  set -- $c
  near "clip 1 at $1,$2" "$(patch "$out/holiday.mp4" 5785 "$1" "$2")" \
    "$(patch "$media/clips/clip01.mp4" 40 "$1" "$2")"
  near "HDR clip 11 at $1,$2" "$(patch "$out/holiday.mp4" $((hdr + 40)) "$1" "$2")" \
    "$(patch "$media/clips/clip11.mp4" 40 "$1" "$2" "$tonemap")"
done
exit $failed
