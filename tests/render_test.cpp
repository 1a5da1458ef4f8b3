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
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/builtins/builtins.h"
#include "host/core/environment.h"
#include "host/core/frame.h"
#include "host/output/outputs.h"
#include "testing/support.h"

namespace qv {
namespace {

// Notes what arrives, and whether it came in order with the audio that belongs to it.
class OrderSink final : public host::Sink {
 public:
  void Begin(const VideoInfo& vi, int first, int) override {
    vi_ = vi;
    expect_ = first;
  }
  void WriteFrame(int n, const PVideoFrame& frame) override {
    const int tag = test::FrameNumberOf(frame);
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
      PClip clip = new test::NumberedClip(INT_MAX, 16, 4);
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

// Frame n carries n, like NumberedClip; each request for frame costly_from or later takes at
// least `cost` of busy time, and the threads that made the frames are noted.
class TimedClip final : public IClip {
 public:
  TimedClip(int frames, std::chrono::microseconds cost, int costly_from)
      : cost_(cost), costly_from_(costly_from) {
    vi_ = test::MakeVideoInfo(CS_YV12, 16, 4, frames, 8000, 1, SAMPLE_INT16);
  }
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    const auto start = std::chrono::steady_clock::now();
    PVideoFrame f = env->NewVideoFrame(vi_);
    std::memcpy(f->GetWritePtr(), &n, sizeof n);
    while (n >= costly_from_ && std::chrono::steady_clock::now() - start < cost_) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    makers_.insert(std::this_thread::get_id());
    return f;
  }
  bool GetParity(int) override { return false; }
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment*) override {
    auto* s = static_cast<int16_t*>(buf);
    for (int64_t i = 0; i < count; ++i) s[i] = int16_t(start + i);
  }
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }

  std::set<std::thread::id> Makers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return makers_;
  }

 private:
  VideoInfo vi_;
  std::chrono::microseconds cost_;
  int costly_from_;
  std::mutex mutex_;
  std::set<std::thread::id> makers_;
};

TEST(RenderThreads, CheapFramesStayOnTheCallingThreadAndCostlyOnesAreShared) {
  struct Case {
    int cost_us, costly_from, threads, frames;
    bool shared;  // made by more than the calling thread
  };
  const Case cases[] = {
      {0, 0, 16, 3000, false},  // a pass-through: never worth a thread
      {400, 0, 1, 40, false},     {400, 0, 4, 60, true},
      {400, 0, 16, 2, false},      // over before frames could prove costly
      {400, 1000, 8, 1100, true},  // costly only after a long cheap stretch
  };
  // Which threads make the frames depends on timing: a loaded machine can hold up enough
  // cheap frames to start the workers, or make costly ones seem cheap. So each case may be
  // rendered three times and one render must show it; every render must be whole and in order.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cost_us << " us a frame from frame " << c.costly_from
                                    << ", " << c.threads << " threads");
    std::set<std::thread::id> makers;
    bool shown = false;
    for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
      host::Environment env;
      auto* timed = new TimedClip(c.frames, std::chrono::microseconds(c.cost_us), c.costly_from);
      PClip clip = timed;
      OrderSink sink;
      host::RenderOptions options;
      options.last = c.frames - 1;
      options.threads = c.threads;
      EXPECT_EQ(host::Render(clip, &env, &sink, options).frames, c.frames);
      EXPECT_EQ(sink.frames, c.frames);
      EXPECT_EQ(sink.problems, "");
      makers = timed->Makers();
      shown = c.shared ? makers.size() > 1
                       : makers == std::set<std::thread::id>{std::this_thread::get_id()};
    }
    EXPECT_TRUE(shown) << makers.size() << " threads made the frames";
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

// Frames that take a while to make, each carrying its number, like test::NumberedClip's; notes
// the thread that made each.
class SlowNumberedClip final : public test::InfoClip {
 public:
  explicit SlowNumberedClip(int frames) : InfoClip(test::MakeVideoInfo(CS_YV12, 16, 4, frames)) {}
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    PVideoFrame f = env->NewVideoFrame(GetVideoInfo());
    std::memcpy(f->GetWritePtr(), &n, sizeof n);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    std::lock_guard<std::mutex> lock(mutex_);
    makers_[n] = std::this_thread::get_id();
    return f;
  }
  std::thread::id Maker(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    return makers_[n];
  }

 private:
  std::mutex mutex_;
  std::map<int, std::thread::id> makers_;
};

