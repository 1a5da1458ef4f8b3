// The frame cache around every filter a script makes: a frame that two consumers ask for is made
// once (a clip overlaid on itself, popping up over itself, stacked beside itself), also by
// threads asking at the same moment; a chain of filters that each use their clip twice takes
// the time of its length; frames stay right when memory is short; a consumer's CACHE_NOTHING
// and a clip that needs no cache have every request reach the filter.
#include "host/core/frame_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/builtins/builtins.h"
#include "host/core/environment.h"
#include "host/core/frame.h"
#include "host/script/script.h"
#include "testing/support.h"

namespace qv {
namespace {

using test::FrameBytes;

// What every Counter made, by frame number, across the instances of one test.
struct Counts {
  std::mutex mutex;
  std::map<int, int> made;
  int Of(int n) {
    std::lock_guard<std::mutex> lock(mutex);
    return made[n];
  }
  int Total() {
    std::lock_guard<std::mutex> lock(mutex);
    int total = 0;
    for (const auto& [n, count] : made) total += count;
    return total;
  }
};

// A filter that makes a new frame for every request it gets, its bytes a function of the frame
// number, and counts them; it may take a while (`sleep_ms`) or fail at one frame once.
class Counter : public test::InfoClip {
 public:
  Counter(const VideoInfo& vi, Counts* counts, int sleep_ms = 0, int fail_once_at = -1)
      : InfoClip(vi), counts_(counts), sleep_ms_(sleep_ms), fail_at_(fail_once_at) {}
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    {
      std::lock_guard<std::mutex> lock(counts_->mutex);
      ++counts_->made[n];
    }
    if (sleep_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms_));
    if (n == fail_at_.exchange(-1)) env->ThrowError("Counter: frame %d failed", n);
    return test::NewFilledFrame(env, GetVideoInfo(), [n](int plane, int row, int byte) {
      return uint8_t(n * 37 + plane * 11 + row * 5 + byte);
    });
  }

 private:
  Counts* counts_;
  int sleep_ms_;
  std::atomic<int> fail_at_;
};

// A Counter that says it needs no frame cache.
class UncachedCounter final : public Counter, public host::UncachedClip {
 public:
  using Counter::Counter;
};

// A filter that tells its child it keeps nothing of it (CACHE_NOTHING) and reads each of the
// child's frames twice, returning the second.
class TwiceReader final : public GenericVideoFilter {
 public:
  explicit TwiceReader(PClip clip) : GenericVideoFilter(clip) {
    child->SetCacheHints(CACHE_NOTHING, 0);
  }
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    child->GetFrame(n, env);
    return child->GetFrame(n, env);
  }
};

// A filter that passes its child's frames on, counting the requests.
class Passing final : public GenericVideoFilter {
 public:
  Passing(PClip clip, Counts* counts) : GenericVideoFilter(clip), counts_(counts) {}
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    {
      std::lock_guard<std::mutex> lock(counts_->mutex);
      ++counts_->made[n];
    }
    return child->GetFrame(n, env);
  }

 private:
  Counts* counts_;
};

constexpr int kFrames = 12;

struct Fixture {
  std::unique_ptr<host::Environment> env = test::NewEnv();
  VideoInfo vi = test::MakeVideoInfo(CS_BGR32, 64, 48, kFrames);
  Counts counts, passed;
  int sleep_ms = 0;
  int fail_at = -1;

  // Counter() and Uncached() make clips of vi; Twice(c) is TwiceReader, Passing(c) Passing.
  Fixture() {
    host::RegisterBuiltins(*env);
    env->AddFunction(
        "Counter", "",
        [](AVSValue, void* user, IScriptEnvironment*) -> AVSValue {
          auto* f = static_cast<Fixture*>(user);
          return new Counter(f->vi, &f->counts, f->sleep_ms, f->fail_at);
        },
        this);
    env->AddFunction(
        "Uncached", "",
        [](AVSValue, void* user, IScriptEnvironment*) -> AVSValue {
          auto* f = static_cast<Fixture*>(user);
          return new UncachedCounter(f->vi, &f->counts);
        },
        this);
    env->AddFunction(
        "Passing", "c",
        [](AVSValue a, void* user, IScriptEnvironment*) -> AVSValue {
          return new Passing(a[0].AsClip(), &static_cast<Fixture*>(user)->passed);
        },
        this);
    env->AddFunction(
        "Twice", "c",
        [](AVSValue a, void*, IScriptEnvironment*) -> AVSValue {
          return new TwiceReader(a[0].AsClip());
        },
        nullptr);
  }
  PClip Run(const std::string& text) { return host::RunScript(*env, text, "cache.avs").AsClip(); }
};

