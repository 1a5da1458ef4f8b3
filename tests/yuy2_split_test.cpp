// YUY2 rows split into Y, U and V rows, and put back together, by every routine this CPU runs,
// against the split and the interleave written out byte by byte: every width from none to a
// few vector steps and past, at aligned and unaligned addresses, with the bytes after each row
// left alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "host/core/yuy2.h"

namespace qv::host {
namespace {

// The first address in bytes on a 32-byte boundary, then `skew` bytes on.
uint8_t* Aligned(std::vector<uint8_t>& bytes, int skew) {
  const auto at = reinterpret_cast<uintptr_t>(bytes.data());
  return bytes.data() + (32 - at % 32) % 32 + skew;
}

// The routines of a family at every level this machine runs and at QV_CPU's, the plain one
// first, each with its level's name ("avx2 streaming" for the second member).
template <typename Routine>
std::vector<std::pair<std::string, Routine>> Routines(Routine Yuy2Routines::*member,
                                                      Routine Yuy2Routines::*second) {
  std::vector<std::pair<std::string, Routine>> out;
  for (int l = 0; l <= int(CpuLevelOfMachine()); ++l) {
    const Yuy2Routines& r = Yuy2RoutinesOf(CpuLevel(l));
    out.emplace_back(CpuLevelName(CpuLevel(l)), r.*member);
    if (second != member)
      out.emplace_back(std::string(CpuLevelName(CpuLevel(l))) + " streaming", r.*second);
  }
  out.emplace_back("here", Yuy2RoutinesOf().*member);
  return out;
}

TEST(Yuy2Split, EveryPathIsThePlainSplitForEveryWidth) {
  std::mt19937 random(3);
  std::vector<int> widths;
  for (int pairs = 0; pairs <= 140; ++pairs) widths.push_back(pairs);
  for (int pairs : {255, 256, 257, 960, 1920, 2049}) widths.push_back(pairs);
  int ran = 0;
  for (const auto& [path, split] : Routines(&Yuy2Routines::split, &Yuy2Routines::split_stream)) {
    ++ran;
    for (const int pairs : widths) {
      for (const int skew : {0, 1, 7}) {
        SCOPED_TRACE(testing::Message()
                     << "routine " << path << ", " << pairs << " pairs, skew " << skew);
        std::vector<uint8_t> src(size_t(4 * pairs + skew));
        for (uint8_t& b : src) b = uint8_t(random());
        const uint8_t* s = src.data() + skew;
        std::vector<uint8_t> want_y, want_u, want_v;
        for (int x = 0; x < pairs; ++x) {
          want_y.push_back(s[4 * x]);
          want_u.push_back(s[4 * x + 1]);
          want_y.push_back(s[4 * x + 2]);
          want_v.push_back(s[4 * x + 3]);
        }
        // Each row with 40 bytes of 0xEE after it, which must stay; at skew 0 every row
        // starts on a vector boundary, where the streaming path streams.
        std::vector<uint8_t> y(size_t(2 * pairs + skew + 40 + 32), 0xEE),
            u(size_t(pairs + skew + 40 + 32), 0xEE), v(u);
        uint8_t *ys = Aligned(y, skew), *us = Aligned(u, skew), *vs = Aligned(v, skew);
        split(s, pairs, ys, us, vs);
        want_y.resize(want_y.size() + 40, 0xEE);
        want_u.resize(want_u.size() + 40, 0xEE);
        want_v.resize(want_v.size() + 40, 0xEE);
        ASSERT_EQ(std::vector<uint8_t>(ys, ys + want_y.size()), want_y);
        ASSERT_EQ(std::vector<uint8_t>(us, us + want_u.size()), want_u);
        ASSERT_EQ(std::vector<uint8_t>(vs, vs + want_v.size()), want_v);
      }
    }
  }
  EXPECT_GE(ran, 2);  // the plain path and the best one at least
}

TEST(Yuy2Merge, EveryPathIsThePlainInterleaveForEveryWidth) {
  std::mt19937 random(5);
  std::vector<int> widths;
  for (int pairs = 0; pairs <= 140; ++pairs) widths.push_back(pairs);
  for (int pairs : {255, 256, 257, 960, 1920, 2049}) widths.push_back(pairs);
  int ran = 0;
  for (const auto& [path, merge] : Routines(&Yuy2Routines::merge, &Yuy2Routines::merge)) {
    ++ran;
    for (const int pairs : widths) {
      for (const int skew : {0, 3}) {
        SCOPED_TRACE(testing::Message()
                     << "routine " << path << ", " << pairs << " pairs, skew " << skew);
        std::vector<uint8_t> y(size_t(2 * pairs + skew)), u(size_t(pairs + skew)), v(u);
        for (auto* plane : {&y, &u, &v}) {
          for (uint8_t& b : *plane) b = uint8_t(random());
        }
        const uint8_t *ys = y.data() + skew, *us = u.data() + skew, *vs = v.data() + skew;
        std::vector<uint8_t> want;
        for (int x = 0; x < pairs; ++x) {
          for (uint8_t b : {ys[2 * x], us[x], ys[2 * x + 1], vs[x]}) want.push_back(b);
        }
        want.resize(want.size() + 40, 0xEE);
        std::vector<uint8_t> dst(size_t(4 * pairs + 40 + skew), 0xEE);
        merge(ys, us, vs, pairs, dst.data() + skew);
        ASSERT_EQ(std::vector<uint8_t>(dst.begin() + skew, dst.end()), want);
      }
    }
  }
  EXPECT_GE(ran, 2);
}

}  // namespace
}  // namespace qv::host
