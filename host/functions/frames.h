// What the geometry and time functions share: the planes of a pixel format in display terms,
// views into a frame, pasting, and the subsampling rule of a layout.
#pragma once

#include <string>

#include "avisynth.h"
#include "host/core/formats.h"

namespace qv::host {

// One plane of a pixel format: which plane, how many pixels share one of its samples
// across and down, and its bytes per sample (a YUY2 "sample" is one pixel's two bytes).
struct PlaneShape {
  int plane;
  int xsub, ysub;
  int bytes;
};

// The planes of a pixel format (1 packed or 3 planar); returns how many.
int PlaneShapes(const PixelFormat& format, PlaneShape out[3]);

// The address of display row y (0 at the top) of a plane; BGR frames store rows bottom-up.
inline const BYTE* RowOf(const VideoFrame& f, const PixelFormat& format, int plane, int y) {
  const int h = f.GetHeight(plane);
  const int stored = format.layout == Layout::kBgr ? h - 1 - y : y;
  return f.GetReadPtr(plane) + long(f.GetPitch(plane)) * stored;
}
inline BYTE* WritableRowOf(const VideoFrame& f, const PixelFormat& format, int plane, int y) {
  const int h = f.GetHeight(plane);
  const int stored = format.layout == Layout::kBgr ? h - 1 - y : y;
  return f.GetWritePtr(plane) + long(f.GetPitch(plane)) * stored;
}

// A frame of vi's size that shows the part of src whose top-left corner is at display
// (x, y): the same bytes, no copy. x and y must suit the layout's subsampling.
PVideoFrame FrameView(const PVideoFrame& src, const PixelFormat& format, const VideoInfo& vi, int x,
                      int y);

// Copies all of src (of src_vi's size) into dst with its top-left corner at display (x, y);
// the rectangle must lie inside dst and x, y suit the subsampling.
void Paste(const VideoFrame& src, const VideoInfo& src_vi, VideoFrame* dst,
           const PixelFormat& format, int x, int y);

// Raises "FUNCTION: YV12 needs an even left edge, got 3" unless value is a multiple of the
// layout's horizontal (or vertical) rule.
void CheckSubsampling(IScriptEnvironment* env, const char* function, const PixelFormat& format,
                      const char* what, int value, bool horizontal);

// Raises "FUNCTION: a frame of WxH is too large" past 65536 a side or 2^28 pixels, as the
// sources refuse.
void CheckFrameSize(IScriptEnvironment* env, const char* function, int64_t width, int64_t height);

// The pixel format of a clip with video, or raises "FUNCTION: the clip has no video".
const PixelFormat& VideoFormat(IScriptEnvironment* env, const char* function, const VideoInfo& vi);

}  // namespace qv::host
