// The channels of a pixel format one at a time: where each one's samples lie in a frame, so
// that a function working on values (a table of levels, a transition) walks any layout the
// same way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "avisynth.h"
#include "host/core/formats.h"

namespace qv::host {

enum class ChannelKind { kR, kG, kB, kA, kY, kU, kV };

// One channel: its plane, the byte of its first sample in a row, the bytes from one sample
// to the next, and how many pixels share a sample across and down.
struct Channel {
  ChannelKind kind;
  int plane;
  int offset;
  int step;
  int xsub, ysub;
};

// The channels of a format in storage order (RGB32: B G R A; YUY2 and YV12: Y U V); returns
// how many (3 or 4).
int ChannelsOf(const PixelFormat& format, Channel out[4]);

// A channel of one frame in display terms: Row(y) is display row y (0 at the top), whose
// sample x is Row(y)[x * step].
struct ChannelView {
  const uint8_t* top = nullptr;
  ptrdiff_t pitch = 0;  // from one display row to the next (negative for BGR frames)
  int step = 1;
  int width = 0, height = 0;  // in samples
  const uint8_t* Row(int y) const { return top + pitch * y; }
};
struct WritableChannelView {
  uint8_t* top = nullptr;
  ptrdiff_t pitch = 0;
  int step = 1;
  int width = 0, height = 0;
  uint8_t* Row(int y) const { return top + pitch * y; }
};

// The view of a channel of a frame of vi's size and format.
ChannelView ViewOf(const VideoFrame& frame, const PixelFormat& format, const VideoInfo& vi,
                   const Channel& c);
WritableChannelView WritableViewOf(VideoFrame& frame, const PixelFormat& format,
                                   const VideoInfo& vi, const Channel& c);

}  // namespace qv::host
