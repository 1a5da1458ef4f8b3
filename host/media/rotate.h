// Turning decoded pictures upright: the display matrix of a phone's video, the EXIF
// orientation of a photo.
#pragma once

#include <cstdint>

#include "host/media/ffmpeg.h"

namespace qv::host::media {

// How a stored picture is to be shown: turned clockwise by quarter turns (0 to 3), then
// mirrored left to right when `mirror` is set.
struct Orientation {
  int turns = 0;
  bool mirror = false;
  bool Upright() const { return turns == 0 && !mirror; }
  bool SwapsSides() const { return turns % 2 == 1; }
};

// The orientation a stream's display matrix asks for (what players apply), upright without one.
Orientation DisplayOrientation(const AVStream* st);

// The orientation an EXIF Orientation value (1 to 8) stands for.
Orientation ExifOrientation(int value);

// "90° clockwise", "180°", "mirrored", ...
const char* Describe(Orientation o);

// The picture turned as o says, in the same pixel format when its planes allow that (whole
// bytes per pixel, the same chroma subsampling across and down) and otherwise in yuv444p or
// bgra. Throws PictureError when the picture cannot be converted.
FramePtr Oriented(const AVFrame* in, Orientation o);

}  // namespace qv::host::media
