// Frames as this host makes them: padded rows, planes in the order of their pixel type, and
// optional guard bytes around every plane and in each row's padding.
#pragma once

#include <string>

#include "avisynth.h"

namespace qv::host {

// A frame of the host's own making; it remembers the VideoInfo it was made for.
class HostFrame final : public VideoFrame {
 public:
  HostFrame(VideoFrameBuffer* vfb, const VideoInfo& vi, int offset, int pitch, int row_size,
            int height, int offset_u, int offset_v, int pitch_uv)
      : VideoFrame(vfb, offset, pitch, row_size, height, offset_u, offset_v, pitch_uv), vi_(vi) {}
  const VideoInfo& Info() const { return vi_; }

 private:
  VideoInfo vi_;
};

struct FrameOptions {
  bool guards = false;  // guard bytes, checked when the buffer is freed
};

// A new writable frame of vi's size and pixel type; every pitch is a multiple of align and
// larger than its row size. YV12 stores V before U, I420 U before V.
PVideoFrame AllocateFrame(const VideoInfo& vi, int align, const FrameOptions& options);

// The VideoInfo a host frame was made for, or null for a frame of unknown origin.
const VideoInfo* FrameInfo(const VideoFrame* frame);

// Frame buffers alive now (for leak tests).
long LiveFrameBufferCount();

// Called with a description when a frame's guard bytes were found overwritten on release.
// The default prints the description and aborts.
using GuardFailureHandler = void (*)(const std::string& what);
void SetGuardFailureHandler(GuardFailureHandler handler);

// What the current thread is working on, named in guard-failure reports ("Album frame 12").
void SetFrameContext(const char* context);
const char* FrameContext();

}  // namespace qv::host
