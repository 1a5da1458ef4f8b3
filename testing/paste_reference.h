// The expected result of pasting a whole frame, scaled by nearest neighbour, into a
// rectangle of another: worked out pixel by pixel, the plain way.
#pragma once

#include <cstdint>
#include <vector>

#include "avisynth.h"
#include "resample/rect.h"

namespace qv::test {

// dst and src are frames of vi as FrameBytes gives them (planes joined, rows in storage
// order, no padding). `in` and `out` are in storage rows of the luma plane; chroma planes use
// every value halved. Returns dst with the rectangle `in` of src scaled into `out`.
std::vector<uint8_t> ReferencePaste(const VideoInfo& vi, std::vector<uint8_t> dst,
                                    const std::vector<uint8_t>& src, const Rect& in,
                                    const Rect& out);
// The same with the whole of src as `in`.
std::vector<uint8_t> ReferencePaste(const VideoInfo& vi, std::vector<uint8_t> dst,
                                    const std::vector<uint8_t>& src, const Rect& out);

// The display rectangle r as storage rows of a frame H rows high, lowered to multiples of 4.
Rect ReferenceSnap(const Rect& r, int H, bool bottom_up);

}  // namespace qv::test
