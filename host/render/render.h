// The render loop: frames of a range requested by a pool of threads, handed to a sink strictly
// in order, with a bounded number of frames in flight; and the audio of a range in chunks.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "avisynth.h"
#include "host/core/errors.h"
#include "host/output/sink.h"

namespace qv::host {

struct RenderOptions {
  int first = 0;  // frame range, both ends included
  int last = -1;
  int threads = 1;        // frames requested at once
  int queue = 0;          // frames in flight at most; 0 means twice the thread count
  bool progress = false;  // a progress line on stderr
};

struct RenderStats {
  int frames = 0;      // frames handed to the sink (or dropped)
  double seconds = 0;  // wall time of the render
};

// A frame or audio request that failed: the frame number and the original message, with the
// category of the original failure (kIo for an unreadable file, kScript for a filter's error).
class FrameError : public Error {
 public:
  FrameError(int frame, const std::string& message, ErrorCategory category)
      : Error(category, "frame " + std::to_string(frame) + ": " + message), frame_(frame) {}
  int frame() const { return frame_; }

 private:
  int frame_;
};

// Requests frames first..last of clip and hands each to sink (null: the frames are dropped)
// in order, followed by its audio when the sink wants it. The sink's Begin is called first
// and Finish last. The first failure in frame order is rethrown after the threads have
// stopped: a failed request as FrameError, a failure of the sink as it was thrown.
RenderStats Render(const PClip& clip, IScriptEnvironment* env, Sink* sink,
                   const RenderOptions& options);

// Where audio goes: count samples at sample position start, interleaved, in the clip's format.
using AudioWriter = std::function<void(const void* data, int64_t start, int64_t count)>;

// Requests samples first .. first + count - 1 of clip in requests of at most chunk samples,
// one after another, and passes each to write.
void RenderAudio(const PClip& clip, IScriptEnvironment* env, int64_t first, int64_t count,
                 int64_t chunk, const AudioWriter& write);

// "Output N frames in S seconds (F fps)".
std::string SummaryLine(const RenderStats& stats);

}  // namespace qv::host
