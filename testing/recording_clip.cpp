/*
 * Logs each audio, parity or frame request under the clip's mutex, then answers it with the lock
 * released. Frames and parity come from the inner clip, while audio bytes are computed here from
 * the seed. The accessors return copies made under the same lock, so a test can read a log while
 * other threads still call the clip.
 */
#include "testing/recording_clip.h"

#include <atomic>

#include "testing/support.h"

namespace qv::test {

namespace {
// Clear() leaves this counter alone, so numbers keep rising across clears and order the calls of
// several clips.
std::atomic<uint64_t> next_sequence{0};
}  // namespace

PVideoFrame RecordingClip::GetFrame(int n, IScriptEnvironment* env) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(n);
  }
  return inner_->GetFrame(n, env);
}

bool RecordingClip::GetParity(int n) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    parity_.push_back(n);
  }
  return inner_->GetParity(n);
}

void RecordingClip::GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment*) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    audio_.push_back({next_sequence++, buf, start, count});
  }
  // The range is not checked against the audio length: samples before 0 or past the end get
  // pattern bytes too, not silence.
  const int per = inner_->GetVideoInfo().BytesPerAudioSample();
  auto* out = static_cast<uint8_t*>(buf);
  for (int64_t s = 0; s < count; ++s) {
    for (int b = 0; b < per; ++b) out[s * per + b] = PatternAudioByte(seed_, start + s, b);
  }
}

std::vector<AudioCall> RecordingClip::AudioCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return audio_;
}

std::vector<int> RecordingClip::ParityCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return parity_;
}

std::vector<int> RecordingClip::FrameCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

void RecordingClip::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  audio_.clear();
  parity_.clear();
  frames_.clear();
}

PClip NewRecordingClip(IScriptEnvironment* env, const VideoInfo& vi, uint32_t seed,
                       RecordingClip** recorder) {
  auto* clip = new RecordingClip(NewPatternClip(env, vi, seed), seed);
  if (recorder) *recorder = clip;
  return clip;
}

}  // namespace qv::test
