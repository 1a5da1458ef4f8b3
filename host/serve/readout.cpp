#include "host/serve/readout.h"

#include "host/core/formats.h"

namespace qv::host::serve {

std::vector<std::pair<char, int>> PixelAt(const VideoInfo& vi, const PVideoFrame& frame, int x,
                                          int y) {
  const PixelFormat* format = PixelFormatOf(vi.pixel_type);
  if (!format || x < 0 || y < 0 || x >= vi.width || y >= vi.height) return {};
  const PlaneList<FramePlane> planes = PlanesOf(*format, *frame);
  if (!format->packed()) {
    std::vector<std::pair<char, int>> v;
    const char names[] = {'Y', 'U', 'V'};
    for (int i = 0; i < planes.size(); ++i) {
      // A plane's sample of the pixel: its share of the width and height.
      const FramePlane& p = planes[i];
      const int px = int(int64_t(x) * p.width / vi.width);
      const int py = int(int64_t(y) * p.height / vi.height);
      v.emplace_back(names[i], p.Row(py)[px * p.bytes]);
    }
    return v;
  }
  const FramePlane& packed = planes[0];
  if (format->layout == Layout::kYuy2) {  // Y0 U Y1 V for each two pixels
    const BYTE* p = packed.Row(y) + (x / 2) * 4;
    return {{'Y', p[(x & 1) * 2]}, {'U', p[1]}, {'V', p[3]}};
  }
  // RGB is stored bottom row first, B G R (A).
  const BYTE* p = packed.Row(format->bottom_up ? packed.height - 1 - y : y) +
                  int64_t(x) * format->bytes_per_pixel;
  std::vector<std::pair<char, int>> v = {{'R', p[2]}, {'G', p[1]}, {'B', p[0]}};
  if (format->alpha) v.emplace_back('A', p[3]);
  return v;
}

}  // namespace qv::host::serve
