/*
 * Shows a second clip over the base for a range of frames, growing from the centre, filling the
 * frame, then shrinking back. The constructor validates all frame numbers and then builds the
 * SwitchWindow that GetFrame, GetParity and GetAudio share, so picture, parity and sound switch
 * over the same range.
 */
#include "popup/popup.h"

#include <cstdint>

#include "plugin/clip_checks.h"
#include "plugin/registration.h"
#include "resample/resample.h"

namespace qv {

// Scales the frame by k / zframes and centres it. For 640x480, zframes = 6 and k = 1, the width
// 106 is lowered to 104 and the height is 80, at left 268 and top 200. The product is formed in 64
// bits so that a large k cannot overflow it.
Rect PopRect(int W, int H, int zframes, int k) {
  Rect r;
  r.width = int(int64_t(k) * W / zframes) & ~3;
  r.height = int(int64_t(k) * H / zframes) & ~3;
  r.left = (W - r.width) / 2;
  r.top = (H - r.height) / 2;
  return r;
}

PopUp::PopUp(PClip base, PClip popped, int pop_at_frame, int end_frame, int pop_in_frame,
             int z_frames, IScriptEnvironment* env)
    : GenericVideoFilter(base),
      popclip(popped),
      PopAtFrame(pop_at_frame),
      endframe(end_frame),
      PopInFrame(pop_in_frame),
      zframes(z_frames) {
  const VideoInfo& pvi = popclip->GetVideoInfo();
  const char* const name = "PopUp";
  // Frame arithmetic in 64 bits: the arguments may be anywhere in the int range.
  const int64_t at = PopAtFrame, end = endframe, in = PopInFrame, z = zframes;

  layout = CheckClipPair(name, vi, pvi, true, env);
  if (at < 0 || at >= vi.num_frames) {
    env->ThrowError("%s:PopAtFrame number on base clip is outside its range.", name);
  }
  if (end < 0 || end > vi.num_frames || end < at + 2 * z) {
    env->ThrowError("%s:endframe number on base clip is incorrect.", name);
  }
  if (in < 0 || in + (end - at) + 1 >= pvi.num_frames) {
    env->ThrowError(
        "%s:PopInFrame number on  clip is incorrect or base clip frame numbers are incorrect.",
        name);
  }
  // Only equality is left to refuse here, and refusing it keeps a full phase between growing and
  // shrinking. With PopAtFrame = 10 and zframes = 8, endframe 26 fails and 27 passes.
  if (2 * z >= end - at)
    env->ThrowError("%s:twice zframes must be less than endframe-PopAtFrame", name);
  // Unlike AlbumPop, this filter refuses 24-bit sound.
  CheckAudioPair(name, vi, pvi, true, env);
  window = SwitchWindow(vi, pvi, PopAtFrame, endframe, PopInFrame);
}

PVideoFrame PopUp::GetFrame(int n, IScriptEnvironment* env) {
  PVideoFrame frame = child->GetFrame(n, env);
  if (!window.HoldsFrame(n)) return frame;
  PVideoFrame popped = popclip->GetFrame(window.InsertedFrame(n), env);
  const int64_t pop_in_end = int64_t(PopAtFrame) + zframes;  // first frame of the full phase
  if (pop_in_end <= n && n <= int64_t(endframe) - zframes) return popped;

  // k counts up from the start and down to the end. With PopAtFrame = 10, endframe = 40 and
  // zframes = 8, frames 10 to 17 have k = 0 to 7, frames 18 to 32 were returned whole above, and
  // 33 to 40 have k = 7 to 0.
  const int k = n < pop_in_end ? n - PopAtFrame : endframe - n;
  const Rect out = PopRect(vi.width, vi.height, zframes, k);
  // At k = 0 the rectangle is empty, so the first and last frames of the range show the base
  // alone.
  if (out.width < 4 || out.height < 4) return frame;
  Paste(frame, popped, Rect{0, 0, vi.width, vi.height}, out, layout, vi, env);
  return frame;
}

bool PopUp::GetParity(int n) {
  return window.GetParity(child.get(), popclip.get(), n);
}

void PopUp::GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) {
  window.GetAudio(child.get(), popclip.get(), vi, buf, start, count, env);
}

AVSValue Create_PopUp(AVSValue args, void*, IScriptEnvironment* env) {
  // Ranges are not tested here; the constructor throws on bad values before a clip is returned.
  return new PopUp(args[PopUpArg::base].AsClip(), args[PopUpArg::popclip].AsClip(),
                   args[PopUpArg::PopAtFrame].AsInt(), args[PopUpArg::endframe].AsInt(),
                   args[PopUpArg::PopInFrame].AsInt(), args[PopUpArg::zframes].AsInt(8), env);
}

}  // namespace qv
