// What the functions and the media share about frames: the planes of a pixel format in display
// terms, views into a frame, pasting, the subsampling rule of a layout, and the memo of a
// filter whose output depends on its input frame alone.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "avisynth.h"
#include "host/core/formats.h"
#include "host/core/frame.h"

namespace qv::host {

// The address of display row y (0 at the top) of a plane; BGR frames store rows bottom-up.
inline const BYTE* RowOf(const VideoFrame& f, const PixelFormat& format, int plane, int y) {
  const int h = f.GetHeight(plane);
  const int stored = format.bottom_up ? h - 1 - y : y;
  return f.GetReadPtr(plane) + long(f.GetPitch(plane)) * stored;
}
inline BYTE* WritableRowOf(const VideoFrame& f, const PixelFormat& format, int plane, int y) {
  const int h = f.GetHeight(plane);
  const int stored = format.bottom_up ? h - 1 - y : y;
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

// The width (or height) of a window as Crop and the resizers take it: a size above 0 as it is,
// 0 or less counted from the far edge, so that -8 leaves 8 pixels off the right. start is the
// window's left (or top) edge in a frame whole pixels wide (or high).
template <typename T>
constexpr T WindowSize(T given, T start, T whole) {
  return given > 0 ? given : whole - start + given;
}

// Raises "FUNCTION: YV12 needs an even left edge, got 3" unless value is a multiple of the
// layout's horizontal (or vertical) rule.
void CheckSubsampling(IScriptEnvironment* env, const char* function, const PixelFormat& format,
                      const char* what, int value, bool horizontal);

// The pixel format of a clip with video, or raises "FUNCTION: the clip has no video".
const PixelFormat& VideoFormat(IScriptEnvironment* env, const char* function, const VideoInfo& vi);

// For a filter whose output frame depends on its input frame alone: the last input frame it was
// given and the frame it made of it. Given the same frame object again (a still picture handed
// out for every frame number), Get hands out the same output object, so that the filters after
// it see a still too. The input is held while it is remembered, so its address cannot come back
// with other bytes; frames handed out shared are never written (MakeWritable copies). Threads
// given the same input while it is being made wait for it; different inputs are made at once.
// A remembered output that a later filter makes writable while only the memo holds it besides
// is let go of instead of copied, unless it has been handed out twice (a still); the memo also
// lets go of its frames when frame memory runs short.
class StillMemo : private FrameReclaimer {
 public:
  StillMemo();
  ~StillMemo();
  StillMemo(const StillMemo&) = delete;
  StillMemo& operator=(const StillMemo&) = delete;

  // The frame make(in) returns, or the one it returned for the same input object before.
  // An output that is its input object (written in place) is not remembered.
  template <class Make>
  PVideoFrame Get(const PVideoFrame& in, Make&& make) {
    if (!in) return make(in);
    PVideoFrame out;
    if (Begin(in.get(), &out)) return out;
    try {
      out = make(in);
    } catch (...) {
      End(in, PVideoFrame());
      throw;
    }
    End(in, out);
    return out;
  }

 private:
  class State;
  bool Begin(const VideoFrame* in, PVideoFrame* out);
  void End(const PVideoFrame& in, const PVideoFrame& out);
  bool ReleaseFrames() override;
  std::shared_ptr<State> state_;
};

}  // namespace qv::host
