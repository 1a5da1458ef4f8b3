// The resizers' arguments, their checks, and a separable resampler written here (Spline16,
// Spline36, and any kernel over a source window that does not start on whole pixels). The
// other kernels go through libswscale (host/media/resize.cpp) when FFmpeg is present.
#pragma once

#include "avisynth.h"
#include "host/core/formats.h"
#include "host/core/resize_request.h"

namespace qv::host {

// The resampler of this file.
PClip NewKernelResize(PClip clip, const ResizeArgs& a);

// "PointResize", "BilinearResize", ..., "Spline36Resize".
const char* ResizeFunctionName(Kernel kernel);

// The signature every resizer shares, with its kernel's extra arguments.
const char* ResizeSignature(Kernel kernel);

}  // namespace qv::host
