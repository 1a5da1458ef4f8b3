// The five pixel types with the facts tests, benchmarks and fuzz targets need, written down by
// hand: the host's and the plugin's own tables are checked against these, not read from.
#pragma once

#include "avisynth.h"

namespace qv::test {

struct PixelType {
  const char* name;     // as scripts write it
  int pixel_type;       // CS_BGR24, ...
  int bytes_per_pixel;  // of the packed frame or of the luma plane
  bool planar;          // a Y plane, then U and V planes at half width and half height
  bool bottom_up;       // RGB: the first stored row is the picture's bottom row
};

inline constexpr PixelType kPixelTypes[] = {
    {"RGB24", CS_BGR24, 3, false, true}, {"RGB32", CS_BGR32, 4, false, true},
    {"YUY2", CS_YUY2, 2, false, false},  {"YV12", CS_YV12, 1, true, false},
    {"I420", CS_I420, 1, true, false},
};

// The entry of one of the five pixel types (RGB32's for anything else).
inline const PixelType& PixelTypeOf(int pixel_type) {
  for (const PixelType& t : kPixelTypes) {
    if (t.pixel_type == pixel_type) return t;
  }
  return kPixelTypes[1];
}

}  // namespace qv::test
