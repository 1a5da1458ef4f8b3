/*
 * Builds a chain of filters, each wrapping the one before, that first paints thumbnails onto a
 * still page and then lets each album clip grow out of its cell. Create_AlbumPop checks the frame
 * numbers and links the instances, page instances below pop-up instances, so a pop-up draws over
 * the finished page. A frame request travels down the chain through child, and each instance adds
 * its part on the way back. In a pop-up, the SwitchWindow set up by the constructor decides which
 * album frame, parity and sound replace the base's.
 */
#include "popup/albumpop.h"

#include <algorithm>
#include <cstdint>

#include "album/layout.h"
#include "plugin/clip_checks.h"
#include "plugin/registration.h"
#include "resample/resample.h"

namespace qv {

int ThumbMargin(int W, int H) {
  // Clearing the low two bits rounds down to a multiple of 4: 640x480 gives 480 / 80 = 6, then 4.
  // If the shorter side is under 320 the margin is 0.
  return (std::min(W, H) / 80) & ~3;
}

// Step 0 is the thumbnail itself and step 8 would be the whole frame. With W = 640, left = 80 and
// width = 160, step 4 gives left = 80 - 320 / 8 = 40 and width = 160 + 1920 / 8 = 400. The results
// need not be multiples of 4; PasteAlbum snaps them.
Rect ExpansionRect(const Rect& t, int k, int W, int H) {
  Rect r;
  r.left = t.left - (k * t.left) / kExpansionFrames;
  r.top = t.top - (k * t.top) / kExpansionFrames;
  r.width = t.width + ((W - t.width) * k) / kExpansionFrames;
  r.height = t.height + ((H - t.height) * k) / kExpansionFrames;
  return r;
}

AlbumPop::AlbumPop(PClip base, PClip album, int n_thumbs, int thumb_pos, int expand_frame,
                   int cutoff_frame, bool page_mode, int thumb_frame, IScriptEnvironment* env)
    : GenericVideoFilter(base),
      popclip(album),
      nthumbs(n_thumbs),
      thumbpos(thumb_pos),
      expandframe(expand_frame),
      cutoffframe(cutoff_frame),
      pagemode(page_mode),
      thumbframe(thumb_frame),
      margin(0) {
  const VideoInfo& avi = popclip->GetVideoInfo();
  const char* const name = "AlbumPop";

  // The lengths may differ, as an album clip only has to fill its own part of the base. This comes
  // first because the thumbnail's cell is computed from the checked frame size.
  layout = CheckClipPair(name, vi, avi, false, env);
  margin = ThumbMargin(vi.width, vi.height);
  if (thumbframe < 0 || thumbframe >= avi.num_frames) {
    env->ThrowError("%s: AlbumPop clip does not have thumbnail frame number.", name);
  }
  if (expandframe < 0 || expandframe >= vi.num_frames || cutoffframe < 0 ||
      cutoffframe > vi.num_frames) {
    env->ThrowError("%s: base clip does not have the frame numbers.", name);
  }
  if (int64_t(cutoffframe) - expandframe + 1 > avi.num_frames) {
    env->ThrowError("%s: AlbumPop clip does not have that many frame numbers.", name);
  }
  CheckAudioPair(name, vi, avi, false, env);
  window = SwitchWindow(vi, avi, expandframe, cutoffframe, thumbframe);
  thumb = TileRect(nthumbs, thumbpos, margin, vi.width, vi.height);
}

void AlbumPop::PasteAlbum(PVideoFrame& frame, int album_frame, const Rect& display,
                          IScriptEnvironment* env) {
  const Rect out = SnapRect(display, vi.height, FactsOf(layout).bottom_up);
  // Leaves the frame as it was, without requesting the album frame.
  if (out.width < 4 || out.height < 4) return;  // nothing to draw
  PVideoFrame album = popclip->GetFrame(album_frame, env);
  Paste(frame, album, Rect{0, 0, vi.width, vi.height}, out, layout, vi, env);
}

PVideoFrame AlbumPop::DrawPage(IScriptEnvironment* env) {
  // In a chain of page instances child is the previous one, so its frame 0 already carries the
  // earlier thumbnails and the last instance receives all the others.
  PVideoFrame frame = child->GetFrame(0, env);
  PasteAlbum(frame, thumbframe, thumb, env);
  return frame;
}

PVideoFrame AlbumPop::GetFrame(int n, IScriptEnvironment* env) {
  if (pagemode) {
    if (n == 0) {
      PVideoFrame page = DrawPage(env);
      if (IsLastPage()) {
        // Frame 0 is drawn before the lock is taken; only the store into the shared snapshot needs
        // guarding.
        std::lock_guard<std::mutex> lock(snapshot_mutex);
        snapshot = page;
      }
      return page;
    }
    if (n > 0 && IsLastPage()) {
      // The page is the same on every frame. Requests may come in any order and from
      // several threads: draw it when it is not held (yet, or any more).
      std::lock_guard<std::mutex> lock(snapshot_mutex);
      // Drawing under the lock makes other threads wait for this page instead of drawing it again.
      if (!snapshot) snapshot = DrawPage(env);
      PVideoFrame page = snapshot;
      // Releases the held page at the clip's last frame. The local reference keeps it alive for
      // this return, and a later request draws it anew.
      if (n == vi.num_frames - 1) snapshot = PVideoFrame();
      return page;
    }
    return child->GetFrame(n, env);
  }

  PVideoFrame frame = child->GetFrame(n, env);
  // With expandframe = 100, frames 100 to 107 are steps 0 to 7 and paste a growing picture over
  // the base; from 108 through cutoffframe the album frame is returned whole.
  const int64_t step = int64_t(n) - expandframe;
  if (step >= 0 && step < kExpansionFrames) {
    const int k = int(step);
    // Album frame thumbframe + k, formed without overflow as the window's inserted frame.
    PasteAlbum(frame, window.InsertedFrame(n), ExpansionRect(thumb, k, vi.width, vi.height), env);
    return frame;
  }
  if (step >= kExpansionFrames && n <= cutoffframe) {
    return popclip->GetFrame(window.InsertedFrame(n), env);
  }
  return frame;
}

bool AlbumPop::GetParity(int n) {
  // A page changes only the picture, so parity and sound stay those of the base.
  if (pagemode) return child->GetParity(n);
  return window.GetParity(child.get(), popclip.get(), n);
}

void AlbumPop::GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) {
  if (pagemode) {
    child->GetAudio(buf, start, count, env);
    return;
  }
  window.GetAudio(child.get(), popclip.get(), vi, buf, start, count, env);
}

