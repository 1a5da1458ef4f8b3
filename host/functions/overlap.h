// Two clips joined over some frames, as Dissolve joins them: shared by Dissolve and Transition.
#pragma once

#include <functional>

#include "avisynth.h"

namespace qv::host {

// Makes frame i (0 .. overlap - 1) of the overlap of two clips' frames into out.
using OverlapMixer = std::function<void(const VideoFrame& a, const VideoFrame& b, int i,
                                        int overlap, VideoFrame* out)>;
// a's last `overlap` frames over b's first with the sound crossfaded, as Dissolve joins them
// and with its checks, each frame of the overlap made by mix (time.cpp).
PClip Overlap(IScriptEnvironment* env, const char* fn, PClip a, PClip b, int overlap,
              OverlapMixer mix);

}  // namespace qv::host
