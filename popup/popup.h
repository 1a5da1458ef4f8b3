// PopUp: a second clip grows out of the centre of the base clip's frame, plays full-frame
// and shrinks back, over a stretch of base frames, with its own sound and field parity.
#pragma once

#include "avisynth.h"
#include "popup/switching.h"
#include "resample/pixel.h"
#include "resample/rect.h"

namespace qv {

// The centred rectangle of animation step k (0 <= k < zframes) in a W x H frame: width and
// height k / zframes of the frame's, each lowered to a multiple of 4. The same in every row
// order, so it serves as a storage rectangle as it is.
Rect PopRect(int W, int H, int zframes, int k);

class PopUp : public GenericVideoFilter {
 public:
  PopUp(PClip base, PClip popped, int pop_at_frame, int end_frame, int pop_in_frame, int z_frames,
        IScriptEnvironment* env);

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override;
  bool GetParity(int n) override;
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override;

  const SwitchWindow& Window() const { return window; }

 private:
  PClip popclip;
  int PopAtFrame;
  int endframe;
  int PopInFrame;
  int zframes;
  SwitchWindow window;
  Layout layout = Layout::Planar;
};

}  // namespace qv
