#include "host/render/render.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "host/core/errors.h"
#include "host/core/frame.h"
#include "host/core/limits.h"

namespace qv::host {
namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The progress line on stderr, redrawn at most a few times a second.
class Progress {
 public:
  Progress(bool on, int total) : on_(on), total_(total), start_(Clock::now()) {}
  ~Progress() {
    if (drawn_) std::fputc('\n', stderr);  // a render that failed: end the line
  }

  void Update(int done) {
    if (!on_) return;
    const Clock::time_point now = Clock::now();
    if (done < total_ && now - last_draw_ < std::chrono::milliseconds(200)) return;
    last_draw_ = now;
    Draw(done, std::chrono::duration<double>(now - start_).count());
  }

  void Done(int done) {
    if (!on_) return;
    Draw(done, Since(start_));
    std::fputc('\n', stderr);
    std::fflush(stderr);
    drawn_ = false;
  }

 private:
  void Draw(int done, double seconds) {
    const double fps = seconds > 0 ? done / seconds : 0;
    char left[32] = "--:--";
    if (fps > 0) {
      const long s = long((total_ - done) / fps + 0.5);
      std::snprintf(left, sizeof left, "%02ld:%02ld", s / 60, s % 60);
    }
    std::fprintf(stderr, "\rFrame %d/%d (%.2f fps, %s left)   ", done, total_, fps, left);
    std::fflush(stderr);
    drawn_ = true;
  }

  bool on_;
  int total_;
  Clock::time_point start_;
  Clock::time_point last_draw_{};
  bool drawn_ = false;
};

// Turns the failure of a request for frame n (a filter's error or an unreadable file) into a
// FrameError; anything else (an error located in a script, a failed allocation, a fault of
// the program) passes as it is.
[[noreturn]] void RethrowAsFrameError(int n, std::exception_ptr error) {
  const Failure f = FailureOf(error);
  if (f.located || (f.category != ErrorCategory::kScript && f.category != ErrorCategory::kIo)) {
    std::rethrow_exception(error);
  }
  throw FrameError(n, f.message, f.category);
}

class FrameWriter {
 public:
  FrameWriter(const PClip& clip, IScriptEnvironment* env, Sink* sink, int total, bool progress)
      : clip_(clip), env_(env), sink_(sink), vi_(clip->GetVideoInfo()), progress_(progress, total) {
    audio_ = sink_ && sink_->WantsAudio() && vi_.HasAudio();
  }

  // Has the sink prepare frame n in the writer's own buffers; returns them (null when the sink
  // prepares nothing).
  std::vector<uint8_t>* Prepare(int n, const PVideoFrame& frame) {
    if (!sink_ || sink_->PreparedBuffers() <= 0) return nullptr;
    own_.resize(size_t(sink_->PreparedBuffers()));
    sink_->Prepare(n, frame, own_.data());
    return own_.data();
  }

  // Frame n, with the buffers the sink prepared from it (null: not prepared, which WriteFrame
  // does itself).
  void Write(int n, const PVideoFrame& frame, std::vector<uint8_t>* prepared = nullptr) {
    if (sink_) {
      if (prepared) {
        sink_->WritePrepared(n, frame, prepared);
      } else {
        sink_->WriteFrame(n, frame);
      }
      if (audio_) WriteAudio(n);
    }
    progress_.Update(done_.fetch_add(1, std::memory_order_relaxed) + 1);
  }

  // Whether frames may be written in any order, on any thread (WriteAt): the sink writes each
  // where it belongs and wants no audio, or there is no sink.
  bool Anywhere() const { return !sink_ || (!audio_ && sink_->WritesAnywhere()); }
  // Frame n, written where it belongs, with the buffers the sink prepared from it (null when
  // it prepares nothing); from any thread.
  void WriteAt(int n, const PVideoFrame& frame, std::vector<uint8_t>* prepared) {
    if (sink_) sink_->WriteAt(n, frame, prepared);
    done_.fetch_add(1, std::memory_order_relaxed);
  }
  // The progress line redrawn: from one thread at a time.
  void ShowProgress() { progress_.Update(done()); }

  void Done() { progress_.Done(done()); }
  int done() const { return done_.load(std::memory_order_relaxed); }

