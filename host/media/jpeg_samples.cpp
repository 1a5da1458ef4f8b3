#include "host/media/jpeg_samples.h"

#include <algorithm>
#include <cmath>

#include "host/core/colour.h"

namespace qv::host::media {
namespace {

// The luma weights of red and blue of a matrix.
void Weights(int matrix, double* kr, double* kb) {
  switch (matrix) {
    case colour::kBt709: *kr = 0.2126, *kb = 0.0722; break;
    case colour::kFcc: *kr = 0.30, *kb = 0.11; break;
    case colour::kSmpte240m: *kr = 0.212, *kb = 0.087; break;
    case colour::kBt2020:
    case colour::kBt2020c: *kr = 0.2627, *kb = 0.0593; break;
    default: *kr = 0.299, *kb = 0.114;
  }
}

int32_t Fixed(double v) {
  return int32_t(std::lround(v * 65536.0));
}

uint8_t Sample(int32_t v) {
  return v <= 0 ? 0 : v >= (255 << 16) ? 255 : uint8_t(v >> 16);
}

}  // namespace

JpegSamples::JpegSamples(int matrix, bool full_range) {
  double kr, kb;
  Weights(matrix, &kr, &kb);
  const double kg = 1 - kr - kb;
  // The picture's R, G, B of normalised y (0 to 1) and u, v (-0.5 to 0.5) are linear in them,
  // and so are BT.601's y', u', v' of R, G, B: y' = y + a_u u + a_v v (grey stays grey),
  // u' = b_u u + b_v v, v' = c_u u + c_v v.
  auto jpeg = [&](double y, double u, double v, double out[3]) {
    const double r = y + 2 * (1 - kr) * v, b = y + 2 * (1 - kb) * u;
    const double g = (y - kr * r - kb * b) / kg;
    const double y2 = 0.299 * r + 0.587 * g + 0.114 * b;
    out[0] = y2;
    out[1] = (b - y2) / (2 * (1 - 0.114));
    out[2] = (r - y2) / (2 * (1 - 0.299));
  };
  double at_u[3], at_v[3];
  jpeg(0, 1, 0, at_u);
  jpeg(0, 0, 1, at_v);
  const double y0 = full_range ? 0 : 16, ys = full_range ? 255 : 219;
  const double cs = full_range ? 255 : 224;
  for (int i = 0; i < 256; ++i) {
    const double y = (i - y0) / ys, c = (i - 128) / cs;
    y_[i] = Fixed(255 * y + 0.5);
    yu_[i] = Fixed(255 * at_u[0] * c);
    yv_[i] = Fixed(255 * at_v[0] * c);
    uu_[i] = Fixed(255 * at_u[1] * c + 128.5);
    uv_[i] = Fixed(255 * at_v[1] * c);
    vu_[i] = Fixed(255 * at_u[2] * c + 128.5);
    vv_[i] = Fixed(255 * at_v[2] * c);
  }
}

void JpegSamples::Convert(const uint8_t* const src[3], const int src_pitch[3], int width,
                          int height, uint8_t* const dst[3], const int dst_pitch[3]) const {
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  for (int cy = 0; cy < ch; ++cy) {
    const uint8_t* u = src[1] + ptrdiff_t(cy) * src_pitch[1];
    const uint8_t* v = src[2] + ptrdiff_t(cy) * src_pitch[2];
    uint8_t* ou = dst[1] + ptrdiff_t(cy) * dst_pitch[1];
    uint8_t* ov = dst[2] + ptrdiff_t(cy) * dst_pitch[2];
    // The block's two rows; a last row alone is done twice over.
    const int second = std::min(2 * cy + 1, height - 1);
    const uint8_t* y0 = src[0] + ptrdiff_t(2 * cy) * src_pitch[0];
    const uint8_t* y1 = src[0] + ptrdiff_t(second) * src_pitch[0];
    uint8_t* o0 = dst[0] + ptrdiff_t(2 * cy) * dst_pitch[0];
    uint8_t* o1 = dst[0] + ptrdiff_t(second) * dst_pitch[0];
    const int pairs = width / 2;
    for (int cx = 0; cx < pairs; ++cx) {
      const int su = u[cx], sv = v[cx], x = 2 * cx;
      ou[cx] = Sample(uu_[su] + uv_[sv]);
      ov[cx] = Sample(vu_[su] + vv_[sv]);
      const int32_t shift = yu_[su] + yv_[sv];
      o0[x] = Sample(y_[y0[x]] + shift);
      o0[x + 1] = Sample(y_[y0[x + 1]] + shift);
      o1[x] = Sample(y_[y1[x]] + shift);
      o1[x + 1] = Sample(y_[y1[x + 1]] + shift);
    }
    if (pairs < cw) {  // an odd width's last column
      const int su = u[pairs], sv = v[pairs], x = 2 * pairs;
      ou[pairs] = Sample(uu_[su] + uv_[sv]);
      ov[pairs] = Sample(vu_[su] + vv_[sv]);
      const int32_t shift = yu_[su] + yv_[sv];
      o0[x] = Sample(y_[y0[x]] + shift);
      o1[x] = Sample(y_[y1[x]] + shift);
    }
  }
}

}  // namespace qv::host::media
