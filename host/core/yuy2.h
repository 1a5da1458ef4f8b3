// YUY2 rows (Y0 U Y1 V per pixel pair) split into a Y row and half-width U and V rows, as
// YUV4MPEG2's 4:2:2 holds them, and put back together: a plain routine every build has, and
// vector ones for the CPUs that run them.
#pragma once

#include <cstdint>

namespace qv::host {

// Splits `pairs` pixel pairs at src into y (2 x pairs bytes), u and v (pairs bytes each).
using SplitYuy2Row = void (*)(const uint8_t* src, int pairs, uint8_t* y, uint8_t* u, uint8_t* v);

// kAvx2Stream splits as kAvx2 does, but where y, u and v are 32-byte aligned its stores go past
// the cache, which saves reading the destination in first: for rows nobody reads again while
// they could still be in this core's cache. kBest never picks it.
enum class Yuy2Path { kBest, kPlain, kSse2, kAvx2, kAvx2Stream };

// The routine of a path, or null when this CPU or build cannot run it; kBest is the fastest
// that runs here for rows read again soon.
SplitYuy2Row Yuy2Splitter(Yuy2Path path);

// Interleaves `pairs` pixel pairs of y (2 x pairs bytes), u and v (pairs bytes each) into dst
// (4 x pairs bytes), which overlaps none of them. There is no streaming merge: null for
// kAvx2Stream.
using MergeYuy2Row = void (*)(const uint8_t* y, const uint8_t* u, const uint8_t* v, int pairs,
                              uint8_t* dst);
MergeYuy2Row Yuy2Merger(Yuy2Path path);

}  // namespace qv::host
