#!/usr/bin/env bash
# Makes stand-in media of a whole holiday for examples/holiday.avs in DIR/media/holiday (default:
# beside the script), the way phones and cameras make it:
#   clips/clip01.mp4 ... clip40.*: 40 phone clips of 2 to 4 seconds: H.264 1080p at 30 fps and
#     720p at 60 fps, clips filmed upright (stored on their side with a rotation), two HDR clips
#     (HEVC 10-bit, PQ and HLG), -c copy cuts (they start with frames that are decoded but not
#     shown), variable frame rate, AAC at 48 and 44.1 kHz, one without sound, one in mono
#   photos/photo001.jpg ... photo100.jpg: 100 JPEG photos of a phone (4032x3024, some stored
#     on their side with an EXIF orientation), a camera (6000x4000) and a messenger (1600x1200);
#     photo100 is a chart of known colours
#   music.mp3: a music bed of four minutes, 44.1 kHz stereo
# It takes a minute or two (QV_JOBS=N: N ffmpeg commands at once, default 4).
#   examples/make-holiday-media.sh [DIR]
set -euo pipefail
dir=${1:-$(dirname "$0")}/media/holiday
mkdir -p "$dir/clips" "$dir/photos"
jobs=${QV_JOBS:-4}
ff() { ffmpeg -nostdin -v error -y "$@"; }
# Runs a command in the background, at most $jobs at once.
bg() {
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  "$@" &
}
font=$(fc-match -f '%{file}' "DejaVu Sans:bold" 2>/dev/null || true)
# A label drawn on a picture (none without a font).
label() { # TEXT SIZE
  [ -n "$font" ] || return 0
  printf ',drawtext=fontfile=%s:text=%s:fontsize=%s:fontcolor=white:borderw=4:x=(w-tw)/2:y=h-th-h/12' \
    "$font" "$1" "$2"
}
# Colours of the pictures, picked in turn.
palette=(0x1f6fb2 0xe0a040 0x2a9d8f 0xe76f51 0x6a4c93 0x8ac926 0xff595e 0x1982c4 0xffca3a 0x264653)
colour() { echo "${palette[$(($1 % ${#palette[@]}))]}"; }

# --- Clips ------------------------------------------------------------------------------
# A moving picture: drifting gradients or a test pattern, with the clip's number, in BT.709
# 4:2:0 as phones store HD video (h264 and the HDR clips tag it so).
picture() { # N SIZE RATE SECONDS
  local n=$1 size=$2 rate=$3 s=$4 w=${2%x*} h=${2#*x}
  [ "$w" -lt "$h" ] && h=$w
  if [ $((n % 3)) -eq 0 ]; then
    echo -n "testsrc2=size=$size:rate=$rate:duration=$s,hue=h=$((n * 37 % 360))"
  else
    echo -n "gradients=size=$size:rate=$rate:duration=$s:c0=$(colour "$n"):c1=$(colour $((n + 3))):c2=$(colour $((n + 6))):nb_colors=3:speed=0.02:seed=$n"
  fi
  echo "$(label "Clip $n" $((h / 8))),scale=out_color_matrix=bt709:out_range=tv,format=yuv420p"
}
# A tone of the clip's own pitch.
tone() { # N RATE SECONDS
  echo "sine=frequency=$((220 + 20 * $1)):sample_rate=$2:duration=$3"
}
h264() {
  echo -c:v libx264 -preset veryfast -pix_fmt yuv420p -g "$1" -colorspace bt709 \
    -color_primaries bt709 -color_trc bt709 -color_range tv -c:a aac -b:a 128k
}
clip() { # N KIND
  local n=$1 kind=$2 out
  out=$(printf '%s/clips/clip%02d' "$dir" "$n")
  case $kind in
    hd30) # 1080p30, AAC 48 kHz stereo
      ff -f lavfi -i "$(picture "$n" 1920x1080 30 3)" -f lavfi -i "$(tone "$n" 48000 3)" -ac 2 \
         $(h264 30) "$out.mp4" ;;
    hd30-44) # 1080p30 in a .mov, AAC 44.1 kHz stereo
      ff -f lavfi -i "$(picture "$n" 1920x1080 30 4)" -f lavfi -i "$(tone "$n" 44100 4)" -ac 2 \
         $(h264 30) "$out.mov" ;;
    hd60) # 720p60, AAC 44.1 kHz stereo
      ff -f lavfi -i "$(picture "$n" 1280x720 60 3)" -f lavfi -i "$(tone "$n" 44100 3)" -ac 2 \
         $(h264 60) "$out.mp4" ;;
    upright) # filmed upright (1080x1920): stored 1920x1080, turned clockwise, with a rotation
      # of 90 degrees, written by a remux (this ffmpeg keeps the rotate tag only when it copies
      # the stream); players turn it back upright
      ff -f lavfi -i "$(picture "$n" 1080x1920 30 3),transpose=clock" \
         -f lavfi -i "$(tone "$n" 48000 3)" -ac 2 $(h264 30) "$out-stored.mp4"
      ff -i "$out-stored.mp4" -c copy -metadata:s:v rotate=90 "$out.mp4"
      rm "$out-stored.mp4" ;;
    hdr-pq | hdr-hlg) # HDR HEVC 10-bit, BT.2020, as phones record by default
      local t=smpte2084
      [ "$kind" = hdr-hlg ] && t=arib-std-b67
      ff -f lavfi -i "$(picture "$n" 1920x1080 30 3)" -f lavfi -i "$(tone "$n" 48000 3)" -ac 2 \
         -vf "zscale=tin=bt709:min=bt709:pin=bt709:rin=tv:t=$t:r=tv:p=bt2020:m=bt2020nc:npl=100,format=yuv420p10le" \
         -c:v libx265 -preset ultrafast -x265-params log-level=error -tag:v hvc1 \
         -color_trc "$t" -color_primaries bt2020 -colorspace bt2020nc -c:a aac "$out.mp4" ;;
    cut) # a cut without re-encoding: 1.3 s into a 6 s clip with a key frame every second
      ff -f lavfi -i "$(picture "$n" 1920x1080 30 6)" -f lavfi -i "$(tone "$n" 48000 6)" -ac 2 \
         $(h264 30) "$out-whole.mp4"
      ff -ss 1.3 -i "$out-whole.mp4" -c copy -t 3 "$out.mp4"
      rm "$out-whole.mp4" ;;
    vfr) # variable frame rate: frames dropped here and there, as a phone does in low light
      ff -f lavfi -i "$(picture "$n" 1920x1080 30 3),select='not(eq(mod(n\,7)\,3))*not(eq(mod(n\,11)\,5))'" \
         -f lavfi -i "$(tone "$n" 48000 3)" -ac 2 -vsync vfr $(h264 30) "$out.mp4" ;;
    silent) # no sound
      ff -f lavfi -i "$(picture "$n" 1920x1080 30 3)" $(h264 30) -an "$out.mp4" ;;
    mono) # mono AAC 48 kHz
      ff -f lavfi -i "$(picture "$n" 1920x1080 30 3)" -f lavfi -i "$(tone "$n" 48000 3)" -ac 1 \
         $(h264 30) "$out.mp4" ;;
  esac
}
kinds=(hd30 hd30 hd60 upright hd30 hd30-44 hd60 cut hd30 vfr
       hdr-pq hd30 upright hd60 hd30 silent hd30-44 hd30 cut hd60
       upright hd30 mono hd30 vfr hd60 hd30 hdr-hlg upright hd30-44
       hd30 cut hd60 hd30 upright hd30 vfr hd60 hd30 hd30)
