// A clip that records what it is asked for: audio calls (where in the caller's buffer, which
// samples), parity queries and frame requests. Its picture and parity come from an inner
// clip; its audio is PatternAudioByte(seed, sample, byte) for every sample asked for.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "avisynth.h"

namespace qv::test {

struct AudioCall {
  uint64_t sequence;  // order among the calls of every recording clip
  const void* dst;
  int64_t start;
  int64_t count;
};

class RecordingClip final : public IClip {
 public:
  RecordingClip(PClip inner, uint32_t audio_seed) : inner_(inner), seed_(audio_seed) {}

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override;
  bool GetParity(int n) override;
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override;
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return inner_->GetVideoInfo(); }

  std::vector<AudioCall> AudioCalls();
  std::vector<int> ParityCalls();
  std::vector<int> FrameCalls();
  void Clear();

 private:
  PClip inner_;
  uint32_t seed_;
  std::mutex mutex_;
  std::vector<AudioCall> audio_;
  std::vector<int> parity_;
  std::vector<int> frames_;
};

// A recording clip over a pattern clip of vi (picture seed `seed`, audio seed `seed`).
// *recorder receives the raw pointer; the returned handle keeps it alive.
PClip NewRecordingClip(IScriptEnvironment* env, const VideoInfo& vi, uint32_t seed,
                       RecordingClip** recorder);

}  // namespace qv::test
