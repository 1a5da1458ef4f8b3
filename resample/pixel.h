// Facts per pixel layout, in one table indexed by Layout.
#pragma once

#include <cstdint>

#include "avisynth.h"

namespace qv {

// The four memory layouts the filters work on. YV12 and I420 share Planar: the two differ
// only in where their chroma planes lie, and every plane is reached through its own pointer.
enum class Layout : uint8_t { RGB24, RGB32, YUY2, Planar };
constexpr int kLayoutCount = 4;

struct LayoutFacts {
  const char* name;
  int bytes_per_pixel;  // of the packed frame, or of one plane
  bool planar;          // three planes, chroma at half width and half height
  bool bottom_up;       // first row in memory is the picture's bottom row
  int x_granularity;    // pixels that must stay together horizontally
};

inline constexpr LayoutFacts kLayoutFacts[] = {
    {"RGB24", 3, false, true, 1},
    {"RGB32", 4, false, true, 1},
    {"YUY2", 2, false, false, 2},
    {"Planar", 1, true, false, 2},
};
static_assert(sizeof(kLayoutFacts) / sizeof(kLayoutFacts[0]) == kLayoutCount,
              "one entry per layout");

inline constexpr const LayoutFacts& FactsOf(Layout layout) {
  return kLayoutFacts[static_cast<int>(layout)];
}

// A plane of a frame and the divisor of its coordinates and sizes: the luma plane (or a
// packed frame's only plane) at full size, the chroma planes of a planar frame at half.
struct PlaneFacts {
  int id;  // PLANAR_Y, PLANAR_U, PLANAR_V
  int divisor;
};

// The planes of a layout, in the order Y, U, V; iterate with a range for.
struct PlaneList {
  const PlaneFacts* first;
  int count;
  constexpr const PlaneFacts* begin() const { return first; }
  constexpr const PlaneFacts* end() const { return first + count; }
};

inline constexpr PlaneFacts kPackedPlanes[] = {{PLANAR_Y, 1}};
inline constexpr PlaneFacts kPlanarPlanes[] = {{PLANAR_Y, 1}, {PLANAR_U, 2}, {PLANAR_V, 2}};

inline constexpr PlaneList PlanesOf(Layout layout) {
  return FactsOf(layout).planar ? PlaneList{kPlanarPlanes, 3} : PlaneList{kPackedPlanes, 1};
}

// The layout of a pixel type, each constant tested as (pixel_type AND constant) = constant.
// Returns false for a pixel type none of the five constants matches.
inline bool LayoutOf(int pixel_type, Layout* layout) {
  struct Entry {
    int constant;
    Layout layout;
  };
  static constexpr Entry kEntries[] = {
      {CS_BGR24, Layout::RGB24}, {CS_BGR32, Layout::RGB32}, {CS_YUY2, Layout::YUY2},
      {CS_YV12, Layout::Planar}, {CS_I420, Layout::Planar},
  };
  for (const Entry& e : kEntries) {
    if ((pixel_type & e.constant) == e.constant) {
      *layout = e.layout;
      return true;
    }
  }
  return false;
}

inline bool IsSupportedPixelType(int pixel_type) {
  Layout unused;
  return LayoutOf(pixel_type, &unused);
}

}  // namespace qv