AVSValue Create_AlbumPop(AVSValue args, void*, IScriptEnvironment* env) {
  const bool thumbnails = args[AlbumPopArg::thumbnails].AsBool();
  const int mode = args[AlbumPopArg::mode].AsInt();
  const AVSValue& clips = args[AlbumPopArg::clips];
  const AVSValue& frames = args[AlbumPopArg::frames];
  const int N = clips.ArraySize();
  const int M = frames.ArraySize();
  // frames is a flat list with one group per clip: expand, cutoff and, if thumbnails is set, the
  // thumbnail's frame, which is otherwise 0. Three clips with thumbnails need 9 entries.
  const int per_clip = thumbnails ? 3 : 2;

  if (int64_t(M) != int64_t(per_clip) * N) {
    env->ThrowError("AlbumPop: There are %d entries in frame number array instead of %d", M,
                    per_clip * N);
  }
  // These index without a bounds check of their own and rely on the count test above. For j = 1 in
  // groups of 3 they read entries 3, 4 and 5.
  auto expand = [&](int j) { return frames[j * per_clip].AsInt(); };
  auto cutoff = [&](int j) { return frames[j * per_clip + 1].AsInt(); };
  auto thumb = [&](int j) { return thumbnails ? frames[j * per_clip + 2].AsInt() : 0; };
  for (int j = 0; j < N; ++j) {
    // Leaves at least one full frame after the growth: expand 100 accepts cutoff 108 and refuses
    // 107.
    if (int64_t(cutoff(j)) < int64_t(expand(j)) + kExpansionFrames) {
      env->ThrowError(
          "AlbumPop:cutoff frame number %d must be atleast 8 more than expand frame given as %d",
          cutoff(j), expand(j));
    }
  }
  // Together with the test above this puts the windows in ascending order with no shared frame, so
  // at most one pop-up acts on a frame.
  for (int j = 0; j + 1 < N; ++j) {
    if (cutoff(j) >= expand(j + 1)) {
      env->ThrowError(
          "AlbumPop:cutoff frame number %d must be less than next expand frame given as %d",
          cutoff(j), expand(j + 1));
    }
  }

  PClip head = args[AlbumPopArg::base].AsClip();
  // Mode 0 builds the page and the pop-ups, 1 the page alone, 2 the pop-ups alone. Positions count
  // from 1, so the instance with j + 1 == N is the one that holds the page.
  if (mode < 2) {
    for (int j = 0; j < N; ++j) {
      head = new AlbumPop(head, clips[j].AsClip(), N, j + 1, expand(j), cutoff(j), true, thumb(j),
                          env);
    }
  }
  if (mode != 1) {
    for (int j = 0; j < N; ++j) {
      head = new AlbumPop(head, clips[j].AsClip(), N, j + 1, expand(j), cutoff(j), false, thumb(j),
                          env);
    }
  }
  return head;
}

}  // namespace qv
