// The clip-switching window shared by PopUp and AlbumPop: a stretch of the base clip's
// timeline, frames and audio samples, inside which sound and field parity come from an
// inserted clip.
#pragma once

#include <cstdint>

#include "avisynth.h"

namespace qv {

class SwitchWindow {
 public:
  SwitchWindow() = default;
  // The window of base frames firstframe..lastframe (both included) in which the inserted
  // clip plays from its frame inframe on. Sample positions use the base clip's rates
  // (base_vi), also for the inserted clip's frame number.
  SwitchWindow(const VideoInfo& base_vi, const VideoInfo& inserted_vi, int firstframe,
               int lastframe, int inframe);

  bool HoldsFrame(int n) const { return firstframe_ <= n && n <= lastframe_; }
  // The inserted clip's frame in step with base frame n. Formed in 64 bits: inframe may lie
  // anywhere in the inserted clip, so the sum can pass the int range; such a frame is past
  // the clip's end in any case, and is asked for as INT_MAX.
  int InsertedFrame(int n) const {
    const int64_t m = int64_t(n) - firstframe_ + inframe_;
    return m > INT32_MAX ? INT32_MAX : m < INT32_MIN ? INT32_MIN : int(m);
  }

  // Field parity of frame n, from the inserted clip inside the window, else from the base.
  bool GetParity(IClip* base, IClip* inserted, int n) const;

  // Fills buf with count samples from start: the base clip's own samples outside the
  // window, the inserted clip's samples in step with the window inside it. Only the clips
  // write into buf, each into its own part of it; a clip whose part would hold fewer than
  // one sample is not asked. An inserted clip without audio plays silence. vi is the
  // filter's own VideoInfo (the base clip's audio format).
  void GetAudio(IClip* base, IClip* inserted, const VideoInfo& vi, void* buf, int64_t start,
                int64_t count, IScriptEnvironment* env) const;

  int64_t popfirstsample() const { return popfirstsample_; }
  int64_t poplastsample() const { return poplastsample_; }
  // The inserted clip's sample that plays at popfirstsample (AlbumPop's thumbsample).
  int64_t popinsample() const { return popinsample_; }

 private:
  int firstframe_ = 0;
  int lastframe_ = -1;
  int inframe_ = 0;
  int64_t poplastsample_ = -1;
  int64_t popfirstsample_ = 0;
  int64_t popinsample_ = 0;
  bool inserted_has_audio_ = false;
};

}  // namespace qv
