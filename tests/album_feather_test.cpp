// The feather blend on one plane against the blend written out byte by byte with a plain
// division, for feather widths from 1 up past the largest that the 16-bit lanes take, on every
// path this CPU runs (plain, 8, 16 and 32 lanes), for rectangles whose rows and bands fill the
// lanes exactly or leave bytes over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "album/feather.h"
#include "plugin/cpu.h"

namespace qv {
namespace {

constexpr int kPitch = 80, kRows = 20;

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

// Every test runs with the routines held to one level, and lets go of the hold afterwards.
class AlbumFeather : public testing::TestWithParam<CpuLevel> {
 protected:
  void SetUp() override {
    if (!HoldCpuLevel(GetParam())) GTEST_SKIP() << "not on this CPU";
  }
  void TearDown() override { HoldCpuLevel(CpuLevel::kAvx512Vbmi); }
};

TEST_P(AlbumFeather, ExactForEveryWidthAndWeight) {
  std::mt19937 random(7);
  const int Ks[] = {1,   2,   3,   4,    5,    6,    7,     30,    70,    100,
                    255, 256, 257, 1000, 4097, 9999, 16383, 16384, 20000, 32767};
  struct Case {
    Rect r;
    int most_bands;
  };
  // 16 pixels from column 1 and row 1, with room for 5 bands on each side; and 19 pixels, whose
  // rows and columns of up to 9 bands leave bytes over at every pixel size.
  const Case cases[] = {{{1, 1, 16, 10}, 5}, {{1, 1, 19, 18}, 9}};
  for (const Case& c : cases) {
    const Rect& r = c.r;
    for (const int bpp : {1, 3, 4}) {
      for (const int K : Ks) {
        // The steps that put the last band's weight at K - 1, at 1 and between.
        for (const int step :
             {1, (K - 1) / 4 > 0 ? (K - 1) / 4 : 1, (K - 1) / 2 > 0 ? (K - 1) / 2 : 1}) {
          const int bands = std::min(c.most_bands, (K - 1) / step + 1);
          SCOPED_TRACE(testing::Message() << "width " << r.width << " bpp " << bpp << " K " << K
                                          << " step " << step << " bands " << bands);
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
}

// The rectangle blended a band of rows at a time, each band copied into a buffer of its own
// with another pitch and back, as a filter does that blends into the frame row by row: the
// same bytes as the reference, for bands of rows that begin and end inside the feather bands,
// across them, and inside the middle rows.
TEST_P(AlbumFeather, BandsOfRowsMatchTheWhole) {
  std::mt19937 random(11);
  const Rect r{2, 1, 19, 18};
  for (const int bpp : {1, 2, 3, 4}) {
    for (const int K : {4, 9, 300}) {
      const int step = K == 300 ? 40 : 1;
      const int bands = std::min(9, (K - 1) / step + 1);
      for (const int rows : {1, 3, 5, 8, 18}) {
        SCOPED_TRACE(testing::Message() << "bpp " << bpp << " K " << K << " rows " << rows);
        std::vector<uint8_t> pic(size_t(kPitch) * kRows), base(pic.size());
        for (size_t i = 0; i < pic.size(); ++i)
          pic[i] = uint8_t(random()), base[i] = uint8_t(random());
        std::vector<uint8_t> want = pic;
        Reference(want, base, bpp, r, bands, step, K);
        const int row_bytes = r.width * bpp, scratch_pitch = row_bytes + 5;
        std::vector<uint8_t> scratch(size_t(scratch_pitch) * rows);
        for (int y0 = 0; y0 < r.height; y0 += rows) {
          const int y1 = std::min(r.height, y0 + rows);
          auto at = [&](std::vector<uint8_t>& v, int y) {
            return v.data() + size_t(r.top + y) * kPitch + size_t(r.left) * bpp;
          };
          for (int y = y0; y < y1; ++y)
            std::copy_n(at(pic, y), row_bytes, scratch.data() + size_t(y - y0) * scratch_pitch);
          FeatherRowsOf(scratch.data(), scratch_pitch, at(base, y0), kPitch, bpp, r.width, r.height,
                        y0, y1, bands, step, K);
          for (int y = y0; y < y1; ++y)
            std::copy_n(scratch.data() + size_t(y - y0) * scratch_pitch, row_bytes, at(pic, y));
        }
        ASSERT_EQ(pic, want);
      }
    }
  }
}

std::string PathName(const testing::TestParamInfo<CpuLevel>& info) {
  static const char* const kNames[] = {"Plain", "Sse2", "Ssse3", "Avx2", "Avx512", "Avx512Vbmi"};
  return kNames[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Paths, AlbumFeather,
                         testing::Values(CpuLevel::kPlain, CpuLevel::kSse2, CpuLevel::kAvx2,
                                         CpuLevel::kAvx512),
                         PathName);

}  // namespace
}  // namespace qv
