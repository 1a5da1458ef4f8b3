#include "host/core/checked_clip.h"

#include <pthread.h>

#include <cstdint>
#include <cstdio>

#include "host/core/formats.h"
#include "host/core/frame.h"

namespace qv::host {
namespace {

// A request goes down the filter graph one call per filter, on the stack of the thread that
// asked. Before a filter is called, the stack left is checked, so a graph too deep for the
// thread stops with a message instead of overflowing the stack.
constexpr uintptr_t kStackReserve = 512 << 10;  // for one filter's call and the error's unwinding

// The lowest address the current thread's stack may use, plus the reserve; 0 when unknown.
uintptr_t StackFloor() {
  thread_local const uintptr_t floor = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t(0);
    void* low = nullptr;
    size_t size = 0;
    const bool known = pthread_attr_getstack(&attr, &low, &size) == 0;
    pthread_attr_destroy(&attr);
    if (!known || size <= kStackReserve) return uintptr_t(0);
    return reinterpret_cast<uintptr_t>(low) + kStackReserve;
  }();
  return floor;
}

thread_local int t_depth = 0;  // filters between the thread's request and here

// Counts the filter for the length of a call, after checking there is stack for it.
class DepthScope {
 public:
  DepthScope(const std::string& name, IScriptEnvironment* env) {
    char here;
    if (reinterpret_cast<uintptr_t>(&here) < StackFloor()) {
      env->ThrowError(
          "the filter graph is too deep: %s is %d filters down a chain, more than a thread's "
          "stack holds; make the chain shorter",
          name.c_str(), t_depth + 1);
    }
    ++t_depth;
  }
  ~DepthScope() { --t_depth; }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;
};

class CheckedClip final : public IClip, public ColourClip {
 public:
  CheckedClip(PClip inner, std::string name, IScriptEnvironment* env, const ClipColour& colour)
      : inner_(std::move(inner)), name_(std::move(name)), env_(env), colour_(colour) {}

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    const DepthScope depth(name_, env_);
    char context[96];
    std::snprintf(context, sizeof context, "%s frame %d", name_.c_str(), n);
    const char* saved = FrameContext();
    SetFrameContext(context);
    PVideoFrame frame;
    try {
      frame = inner_->GetFrame(n, env);
    } catch (...) {
      SetFrameContext(saved);
      throw;
    }
    SetFrameContext(saved);
    Check(n, frame);
    return frame;
  }
  bool GetParity(int n) override {
    const DepthScope depth(name_, env_);
    return inner_->GetParity(n);
  }
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override {
    const DepthScope depth(name_, env_);
    inner_->GetAudio(buf, start, count, env);
  }
  void SetCacheHints(int hints, int range) override { inner_->SetCacheHints(hints, range); }
  const VideoInfo& GetVideoInfo() override { return inner_->GetVideoInfo(); }
  ClipColour OwnColour() override { return colour_; }

 private:
  void Check(int n, const PVideoFrame& frame) {
    const VideoInfo& vi = inner_->GetVideoInfo();
    if (!vi.HasVideo()) return;
    if (!frame) env_->ThrowError("%s returned no frame for frame %d", name_.c_str(), n);
    bool size_ok = frame->GetRowSize() == vi.RowSize() && frame->GetHeight() == vi.height;
    if (const PixelFormat* format = PixelFormatOf(vi.pixel_type)) {
      for (const PlaneShape& p : PlanesOf(*format, vi.width, vi.height)) {
        size_ok = size_ok && frame->GetRowSize(p.plane) == p.row_size &&
                  frame->GetHeight(p.plane) == p.height;
      }
    }
    const VideoInfo* info = FrameInfo(frame.get());
    if (!size_ok || (info && info->pixel_type != vi.pixel_type)) {
      env_->ThrowError("%s returned a frame of the wrong size or pixel type for frame %d",
                       name_.c_str(), n);
    }
  }

  PClip inner_;
  std::string name_;
  IScriptEnvironment* env_;
  ClipColour colour_;
};

}  // namespace

PClip NewCheckedClip(PClip inner, const std::string& name, IScriptEnvironment* env,
                     const ClipColour& colour) {
  return new CheckedClip(std::move(inner), name, env, colour);
}

}  // namespace qv::host
