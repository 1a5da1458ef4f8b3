// The render loop at its limits: frame numbers up to the largest a clip can have, with any
// number of threads.
#include "host/render/render.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/core/environment.h"
#include "testing/support.h"

namespace qv {
namespace {

// Frame n carries n in its first bytes; audio sample s is the low 16 bits of s.
class NumberedClip final : public IClip {
 public:
  explicit NumberedClip(int frames) {
    vi_ = test::MakeVideoInfo(CS_YV12, 16, 4, frames, 8000, 1, SAMPLE_INT16);
  }
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    PVideoFrame f = env->NewVideoFrame(vi_);
    std::memcpy(f->GetWritePtr(), &n, sizeof n);
    return f;
  }
  bool GetParity(int) override { return false; }
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment*) override {
    auto* s = static_cast<int16_t*>(buf);
    for (int64_t i = 0; i < count; ++i) s[i] = int16_t(start + i);
  }
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }

 private:
  VideoInfo vi_;
};

// Notes what arrives, and whether it came in order with the audio that belongs to it.
class OrderSink final : public host::Sink {
 public:
  void Begin(const VideoInfo& vi, int first, int) override {
    vi_ = vi;
    expect_ = first;
  }
  void WriteFrame(int n, const PVideoFrame& frame) override {
    int tag = -1;
    std::memcpy(&tag, frame->GetReadPtr(), sizeof tag);
    if (n != expect_ || tag != n) {
      if (problems.empty())
        problems = "frame " + std::to_string(n) + " carries " + std::to_string(tag) +
                   ", expected " + std::to_string(expect_);
    }
    audio_expect_ = vi_.AudioSamplesFromFrames(n);
    ++expect_;
    ++frames;
  }
  bool WantsAudio() const override { return true; }
  void WriteAudio(const void* data, int64_t start, int64_t count) override {
    const auto* s = static_cast<const int16_t*>(data);
    bool ok = start == audio_expect_ && count == 320;
    for (int64_t i = 0; i < count && ok; ++i) ok = s[i] == int16_t(start + i);
    if (!ok && problems.empty()) problems = "audio at " + std::to_string(start) + " is wrong";
  }
  void Finish() override { finished = true; }

  int64_t frames = 0;
  bool finished = false;
  std::string problems;

 private:
  VideoInfo vi_;
  int64_t expect_ = 0;
  int64_t audio_expect_ = 0;
};

TEST(RenderLimits, TheLastFramesOfTheLongestClipWithAnyThreadCount) {
  // A clip of INT_MAX frames: its last frame is INT_MAX - 1, and frame counters that run past
  // it (the next frame to claim, the window's end) must not wrap.
  for (const int threads : {1, 2, 5, 16}) {
    for (const int queue : {0, 1, 3}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, queue " << queue);
      host::Environment env;
      PClip clip = new NumberedClip(INT_MAX);
      OrderSink sink;
      host::RenderOptions options;
      options.first = INT_MAX - 300;
      options.last = INT_MAX - 1;
      options.threads = threads;
      options.queue = queue;
      const host::RenderStats stats = host::Render(clip, &env, &sink, options);
      EXPECT_EQ(stats.frames, 300);
      EXPECT_EQ(sink.frames, 300);
      EXPECT_TRUE(sink.finished);
      EXPECT_EQ(sink.problems, "");
    }
  }
}

}  // namespace
}  // namespace qv
