// Where a rendered clip goes: a sink receives the frames of the range in order, and, if it
// asks for them, the audio samples that belong to each frame right after it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "avisynth.h"
#include "host/core/properties.h"

namespace qv::host {

class Sink {
 public:
  virtual ~Sink() = default;
  // Once, before any frame: the clip's properties and the frame range (both ends included).
  virtual void Begin(const VideoInfo& vi, int first, int last) = 0;
  // Before Begin, when known: what the host knows of the clip besides vi (its sample aspect
  // ratio), for the sinks whose files can say it.
  virtual void SetProperties(const ClipProperties&) {}
  // Frame n, in order from first to last.
  virtual void WriteFrame(int n, const PVideoFrame& frame) = 0;
  // Whether WriteAudio should be called; then it receives, after each frame n, the samples
  // AudioSamplesFromFrames(n) .. AudioSamplesFromFrames(n + 1) - 1, interleaved, in vi's
  // sample format.
  virtual bool WantsAudio() const { return false; }
  virtual void WriteAudio(const void* /*data*/, int64_t /*start*/, int64_t /*count*/) {}
  // After the last frame: flush and close. Failures throw IoError; a sink that was not
  // finished must not leave output that claims to be complete.
  virtual void Finish() = 0;
};

}  // namespace qv::host