 private:
  void WriteAudio(int n) {
    const int64_t start = vi_.AudioSamplesFromFrames(n);
    const int64_t count = vi_.AudioSamplesFromFrames(int64_t(n) + 1) - start;
    if (count <= 0) return;
    buffer_.resize(size_t(vi_.BytesFromAudioSamples(count)));
    try {
      clip_->GetAudio(buffer_.data(), start, count, env_);
    } catch (...) {
      RethrowAsFrameError(n, std::current_exception());
    }
    sink_->WriteAudio(buffer_.data(), start, count);
  }

  const PClip& clip_;
  IScriptEnvironment* env_;
  Sink* sink_;
  const VideoInfo vi_;
  bool audio_ = false;
  std::vector<uint8_t> buffer_;
  std::vector<std::vector<uint8_t>> own_;  // the sink's buffers for frames prepared here
  Progress progress_;
  std::atomic<int> done_{0};
};

PVideoFrame Fetch(const PClip& clip, IScriptEnvironment* env, int n) {
  try {
    return clip->GetFrame(n, env);
  } catch (...) {
    RethrowAsFrameError(n, std::current_exception());
  }
}

// A frame made faster than this is not worth waking a thread for.
constexpr Clock::duration kCheapFrame = std::chrono::microseconds(20);
// The workers are started once at least kCostlyOfRecent of the last kRecent frames made on the
// calling thread have cost kCheapFrame or more: a frame held up once (the thread was preempted,
// a file was opened) does not start them, frames that are all or every other one costly do.
constexpr int kRecent = 8;
constexpr int kCostlyOfRecent = 4;

// After this many cheap frames in a row only every kSampleEvery-th frame is timed: reading the
// clock costs more than passing a frame through does.
constexpr int kCheapRunBeforeSampling = 64;
constexpr int kSampleEvery = 8;

// Renders frames first.. on the calling thread, timing them, until the frames prove costly (or
// up to last when `threads` is false); returns the next frame to render. Frames that cost next
// to nothing (a still picture passed through) are thus never handed between threads, and the
// workers are not even started for them.
int64_t RenderSerial(const PClip& clip, IScriptEnvironment* env, int64_t first, int64_t last,
                     bool threads, FrameWriter* writer) {
  unsigned recent = 0;  // bit i: the i-th last frame timed was costly
  int cheap_run = 0;    // timed frames in a row that were cheap
  int untimed = 0;      // frames left before the next one timed
  for (int64_t n = first; n <= last; ++n) {
    if (!threads || untimed > 0) {
      writer->Write(int(n), Fetch(clip, env, int(n)));
      if (untimed > 0) --untimed;
      continue;
    }
    // What a worker would do: make the frame and prepare it for the sink.
    const Clock::time_point start = Clock::now();
    PVideoFrame frame = Fetch(clip, env, int(n));
    std::vector<uint8_t>* prepared = writer->Prepare(int(n), frame);
    const bool costly = Clock::now() - start >= kCheapFrame;
    writer->Write(int(n), frame, prepared);
    recent = ((recent << 1) | unsigned(costly)) & ((1u << kRecent) - 1);
    if (__builtin_popcount(recent) >= kCostlyOfRecent) return n + 1;
    cheap_run = costly ? 0 : cheap_run + 1;
    if (cheap_run >= kCheapRunBeforeSampling) untimed = kSampleEvery - 1;
  }
  return last + 1;
}

// Workers claim frame numbers in order from one atomic counter, at most `queue` ahead of the
// next frame to be written, and leave each result in its slot of a ring, prepared for the sink
// (Sink::Prepare) in the slot's own buffers. Whichever worker finds the next frame to be
// written ready writes it, and the ready frames after it, while it holds the one writing
// token; the others go on making frames. No thread only writes: a writer that had to be woken
// for each frame it waited for, on a busy machine, came late for many of them while the window
// stood full and every worker waited for room. The ring has a slot more than the window, so
// the one being written keeps its buffers until the sink is done with them. Memory therefore
// stays at `queue` frames (and the one being written) however long the range. Nothing is
// locked per frame: a worker sleeps only when the window is full, and is woken once half of it
// has been written. The calling thread is one of the workers.
class ParallelRender {
 public:
  // prepare: the sink whose Prepare runs on the workers, or null.
  ParallelRender(const PClip& clip, IScriptEnvironment* env, int64_t first, int64_t last, int queue,
                 const Sink* prepare, FrameWriter* writer)
      : clip_(clip),
        env_(env),
        writer_(writer),
        first_(first),
        last_(last),
        queue_(queue),
        prepare_(prepare && prepare->PreparedBuffers() > 0 ? prepare : nullptr),
        ring_(static_cast<size_t>(queue) + 1),
        next_(first),
        written_(first) {
    if (prepare_) {
      for (Slot& slot : ring_) slot.prepared.resize(size_t(prepare_->PreparedBuffers()));
    }
  }

