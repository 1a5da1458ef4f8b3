#include "testing/paste_reference.h"

#include <cstring>
#include <utility>

namespace qv::test {

namespace {

// Source index for destination index i when S values are scaled to D.
int Pick(int i, int S, int D, bool round) {
  const double scale = double(S - 1) / double(D - 1);
  return int(i * scale + (round ? 0.5 : 0.0));
}

}  // namespace

std::vector<uint8_t> ReferencePaste(const VideoInfo& vi, std::vector<uint8_t> dst,
                                    const std::vector<uint8_t>& src, const Rect& in,
                                    const Rect& out) {
  const int bpp = vi.IsRGB32() ? 4 : vi.IsRGB24() ? 3 : vi.IsYUY2() ? 2 : 1;
  const bool yuy2 = vi.IsYUY2();
  const bool rgb24 = vi.IsRGB24();
  const int planes = vi.IsPlanar() ? 3 : 1;
  size_t plane_offset = 0;
  for (int p = 0; p < planes; ++p) {
    const int div = p == 0 ? 1 : 2;
    const int row_bytes = vi.width / div * bpp;
    const int x_in = in.left / div, y_in = in.top / div;
    const int W = in.width / div, H = in.height / div;
    const int left = out.left / div, top = out.top / div;
    const int w = out.width / div, h = out.height / div;
    if (w >= 2 && h >= 2 && w % 2 == 0 && h % 2 == 0) {
      for (int j = 0; j < h; ++j) {
        const int sy = y_in + Pick(j, H, h, !rgb24);
        for (int i = 0; i < w; ++i) {
          int sx;
          if (yuy2) {
            const int pair = i & ~1;
            sx = (Pick(pair, W, w, true) & ~1) + (i & 1);
          } else {
            sx = Pick(i, W, w, true);
          }
          sx += x_in;
          std::memcpy(&dst[plane_offset + size_t(top + j) * row_bytes + size_t(left + i) * bpp],
                      &src[plane_offset + size_t(sy) * row_bytes + size_t(sx) * bpp], size_t(bpp));
        }
      }
    }
    plane_offset += size_t(row_bytes) * (vi.height / div);
  }
  return dst;
}

std::vector<uint8_t> ReferencePaste(const VideoInfo& vi, std::vector<uint8_t> dst,
                                    const std::vector<uint8_t>& src, const Rect& out) {
  return ReferencePaste(vi, std::move(dst), src, Rect{0, 0, vi.width, vi.height}, out);
}

Rect ReferenceSnap(const Rect& r, int H, bool bottom_up) {
  const int top = bottom_up ? H - r.height - r.top : r.top;
  return Rect{r.left / 4 * 4, top / 4 * 4, r.width / 4 * 4, r.height / 4 * 4};
}

}  // namespace qv::test
