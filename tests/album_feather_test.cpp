// The feather blend on one plane against the blend written out byte by byte with a plain
// division, for feather widths from 1 up past the largest that the 16-bit lanes take.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "album/feather.h"

namespace qv {
namespace {

constexpr int kPitch = 80, kRows = 12;

// The bands in the order of the description: for each band position i, the top then the
// bottom row; then for each row, the left then the right column of each band position.
void Reference(std::vector<uint8_t>& pic, const std::vector<uint8_t>& base, int bpp, const Rect& r,
               int bands, int step, int K) {
  auto mix = [&](int x, int y, int i) {
    for (int c = 0; c < bpp; ++c) {
      const size_t at = size_t(y) * kPitch + size_t(x) * bpp + c;
      const int w = i * step;
      pic[at] = uint8_t((pic[at] * w + base[at] * (K - w)) / K);
    }
  };
  for (int i = 0; i < bands; ++i) {
    for (int x = r.left; x < r.left + r.width; ++x) {
      mix(x, r.top + i, i);
      mix(x, r.top + r.height - 1 - i, i);
    }
  }
  for (int y = r.top; y < r.top + r.height; ++y) {
    for (int i = 0; i < bands; ++i) {
      mix(r.left + i, y, i);
      mix(r.left + r.width - 1 - i, y, i);
    }
  }
}

TEST(AlbumFeather, ExactForEveryWidthAndWeight) {
  std::mt19937 random(7);
  const int Ks[] = {1,   2,   3,   4,    5,    6,    7,     30,    70,    100,
                    255, 256, 257, 1000, 4097, 9999, 16383, 16384, 20000, 32767};
  for (const int bpp : {1, 3, 4}) {
    // 12 rows by 16 pixels, from column 1 and row 1: room for 5 bands on each side.
    const Rect r{1, 1, 16, 10};
    for (const int K : Ks) {
      // The steps that put the last band's weight at K - 1, at 1 and between.
      for (const int step :
           {1, (K - 1) / 4 > 0 ? (K - 1) / 4 : 1, (K - 1) / 2 > 0 ? (K - 1) / 2 : 1}) {
        const int bands = std::min(5, (K - 1) / step + 1);
        SCOPED_TRACE(testing::Message()
                     << "bpp " << bpp << " K " << K << " step " << step << " bands " << bands);
        for (int fill = 0; fill < 20; ++fill) {
          std::vector<uint8_t> pic(size_t(kPitch) * kRows), base(pic.size());
          for (size_t i = 0; i < pic.size(); ++i) {
            pic[i] = uint8_t(random());
            // Every fourth fill puts the extremes side by side: d = +255 and -255.
            base[i] = fill % 4 == 0 ? uint8_t(255 - pic[i]) : uint8_t(random());
          }
          std::vector<uint8_t> want = pic;
          Reference(want, base, bpp, r, bands, step, K);
          FeatherPlane(pic.data(), kPitch, base.data(), kPitch, bpp, r, bands, step, K);
          ASSERT_EQ(pic, want) << "fill " << fill;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qv
