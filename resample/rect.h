// A rectangle of a frame, in pixels (of the luma plane for planar layouts).
#pragma once

namespace qv {

struct Rect {
  int left = 0;
  int top = 0;  // display row before snapping, storage row after
  int width = 0;
  int height = 0;

  friend bool operator==(const Rect& a, const Rect& b) {
    return a.left == b.left && a.top == b.top && a.width == b.width && a.height == b.height;
  }
};

}  // namespace qv
