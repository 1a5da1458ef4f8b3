#!/usr/bin/env bash
# Makes the pictures of docs/filters.md with the command: the tile layouts, a feather, a
# pop-up growing and shrinking, an AlbumPop page. The test suite runs it into a folder of its
# own and compares what it makes with the pictures here.
#
#   docs/make-filter-pictures.sh [COMMAND [FOLDER]]   (build/quadrivista, docs)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command=${1:-$here/../build/quadrivista}
out=${2:-$here}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One frame of a script as a picture.
picture() {  # NAME FRAME
  "$command" "$work/$1.avs" --png "$work/$1-%d.png" --start "$2" --end "$2" --no-progress -y
  mv "$work/$1-$2.png" "$out/filters-$1.png"
}
# Every Nth frame of a script as a contact sheet, each picture with its frame number.
sheet() {  # NAME EVERY [FIRST LAST]
  "$command" "$work/$1.avs" --sheet "$out/filters-$1.png" --every "$2" ${3:+--start "$3" --end "$4"} \
    --no-progress -y
}

# Pages of 1 to 4, 5 to 9 and 10 to 16 photos, and the half-size tiles 5 to 8 of a page of 4:
# each tile shows its number (TestClip shows its frame number; photoframe picks it).
cat >"$work/tiles.avs" <<'AVS'
function Photo(int n) { return TestClip(length=20, width=320, height=240, seed=n) }
function Page(int nphotos, int first, int last) {
  page = BlankClip(length=10, width=320, height=240, pixel_type="YV12", fps=25, audio_rate=0, color=$E8E0D0)
  return Tiles(page, nphotos, first, last)
}
function Tiles(clip page, int nphotos, int p, int last) {
  page = page.Album(Photo(p), nphotos=nphotos, position=p, photoframe=p)
  return p == last ? page : Tiles(page, nphotos, p + 1, last)
}
top = StackHorizontal(Page(4, 1, 4), Page(4, 5, 8))
StackVertical(top, StackHorizontal(Page(9, 1, 9), Page(16, 1, 16)))
AVS
picture tiles 0

# The same tile with merge 0, 10, 20 and 50.
cat >"$work/feather.avs" <<'AVS'
page = BlankClip(length=10, width=320, height=240, pixel_type="YV12", fps=25, audio_rate=0, color=$E8E0D0)
photo = TestClip(length=20, width=320, height=240, seed=5)
function Feathered(clip page, clip photo, int merge) {
  return page.MAlbum(photo, nphotos=1, border=4, merge=merge, photoframe=7)
}
StackHorizontal(Feathered(page, photo, 0), Feathered(page, photo, 10), \
                Feathered(page, photo, 20), Feathered(page, photo, 50))
AVS
picture feather 0

# A pop-up of zframes 4 over frames 2 to 17: base frames 0 to 19, every frame.
cat >"$work/popup.avs" <<'AVS'
page = BlankClip(length=20, width=320, height=240, pixel_type="YV12", fps=25, audio_rate=0, color=$E8E0D0)
PopUp(page, TestClip(length=20, width=320, height=240, seed=2), 2, 17, 0, 4)
AVS
sheet popup 1

# AlbumPop: a page of four clips, the fourth growing from its thumbnail at frame 32 and
# playing to frame 45, then the page again.
cat >"$work/albumpop.avs" <<'AVS'
page = BlankClip(length=50, width=320, height=240, pixel_type="YV12", fps=25, audio_rate=0, color=$E8E0D0)
function Clip(int seed) { return TestClip(length=60, width=320, height=240, seed=seed) }
AlbumPop(page, true, 0, Clip(1), Clip(2), Clip(3), Clip(4), \
         2, 10, 1, 12, 20, 2, 22, 30, 3, 32, 45, 4)
AVS
sheet albumpop 1 31 47