// Prepares each frame into two buffers (its number and this sink's mark, and a pattern of
// both), and checks at the end of a slow write that they are still frame n's: a buffer given
// to another frame while it is written shows. Notes whether each frame was prepared on the
// thread that made it (clip's, when given), and how many threads prepared frames.
class MarkingSink final : public host::PreparingSink {
 public:
  MarkingSink(uint8_t mark, int fail_at, SlowNumberedClip* clip = nullptr)
      : mark_(mark), fail_at_(fail_at), clip_(clip) {}
  void Begin(const VideoInfo&, int first, int) override { expect_ = first; }
  int PreparedBuffers() const override { return 2; }
  void Prepare(int n, const PVideoFrame& frame, std::vector<uint8_t>* buffers) const override {
    if (n == fail_at_) throw host::IoError("the disk is full");
    {
      std::lock_guard<std::mutex> lock(preparers_mutex_);
      preparers_.insert(std::this_thread::get_id());
      if (clip_ && clip_->Maker(n) != std::this_thread::get_id()) ++off_maker;
    }
    buffers[0].assign(8, 0);
    std::memcpy(buffers[0].data(), frame->GetReadPtr(), 4);
    buffers[0][4] = mark_;
    buffers[1].assign(size_t(1000 + n % 7), uint8_t(n * 3 + mark_));
  }
  void WritePrepared(int n, const PVideoFrame&, std::vector<uint8_t>* buffers) override {
    if (!buffers) return problem("frame " + std::to_string(n) + " not prepared");
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    int tag = -1;
    std::memcpy(&tag, buffers[0].data(), 4);
    const std::vector<uint8_t> pattern(size_t(1000 + n % 7), uint8_t(n * 3 + mark_));
    if (n != expect_ || tag != n || buffers[0][4] != mark_ || buffers[1] != pattern)
      problem("frame " + std::to_string(n) + " of sink " + std::to_string(mark_) +
              " has the buffers of frame " + std::to_string(tag));
    ++expect_;
    ++frames;
  }
  void Finish() override {}

  size_t Preparers() const {
    std::lock_guard<std::mutex> lock(preparers_mutex_);
    return preparers_.size();
  }

  int frames = 0;
  mutable int off_maker = 0;  // frames prepared on another thread than the one that made them
  std::string problems;

 private:
  void problem(const std::string& what) {
    if (problems.empty()) problems = what;
  }
  uint8_t mark_;
  int fail_at_;
  int expect_ = 0;
  SlowNumberedClip* clip_;
  mutable std::mutex preparers_mutex_;
  mutable std::set<std::thread::id> preparers_;
};

TEST(RenderPrepare, FramesArePreparedOnTheWorkersAndWrittenInOrderFromTheirOwnBuffers) {
  for (const int threads : {1, 2, 4, 16}) {
    for (const int queue : {0, 1, 3}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, queue " << queue);
      host::Environment env;
      auto* slow = new SlowNumberedClip(60);
      PClip clip = slow;
      // Two preparing sinks behind one: each gets its own buffers of the set.
      auto* a = new MarkingSink(1, -1, slow);
      auto* b = new MarkingSink(2, -1, slow);
      std::vector<std::unique_ptr<host::Sink>> both;
      both.emplace_back(a);
      both.emplace_back(b);
      const std::unique_ptr<host::Sink> tee = host::NewTeeSink(std::move(both));
      host::RenderOptions options;
      options.first = 5;
      options.last = 59;
      options.threads = threads;
      options.queue = queue;
      host::Render(clip, &env, tee.get(), options);
      for (const MarkingSink* s : {a, b}) {
        EXPECT_EQ(s->frames, 55);
        EXPECT_EQ(s->problems, "");
      }
      // Each frame is prepared where it was made, and the workers share them.
      EXPECT_EQ(a->off_maker, 0);
      if (threads >= 4) {
        EXPECT_GE(a->Preparers(), 3u);
      }
    }
  }
}

TEST(RenderPrepare, AFailureToPrepareIsTheSinksAsItWasThrown) {
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    host::Environment env;
    PClip clip = new SlowNumberedClip(30);
    MarkingSink sink(1, 12);
    host::RenderOptions options;
    options.last = 29;
    options.threads = threads;
    try {
      host::Render(clip, &env, &sink, options);
      FAIL() << "no error";
    } catch (const host::FrameError& e) {
      FAIL() << "taken for a frame's failure: " << e.what();
    } catch (const host::IoError& e) {
      EXPECT_STREQ(e.what(), "the disk is full");
    }
    EXPECT_EQ(sink.frames, 12);
    EXPECT_EQ(sink.problems, "");
  }
}

