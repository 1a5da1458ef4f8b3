// The separable resampler's tables and its routines, for the resizers (resize.cpp) and for the
// tests that compare its paths with a plain sum over the same tables.
#pragma once

#include <vector>

#include "avisynth.h"
#include "host/core/cpu.h"
#include "host/functions/resize.h"

namespace qv::host::resize_internal {

// The taps of one dimension: output sample i is the sum, in order of k from 0, of
// weight[i * taps + k] times input sample index[i * taps + k] (first[i] + k clamped to the
// picture). Weights are the kernel's values normalised to sum 1, as floats.
struct Taps {
  int taps = 0;
  std::vector<int> first;  // out, not clamped
  std::vector<int> index;  // out * taps, clamped
  std::vector<float> weight;
};

// The taps of `out` samples resampled from the window of `width` samples at `left` of an
// input of `in` samples.
Taps MakeTaps(const ResizeArgs& a, int in, int out, double left, double width);

// The resampler with the routines of a level (held to what this machine runs): plain C++ every
// build has, the vector ones from kAvx2 on. Every level gives the same bytes; the resizers
// take CpuLevelHere().
PClip NewKernelResize(PClip clip, const ResizeArgs& a, CpuLevel level);

// Whether a resize by these arguments gives back its input: the same size from the whole
// frame with a kernel that is 1 at 0 and 0 at every other whole sample.
bool IsIdentity(const ResizeArgs& a, const VideoInfo& in);

}  // namespace qv::host::resize_internal
