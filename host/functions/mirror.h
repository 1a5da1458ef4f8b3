// Rows written in reverse sample order, for FlipHorizontal and Turn180: a plain routine every
// build has for each sample size, and vector ones picked for the CPU at first use.
#pragma once

#include <cstdint>

namespace qv::host {

// What one sample of a row is: a byte of a plane, a YUY2 pixel pair (Y0 U Y1 V, mirrored as
// Y1 U Y0 V: both pixels keep the pair's chroma), an RGB24 pixel, an RGB32 pixel.
enum class MirrorSample { kByte, kYuy2Pair, kRgb24, kRgb32 };

// Writes the `count` samples at in to out in reverse order; in and out do not overlap, and
// nothing past out's count samples is written.
using MirrorRow = void (*)(const uint8_t* in, int count, uint8_t* out);

enum class MirrorPath { kBest, kPlain, kSsse3, kAvx2 };

// The routine of a sample kind and path, or null when this CPU or build cannot run that path;
// kBest is the fastest that runs here.
MirrorRow Mirror(MirrorSample sample, MirrorPath path = MirrorPath::kBest);

}  // namespace qv::host
