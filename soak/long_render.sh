#!/usr/bin/env bash
# Renders soak/albumpop_long.avs (100000 frames of AlbumPop at 160x120, with its audio) and
# checks that the command's memory stays flat: the resident set size is sampled twice a second,
# and the last sample may exceed the first (taken once the render is under way) by at most
# 16 MB. Prints both; exits 1 if memory grew.
#   soak/long_render.sh [build directory, default build] [extra quadrivista options]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

"$build/quadrivista" soak/albumpop_long.avs --no-progress -o /dev/null --audio "$out/a.wav" "$@" \
  2>"$out/err" &
pid=$!
samples=()
while kill -0 "$pid" 2>/dev/null; do
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
  [ -n "$rss" ] && samples+=("$rss")
  sleep 0.5
done
status=0
wait "$pid" || status=$?
cat "$out/err" >&2
if [ "$status" -ne 0 ]; then
  echo "long render: the command failed with status $status" >&2
  exit 1
fi
if [ "${#samples[@]}" -lt 3 ]; then
  echo "long render: too short to sample (${#samples[@]} samples)" >&2
  exit 1
fi
start=${samples[1]}
end=${samples[${#samples[@]}-1]}
peak=$(printf '%s\n' "${samples[@]}" | sort -n | tail -1)
echo "long render: RSS at start ${start} kB, at end ${end} kB, peak ${peak} kB, ${#samples[@]} samples"
if [ "$end" -gt $((start + 16384)) ]; then
  echo "long render: memory grew by $((end - start)) kB" >&2
  exit 1
fi
