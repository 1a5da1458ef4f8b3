// YUY2 rows (Y0 U Y1 V per pixel pair) split into a Y row and half-width U and V rows, as
// YUV4MPEG2's 4:2:2 holds them, and put back together: a plain routine every build has, and
// vector ones for the CPUs that run them.
#pragma once

#include <cstdint>

#include "host/core/cpu.h"

namespace qv::host {

// Splits `pairs` pixel pairs at src into y (2 x pairs bytes), u and v (pairs bytes each).
using SplitYuy2Row = void (*)(const uint8_t* src, int pairs, uint8_t* y, uint8_t* u, uint8_t* v);

// Interleaves `pairs` pixel pairs of y (2 x pairs bytes), u and v (pairs bytes each) into dst
// (4 x pairs bytes), which overlaps none of them.
using MergeYuy2Row = void (*)(const uint8_t* y, const uint8_t* u, const uint8_t* v, int pairs,
                              uint8_t* dst);

// The routines of a level: plain, SSE2 from kSse2 on, AVX2 from kAvx2 on (held to what this
// machine runs). split_stream splits as split does, but from kAvx2 on, where y, u and v are
// 32-byte aligned, its stores go past the cache, which saves reading the destination in
// first: for rows nobody reads again while they could still be in this core's cache.
struct Yuy2Routines {
  SplitYuy2Row split;
  SplitYuy2Row split_stream;
  MergeYuy2Row merge;
};
const Yuy2Routines& Yuy2RoutinesOf(CpuLevel level = CpuLevelHere());

}  // namespace qv::host