  // Renders the range on `threads` threads, this one among them; rethrows the first failure
  // in frame order once they have stopped.
  void Run(int threads) {
    try {
      for (int i = 1; i < threads; ++i) pool_.emplace_back([this] { Work(); });
    } catch (...) {
      Fail(std::current_exception());
    }
    Work();
    for (std::thread& t : pool_) t.join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  struct alignas(64) Slot {
    std::atomic<bool> ready{false};
    PVideoFrame frame;
    std::exception_ptr error;                    // the request's (a FrameError) or Prepare's
    Clock::duration cost{};                      // how long the request took
    std::vector<std::vector<uint8_t>> prepared;  // the sink's buffers
  };

  Slot& SlotOf(int64_t n) { return ring_[size_t((n - first_) % int64_t(ring_.size()))]; }

  void Work() {
    for (int64_t n; (n = Claim()) >= 0;) {
      Make(n);
      WriteReady();
    }
  }

  // The next frame to make, once there is room for it in the window; -1 when there is none
  // left or the render stops.
  int64_t Claim() {
    int64_t n = next_.load(std::memory_order_relaxed);
    for (;;) {
      if (stop_.load(std::memory_order_relaxed) || n > last_) return -1;
      if (n >= written_.load(std::memory_order_acquire) + queue_) {
        WaitForRoom();
        n = next_.load(std::memory_order_relaxed);
        continue;
      }
      if (next_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return n;
    }
  }

  // Makes frame n into its slot, prepared for the sink, or the failure to make it.
  void Make(int64_t n) {
    Slot& slot = SlotOf(n);
    const Clock::time_point start = Clock::now();
    try {
      slot.frame = Fetch(clip_, env_, int(n));
      if (prepare_) prepare_->Prepare(int(n), slot.frame, slot.prepared.data());
    } catch (...) {
      slot.error = std::current_exception();
    }
    slot.cost = Clock::now() - start;
    slot.ready.store(true, std::memory_order_seq_cst);
  }

  // Writes the next frames, in order, for as long as they are ready, unless another worker
  // holds the writing token: that one then finds the frame this one made.
  void WriteReady() {
    for (;;) {
      if (writing_.exchange(true, std::memory_order_seq_cst)) return;
      for (;;) {
        const int64_t n = written_.load(std::memory_order_relaxed);  // moved by the token's holder
        if (n > last_ || stop_.load(std::memory_order_relaxed)) break;
        Slot& slot = SlotOf(n);
        if (!slot.ready.load(std::memory_order_acquire)) break;
        PVideoFrame frame = std::move(slot.frame);
        const std::exception_ptr error = std::move(slot.error);
        slot.frame = PVideoFrame();
        slot.error = nullptr;
        slot.ready.store(false, std::memory_order_relaxed);
        if (error) {
          Fail(error);
          break;
        }
        try {
          writer_->Write(int(n), frame, prepare_ ? slot.prepared.data() : nullptr);
        } catch (...) {
          Fail(std::current_exception());
          break;
        }
        frame = PVideoFrame();
        Advance(n, slot.cost);
      }
      writing_.store(false, std::memory_order_seq_cst);
      // A frame made ready after it was looked at, while the token was still held, was left
      // by its maker to this thread: look again.
      const int64_t n = written_.load(std::memory_order_relaxed);
      if (n > last_ || stop_.load(std::memory_order_relaxed) ||
          !SlotOf(n).ready.load(std::memory_order_seq_cst)) {
        return;
      }
    }
  }

  // Sleeps until the workers waiting for room are woken, unless there is room already; the
  // caller looks again. The workers sleep on a futex of their own rather than a condition
  // variable: woken all at once, they would each take its mutex again in turn, and the worker
  // waking them would wait for it behind them.
  void WaitForRoom() {
    const int epoch = room_epoch_.load(std::memory_order_seq_cst);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    const int64_t n = next_.load(std::memory_order_seq_cst);
    if (!stop_.load() && n <= last_ && n >= written_.load(std::memory_order_seq_cst) + queue_) {
      // Returns at once when the epoch has moved on since it was read.
      syscall(SYS_futex, &room_epoch_, FUTEX_WAIT_PRIVATE, epoch, nullptr, nullptr, 0);
    }
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }

  void WakeSleepers() {
    room_epoch_.fetch_add(1, std::memory_order_seq_cst);
    syscall(SYS_futex, &room_epoch_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }

  // Frame n, which took `cost` to make, is written: the window moves on, and once half of it
  // is free the workers waiting for room are woken, all at once. While frames cost less than
  // waking a thread does, those sleeping sleep on and the workers awake make the frames; after
  // the last frame they are woken to stop.
  void Advance(int64_t n, Clock::duration cost) {
    written_.store(n + 1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
    if (n == last_ ||
        (cost >= kCheapFrame && next_.load(std::memory_order_relaxed) - (n + 1) <= queue_ / 2)) {
      WakeSleepers();
    }
  }

  // The render stops with this failure, the first in frame order (the writing token's holder
  // meets them in that order).
  void Fail(std::exception_ptr error) {
    {
      std::lock_guard<std::mutex> lock(failure_mutex_);
      if (!failure_) failure_ = std::move(error);
    }
    stop_.store(true);
    WakeSleepers();
  }

  const PClip& clip_;
  IScriptEnvironment* env_;
  FrameWriter* const writer_;
  const int64_t first_, last_, queue_;
  const Sink* const prepare_;
  std::vector<Slot> ring_;
  std::atomic<int64_t> next_;     // the next frame to claim
  std::atomic<int64_t> written_;  // the next frame to write; frames below it are out of the ring
  std::atomic<bool> writing_{false};  // the writing token
  std::atomic<bool> stop_{false};
  std::atomic<int> sleepers_{0};    // workers waiting for room
  std::atomic<int> room_epoch_{0};  // moved on each time they are woken
  std::mutex failure_mutex_;
  std::exception_ptr failure_;
  std::vector<std::thread> pool_;
};

// Frames that each have a place of their own in the output, or go nowhere, need no order:
// each worker makes the next frame nobody has claimed, prepares it in buffers of its own and
// writes it where it belongs, as the same number of processes each rendering a slice would,
// and nothing is shared but the counter frames are claimed from. Frames in flight are one a
// thread. A failure stops the claims once the frames in flight are done, and the first in
// frame order is rethrown. The calling thread is one of the workers, and draws the progress.
class AnyOrderRender {
 public:
  AnyOrderRender(const PClip& clip, IScriptEnvironment* env, int64_t first, int64_t last,
                 const Sink* prepare, FrameWriter* writer)
      : clip_(clip),
        env_(env),
        writer_(writer),
        last_(last),
        prepare_(prepare && prepare->PreparedBuffers() > 0 ? prepare : nullptr),
        next_(first) {}

  void Run(int threads) {
    try {
      for (int i = 1; i < threads; ++i) pool_.emplace_back([this] { Work(false); });
    } catch (...) {
      Fail(-1, std::current_exception());
    }
    Work(true);
    for (std::thread& t : pool_) t.join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void Work(bool shows_progress) {
    std::vector<std::vector<uint8_t>> buffers(prepare_ ? size_t(prepare_->PreparedBuffers()) : 0);
    while (!stop_.load(std::memory_order_relaxed)) {
      const int64_t n = next_.fetch_add(1, std::memory_order_relaxed);
      if (n > last_) return;
      try {
        PVideoFrame frame = Fetch(clip_, env_, int(n));
        if (prepare_) prepare_->Prepare(int(n), frame, buffers.data());
        writer_->WriteAt(int(n), frame, prepare_ ? buffers.data() : nullptr);
      } catch (...) {
        Fail(n, std::current_exception());
        return;
      }
      if (shows_progress) writer_->ShowProgress();
    }
  }

  // Frame n (-1: none) failed; the render stops, and of its failures the earliest frame's is
  // rethrown. Frames are claimed in order, so those before n are all in flight or done.
  void Fail(int64_t n, std::exception_ptr error) {
    {
      std::lock_guard<std::mutex> lock(failure_mutex_);
      if (!failure_ || n < failed_at_) {
        failure_ = std::move(error);
        failed_at_ = n;
      }
    }
    stop_.store(true, std::memory_order_relaxed);
  }

  const PClip& clip_;
  IScriptEnvironment* env_;
  FrameWriter* const writer_;
  const int64_t last_;
  const Sink* const prepare_;
  std::atomic<int64_t> next_;  // the next frame to claim
  std::atomic<bool> stop_{false};
  std::mutex failure_mutex_;
  std::exception_ptr failure_;
  int64_t failed_at_ = 0;
  std::vector<std::thread> pool_;
};

// How many frames may be in flight in `room` bytes of frame memory (no bound for room <= 0
// with no limit). A frame in flight takes its own buffer and often a temporary and a source
// frame or two beside it; the frames in flight take at most half the room, leaving the rest
// to the caches and the filters' own frames.
// A sink that prepares frames keeps a buffer about a frame's size beside each.
int FramesInFlightWithin(const VideoInfo& vi, int64_t room, bool prepared) {
  if (FrameMemoryLimit() <= 0) return INT_MAX;
  const int64_t frame = std::max<int64_t>(PictureBytes(vi.pixel_type, vi.width, vi.height), 1);
  return int(std::clamp<int64_t>(room / 2 / ((prepared ? 4 : 3) * frame), 1, INT_MAX));
}

}  // namespace

RenderStats Render(const PClip& clip, IScriptEnvironment* env, Sink* sink,
                   const RenderOptions& options) {
  const Clock::time_point start = Clock::now();
  const VideoInfo vi = clip->GetVideoInfo();
  const int first = options.first;
  const int last = options.last;
  const int64_t total = std::max<int64_t>(0, int64_t(last) - first + 1);
  if (sink) sink->Begin(vi, first, last);
  FrameWriter writer(clip, env, sink, int(total), options.progress);
  int threads = int(std::clamp<int64_t>(options.threads, 1, std::max<int64_t>(1, total)));
  int queue = options.queue > 0 ? std::max(options.queue, threads) : 2 * threads;
  const bool prepared = sink && sink->PreparedBuffers() > 0;
  queue =
      std::min(queue, FramesInFlightWithin(vi, FrameMemoryLimit() - FrameMemoryInUse(), prepared));
  threads = std::min(threads, queue);
  const int64_t rest = RenderSerial(clip, env, first, last, threads > 1, &writer);
  if (rest <= last && writer.Anywhere()) {
    AnyOrderRender(clip, env, rest, last, sink, &writer).Run(threads);
  } else if (rest <= last) {
    ParallelRender(clip, env, rest, last, queue, sink, &writer).Run(threads);
  }
  if (sink) sink->Finish();
  writer.Done();
  RenderStats stats;
  stats.frames = writer.done();
  stats.seconds = Since(start);
  return stats;
}

void RenderAudio(const PClip& clip, IScriptEnvironment* env, int64_t first, int64_t count,
                 int64_t chunk, const AudioWriter& write) {
  const VideoInfo& vi = clip->GetVideoInfo();
  if (chunk < 1) chunk = 1;
  const int64_t per = vi.BytesPerAudioSample();
  std::vector<uint8_t> buffer(size_t(std::min(chunk, std::max<int64_t>(count, 1)) * per));
  for (int64_t done = 0; done < count;) {
    const int64_t n = std::min(chunk, count - done);
    clip->GetAudio(buffer.data(), first + done, n, env);
    write(buffer.data(), first + done, n);
    done += n;
  }
}

std::string SummaryLine(const RenderStats& stats) {
  char line[128];
  const double fps = stats.seconds > 0 ? stats.frames / stats.seconds : 0;
  std::snprintf(line, sizeof line, "Output %d frames in %.2f seconds (%.2f fps)", stats.frames,
                stats.seconds, fps);
  return line;
}

}  // namespace qv::host
