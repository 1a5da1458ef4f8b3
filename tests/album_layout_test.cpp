// The page geometry: grid sizes, tiles and their snapped storage rectangles.
#include <gtest/gtest.h>

#include <ostream>

#include "album/layout.h"

namespace qv {

std::ostream& operator<<(std::ostream& os, const Rect& r) {
  return os << "{" << r.left << ", " << r.top << ", " << r.width << ", " << r.height << "}";
}

namespace {

TEST(AlbumLayout, GridSizeIsTheRoundedUpSquareRoot) {
  const int expected[17] = {0, 1, 2, 2, 2, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4};
  for (int n = 1; n <= 16; ++n) EXPECT_EQ(GridSize(n), expected[n]) << "nphotos " << n;
}

struct TileCase {
  int nphotos, position, border, W, H;
  Rect tile;        // display rectangle
  Rect snapped;     // storage rectangle, rows top-down
  Rect snapped_up;  // storage rectangle, rows bottom-up
};

TEST(AlbumLayout, WorkedTiles) {
  const TileCase cases[] = {
      // The defaults on 640 x 480, and the last cell of that page.
      {9, 1, 4, 640, 480, {4, 4, 205, 152}, {4, 4, 204, 152}, {4, 324, 204, 152}},
      {9, 9, 4, 640, 480, {430, 324, 205, 152}, {428, 324, 204, 152}, {428, 4, 204, 152}},
      // The four half-size tiles of a 2 x 2 page.
      {4, 5, 4, 640, 480, {164, 4, 312, 232}, {164, 4, 312, 232}, {164, 244, 312, 232}},
      {4, 6, 4, 640, 480, {164, 244, 312, 232}, {164, 244, 312, 232}, {164, 4, 312, 232}},
      {4, 7, 4, 640, 480, {4, 124, 312, 232}, {4, 124, 312, 232}, {4, 124, 312, 232}},
      {4, 8, 4, 640, 480, {324, 124, 312, 232}, {324, 124, 312, 232}, {324, 124, 312, 232}},
      // c x W / g: 2 x 200 / 3 = 133, not 2 x (200 / 3) = 132. The flip comes before the
      // reduction: storage top 160 - 47 - 3 = 110 becomes 108.
      {9, 3, 3, 200, 160, {136, 3, 60, 47}, {136, 0, 60, 44}, {136, 108, 60, 44}},
      // Positions 5 to 8 are plain cells on larger pages.
      {5, 5, 4, 640, 480, {217, 164, 205, 152}, {216, 164, 204, 152}, {216, 164, 204, 152}},
      // Border 0: the outer tiles touch the frame's edges.
      {16, 16, 0, 640, 480, {480, 360, 160, 120}, {480, 360, 160, 120}, {480, 0, 160, 120}},
      {1, 1, 0, 160, 120, {0, 0, 160, 120}, {0, 0, 160, 120}, {0, 0, 160, 120}},
  };
  for (const TileCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "nphotos " << c.nphotos << " position " << c.position
                                    << " border " << c.border << " " << c.W << "x" << c.H);
    const Rect tile = TileRect(c.nphotos, c.position, c.border, c.W, c.H);
    EXPECT_EQ(tile, c.tile);
    EXPECT_EQ(SnapRect(tile, c.H, false), c.snapped);
    EXPECT_EQ(SnapRect(tile, c.H, true), c.snapped_up);
  }
}

TEST(AlbumLayout, SnapLowersEveryValueToAMultipleOfFour) {
  // Explicit rectangles: columns 10 to 20 become 8 to 15; rows 3 to 49 of 160 become rows 0
  // to 43 top-down, and storage rows 108 to 151 (display rows 8 to 51) bottom-up.
  EXPECT_EQ(SnapRect(Rect{10, 0, 11, 8}, 160, false), (Rect{8, 0, 8, 8}));
  EXPECT_EQ(SnapRect(Rect{0, 3, 16, 47}, 160, false), (Rect{0, 0, 16, 44}));
  EXPECT_EQ(SnapRect(Rect{0, 3, 16, 47}, 160, true), (Rect{0, 108, 16, 44}));
  EXPECT_EQ(SnapRect(Rect{7, 7, 3, 2}, 16, false), (Rect{4, 4, 0, 0}));
}

}  // namespace
}  // namespace qv
