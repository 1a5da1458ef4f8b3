// The checks every filter runs on its clips before looking at its own arguments.
#pragma once

#include "avisynth.h"
#include "resample/pixel.h"

namespace qv {

// In this order: equal pixel types; equal frame counts (only when asked for); a supported
// pixel type; equal frame sizes; sizes that are multiples of 4. Raises the first failure with
// `name` as the message's prefix; on success returns the layout of the pixel type.
Layout CheckClipPair(const char* name, const VideoInfo& base, const VideoInfo& other,
                     bool equal_lengths, IScriptEnvironment* env);

// Only when both clips have audio, in this order: the channel counts, the sample rates and the
// sample types must agree, and, when refuse_int24 is set, the samples may not be 24-bit.
void CheckAudioPair(const char* name, const VideoInfo& base, const VideoInfo& other,
                    bool refuse_int24, IScriptEnvironment* env);

}  // namespace qv
