// AlbumPop: a page of thumbnails of one or more album clips over the base clip's first
// frame, held as a still picture, from which each album clip in turn grows to the full frame
// and plays with its sound.
#pragma once

#include <mutex>

#include "avisynth.h"
#include "popup/switching.h"
#include "resample/pixel.h"
#include "resample/rect.h"

namespace qv {

// Frames over which a pop-up grows from its thumbnail to the full frame.
constexpr int kExpansionFrames = 8;

// Gap between a thumbnail and the edges of its cell: min(W, H) / 80, lowered to a multiple
// of 4.
int ThumbMargin(int W, int H);

// The display rectangle of expansion step k (0 <= k < 8): on the straight line from the
// thumbnail's rectangle toward the whole W x H frame.
Rect ExpansionRect(const Rect& thumb, int k, int W, int H);

// One link of an AlbumPop chain. A page instance paints its album clip's thumbnail into its
// cell on frame 0; the one with the page's last cell also holds the finished page and
// serves it on every later frame. A pop-up instance hands the frames expandframe to
// cutoffframe, with their sound and parity, to its album clip.
class AlbumPop : public GenericVideoFilter {
 public:
  AlbumPop(PClip base, PClip album, int n_thumbs, int thumb_pos, int expand_frame, int cutoff_frame,
           bool page_mode, int thumb_frame, IScriptEnvironment* env);

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override;
  bool GetParity(int n) override;
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override;

  // The thumbnail's display rectangle (cell thumbpos of the page).
  const Rect& ThumbRect() const { return thumb; }
  const SwitchWindow& Window() const { return window; }
  // The album clip's sample that plays at the window's first sample.
  int64_t thumbsample() const { return window.popinsample(); }

 private:
  bool IsLastPage() const { return pagemode && thumbpos == nthumbs; }
  // Base frame 0 with this instance's thumbnail painted into its cell.
  PVideoFrame DrawPage(IScriptEnvironment* env);
  // Pastes the whole album frame `album_frame` into the display rectangle of `frame`.
  void PasteAlbum(PVideoFrame& frame, int album_frame, const Rect& display,
                  IScriptEnvironment* env);

  PClip popclip;
  int nthumbs;
  int thumbpos;
  int expandframe;
  int cutoffframe;
  bool pagemode;
  int thumbframe;
  int margin;
  SwitchWindow window;
  Layout layout = Layout::Planar;
  Rect thumb;

  // The finished page (last page instance only): frame 0 as drawn, kept and handed out for
  // every later frame. Frames are shared read-only, so whoever writes to it copies it first.
  std::mutex snapshot_mutex;
  PVideoFrame snapshot;
};

}  // namespace qv
