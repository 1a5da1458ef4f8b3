/*
 * Tests whether a resizer's source window lies on whole pixels, and keeps the one process-wide
 * libswscale entry, null until it is set.
 */
#include "host/core/resize_request.h"

#include <atomic>
#include <cmath>
#include <cstdint>

namespace qv::host {
namespace {

std::atomic<SwscaleResizer> g_swscale{nullptr};

}  // namespace

bool ResizeArgs::WholeWindow() const {
  // With a multiple of 2, 16 passes, 15 fails the remainder and 16.5 fails the floor test, which
  // comes first because the cast would drop the fraction.
  auto whole = [](double v, int multiple) {
    return v == std::floor(v) && int64_t(v) % multiple == 0;
  };
  return whole(left, format->width_multiple()) && whole(src_width, format->width_multiple()) &&
         whole(top, format->height_multiple()) && whole(src_height, format->height_multiple());
}

void SetSwscaleResizer(SwscaleResizer make) {
  g_swscale.store(make);
}

SwscaleResizer SwscaleResizerSet() {
  return g_swscale.load();
}

}  // namespace qv::host
