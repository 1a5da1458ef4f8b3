/*
 * Turns a photo's position on an album page into the rectangle its picture fills. GridSize sets
 * the cells per side for both the tile and the argument checks. TileRect checks nothing itself, so
 * its arguments must pass the validators first.
 */
#include "album/layout.h"

#include <cmath>
#include <cstdint>

namespace qv {

int GridSize(int nphotos) {
  if (nphotos < 1) return 1;  // no page below one photo; keeps every division defined
  int g = static_cast<int>(std::sqrt(static_cast<double>(nphotos)));
  // The root is truncated, so 5 gives 2, and 2 x 2 < 5 raises it to 3.
  if (int64_t(g) * g < nphotos) ++g;
  return g;
}

Rect TileRect(int nphotos, int position, int border, int W, int H) {
  const int64_t g = GridSize(nphotos);
  const int64_t b = border, w = W, h = H;
  int64_t left, top, width, height;
  if (nphotos > 1 && nphotos < 5 && position >= 5 && position <= 8) {
    // Half-size tiles between the four regular ones: offsets in quarters of the frame,
    // (quarters x W) / 4 giving W / 4 and W / 2 exactly.
    static constexpr struct { int x, y; } kQuarters[] = {{1, 0}, {1, 2}, {0, 1}, {2, 1}};
    const auto& q = kQuarters[position - 5];
    left = b + q.x * w / 4;
    top = b + q.y * h / 4;
    width = w / 2 - 2 * b;
    height = h / 2 - 2 * b;
  } else {
    const int64_t c = (int64_t(position) - 1) % g, r = (int64_t(position) - 1) / g;
    // Multiplying before dividing keeps rounding from adding up: with W = 1001 and g = 3, column 2
    // starts at 667, not 2 x 333 = 666.
    left = b + c * w / g;
    top = b + r * h / g;
    width = w / g - 2 * b;
    height = h / g - 2 * b;
  }
  return Rect{int(left), int(top), int(width), int(height)};
}

Rect SnapRect(const Rect& display, int H, bool bottom_up) {
  int64_t top = display.top;
  // Uses the height before it is rounded: H = 480, top 10 and height 100 give 370, then 368.
  if (bottom_up) top = int64_t(H) - display.height - display.top;
  return Rect{display.left & ~3, int(top) & ~3, display.width & ~3, display.height & ~3};
}

int ValidatePreset(const char* name, int nphotos, int position, int border, int W, int H,
                   IScriptEnvironment* env) {
  if (position < 1) env->ThrowError("%s:position must be more than 0 .", name);
  if (nphotos > 16 || nphotos < 1)
    env->ThrowError("%s:nphotos should not be more than 16 and less than 1", name);
  if (nphotos < 5 && position > 8)
    env->ThrowError("%s:for these nphotos position must be <9", name);
  if (nphotos > 4 && nphotos < 10 && position > 9)
    env->ThrowError("%s:for these nphotos position must be <10", name);
  if (nphotos > 9 && nphotos < 17 && position > 16)
    env->ThrowError("%s:for these nphotos position must be <17", name);
  if (border > H / 40 || border > W / 40) env->ThrowError("%s:border is too large", name);
  const int g = GridSize(nphotos);
  // Below 4 pixels, SnapRect would lower a side to 0. Half-size tiles measure the same as 2 x 2
  // cells, so this covers them too.
  if (H / g - 2 * int64_t(border) < 4 || W / g - 2 * int64_t(border) < 4)
    env->ThrowError("%s:photo size for this number of clips and border width is too small", name);
  return g;
}

void ValidateTileInsideFrame(const char* name, int nphotos, int position, int border,
                             IScriptEnvironment* env) {
  // With one cell per side, position 2 would land in row 1, its top at H + border.
  if (nphotos == 1 && position != 1) env->ThrowError("%s:for one photo position must be 1", name);
  if (border < 0) env->ThrowError("%s:border must not be negative", name);
}

}  // namespace qv