// Frames that take 200 us of busy time each (the frame `slow` 30 ms), carrying their numbers;
// a request for a frame in `broken` fails.
class BrokenClip final : public test::InfoClip {
 public:
  BrokenClip(int frames, std::set<int> broken, int slow = -1)
      : InfoClip(test::MakeVideoInfo(CS_YV12, 16, 4, frames, 8000, 1, SAMPLE_INT16)),
        broken_(std::move(broken)),
        slow_(slow) {}
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    const auto start = std::chrono::steady_clock::now();
    const auto cost = std::chrono::microseconds(n == slow_ ? 30000 : 200);
    while (std::chrono::steady_clock::now() - start < cost) {
    }
    if (broken_.count(n)) env->ThrowError("frame %d is broken", n);
    PVideoFrame f = env->NewVideoFrame(GetVideoInfo());
    std::memcpy(f->GetWritePtr(), &n, sizeof n);
    return f;
  }

 private:
  std::set<int> broken_;
  int slow_;
};

// A sink whose frames each have a place of their own: notes each frame it is given, in order
// or where it belongs, and the threads that gave it frames where they belong; it fails to
// write frame fail_at.
class PlacingSink final : public host::Sink {
 public:
  PlacingSink(bool audio, int fail_at) : audio_(audio), fail_at_(fail_at) {}
  void Begin(const VideoInfo&, int first, int last) override {
    first_ = first;
    times_.assign(size_t(last - first + 1), 0);
  }
  void WriteFrame(int n, const PVideoFrame& frame) override { Note(n, frame, false); }
  bool WritesAnywhere() const override { return true; }
  void WriteAt(int n, const PVideoFrame& frame, std::vector<uint8_t>*) override {
    Note(n, frame, true);
  }
  bool WantsAudio() const override { return audio_; }
  void Finish() override {}

  // Frames given other than once, or with another frame's picture.
  std::string Problems() const {
    std::string p;
    for (size_t i = 0; i < times_.size(); ++i) {
      if (times_[i] != 1)
        p += " frame " + std::to_string(first_ + int(i)) + " given " + std::to_string(times_[i]) +
             " times;";
    }
    return p + wrong_;
  }
  int placed = 0;  // frames given where they belong
  std::set<std::thread::id> placers;

 private:
  void Note(int n, const PVideoFrame& frame, bool placed_here) {
    if (n == fail_at_) throw host::IoError("the disk is full");
    std::lock_guard<std::mutex> lock(mutex_);
    ++times_.at(size_t(n - first_));
    if (test::FrameNumberOf(frame) != n) wrong_ += " frame " + std::to_string(n) + " is wrong;";
    if (placed_here) {
      ++placed;
      placers.insert(std::this_thread::get_id());
    }
  }
  bool audio_;
  int fail_at_;
  int first_ = 0;
  std::mutex mutex_;
  std::vector<int> times_;
  std::string wrong_;
};

TEST(RenderAnyOrder, FramesWithPlacesOfTheirOwnAreWrittenOnceEachByTheThreadsThatMadeThem) {
  struct Case {
    int threads;
    bool audio;  // a sink that wants the audio is given every frame in order
    bool placed;
  };
  for (const Case& c : {Case{1, false, false}, Case{8, false, true}, Case{8, true, false}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, audio " << c.audio);
    host::Environment env;
    PClip clip = new BrokenClip(120, {});
    PlacingSink sink(c.audio, -1);
    host::RenderOptions options;
    options.first = 10;
    options.last = 119;
    options.threads = c.threads;
    EXPECT_EQ(host::Render(clip, &env, &sink, options).frames, 110);
    EXPECT_EQ(sink.Problems(), "");
    if (c.placed) {
      EXPECT_GT(sink.placed, 80);  // all but the frames made before the workers started
      EXPECT_GT(sink.placers.size(), 1u);
    } else {
      EXPECT_EQ(sink.placed, 0);
    }
  }
}

TEST(RenderAnyOrder, TheFirstFailureInFrameOrderIsTheOneReported) {
  // A slow frame fails after those claimed after it, which must not be reported instead.
  struct Case {
    std::set<int> broken;
    int slow, sink_fails_at;
    std::string error;
  };
  const Case cases[] = {
      {{70, 40}, -1, -1, "frame 40: frame 40 is broken"},
      {{40, 41}, 40, -1, "frame 40: frame 40 is broken"},
      {{70}, -1, 50, "the disk is full"},
      {{60}, 50, 50, "the disk is full"},
      {{45}, 45, 60, "frame 45: frame 45 is broken"},
      {{300}, -1, 299, "the disk is full"},  // the last frames
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    host::Environment env;
    PClip clip = new BrokenClip(301, c.broken, c.slow);
    PlacingSink sink(false, c.sink_fails_at);
    host::RenderOptions options;
    options.last = 300;
    options.threads = 8;
    EXPECT_EQ(test::ErrorOf([&] { host::Render(clip, &env, &sink, options); }), c.error);
  }
}

}  // namespace
}  // namespace qv
