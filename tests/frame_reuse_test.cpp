// How frame memory is used again: a freed buffer goes back to the thread that took it, which
// takes it first the next time, whichever thread freed it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "host/core/environment.h"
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

}  // namespace
}  // namespace qv::test
