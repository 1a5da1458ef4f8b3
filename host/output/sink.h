// Where a rendered clip goes: a sink receives the frames of the range in order, and, if it
// asks for them, the audio samples that belong to each frame right after it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

  // Writing a frame in two steps, so that the work which needs no order (splitting planes,
  // encoding a picture) runs on the threads that render, and the one writing thread only
  // writes. PreparedBuffers, known once Begin has run, says how many buffers Prepare fills (0,
  // the default: Prepare does nothing and WritePrepared is plain WriteFrame). The render loop keeps
  // a set of that many buffers for each frame in flight and reuses them frame after frame, so
  // Prepare should keep their memory (resize, not shrink_to_fit).
  virtual int PreparedBuffers() const { return 0; }
  // Fills buffers[0 .. PreparedBuffers() - 1] from frame n. Runs after Begin, on any thread, for
  // several frames at once: it reads only what Begin set and changes nothing else.
  virtual void Prepare(int /*n*/, const PVideoFrame& /*frame*/,
                       std::vector<uint8_t>* /*buffers*/) const {}
  // Frame n, in order, with the buffers Prepare filled from it (null when PreparedBuffers() is
  // 0), which stay unchanged until this returns. The render loop calls either this or
  // WriteFrame for each frame.
  virtual void WritePrepared(int n, const PVideoFrame& frame, std::vector<uint8_t>* /*buffers*/) {
    WriteFrame(n, frame);
  }
  // Writing frames in any order: a sink whose frames each have a place of their own in its
  // output (frames of one size in a file that can be written anywhere) says so, once Begin has
  // run, and may then be given each frame with the buffers Prepare filled from it (null when
  // PreparedBuffers() is 0) through WriteAt instead of WritePrepared, on any thread, several at
  // once, in any order; the frames before and after are written the other way, in order. A
  // sink that wants audio is always written in order.
  virtual bool WritesAnywhere() const { return false; }
  virtual void WriteAt(int /*n*/, const PVideoFrame& /*frame*/, std::vector<uint8_t>* /*buffers*/) {
  }
  // Whether WriteAudio should be called; then it receives, after each frame n, the samples
  // AudioSamplesFromFrames(n) .. AudioSamplesFromFrames(n + 1) - 1, interleaved, in vi's
  // sample format.
  virtual bool WantsAudio() const { return false; }
  virtual void WriteAudio(const void* /*data*/, int64_t /*start*/, int64_t /*count*/) {}
  // After the last frame: flush and close. Failures throw IoError; a sink that was not
  // finished must not leave output that claims to be complete.
  virtual void Finish() = 0;
};

// A sink that writes every frame in the two steps: WriteFrame prepares it into buffers of its
// own, then writes it as WritePrepared.
class PreparingSink : public Sink {
 public:
  void WriteFrame(int n, const PVideoFrame& frame) final {
    own_.resize(size_t(PreparedBuffers()));
    if (!own_.empty()) Prepare(n, frame, own_.data());
    WritePrepared(n, frame, own_.empty() ? nullptr : own_.data());
  }

 private:
  std::vector<std::vector<uint8_t>> own_;
};

}  // namespace qv::host
