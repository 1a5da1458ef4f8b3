// The Columns routines on every gather path (plain, SSSE3 and AVX2 byte shuffles): the same
// bytes as the rule applied pixel by pixel, no read outside the source rows and no write
// outside the destination rectangle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "host/core/environment.h"
#include "plugin/cpu.h"
#include "resample/resample.h"
#include "testing/paste_reference.h"
#include "testing/support.h"

namespace qv {
namespace {

struct PathCase {
  const char* name;
  CpuLevel path;
};

// The levels at which the gather changes: the plain one, the SSSE3 and AVX2 shuffles, the
// AVX-512 VBMI permutes.
const PathCase kPaths[] = {
    {"Plain", CpuLevel::kPlain},
    {"Ssse3", CpuLevel::kSsse3},
    {"Avx2", CpuLevel::kAvx2},
    {"Avx512", CpuLevel::kAvx512Vbmi},
};

void PrintTo(const PathCase& c, std::ostream* os) {
  *os << c.name;
}

// Every test runs with the routines held to one level, and lets go of the hold afterwards.
class ColumnsPathTest : public ::testing::TestWithParam<PathCase> {
 protected:
  void SetUp() override {
    if (GetParam().path > CpuLevelOfMachine() || !HoldCpuLevel(GetParam().path))
      GTEST_SKIP() << "this CPU or build lacks the path";
  }
  void TearDown() override { HoldCpuLevel(CpuLevel::kAvx512Vbmi); }
};

std::string PathName(const ::testing::TestParamInfo<PathCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(All, ColumnsPathTest, ::testing::ValuesIn(kPaths), PathName);

struct Routine {
  const char* name;
  ResampleFn fn;
  int bpp;
  bool pairs;  // YUY2: whole pixel pairs, from an even source index
};

const Routine kColumns[] = {
    {"RGB32", ResampleColumnsRGB32, 4, false},
    {"RGB24", ResampleColumnsRGB24, 3, false},
    {"YUY2", ResampleColumnsYUY2, 2, true},
    {"Plane", ResampleColumnsPlane, 1, false},
};

constexpr int kRows = 2;
constexpr int kLead = 7;   // guard bytes before the region in each destination row
constexpr int kTrail = 9;  // and after it
constexpr uint8_t kGuard = 0xEE;

// Runs a Columns routine from a source of exactly its bytes (the last row ends the buffer,
// so a read past any row's end beyond the last is out of bounds) into a guarded destination,
// and returns the first difference from the rule's bytes, or "".
std::string CheckColumns(const Routine& r, int src_w, int dst_w) {
  const int src_pitch = src_w * r.bpp + 5;
  std::vector<uint8_t> src(size_t((kRows - 1) * src_pitch + src_w * r.bpp));
  std::mt19937 random(uint32_t(src_w * 7919 + dst_w));
  for (uint8_t& b : src) b = uint8_t(random());

  const int dst_pitch = kLead + dst_w * r.bpp + kTrail;
  std::vector<uint8_t> dst(size_t(dst_pitch * (kRows + 2)), kGuard);
  std::vector<uint8_t> want = dst;
  for (int y = 0; y < kRows; ++y) {
    for (int x = 0; x < dst_w; ++x) {
      const int k = test::ReferenceIndex(
          r.pairs ? test::IndexRule::kPairs : test::IndexRule::kNearest, src_w, dst_w, x);
      for (int b = 0; b < r.bpp; ++b) {
        want[size_t((y + 1) * dst_pitch + kLead + x * r.bpp + b)] =
            src[size_t(y * src_pitch + k * r.bpp + b)];
      }
    }
  }

  r.fn(src.data(), dst.data() + dst_pitch + kLead, kRows, src_w, kRows, dst_w, src_pitch,
       dst_pitch);

  const auto diff = std::mismatch(dst.begin(), dst.end(), want.begin());
  if (diff.first == dst.end()) return "";
  const int at = int(diff.first - dst.begin());
  return std::string(r.name) + " " + std::to_string(src_w) + "->" + std::to_string(dst_w) +
         ": row " + std::to_string(at / dst_pitch - 1) + " byte " +
         std::to_string(at % dst_pitch - kLead) + " is " + std::to_string(*diff.first) + ", want " +
         std::to_string(*diff.second);
}

// Widths from 2 to 200 and a few wide ones, each scaled both ways by factors up to 8 (3.04 is
// 1920 to 632, the shrink into a tile of a 3 x 3 page).
TEST_P(ColumnsPathTest, MatchesTheRuleOverASweepOfWidthsAndScales) {
  std::vector<int> widths;
  for (int w = 2; w <= 200; w += 2) widths.push_back(w);
  for (int w : {632, 1920, 2050, 4096}) widths.push_back(w);
  const double factors[] = {1.0, 1.5, 2.0, 3.04, 4.0, 5.0, 8.0};
  int failures = 0;
  for (const Routine& r : kColumns) {
    for (int w : widths) {
      for (double f : factors) {
        const int other = std::max(2, int(w * f) / 2 * 2);
        for (const auto& [s, d] : {std::pair{w, other}, std::pair{other, w}}) {
          const std::string diff = CheckColumns(r, s, d);
          EXPECT_EQ(diff, "");
          if (!diff.empty() && ++failures >= 10) return;
        }
      }
    }
  }
}

// The one-pass paste builds each destination row from the source row the Rows pass picks,
// and copies a row that repeats the previous one: both ways against the per-pixel reference,
// with rows wide enough for the shuffles.
TEST_P(ColumnsPathTest, PasteMatchesThePerPixelReference) {
  host::Environment env;
  const Rect frame{0, 0, 640, 360}, tile{4, 4, 208, 116};
  struct Case {
    const char* what;
    Rect in, out;
  };
  const Case cases[] = {
      {"frame into a tile", frame, tile},
      {"tile stretched to the frame", tile, frame},
      {"flatter and wider", {0, 0, 320, 360}, {8, 100, 632, 40}},
  };
  for (int pixel_type : {CS_BGR24, CS_BGR32, CS_YUY2, CS_YV12}) {
    const VideoInfo vi = test::MakeVideoInfo(pixel_type, 640, 360, 1);
    Layout layout = Layout::RGB24;
    ASSERT_TRUE(LayoutOf(pixel_type, &layout));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(FactsOf(layout).name) + ": " + c.what);
      PVideoFrame src = test::NewFilledFrame(&env, vi, [](int plane, int row, int byte) {
        return test::PatternByte(5, 0, plane, row, byte);
      });
      PVideoFrame base = test::NewFilledFrame(&env, vi, [](int plane, int row, int byte) {
        return test::PatternByte(6, 0, plane, row, byte);
      });
      const std::vector<uint8_t> want = test::ReferencePaste(
          vi, test::FrameBytes(vi, base), test::FrameBytes(vi, src), c.in, c.out);
      Paste(base, src, c.in, c.out, layout, vi, &env);
      EXPECT_TRUE(test::FrameBytes(vi, base) == want);
    }
  }
}

}  // namespace
}  // namespace qv
