// Rows written in reverse sample order, for FlipHorizontal and Turn180: a plain routine every
// build has for each sample size, and vector ones picked for the CPU at first use.
#pragma once

#include <cstdint>

#include "host/core/cpu.h"

namespace qv::host {

// What one sample of a row is: a byte of a plane, a YUY2 pixel pair (Y0 U Y1 V, mirrored as
// Y1 U Y0 V: both pixels keep the pair's chroma), an RGB24 pixel, an RGB32 pixel.
enum class MirrorSample { kByte, kYuy2Pair, kRgb24, kRgb32 };

// Writes the `count` samples at in to out in reverse order; in and out do not overlap, and
// nothing past out's count samples is written.
using MirrorRow = void (*)(const uint8_t* in, int count, uint8_t* out);

// The routine of a sample kind in the table of a level: plain, SSSE3 from kSsse3 on, AVX2 from
// kAvx2 on (held to what this machine runs).
MirrorRow Mirror(MirrorSample sample, CpuLevel level = CpuLevelHere());

}  // namespace qv::host
