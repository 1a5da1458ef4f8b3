/*
 * Builds the expected picture of a scaled paste one pixel at a time on unpadded frame bytes.
 * ReferencePaste picks an index rule for rows and one for columns from the pixel format, then asks
 * ReferenceIndex for the source of each destination pixel, plane by plane. ReferenceSnap turns a
 * display rectangle into storage rows.
 */
#include "testing/paste_reference.h"

#include <cstring>
#include <utility>

#include "testing/pixel_types.h"

namespace qv::test {

int ReferenceIndex(IndexRule rule, int src_count, int dst_count, int i) {
  if (rule == IndexRule::kPairs) {
    // For 8 values scaled to 4, i = 3 uses the pair of i = 2: 2 * 7 / 3 + 0.5 truncates to 5,
    // evened to 4, plus 1 gives 5.
    return (ReferenceIndex(IndexRule::kNearest, src_count, dst_count, i & ~1) & ~1) + (i & 1);
  }
  // volatile keeps every step rounded to double.
  volatile double scale = double(src_count - 1) / double(dst_count - 1);
  volatile double product = i * scale;
  if (rule == IndexRule::kTruncated) return int(product);
  volatile double sum = product + 0.5;
  return int(sum);
}

std::vector<uint8_t> ReferencePaste(const VideoInfo& vi, std::vector<uint8_t> dst,
                                    const std::vector<uint8_t>& src, const Rect& in,
                                    const Rect& out) {
  const int bpp = PixelTypeOf(vi.pixel_type).bytes_per_pixel;
  const IndexRule rows = vi.IsRGB24() ? IndexRule::kTruncated : IndexRule::kNearest;
  const IndexRule columns = vi.IsYUY2() ? IndexRule::kPairs : IndexRule::kNearest;
  const int planes = vi.IsPlanar() ? 3 : 1;
  size_t plane_offset = 0;
  for (int p = 0; p < planes; ++p) {
    const int div = p == 0 ? 1 : 2;
    const int row_bytes = vi.width / div * bpp;
    const int x_in = in.left / div, y_in = in.top / div;
    const int W = in.width / div, H = in.height / div;
    const int left = out.left / div, top = out.top / div;
    const int w = out.width / div, h = out.height / div;
    // A plane whose target is odd or under 2 stays as it was: a luma target 6 wide leaves 3 for
    // chroma, which is skipped. This also keeps the divisor dst_count - 1 above zero.
    if (w >= 2 && h >= 2 && w % 2 == 0 && h % 2 == 0) {
      for (int j = 0; j < h; ++j) {
        const int sy = y_in + ReferenceIndex(rows, H, h, j);
        for (int i = 0; i < w; ++i) {
          const int sx = x_in + ReferenceIndex(columns, W, w, i);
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
  // With H 480, top 10 and height 100, bottom up gives 370, which the next line lowers to 368.
  const int top = bottom_up ? H - r.height - r.top : r.top;
  return Rect{r.left / 4 * 4, top / 4 * 4, r.width / 4 * 4, r.height / 4 * 4};
}

}  // namespace qv::test
