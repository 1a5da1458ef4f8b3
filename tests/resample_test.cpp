// The eight nearest-neighbour routines and the paste sequence.
#include "resample/resample.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "host/core/environment.h"
#include "testing/paste_reference.h"
#include "testing/pixel_types.h"
#include "testing/support.h"

namespace qv {
namespace {

using ::testing::ElementsAreArray;

// ---- The routines on plain buffers ----------------------------------------------------

using Rule = test::IndexRule;
using test::ReferenceIndex;

struct Routine {
  const char* name;
  ResampleFn fn;
  int bytes_per_pixel;
  bool columns;  // scales the width; otherwise the row count
  Rule rule;
};

const Routine kRoutines[] = {
    {"ResampleColumnsRGB32", ResampleColumnsRGB32, 4, true, Rule::kNearest},
    {"ResampleRowsRGB32", ResampleRowsRGB32, 4, false, Rule::kNearest},
    {"ResampleColumnsRGB24", ResampleColumnsRGB24, 3, true, Rule::kNearest},
    {"ResampleRowsRGB24", ResampleRowsRGB24, 3, false, Rule::kTruncated},
    {"ResampleColumnsYUY2", ResampleColumnsYUY2, 2, true, Rule::kPairs},
    {"ResampleRowsYUY2", ResampleRowsYUY2, 2, false, Rule::kNearest},
    {"ResampleColumnsPlane", ResampleColumnsPlane, 1, true, Rule::kNearest},
    {"ResampleRowsPlane", ResampleRowsPlane, 1, false, Rule::kNearest},
};

constexpr uint8_t kUntouched = 0xEE;  // destination guard and untouched bytes
constexpr uint8_t kSourcePad = 0xF5;  // source row padding
constexpr int kOther = 3;             // count along the unscaled axis
constexpr int kLead = 5;              // guard bytes before the destination region in each row

// A source byte, never a guard value. Along the scaled axis every run of 200 indices differs
// in other-axis position 0, and position 1 tells the runs apart, so with two or more
// positions every source index up to 40000 has its own bytes.
uint8_t SourceByte(int scaled, int other, int byte) {
  return uint8_t(1 +
                 (37 * (scaled % 200) + 29 * other * (scaled / 200) + 11 * other + 3 * byte) % 200);
}

struct Call {
  int src_scaled, dst_scaled, src_other, dst_other;
};

struct Result {
  std::vector<int> picked;  // per destination index, the source index it holds; -1 untouched
  std::string stray;        // first written byte outside the destination region, if any
};

// Runs a routine on a source of exactly its bytes (no slack after the last row, so a read
// past the region is out of bounds) into a guarded destination whose pitch exceeds the
// region's rows, and reads back which source index every destination index received.
Result RunRoutine(const Routine& r, const Call& c) {
  const int bpp = r.bytes_per_pixel;
  const int src_w = std::max(r.columns ? c.src_scaled : c.src_other, 0);
  const int src_h = std::max(r.columns ? c.src_other : c.src_scaled, 0);
  const int dst_w = std::max(r.columns ? c.dst_scaled : c.dst_other, 0);
  const int dst_h = std::max(r.columns ? c.dst_other : c.dst_scaled, 0);

  const int src_pitch = src_w * bpp + 7;
  std::vector<uint8_t> src(size_t(std::max(1, (src_h - 1) * src_pitch + src_w * bpp)), kSourcePad);
  for (int y = 0; y < src_h; ++y) {
    for (int x = 0; x < src_w; ++x) {
      for (int b = 0; b < bpp; ++b) {
        src[size_t(y * src_pitch + x * bpp + b)] =
            r.columns ? SourceByte(x, y, b) : SourceByte(y, x, b);
      }
    }
  }

  const int dst_pitch = kLead + dst_w * bpp + 9;
  const int dst_rows_total = dst_h + 2;  // one guard row above, one below
  std::vector<uint8_t> dst(size_t(dst_pitch * dst_rows_total), kUntouched);
  uint8_t* region = dst.data() + dst_pitch + kLead;

  r.fn(src.data(), region, r.columns ? c.src_other : c.src_scaled,
       r.columns ? c.src_scaled : c.src_other, r.columns ? c.dst_other : c.dst_scaled,
       r.columns ? c.dst_scaled : c.dst_other, src_pitch, dst_pitch);

  Result out;
  for (int row = 0; row < dst_rows_total && out.stray.empty(); ++row) {
    for (int byte = 0; byte < dst_pitch; ++byte) {
      const bool inside = row >= 1 && row <= dst_h && byte >= kLead && byte < kLead + dst_w * bpp;
      if (!inside && dst[size_t(row * dst_pitch + byte)] != kUntouched) {
        out.stray = "row " + std::to_string(row - 1) + " byte " + std::to_string(byte - kLead);
        break;
      }
    }
  }

  // Which source index each destination index holds: the rule's index is tried first, then
  // every other one. Nothing is read back from an empty region.
  const int d = std::max(c.dst_scaled, 0);
  const int s = std::max(c.src_scaled, 0);
  const int other = c.dst_other;
  auto holds = [&](int i, int j) {
    for (int o = 0; o < other; ++o) {
      for (int b = 0; b < bpp; ++b) {
        const int x = r.columns ? i : o, y = r.columns ? o : i;
        if (region[y * dst_pitch + x * bpp + b] != SourceByte(j, o, b)) return false;
      }
    }
    return true;
  };
  for (int i = 0; i < d && other > 0; ++i) {
    int found = -1;
    if (s >= 2 && d >= 2) {
      const int hint = ReferenceIndex(r.rule, s, d, i);
      if (hint < s && holds(i, hint)) found = hint;
    }
    for (int j = 0; j < s && found < 0; ++j) {
      if (holds(i, j)) found = j;
    }
    out.picked.push_back(found);
  }
  return out;
}

std::vector<int> Picked(const Routine& r, int src_count, int dst_count) {
  const Result res = RunRoutine(r, {src_count, dst_count, kOther, kOther});
  EXPECT_EQ(res.stray, "") << r.name << " " << src_count << "->" << dst_count;
  return res.picked;
}

class RoutineTest : public ::testing::TestWithParam<Routine> {};

std::string RoutineName(const ::testing::TestParamInfo<Routine>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(All, RoutineTest, ::testing::ValuesIn(kRoutines), RoutineName);

// The index tables of the edge cases, per rule: the plain rule, the truncating RGB24 rows
// and the YUY2 column pairs.
TEST_P(RoutineTest, EdgeCaseIndexTables) {
  const Routine& r = GetParam();
  struct Case {
    int src, dst;
    std::vector<int> nearest, truncated, pairs;
  };
  const Case cases[] = {
      {2, 4, {0, 0, 1, 1}, {0, 0, 0, 1}, {0, 1, 0, 1}},
      {8, 4, {0, 2, 5, 7}, {0, 2, 4, 7}, {0, 1, 4, 5}},
      {4, 8, {0, 0, 1, 1, 2, 2, 3, 3}, {0, 0, 0, 1, 1, 2, 2, 3}, {0, 1, 0, 1, 2, 3, 2, 3}},
      {6, 6, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    const std::vector<int>& want = r.rule == Rule::kNearest     ? c.nearest
                                   : r.rule == Rule::kTruncated ? c.truncated
                                                                : c.pairs;
    EXPECT_THAT(Picked(r, c.src, c.dst), ElementsAreArray(want))
        << r.name << " " << c.src << "->" << c.dst;
  }
}

// 47 * (3 / 47) is just below 3 in double precision: only the truncating RGB24 rows take
// their last row from source index 2.
TEST_P(RoutineTest, FourToFortyEightEndsOnTheLastSourceIndexExceptTruncatedRows) {
  const Routine& r = GetParam();
  const std::vector<int> picked = Picked(r, 4, 48);
  ASSERT_EQ(picked.size(), 48u);
  EXPECT_EQ(picked.front(), 0);
  EXPECT_EQ(picked.back(), r.rule == Rule::kTruncated ? 2 : 3) << r.name;
}

// Every even pair of counts up to 64, against the rule evaluated per index.
TEST_P(RoutineTest, MatchesTheRuleForAllEvenCounts) {
  const Routine& r = GetParam();
  for (int s = 2; s <= 64; s += 2) {
    for (int d = 2; d <= 64; d += 2) {
      std::vector<int> want;
      for (int i = 0; i < d; ++i) want.push_back(ReferenceIndex(r.rule, s, d, i));
      ASSERT_THAT(Picked(r, s, d), ElementsAreArray(want)) << r.name << " " << s << "->" << d;
    }
  }
}

// Wide regions cross the routines' internal blocks of destination columns.
TEST_P(RoutineTest, WideRegionsMatchTheRule) {
  const Routine& r = GetParam();
  const Call calls[] = {{1920, 2560, 2, 2}, {2560, 1920, 2, 2}, {2050, 2050, 2, 2}};
  for (const Call& c : calls) {
    const Result res = RunRoutine(r, c);
    EXPECT_EQ(res.stray, "") << r.name;
    std::vector<int> want;
    for (int i = 0; i < c.dst_scaled; ++i)
      want.push_back(ReferenceIndex(r.rule, c.src_scaled, c.dst_scaled, i));
    EXPECT_THAT(res.picked, ElementsAreArray(want))
        << r.name << " " << c.src_scaled << "->" << c.dst_scaled;
  }
}

// The calls that copy nothing leave every destination byte as it was.
TEST_P(RoutineTest, DoNothingCasesWriteNothing) {
  const Routine& r = GetParam();
  const Call calls[] = {
      {4, 0, 3, 3}, {4, 1, 3, 3}, {4, 3, 3, 3}, {4, -2, 3, 3},  {4, -4, 3, 3},
      {0, 4, 3, 3}, {1, 4, 3, 3}, {3, 4, 3, 3}, {-2, 4, 3, 3},  {5, 7, 3, 3},
      {4, 4, 3, 2}, {4, 8, 2, 3}, {4, 4, 0, 0}, {4, 8, -2, -2}, {4, 4, -1, -1},
  };
  for (const Call& c : calls) {
    const Result res = RunRoutine(r, c);
    EXPECT_EQ(res.stray, "") << r.name << " " << c.src_scaled << "->" << c.dst_scaled << " other "
                             << c.src_other << "/" << c.dst_other;
    for (int k : res.picked) {
      EXPECT_EQ(k, -1) << r.name << " " << c.src_scaled << "->" << c.dst_scaled << " other "
                       << c.src_other << "/" << c.dst_other;
    }
  }
}

TEST(ResamplePairFor, OnePairPerLayout) {
  EXPECT_EQ(ResamplePairFor(Layout::RGB24).columns, &ResampleColumnsRGB24);
  EXPECT_EQ(ResamplePairFor(Layout::RGB24).rows, &ResampleRowsRGB24);
  EXPECT_EQ(ResamplePairFor(Layout::RGB32).columns, &ResampleColumnsRGB32);
  EXPECT_EQ(ResamplePairFor(Layout::RGB32).rows, &ResampleRowsRGB32);
  EXPECT_EQ(ResamplePairFor(Layout::YUY2).columns, &ResampleColumnsYUY2);
  EXPECT_EQ(ResamplePairFor(Layout::YUY2).rows, &ResampleRowsYUY2);
  EXPECT_EQ(ResamplePairFor(Layout::Planar).columns, &ResampleColumnsPlane);
  EXPECT_EQ(ResamplePairFor(Layout::Planar).rows, &ResampleRowsPlane);
}

// ---- The paste sequence on host frames ------------------------------------------------

using test::kPixelTypes;
using test::PixelType;

Layout LayoutFor(int pixel_type) {
  Layout layout = Layout::RGB24;
  EXPECT_TRUE(LayoutOf(pixel_type, &layout));
  return layout;
}

class PasteTest : public ::testing::TestWithParam<PixelType> {};

std::string PixelTypeName(const ::testing::TestParamInfo<PixelType>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(All, PasteTest, ::testing::ValuesIn(kPixelTypes), PixelTypeName);

// Rectangles in storage rows, as the filters pass them after snapping.
TEST_P(PasteTest, MatchesThePerPixelReference) {
  host::Environment env;
  const VideoInfo vi = test::MakeVideoInfo(GetParam().pixel_type, 64, 48, 1);
  const Layout layout = LayoutFor(vi.pixel_type);
  struct Case {
    const char* what;
    Rect in, out;
  };
  const Case cases[] = {
      {"whole frame into a tile", {0, 0, 64, 48}, {4, 4, 20, 12}},
      {"tile stretched to the whole frame", {8, 4, 16, 12}, {0, 0, 64, 48}},
      {"same size, moved", {4, 8, 24, 16}, {32, 28, 24, 16}},
      {"wider and flatter", {0, 0, 64, 48}, {12, 8, 48, 8}},
      {"narrower and taller", {20, 12, 40, 8}, {44, 0, 8, 48}},
      {"to the far corner", {0, 0, 8, 8}, {56, 40, 8, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PVideoFrame src = test::NewFilledFrame(&env, vi, [](int plane, int row, int byte) {
      return test::PatternByte(1, 0, plane, row, byte);
    });
    PVideoFrame base = test::NewFilledFrame(&env, vi, [](int plane, int row, int byte) {
      return test::PatternByte(2, 0, plane, row, byte);
    });
    for (int plane : test::PlanesOf(vi)) {
      ASSERT_GT(src->GetPitch(plane), src->GetRowSize(plane)) << "frames must be padded";
    }
    const std::vector<uint8_t> src_bytes = test::FrameBytes(vi, src);
    const std::vector<uint8_t> want =
        test::ReferencePaste(vi, test::FrameBytes(vi, base), src_bytes, c.in, c.out);

    Paste(base, src, c.in, c.out, layout, vi, &env);

    EXPECT_TRUE(test::FrameBytes(vi, base) == want);
    EXPECT_TRUE(test::FrameBytes(vi, src) == src_bytes) << "the source frame changed";
  }
}

// A base frame that someone else still holds is copied before the paste; the other holder
// keeps its picture, and the temporary frame is given back.
TEST_P(PasteTest, CopiesASharedBaseFrameAndGivesBackTheTemporary) {
  host::Environment env;
  const VideoInfo vi = test::MakeVideoInfo(GetParam().pixel_type, 32, 24, 1);
  PVideoFrame src = test::NewFilledFrame(&env, vi, [](int plane, int row, int byte) {
    return test::PatternByte(3, 0, plane, row, byte);
  });
  PVideoFrame held = test::NewFilledFrame(&env, vi, [](int plane, int row, int byte) {
    return test::PatternByte(4, 0, plane, row, byte);
  });
  const std::vector<uint8_t> held_before = test::FrameBytes(vi, held);
  PVideoFrame base = held;
  const long live_before = host::Environment::LiveFrameBuffers();

  Paste(base, src, {0, 0, 32, 24}, {4, 4, 16, 12}, LayoutFor(vi.pixel_type), vi, &env);

  EXPECT_NE(base.get(), held.get());
  EXPECT_TRUE(test::FrameBytes(vi, held) == held_before);
  EXPECT_FALSE(test::FrameBytes(vi, base) == held_before);
  EXPECT_EQ(host::Environment::LiveFrameBuffers(), live_before + 1)
      << "one copy of the base frame, and no temporary left";
}

}  // namespace
}  // namespace qv
