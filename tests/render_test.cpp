// The render loop and frame memory at their limits: frame numbers up to the largest a clip can
// have, with any number of threads; frame memory bounded in bytes, shared with the sources'
// caches, and an allocation past the bound reported as "out of memory: ...".
#include "host/render/render.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/core/environment.h"
#include "host/core/frame.h"
#include "host/sources/builtins.h"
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

// Sets the frame memory limit for one test and puts the default back.
class MemoryLimit {
 public:
  explicit MemoryLimit(int64_t bytes) : saved_(host::FrameMemoryLimit()) {
    host::SetFrameMemoryLimit(bytes);
  }
  ~MemoryLimit() { host::SetFrameMemoryLimit(saved_); }

 private:
  int64_t saved_;
};

// Frames of 1920x1080 YV12 (3 MiB), each request taking a while, noting the most frame memory
// in use at once.
class HeavyClip final : public IClip {
 public:
  HeavyClip() { vi_ = test::MakeVideoInfo(CS_YV12, 1920, 1080, 64); }
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    PVideoFrame f = env->NewVideoFrame(vi_);
    std::memcpy(f->GetWritePtr(), &n, sizeof n);
    int64_t in_use = host::FrameMemoryInUse(), seen = most.load();
    while (in_use > seen && !most.compare_exchange_weak(seen, in_use)) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    return f;
  }
  bool GetParity(int) override { return false; }
  void GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) override {}
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }

  std::atomic<int64_t> most{0};

 private:
  VideoInfo vi_;
};

TEST(FrameMemory, FramesInFlightStayWithinTheLimitAtAnyThreadCount) {
  constexpr int64_t kFrame = 1920 * 1080 * 3 / 2;
  // Room for 24 frames: 16 threads with their default 32 frames in flight would pass it.
  for (const int threads : {1, 4, 16}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    host::Environment env;
    const int64_t before = host::FrameMemoryInUse();
    MemoryLimit limit(before + 24 * kFrame);
    auto* heavy = new HeavyClip;
    PClip clip = heavy;
    OrderSink sink;
    host::RenderOptions options;
    options.last = 63;
    options.threads = threads;
    EXPECT_NO_THROW(host::Render(clip, &env, &sink, options));
    EXPECT_EQ(sink.frames, 64);
    EXPECT_EQ(sink.problems, "");
    EXPECT_LE(heavy->most.load(), before + 24 * kFrame);
  }
}

TEST(FrameMemory, TheSourcesCachesGiveWayAndThenAFrameTooManyIsAnError) {
  host::Environment env;
  host::RegisterBuiltins(env);
  const VideoInfo vi = test::MakeVideoInfo(CS_YV12, 640, 480, 10);
  const int64_t frame = int64_t(640) * 480 * 3 / 2;
  auto test_clip = [&](int seed) {
    return env
        .Call("TestClip", {{AVSValue(10), "length"},
                           {AVSValue(640), "width"},
                           {AVSValue(480), "height"},
                           {AVSValue("YV12"), "pixel_type"},
                           {AVSValue(seed), "seed"}})
        .AsClip();
  };
  const PClip a = test_clip(1), b = test_clip(2);
  const int64_t before = host::FrameMemoryInUse();
  MemoryLimit limit(before + 6 * frame + frame / 2);  // room for six frames and a bit
  // Four frames of each clip go through its cache of recent frames; holding none of them,
  // the caches must let go of theirs for the later ones to fit.
  for (const PClip& c : {a, b}) {
    for (int n = 0; n < 4; ++n) EXPECT_NO_THROW(c->GetFrame(n, &env)) << n;
  }
  // Frames held here cannot be let go of: the seventh does not fit.
  std::vector<PVideoFrame> held;
  for (int i = 0; i < 6; ++i) ASSERT_NO_THROW(held.push_back(env.NewVideoFrame(vi))) << i;
  try {
    env.NewVideoFrame(vi);
    FAIL() << "a frame past the limit was made";
  } catch (const AvisynthError& e) {
    EXPECT_EQ(std::string(e.msg).rfind("out of memory: a 640x480 frame of ", 0), 0u) << e.msg;
  }
  held.clear();
  EXPECT_NO_THROW(env.NewVideoFrame(vi));  // room again once they are gone
}

}  // namespace
}  // namespace qv
