#include "host/serve/readout.h"

namespace qv::host::serve {

std::vector<std::pair<char, int>> PixelAt(const VideoInfo& vi, const PVideoFrame& frame, int x,
                                          int y) {
  if (x < 0 || y < 0 || x >= vi.width || y >= vi.height) return {};
  if (vi.IsPlanar()) {
    std::vector<std::pair<char, int>> v;
    for (const auto& [plane, name] : {std::pair{PLANAR_Y, 'Y'}, {PLANAR_U, 'U'}, {PLANAR_V, 'V'}}) {
      // A chroma plane's sample of the pixel: its share of the width and height.
      const int px = int(int64_t(x) * frame->GetRowSize(plane) / vi.width);
      const int py = int(int64_t(y) * frame->GetHeight(plane) / vi.height);
      v.emplace_back(name, frame->GetReadPtr(plane)[int64_t(py) * frame->GetPitch(plane) + px]);
    }
    return v;
  }
  const BYTE* base = frame->GetReadPtr();
  const int64_t pitch = frame->GetPitch();
  if (vi.IsYUY2()) {  // Y0 U Y1 V for each two pixels
    const BYTE* p = base + y * pitch + (x / 2) * 4;
    return {{'Y', p[(x & 1) * 2]}, {'U', p[1]}, {'V', p[3]}};
  }
  // RGB is stored bottom row first, B G R (A).
  const int bytes = vi.IsRGB32() ? 4 : 3;
  const BYTE* p = base + int64_t(vi.height - 1 - y) * pitch + int64_t(x) * bytes;
  std::vector<std::pair<char, int>> v = {{'R', p[2]}, {'G', p[1]}, {'B', p[0]}};
  if (bytes == 4) v.emplace_back('A', p[3]);
  return v;
}

}  // namespace qv::host::serve
