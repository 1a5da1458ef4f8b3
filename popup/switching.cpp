/*
 * Splits sound and field parity between two clips along one stretch of the base timeline. The
 * constructor converts frame bounds to sample bounds once; GetAudio cuts each request at those,
 * while GetParity compares frame numbers alone. Both clips are passed in per call.
 */
#include "popup/switching.h"

#include <cstring>

namespace qv {

// The last sample is the one before frame lastframe + 1 begins, an inclusive bound; widening first
// keeps that + 1 from overflowing.
SwitchWindow::SwitchWindow(const VideoInfo& base_vi, const VideoInfo& inserted_vi, int firstframe,
                           int lastframe, int inframe)
    : firstframe_(firstframe),
      lastframe_(lastframe),
      inframe_(inframe),
      poplastsample_(base_vi.AudioSamplesFromFrames(int64_t(lastframe) + 1) - 1),
      popfirstsample_(base_vi.AudioSamplesFromFrames(firstframe)),
      popinsample_(base_vi.AudioSamplesFromFrames(inframe)),
      inserted_has_audio_(inserted_vi.HasAudio()) {}

bool SwitchWindow::GetParity(IClip* base, IClip* inserted, int n) const {
  return HoldsFrame(n) ? inserted->GetParity(InsertedFrame(n)) : base->GetParity(n);
}

void SwitchWindow::GetAudio(IClip* base, IClip* inserted, const VideoInfo& vi, void* buf,
                            int64_t start, int64_t count, IScriptEnvironment* env) const {
  if (count <= 0) return;
  BYTE* const out = static_cast<BYTE*>(buf);
  // Each call writes `samples` samples from `first` at `at` samples into the caller's buffer.
  auto from_base = [&](int64_t at, int64_t first, int64_t samples) {
    if (samples < 1) return;
    base->GetAudio(out + vi.BytesFromAudioSamples(at), first, samples, env);
  };
  auto from_inserted = [&](int64_t at, int64_t first, int64_t samples) {
    // An empty window has L = F - 1, so a request spanning it asks for 0 samples here.
    if (samples < 1) return;
    BYTE* const dst = out + vi.BytesFromAudioSamples(at);
    if (inserted_has_audio_) {
      inserted->GetAudio(dst, first, samples, env);
    } else {
      // 8-bit samples are unsigned, with their midpoint at 128.
      const int silence = vi.sample_type == SAMPLE_INT8 ? 128 : 0;
      std::memset(dst, silence, size_t(vi.BytesFromAudioSamples(samples)));
    }
  };

  const int64_t F = popfirstsample_, L = poplastsample_, O = popinsample_;
  const int64_t last = start + count - 1;
  if (last < F || start > L) {
    from_base(0, start, count);
  } else if (start < F && last <= L) {
    from_base(0, start, F - start);
    // With F = 100, L = 199, O = 30, start = 90, count = 20: ten base samples, then ten inserted
    // from 30.
    from_inserted(F - start, O, last - F + 1);
  } else if (start < F) {
    // The base fills the whole request once; the inserted clip overwrites the window part.
    from_base(0, start, count);
    from_inserted(F - start, O, L - F + 1);
  } else if (last <= L) {
    from_inserted(0, start - F + O, count);
  } else {
    // Same window, start = 190: inserted samples 120 to 129 come first in buf, then base 200 to
    // 209.
    from_base(L - start + 1, L + 1, last - L);
    from_inserted(0, start - F + O, L - start + 1);
  }
}

}  // namespace qv
