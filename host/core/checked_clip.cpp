#include "host/core/checked_clip.h"

#include <cstdio>

#include "host/core/frame.h"

namespace qv::host {
namespace {

class CheckedClip final : public IClip {
 public:
  CheckedClip(PClip inner, std::string name, IScriptEnvironment* env)
      : inner_(std::move(inner)), name_(std::move(name)), env_(env) {}

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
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
  bool GetParity(int n) override { return inner_->GetParity(n); }
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override {
    inner_->GetAudio(buf, start, count, env);
  }
  void SetCacheHints(int hints, int range) override { inner_->SetCacheHints(hints, range); }
  const VideoInfo& GetVideoInfo() override { return inner_->GetVideoInfo(); }

 private:
  void Check(int n, const PVideoFrame& frame) {
    const VideoInfo& vi = inner_->GetVideoInfo();
    if (!vi.HasVideo()) return;
    if (!frame) env_->ThrowError("%s returned no frame for frame %d", name_.c_str(), n);
    const bool size_ok = frame->GetRowSize() == vi.RowSize() && frame->GetHeight() == vi.height &&
                         (!vi.IsPlanar() || (frame->GetRowSize(PLANAR_U) == vi.RowSize() / 2 &&
                                             frame->GetHeight(PLANAR_U) == vi.height / 2));
    const VideoInfo* info = FrameInfo(frame.get());
    if (!size_ok || (info && info->pixel_type != vi.pixel_type)) {
      env_->ThrowError("%s returned a frame of the wrong size or pixel type for frame %d",
                       name_.c_str(), n);
    }
  }

  PClip inner_;
  std::string name_;
  IScriptEnvironment* env_;
};

}  // namespace

PClip NewCheckedClip(PClip inner, const std::string& name, IScriptEnvironment* env) {
  return new CheckedClip(std::move(inner), name, env);
}

}  // namespace qv::host
