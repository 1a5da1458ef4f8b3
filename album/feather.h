// The feathering of MAlbum: the picture fades into the base frame along the four edges of
// its rectangle.
#pragma once

#include "avisynth.h"
#include "resample/rect.h"

namespace qv {

// Blends the feather bands of the rectangle r (in this plane's pixels, bpp bytes each) of
// one plane of `pic` with the same bytes of `base`, in place in `pic`. Band j, from 0 at the
// rectangle's edge to bands - 1, carries weight w = j x step: each of its bytes p becomes
// (p x w + b x (K - w)) / K, truncated, with b the base byte. The top and bottom rows come
// first, then the left and right columns, so that the corner squares are blended twice.
// Requires 0 < K, (bands - 1) x step < K and 2 x bands <= each side of r.
void FeatherPlane(BYTE* pic, int pic_pitch, const BYTE* base, int base_pitch, int bpp,
                  const Rect& r, int bands, int step, int K);

// FeatherPlane on the rows y0 to y1 - 1 alone of a width x height rectangle (rows counted from
// its top): pic and base point at the rectangle's left edge in its row y0, so that a band of
// rows can be blended in a buffer of its own. The rows of a rectangle blended band by band
// come out as FeatherPlane blends them all at once.
void FeatherRowsOf(BYTE* pic, int pic_pitch, const BYTE* base, int base_pitch, int bpp, int width,
                   int height, int y0, int y1, int bands, int step, int K);

}  // namespace qv
