// Rows mirrored by every routine this CPU runs, for every sample kind, against the mirror
// written out sample by sample: every width from none to a few vector steps and past, at
// unaligned addresses, with the bytes after each row left alone.
#include "host/functions/mirror.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace qv::host {
namespace {

TEST(Mirror, EveryPathIsTheReferenceForEveryWidth) {
  const struct {
    MirrorSample sample;
    int bytes;
    bool swap_lumas;  // a YUY2 pair Y0 U Y1 V becomes Y1 U Y0 V
  } kinds[] = {{MirrorSample::kByte, 1, false},
               {MirrorSample::kYuy2Pair, 4, true},
               {MirrorSample::kRgb24, 3, false},
               {MirrorSample::kRgb32, 4, false}};
  std::vector<int> counts;
  for (int n = 0; n <= 100; ++n) counts.push_back(n);
  for (int n : {255, 256, 257, 640, 960, 1920}) counts.push_back(n);
  std::mt19937 random(5);
  int ran = 0;
  // Every level this machine runs, and the one QV_CPU leaves the filters.
  std::vector<CpuLevel> levels = {CpuLevelHere()};
  for (int l = 0; l <= int(CpuLevelOfMachine()); ++l) levels.push_back(CpuLevel(l));
  for (const CpuLevel path : levels) {
    for (const auto& kind : kinds) {
      const MirrorRow mirror = Mirror(kind.sample, path);
      ++ran;
      for (const int count : counts) {
        for (const int skew : {0, 1, 5}) {
          SCOPED_TRACE(testing::Message()
                       << "level " << CpuLevelName(path) << ", sample kind " << int(kind.sample)
                       << ", " << count << " samples, skew " << skew);
          const size_t bytes = size_t(count) * size_t(kind.bytes);
          // The input ends with the row, so that a read past it shows under ASan.
          std::vector<uint8_t> in_bytes(size_t(skew) + bytes);
          for (uint8_t& b : in_bytes) b = uint8_t(random());
          const uint8_t* in = in_bytes.data() + skew;
          std::vector<uint8_t> want;
          for (int x = count - 1; x >= 0; --x) {
            const uint8_t* s = in + size_t(x) * size_t(kind.bytes);
            if (kind.swap_lumas) {
              want.insert(want.end(), {s[2], s[1], s[0], s[3]});
            } else {
              want.insert(want.end(), s, s + kind.bytes);
            }
          }
          want.resize(want.size() + 40, 0xEE);
          std::vector<uint8_t> out(size_t(skew) + bytes + 40, 0xEE);
          mirror(in, count, out.data() + skew);
          ASSERT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + skew),
                    std::vector<uint8_t>(size_t(skew), 0xEE));
          ASSERT_EQ(std::vector<uint8_t>(out.begin() + skew, out.end()), want);
        }
      }
    }
  }
  EXPECT_GE(ran, 8);  // the plain path and the best one at least
}

}  // namespace
}  // namespace qv::host
