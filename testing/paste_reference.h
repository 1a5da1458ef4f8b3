// The expected result of pasting a frame, scaled by nearest neighbour, into a rectangle of
// another: worked out index by index and pixel by pixel, the plain way. The one reference the
// routine, paste and filter tests compare against.
#pragma once

#include <cstdint>
#include <vector>

#include "avisynth.h"
#include "resample/rect.h"

namespace qv::test {

// How a destination index picks its source index when S values are scaled to D:
// kNearest round(i * (S - 1) / (D - 1)), kTruncated the same rounded down (the rows of RGB24),
// kPairs whole pixel pairs (the columns of YUY2): the even index of the pair from kNearest,
// rounded down to even, plus i's place in its pair.
enum class IndexRule { kNearest, kTruncated, kPairs };

// The source index of destination index i; every step is rounded to double.
int ReferenceIndex(IndexRule rule, int src_count, int dst_count, int i);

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