// Each script uses clip c in two places of one frame; its output is the same as when the two
// places read two separate instances (d), and c makes each of its frames once.
TEST(FrameCache, AFrameTwoConsumersAskForIsMadeOnce) {
  const struct {
    const char* name;
    const char* shared;  // over c alone
    const char* apart;   // the same over c and d
  } cases[] = {
      {"Overlay of a clip on itself", "Overlay(c, c, x=1, y=2)", "Overlay(c, d, x=1, y=2)"},
      {"PopUp of a clip over itself", "PopUp(c, c, 2, 10, 2, 3)", "PopUp(c, d, 2, 10, 2, 3)"},
      {"a clip beside itself", "StackHorizontal(c, c.FlipVertical())",
       "StackHorizontal(c, d.FlipVertical())"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture shared, apart;
    PClip one = shared.Run(std::string("c = Counter()\n") + c.shared + "\n");
    PClip two = apart.Run(std::string("c = Counter()\nd = Counter()\n") + c.apart + "\n");
    const VideoInfo& vi = one->GetVideoInfo();
    for (int n = 0; n < kFrames; ++n) {
      EXPECT_EQ(FrameBytes(vi, one->GetFrame(n, shared.env.get())),
                FrameBytes(vi, two->GetFrame(n, apart.env.get())))
          << "frame " << n;
      EXPECT_EQ(shared.counts.Of(n), 1) << "frame " << n;
    }
  }
}

// 20 lines of a filter that reads its clip twice: each frame is asked of the clip below once,
// in the time of 20 filters (without the cache each line doubles the work: a million requests).
// PopUp passes its pop-up clip's frames on while it is shown in full: those are asked once too.
TEST(FrameCache, ADeepChainOfSelfOverlaysTakesTheTimeOfItsLength) {
  const struct {
    const char* line;
    int frame;
  } cases[] = {
      {"c = Overlay(c, c, x=1)", 0},
      {"c = PopUp(c, c, 0, 10, 0, 3)", 1},  // zooming in
      {"c = PopUp(c, c, 0, 10, 0, 3)", 5},  // shown in full
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " frame " + std::to_string(c.frame));
    Fixture f;
    std::string text = "c = Passing(Counter())\n";
    for (int i = 0; i < 20; ++i) text += std::string(c.line) + "\n";
    PClip clip = f.Run(text + "c\n");
    const auto start = std::chrono::steady_clock::now();
    clip->GetFrame(c.frame, f.env.get());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(f.counts.Total(), 1);
    EXPECT_EQ(f.passed.Total(), 1);
    EXPECT_LT(seconds, 1.0);
  }
}

// Threads asking for the same frame at the same moment: one makes it, the others wait for it
// and are handed the same frame. A failure is not kept: the frame is made again when asked.
TEST(FrameCache, ThreadsAskingTogetherWaitForTheOneMakingIt) {
  Fixture f;
  f.sleep_ms = 30;
  PClip clip = f.Run("Counter()\n");
  const VideoInfo& vi = clip->GetVideoInfo();
  constexpr int kThreads = 8;
  std::vector<PVideoFrame> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { got[size_t(t)] = clip->GetFrame(t % 2 + 3, f.env.get()); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(f.counts.Of(3), 1);
  EXPECT_EQ(f.counts.Of(4), 1);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(got[size_t(t)].get(), got[size_t(t % 2)].get()) << t;
  }

  Fixture g;
  g.sleep_ms = 30;
  g.fail_at = 5;
  PClip failing = g.Run("Counter()\n");
  std::vector<std::string> errors(4);
  threads.clear();
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back(
        [&, t] { errors[size_t(t)] = test::ErrorOf([&] { failing->GetFrame(5, g.env.get()); }); });
  }
  for (std::thread& t : threads) t.join();
  int failed = 0;
  for (const std::string& e : errors) failed += e == "Counter: frame 5 failed" ? 1 : 0;
  EXPECT_EQ(failed, 1) << "one request fails, the others make the frame again";
  EXPECT_EQ(FrameBytes(vi, failing->GetFrame(5, g.env.get())),
            FrameBytes(vi, clip->GetFrame(5, f.env.get())));
}

