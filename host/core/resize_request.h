// What a resizer is asked to do, and where four of the resizers send a whole-pixel window when
// FFmpeg is present: shared by the resizers (host/functions/resize.cpp) and their libswscale
// path (host/media/resize.cpp).
#pragma once

#include "avisynth.h"
#include "host/core/formats.h"

namespace qv::host {

enum class Kernel { kPoint, kBilinear, kBicubic, kLanczos, kSpline16, kSpline36 };

struct ResizeArgs {
  const char* function;  // "BicubicResize", ...
  Kernel kernel;
  int width = 0, height = 0;                                // the new size
  double left = 0, top = 0, src_width = 0, src_height = 0;  // the source window, resolved
  double b = 1.0 / 3, c = 1.0 / 3;                          // bicubic
  int taps = 3;                                             // lanczos
  const PixelFormat* format = nullptr;
  // Whether the window starts and ends on whole pixels that suit the layout's subsampling.
  bool WholeWindow() const;
};

// Where PointResize, BilinearResize, BicubicResize and LanczosResize with a whole-pixel
// window go when FFmpeg is present: libswscale (host/media/ sets this once).
using SwscaleResizer = PClip (*)(PClip clip, const ResizeArgs& args, IScriptEnvironment* env);
void SetSwscaleResizer(SwscaleResizer make);
// The one set, or null.
SwscaleResizer SwscaleResizerSet();

}  // namespace qv::host
