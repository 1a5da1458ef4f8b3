// The samples of a JPEG picture (BT.601, full range, as every reader of JPEG takes them) from
// 4:2:0 frames of any matrix and range, by tables: a video frame's quick picture costs a pass
// over its bytes instead of two conversions through RGB.
#pragma once

#include <cstdint>

namespace qv::host::media {

class JpegSamples {
 public:
  // From samples of this matrix (a code point, colour.h; an unknown one is BT.601) and range.
  JpegSamples(int matrix, bool full_range);

  // 4:2:0 planes of width x height (chroma planes of half the width and height, rounded up)
  // into planes of the same layout. Each luma sample takes the chroma of its 2 x 2 block.
  void Convert(const uint8_t* const src[3], const int src_pitch[3], int width, int height,
               uint8_t* const dst[3], const int dst_pitch[3]) const;

 private:
  // 16.16 fixed point, rounding included: Y' = y[Y] + yu[U] + yv[V], U' = uu[U] + uv[V],
  // V' = vu[U] + vv[V].
  int32_t y_[256], yu_[256], yv_[256], uu_[256], uv_[256], vu_[256], vv_[256];
};

}  // namespace qv::host::media