// A frame handed out that the consumer makes writable is taken from the cache without a copy,
// and the cache does not hand out what the consumer then wrote: it makes the frame again.
TEST(FrameCache, AFrameMadeWritableLeavesTheCache) {
  Fixture f;
  PClip clip = f.Run("Counter()\n");
  const VideoInfo& vi = clip->GetVideoInfo();
  PVideoFrame frame = clip->GetFrame(2, f.env.get());
  const std::vector<uint8_t> made = FrameBytes(vi, frame);
  const VideoFrame* before = frame.get();
  EXPECT_FALSE(f.env->MakeWritable(&frame)) << "copied";
  EXPECT_EQ(frame.get(), before);
  frame->GetWritePtr()[0] ^= 0xFF;
  EXPECT_EQ(FrameBytes(vi, clip->GetFrame(2, f.env.get())), made);
  EXPECT_EQ(f.counts.Of(2), 2);
}

// Frame memory so short that the caches must let go of their frames over and over (they would
// hold 20 frames of 320x240, the limit leaves room for 12 beside those in use): self-overlays
// asked for by two threads still give the frames that separate instances give.
TEST(FrameCache, FramesAreRightWhenMemoryIsShort) {
  const std::string chain =
      "c = Overlay(c, c, x=3, opacity=0.5)\nc = Overlay(c, c.FlipHorizontal(), y=2)\n"
      "c = Overlay(c, c, x=-5, mode=\"Add\")\nc\n";
  const VideoInfo vi = test::MakeVideoInfo(CS_BGR32, 320, 240, kFrames);
  Fixture apart;
  apart.vi = vi;
  std::vector<std::vector<uint8_t>> expected;
  {
    // The same frames with nothing shared: every consumer reads a clip of its own.
    std::string text = "a = Counter()\nb = Counter()\nc = Overlay(a, b, x=3, opacity=0.5)\n";
    text += "a = Counter()\nb = Counter()\nd = Overlay(a, b, x=3, opacity=0.5)\n";
    text += "c = Overlay(c, d.FlipHorizontal(), y=2)\n";
    text += "a = Counter()\nb = Counter()\nd = Overlay(a, b, x=3, opacity=0.5)\n";
    text += "a = Counter()\nb = Counter()\ne = Overlay(a, b, x=3, opacity=0.5)\n";
    text += "d = Overlay(d, e.FlipHorizontal(), y=2)\nOverlay(c, d, x=-5, mode=\"Add\")\n";
    PClip clip = apart.Run(text);
    for (int n = 0; n < kFrames; ++n) {
      expected.push_back(FrameBytes(clip->GetVideoInfo(), clip->GetFrame(n, apart.env.get())));
    }
  }
  Fixture f;
  f.vi = vi;
  PClip clip = f.Run("c = Counter()\n" + chain);
  const int64_t limit = host::FrameMemoryLimit();
  host::SetFrameMemoryLimit(host::FrameMemoryInUse() + 12 * int64_t(vi.RowSize() + 64) * 240);
  std::vector<std::vector<uint8_t>> got(kFrames);
  std::string errors[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      errors[t] = test::ErrorOf([&] {
        for (int round = 0; round < 3; ++round) {
          for (int n = t; n < kFrames; n += 2) {
            std::vector<uint8_t> bytes = FrameBytes(vi, clip->GetFrame(n, f.env.get()));
            if (round == 2) got[size_t(n)] = std::move(bytes);
          }
        }
      });
    });
  }
  for (std::thread& t : threads) t.join();
  host::SetFrameMemoryLimit(limit);
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  for (int n = 0; n < kFrames; ++n) EXPECT_EQ(got[size_t(n)], expected[size_t(n)]) << n;
}

// The filter's frames reach every request when its consumer says it keeps nothing of them
// (CACHE_NOTHING, as a plugin's filter says it) or when the clip needs no cache.
TEST(FrameCache, AClipThatOptsOutIsAskedEveryTime) {
  const struct {
    const char* name;
    const char* script;
    int per_frame;
  } cases[] = {
      {"cached", "c = Counter()\nOverlay(c, c)\n", 1},
      {"the consumer keeps nothing", "Twice(Counter())\n", 2},
      {"a clip that needs no cache", "c = Uncached()\nOverlay(c, c)\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    PClip clip = f.Run(c.script);
    for (int n = 0; n < 4; ++n) clip->GetFrame(n, f.env.get());
    for (int n = 0; n < 4; ++n) EXPECT_EQ(f.counts.Of(n), c.per_frame) << n;
  }
}

}  // namespace
}  // namespace qv
