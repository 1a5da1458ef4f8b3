#include "host/core/frames.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/core/frame.h"

namespace qv::host {

PVideoFrame FrameView(const PVideoFrame& src, const PixelFormat& format, const VideoInfo& vi, int x,
                      int y) {
  const int pitch = src->GetPitch(PLANAR_Y);
  const int row = vi.RowSize();
  // A bottom-up frame stores the view's bottom display row first.
  const int first = format.bottom_up ? src->GetHeight() - y - vi.height : y;
  const int offset = src->GetOffset(PLANAR_Y) + first * pitch + x * format.bytes_per_pixel;
  if (format.packed())
    return new HostFrame(src->GetFrameBuffer(), vi, offset, pitch, row, vi.height, 0, 0, 0);
  const int pitch_uv = src->GetPitch(PLANAR_U);
  const int chroma = (y >> format.chroma_log2_y) * pitch_uv +
                     (x >> format.chroma_log2_x) * format.bytes_per_sample;
  return new HostFrame(src->GetFrameBuffer(), vi, offset, pitch, row, vi.height,
                       src->GetOffset(PLANAR_U) + chroma, src->GetOffset(PLANAR_V) + chroma,
                       pitch_uv);
}

void Paste(const VideoFrame& src, const VideoInfo& src_vi, VideoFrame* dst,
           const PixelFormat& format, int x, int y) {
  for (const PlaneShape& p : PlanesOf(format, src_vi.width, src_vi.height)) {
    const int x0 = x / p.xsub * p.bytes, y0 = y / p.ysub;
    for (int r = 0; r < p.height; ++r) {
      std::memcpy(WritableRowOf(*dst, format, p.plane, y0 + r) + x0, RowOf(src, format, p.plane, r),
                  size_t(p.row_size));
    }
  }
}

void CheckSubsampling(IScriptEnvironment* env, const char* function, const PixelFormat& format,
                      const char* what, int value, bool horizontal) {
  const int multiple = horizontal ? format.width_multiple() : format.height_multiple();
  if (multiple <= 1 || value % multiple == 0) return;
  const std::string rule =
      multiple == 2 ? "an even" : "a multiple of " + std::to_string(multiple) + " for its";
  env->ThrowError("%s: %s needs %s %s, got %d", function, format.name, rule.c_str(), what, value);
}

const PixelFormat& VideoFormat(IScriptEnvironment* env, const char* function, const VideoInfo& vi) {
  const PixelFormat* f = vi.HasVideo() ? PixelFormatOf(vi.pixel_type) : nullptr;
  if (!vi.HasVideo()) env->ThrowError("%s: the clip has no video", function);
  if (!f)
    env->ThrowError("%s: the clip's pixel type 0x%X is unknown", function, unsigned(vi.pixel_type));
  return *f;
}

// The memo's frames, in an object of its own: an output names it as its keeper, and may be
// made writable after the filter is gone.
class StillMemo::State final : public FrameKeeper {
 public:
  // Whether in's output is remembered (*out), waiting for a thread that is making it; when not,
  // the caller is to make it and call End.
  bool Begin(const VideoFrame* in, PVideoFrame* out) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (in_.get() == in && out_) {
        shared_ = true;
        *out = out_;
        return true;
      }
      if (std::find(making_.begin(), making_.end(), in) == making_.end()) break;
      done_.wait(lock);
    }
    making_.push_back(in);
    return false;
  }
  // Remembers out as in's output (null: nothing was made) and wakes those waiting for it; out is
  // the caller's one reference to a new frame.
  void End(const PVideoFrame& in, const PVideoFrame& out) {
    PVideoFrame old_in, old_out;  // freed after the lock
    const bool remember = out && out.get() != in.get();
    // Only the caller holds a new output yet: the memo becomes its keeper.
    if (remember) SetFrameKeeper(out, self_);
    std::lock_guard<std::mutex> lock(mutex_);
    making_.erase(std::find(making_.begin(), making_.end(), in.get()));
    if (remember) {
      // Made again for an input already remembered: its output was let go of, and it is a still.
      const bool again = in_.get() == in.get();
      old_in = std::move(in_);
      old_out = std::move(out_);
      in_ = in;
      out_ = out;
      shared_ = again;
    }
    done_.notify_all();
  }
  bool ReleaseAll() {
    PVideoFrame old_in, old_out;  // freed after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    old_in = std::move(in_);
    old_out = std::move(out_);
    in_ = out_ = PVideoFrame();
    return old_in || old_out;
  }
  bool LetGo(const VideoFrame* frame) override {
    PVideoFrame released;  // freed after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted under the lock, which every new reference from the memo is taken under: two are
    // the memo's and the caller's. The input stays remembered, so that a still shows when it
    // comes again.
    if (shared_ || out_.get() != frame || frame->RefCount() != 2) return false;
    released = std::move(out_);
    out_ = PVideoFrame();
    return true;
  }

  std::weak_ptr<State> self_;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  PVideoFrame in_, out_;
  bool shared_ = false;                    // out_ was handed out more than once
  std::vector<const VideoFrame*> making_;  // inputs being made, held by their callers
};

StillMemo::StillMemo() : state_(std::make_shared<State>()) {
  state_->self_ = state_;
  AddFrameReclaimer(this);
}

StillMemo::~StillMemo() {
  RemoveFrameReclaimer(this);
}

bool StillMemo::Begin(const VideoFrame* in, PVideoFrame* out) {
  return state_->Begin(in, out);
}

void StillMemo::End(const PVideoFrame& in, const PVideoFrame& out) {
  state_->End(in, out);
}

bool StillMemo::ReleaseFrames() {
  return state_->ReleaseAll();
}

}  // namespace qv::host
