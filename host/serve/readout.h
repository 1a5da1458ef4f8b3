// What the preview reads out of a frame the server made, for the page's inspection tools.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "avisynth.h"

namespace qv::host::serve {

// The pixel at (x, y) (from the top left) in the frame's own pixel type: Y, U, V for YUV
// (the chroma sample that covers it), R, G, B (and A) for RGB, each with its byte. Empty when
// (x, y) is outside the picture.
std::vector<std::pair<char, int>> PixelAt(const VideoInfo& vi, const PVideoFrame& frame, int x,
                                          int y);

}  // namespace qv::host::serve