for i in "${!kinds[@]}"; do bg clip $((i + 1)) "${kinds[$i]}"; done

# --- Photos -----------------------------------------------------------------------------
# Adds an EXIF APP1 segment with one IFD entry, Orientation = O, right after a JPEG's start
# (big-endian TIFF), as a phone held upright (6) or the other way (8) stores its photo.
orient() { # FILE O
  local tmp="$1.tmp"
  {
    head -c 2 "$1"
    printf '\xff\xe1\x00\x22Exif\x00\x00MM\x00\x2a\x00\x00\x00\x08\x00\x01'
    printf "\\x01\\x12\\x00\\x03\\x00\\x00\\x00\\x01\\x00\\x0$2\\x00\\x00\\x00\\x00\\x00\\x00"
    tail -c +3 "$1"
  } > "$tmp"
  mv "$tmp" "$1"
}
photo() { # N
  local n=$1 out size o=1 vf=""
  out=$(printf '%s/photos/photo%03d.jpg' "$dir" "$n")
  case $((n % 10)) in
    1 | 2 | 4 | 5 | 7) size=4032x3024 ;;                   # a phone, held level
    3 | 8) size=4032x3024 o=6 vf=",transpose=cclock" ;;     # held upright, stored on its side
    6) size=3024x4032 ;;                                    # upright, stored upright
    9) size=6000x4000 ;;                                    # a camera
    0) size=1600x1200 ;;                                    # sent by a friend
  esac
  [ $((n % 20)) -eq 13 ] && o=8 vf=",transpose=clock"       # held upright the other way
  local w=${size%x*} h=${size#*x}
  [ "$o" -ne 1 ] && { local t=$w; w=$h; h=$t; }             # the picture as it is seen
  ff -f lavfi -i "gradients=size=${w}x$h:c0=$(colour "$n"):c1=$(colour $((n + 4))):c2=$(colour $((n + 7))):nb_colors=3:seed=$n" \
     -vf "format=rgb24$(label "Photo $n" $((h / 10)))$vf" -frames:v 1 -pix_fmt yuvj420p -q:v 3 "$out"
  [ "$o" -ne 1 ] && orient "$out" "$o"
  return 0
}
# photo100: a chart of known colours, 4032x3024, as sRGB values: a grey, red, green, blue,
# a sky blue and a skin tone, each a quarter of the width high.
chart() {
  local out="$dir/photos/photo100.jpg" boxes="" x y i=0
  for c in 0x808080 0xc03030 0x30a040 0x3040c0 0x60a0e0 0xe0b090; do
    x=$((i % 3 * 1344 + 172)) y=$((i / 3 * 1512 + 256))
    boxes="$boxes,drawbox=x=$x:y=$y:w=1000:h=1000:color=$c:t=fill"
    i=$((i + 1))
  done
  ff -f lavfi -i "color=c=0x202020:size=4032x3024" -vf "format=rgb24$boxes" \
     -frames:v 1 -pix_fmt yuvj420p -q:v 2 "$out"
}
bg chart
for n in $(seq 1 99); do bg photo "$n"; done

# --- Music ------------------------------------------------------------------------------
# Four minutes of a slow figure of three notes over a low one, as an MP3 at 192 kb/s.
bg ff -f lavfi -i "aevalsrc=0.2*sin(2*PI*(220+55*mod(floor(t/2)\,3))*t)+0.1*sin(2*PI*110*t)|0.2*sin(2*PI*(330+55*mod(floor(t/2)\,3))*t)+0.1*sin(2*PI*110*t):s=44100:d=240" \
   -c:a libmp3lame -b:a 192k "$dir/music.mp3"
wait
made=$(ls "$dir"/clips/clip??.* "$dir"/photos/photo???.jpg "$dir/music.mp3" | wc -l)
[ "$made" -eq 141 ] || { echo "make-holiday-media: made $made of the 141 files" >&2; exit 1; }
