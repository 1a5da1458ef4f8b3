// The resizers' arguments, their checks, and a separable resampler written here (Spline16,
// Spline36, and any kernel over a source window that does not start on whole pixels). The
// other kernels go through libswscale (host/media/resize.cpp) when FFmpeg is present.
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

// Reads and checks clip, target_width, target_height, src_left, src_top, src_width,
// src_height and the kernel's own arguments (b, c or taps at index 7 and 8).
ResizeArgs ReadResizeArgs(const char* function, Kernel kernel, const AVSValue& args,
                          IScriptEnvironment* env);

// The resampler of this file.
PClip NewKernelResize(PClip clip, const ResizeArgs& a);

// Where PointResize, BilinearResize, BicubicResize and LanczosResize with a whole-pixel
// window go when FFmpeg is present: libswscale (host/media/ sets this once).
using SwscaleResizer = PClip (*)(PClip clip, const ResizeArgs& args, IScriptEnvironment* env);
void SetSwscaleResizer(SwscaleResizer make);

// "PointResize", "BilinearResize", ..., "Spline36Resize".
const char* ResizeFunctionName(Kernel kernel);

// The signature every resizer shares, with its kernel's extra arguments.
const char* ResizeSignature(Kernel kernel);

}  // namespace qv::host
