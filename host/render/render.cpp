#include "host/render/render.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "host/core/errors.h"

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

// Turns the failure of a request for frame n into a FrameError; anything else passes.
[[noreturn]] void RethrowAsFrameError(int n, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const AvisynthError& e) {
    throw FrameError(n, e.msg ? e.msg : "", false);
  } catch (const IoError& e) {
    throw FrameError(n, e.what(), true);
  }
}

class FrameWriter {
 public:
  FrameWriter(const PClip& clip, IScriptEnvironment* env, Sink* sink, int total, bool progress)
      : clip_(clip), env_(env), sink_(sink), vi_(clip->GetVideoInfo()), progress_(progress, total) {
    audio_ = sink_ && sink_->WantsAudio() && vi_.HasAudio();
  }

  void Write(int n, const PVideoFrame& frame) {
    if (sink_) {
      sink_->WriteFrame(n, frame);
      if (audio_) WriteAudio(n);
    }
    progress_.Update(++done_);
  }

  void Done() { progress_.Done(done_); }
  int done() const { return done_; }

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
  Progress progress_;
  int done_ = 0;
};

PVideoFrame Fetch(const PClip& clip, IScriptEnvironment* env, int n) {
  try {
    return clip->GetFrame(n, env);
  } catch (...) {
    RethrowAsFrameError(n, std::current_exception());
  }
}

void RenderSerial(const PClip& clip, IScriptEnvironment* env, int first, int last,
                  FrameWriter* writer) {
  for (int n = first; n <= last; ++n) writer->Write(n, Fetch(clip, env, n));
}

// Workers claim frame numbers in order, at most `queue` ahead of the next frame to be
// written, and leave each result in its slot of a ring; the calling thread writes the slots in
// order. Memory therefore stays at `queue` frames however long the range.
void RenderParallel(const PClip& clip, IScriptEnvironment* env, int first, int last, int threads,
                    int queue, FrameWriter* writer) {
  struct Slot {
    PVideoFrame frame;
    std::exception_ptr error;
    bool ready = false;
  };
  std::vector<Slot> ring(static_cast<size_t>(queue));
  std::mutex mutex;
  std::condition_variable work_cv, ready_cv;
  int next = first;     // next frame to claim
  int written = first;  // next frame to write
  bool stop = false;

  auto worker = [&] {
    for (;;) {
      int n;
      {
        std::unique_lock<std::mutex> lock(mutex);
        work_cv.wait(lock, [&] { return stop || next > last || next < written + queue; });
        if (stop || next > last) return;
        n = next++;
      }
      Slot result;
      try {
        result.frame = clip->GetFrame(n, env);
      } catch (...) {
        result.error = std::current_exception();
      }
      result.ready = true;
      {
        std::lock_guard<std::mutex> lock(mutex);
        ring[size_t(n - first) % ring.size()] = std::move(result);
      }
      ready_cv.notify_all();
    }
  };

  std::vector<std::thread> pool;
  auto halt = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    work_cv.notify_all();
    for (std::thread& t : pool) t.join();
    pool.clear();
  };
  try {
    for (int i = 0; i < threads; ++i) pool.emplace_back(worker);
    for (int n = first; n <= last; ++n) {
      Slot slot;
      {
        std::unique_lock<std::mutex> lock(mutex);
        Slot& s = ring[size_t(n - first) % ring.size()];
        ready_cv.wait(lock, [&] { return s.ready; });
        slot = std::move(s);
        s = Slot();
      }
      if (slot.error) RethrowAsFrameError(n, slot.error);
      writer->Write(n, slot.frame);
      slot.frame = PVideoFrame();
      {
        std::lock_guard<std::mutex> lock(mutex);
        written = n + 1;
      }
      work_cv.notify_all();
    }
  } catch (...) {
    halt();
    throw;
  }
  halt();
}

}  // namespace

RenderStats Render(const PClip& clip, IScriptEnvironment* env, Sink* sink,
                   const RenderOptions& options) {
  const Clock::time_point start = Clock::now();
  const VideoInfo vi = clip->GetVideoInfo();
  const int first = options.first;
  const int last = options.last;
  const int total = std::max(0, last - first + 1);
  if (sink) sink->Begin(vi, first, last);
  FrameWriter writer(clip, env, sink, total, options.progress);
  const int threads = std::clamp(options.threads, 1, std::max(1, total));
  if (threads == 1) {
    RenderSerial(clip, env, first, last, &writer);
  } else {
    const int queue = options.queue > 0 ? std::max(options.queue, threads) : 2 * threads;
    RenderParallel(clip, env, first, last, threads, queue, &writer);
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
