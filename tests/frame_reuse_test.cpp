// How frame memory is used again: a freed buffer goes back to the thread that took it, which
// takes it first the next time, whichever thread freed it; a source's cache lets go of a frame
// once its one request has come, and keeps a frame that is asked for again and again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "host/core/environment.h"
#include "host/core/frame.h"
#include "host/sources/sources.h"
#include "testing/support.h"

namespace qv::test {
namespace {

// Runs f on a thread of its own and waits for it.
void OnThread(const std::function<void()>& f) {
  std::thread(f).join();
}

// A thread that runs what it is given, one task at a time, until it is destroyed: the same
// thread again and again.
class Worker {
 public:
  Worker() : thread_([this] { Loop(); }) {}
  ~Worker() {
    Run(nullptr);
    thread_.join();
  }
  // Runs f on the worker (null: stops it) and waits until it is done.
  void Run(std::function<void()> f) {
    std::unique_lock<std::mutex> lock(mutex_);
    task_ = std::move(f);
    stop_ = !task_;
    pending_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !pending_; });
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return pending_; });
      if (stop_) {
        pending_ = false;
        cv_.notify_all();
        return;
      }
      task_();
      pending_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::function<void()> task_;
  bool pending_ = false, stop_ = false;
  std::thread thread_;
};

// Whether freed frame buffers are kept for reuse in this build (not under the sanitizers, which
// must see every buffer freed).
bool Pooled(host::Environment& env, const VideoInfo& vi) {
  const BYTE* first = env.NewVideoFrame(vi)->GetReadPtr();
  return env.NewVideoFrame(vi)->GetReadPtr() == first;
}

TEST(FramePool, AFreedBufferGoesBackToTheThreadThatTookIt) {
  auto env = NewEnv();
  // A size no other test here asks for, so that the pool holds only these buffers of it.
  const VideoInfo vi = MakeVideoInfo(CS_YV12, 1234, 566, 1);
  if (!Pooled(*env, vi)) GTEST_SKIP() << "frame buffers are not pooled in this build";
  Worker a, b;
  PVideoFrame fa, fb;
  a.Run([&] { fa = env->NewVideoFrame(vi); });
  b.Run([&] { fb = env->NewVideoFrame(vi); });
  const BYTE* const pa = fa->GetReadPtr();
  const BYTE* const pb = fb->GetReadPtr();
  ASSERT_NE(pa, pb);
  // Freed here, b's last: a pool of one list would hand b's buffer to whoever asks next.
  fa = PVideoFrame();
  fb = PVideoFrame();
  a.Run([&] { fa = env->NewVideoFrame(vi); });
  b.Run([&] { fb = env->NewVideoFrame(vi); });
  EXPECT_EQ(fa->GetReadPtr(), pa);
  EXPECT_EQ(fb->GetReadPtr(), pb);

  // A thread with none of its own takes one of theirs rather than new memory.
  fa = PVideoFrame();
  OnThread([&] { EXPECT_EQ(env->NewVideoFrame(vi)->GetReadPtr(), pa); });
}

// A source that counts how often each of its frames is made.
class CountingSource final : public host::SourceClip {
 public:
  explicit CountingSource(const VideoInfo& vi) : SourceClip(vi) {}
  int Made(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_[n];
  }
  int MadeInAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    int all = 0;
    for (const auto& [n, count] : made_) all += count;
    return all;
  }

 protected:
  PVideoFrame MakeFrame(int n, IScriptEnvironment* env) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++made_[n];
    }
    PVideoFrame f = env->NewVideoFrame(vi_);
    for (int y = 0; y < f->GetHeight(); ++y) {
      std::memset(f->GetWritePtr() + y * f->GetPitch(), n & 0xFF, size_t(f->GetRowSize()));
    }
    return f;
  }

 private:
  std::mutex mutex_;
  std::map<int, int> made_;
};

TEST(SourceCache, AFrameAskedForOnceIsLetGoOfWhenItsOneRequestHasCome) {
  auto env = NewEnv();
  const VideoInfo vi = MakeVideoInfo(CS_YV12, 320, 240, 100);
  const PClip clip = new CountingSource(vi);
  auto* source = static_cast<CountingSource*>(clip.get());
  const long before = host::LiveFrameBufferCount();
  // Frames read one after another and dropped, as a filter reading a clip does: the cache
  // holds none of them once they are dropped, so one buffer does for all.
  long most = 0;
  for (int n = 0; n < 20; ++n) {
    const PVideoFrame f = clip->GetFrame(n, env.get());
    EXPECT_EQ(f->GetReadPtr()[0], n) << n;
    most = std::max(most, host::LiveFrameBufferCount() - before);
  }
  EXPECT_EQ(most, 1);
  EXPECT_EQ(source->MadeInAll(), 20);

  // A frame held elsewhere is never let go of: a second request shares it.
  const PVideoFrame held = clip->GetFrame(50, env.get());
  clip->GetFrame(51, env.get());
  clip->GetFrame(52, env.get());
  EXPECT_EQ(clip->GetFrame(50, env.get()).get(), held.get());
  EXPECT_EQ(source->Made(50), 1);
}

TEST(SourceCache, FramesAskedForAgainAreKept) {
  auto env = NewEnv();
  const VideoInfo vi = MakeVideoInfo(CS_YV12, 320, 240, 400);
  struct Case {
    const char* name;
    std::function<std::vector<int>(int i)> asks;  // the frames of the i-th round, in order
    int rounds;
  };
  const Case cases[] = {
      // A still shown beside a clip that plays (an album's tile and its page).
      {"still beside a playing clip",
       [](int i) {
         return std::vector<int>{20, 100 + i};
       },
       100},
      // Every frame shown twice (half the frame rate), with nothing held in between.
      {"each frame twice",
       [](int i) {
         return std::vector<int>{i, i};
       },
       200},
      // A frame and its neighbours.
      {"a frame and the next",
       [](int i) {
         return std::vector<int>{i, i + 1};
       },
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PClip clip = new CountingSource(vi);
    auto* source = static_cast<CountingSource*>(clip.get());
    std::map<int, int> asked;
    for (int i = 0; i < c.rounds; ++i) {
      for (const int n : c.asks(i)) {
        EXPECT_EQ(clip->GetFrame(n, env.get())->GetReadPtr()[0], n & 0xFF);
        ++asked[n];
      }
    }
    // Each frame is made once, and again now and then at most: one make in sixteen, and a few
    // more while the cache learns that this clip's frames are asked for again.
    int again = 0;
    for (const auto& [n, count] : asked) {
      again += source->Made(n) - 1;
      if (count > 2) {
        EXPECT_LE(source->Made(n), 2) << "frame " << n << " asked " << count;
      }
    }
    EXPECT_LE(16 * again, source->MadeInAll() + 64) << again << " made again";
  }
}

TEST(SourceCache, ThreadsAskingForTheSameFramesGetTheirPictures) {
  auto env = NewEnv();
  const VideoInfo vi = MakeVideoInfo(CS_YV12, 64, 32, 1000);
  const PClip clip = new CountingSource(vi);
  // Each thread asks for every frame of its stripe and for a still, dropping each at once:
  // frames are let go of and made again while others ask for them.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int n = t; n < 1000; n += 4) {
        if (clip->GetFrame(n, env.get())->GetReadPtr()[0] != (n & 0xFF)) ++wrong;
        if (clip->GetFrame(7, env.get())->GetReadPtr()[0] != 7) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace qv::test
