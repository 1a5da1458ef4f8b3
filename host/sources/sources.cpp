#include "host/sources/sources.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace qv::host {
namespace {

// Enough recent frames for a filter that reads a frame and its neighbours, bounded in bytes so
// that a page of many large clips does not hold too much memory.
constexpr int kCacheFrames = 4;
constexpr int64_t kCacheBytes = int64_t(24) << 20;

}  // namespace

SourceClip::SourceClip(const VideoInfo& vi) : vi_(vi) {
  const int64_t frame_bytes = std::max<int64_t>(1, int64_t(vi.RowSize()) * vi.height * 2);
  const int64_t fit = kCacheBytes / frame_bytes;
  cache_ = std::make_shared<Cache>(int(std::clamp<int64_t>(fit, 1, kCacheFrames)));
  AddFrameReclaimer(this);
}

SourceClip::~SourceClip() {
  RemoveFrameReclaimer(this);
}

void SourceClip::ReleaseFrames() {
  cache_->ReleaseAll();
}

PVideoFrame SourceClip::GetFrame(int n, IScriptEnvironment* env) {
  if (vi_.num_frames <= 0 || !vi_.HasVideo()) return PVideoFrame();
  n = std::clamp(n, 0, vi_.num_frames - 1);
  if (PVideoFrame kept = cache_->Find(n)) return kept;
  // Made outside the lock, so that threads asking for different frames work in parallel.
  PVideoFrame frame = MakeFrame(n, env);
  // A frame made here alone names the cache as its keeper: when the one who asked for it
  // makes it writable, the cache lets go instead of having it copied.
  SetFrameKeeper(frame, cache_);
  return cache_->Keep(n, std::move(frame));
}

PVideoFrame SourceClip::Cache::Find(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& e : entries_) {
    if (e.n == n && e.frame) {
      e.used = ++clock_;
      return e.frame;
    }
  }
  return PVideoFrame();
}

PVideoFrame SourceClip::Cache::Keep(int n, PVideoFrame frame) {
  PVideoFrame dropped;  // freed after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  Entry* oldest = &entries_[0];
  for (Entry& e : entries_) {
    if (e.n == n && e.frame) return e.frame;  // another thread made it meanwhile
    if (e.used < oldest->used) oldest = &e;
  }
  dropped = std::move(oldest->frame);
  oldest->n = n;
  oldest->used = ++clock_;
  oldest->frame = frame;
  return frame;
}

void SourceClip::Cache::ReleaseAll() {
  std::vector<PVideoFrame> released;  // freed after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& e : entries_) {
    if (e.frame) released.push_back(std::move(e.frame));
    e.frame = PVideoFrame();
    e.n = -1;
  }
}

bool SourceClip::Cache::LetGo(const VideoFrame* frame) {
  PVideoFrame released;  // dropped after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& e : entries_) {
    // Counted under the lock, which every new reference from the cache is taken under: two
    // are the cache's and the caller's.
    if (e.frame.get() == frame && frame->RefCount() == 2) {
      released = std::move(e.frame);
      e.frame = PVideoFrame();
      e.n = -1;
      return true;
    }
  }
  return false;
}

void SourceClip::GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) {
  if (!vi_.HasAudio()) return;
  ServeAudio(vi_, buf, start, count,
             [&](void* out, int64_t s, int64_t c) { ReadAudio(out, s, c, env); });
}

void SourceClip::ReadAudio(void* buf, int64_t, int64_t count, IScriptEnvironment*) {
  FillSilence(vi_, buf, count);
}

void FillRect(const PixelFormat& format, VideoFrame* frame, int x, int y, int w, int h,
              const Color& color) {
  const int width = frame->GetRowSize() / format.bytes_per_pixel;
  const int height = frame->GetHeight();
  int x0 = std::max(x, 0), y0 = std::max(y, 0);
  int x1 = std::min<int64_t>(int64_t(x) + w, width), y1 = std::min<int64_t>(int64_t(y) + h, height);
  if (x0 >= x1 || y0 >= y1) return;

  // Fills the first row of a plane's rectangle with pattern, then copies it down.
  auto fill = [](BYTE* plane, int pitch, int row0, int rows, int byte0, int bytes,
                 const uint8_t* pattern, int period) {
    BYTE* first = plane + int64_t(pitch) * row0 + byte0;
    std::memcpy(first, pattern, size_t(std::min(period, bytes)));
    for (int done = period; done < bytes;) {  // doubling the filled part
      const int n = std::min(done, bytes - done);
      std::memcpy(first + done, first, size_t(n));
      done += n;
    }
    for (int r = 1; r < rows; ++r) {
      std::memcpy(first + int64_t(pitch) * r, first, size_t(bytes));
    }
  };

  switch (format.layout) {
    case Layout::kBgr: {
      const uint8_t bgra[4] = {color.b, color.g, color.r, color.a};
      const int bpp = format.bytes_per_pixel;
      // Display row y is storage row height - 1 - y.
      fill(frame->GetWritePtr(), frame->GetPitch(), height - y1, y1 - y0, x0 * bpp, (x1 - x0) * bpp,
           bgra, bpp);
      break;
    }
    case Layout::kYuy2: {
      const uint8_t yuyv[4] = {color.y, color.u, color.y, color.v};
      x0 &= ~1;
      x1 = std::min(width, (x1 + 1) & ~1);
      fill(frame->GetWritePtr(), frame->GetPitch(), y0, y1 - y0, x0 * 2, (x1 - x0) * 2, yuyv, 4);
      break;
    }
    case Layout::kPlanar: {
      fill(frame->GetWritePtr(PLANAR_Y), frame->GetPitch(PLANAR_Y), y0, y1 - y0, x0, x1 - x0,
           &color.y, 1);
      const int cx0 = x0 / 2, cy0 = y0 / 2;
      const int cx1 = std::min((x1 + 1) / 2, width / 2), cy1 = std::min((y1 + 1) / 2, height / 2);
      if (cx0 >= cx1 || cy0 >= cy1) break;
      fill(frame->GetWritePtr(PLANAR_U), frame->GetPitch(PLANAR_U), cy0, cy1 - cy0, cx0, cx1 - cx0,
           &color.u, 1);
      fill(frame->GetWritePtr(PLANAR_V), frame->GetPitch(PLANAR_V), cy0, cy1 - cy0, cx0, cx1 - cx0,
           &color.v, 1);
      break;
    }
  }
}

void ToneSamples(const VideoInfo& vi, double frequency, double amplitude, void* buf, int64_t start,
                 int64_t count) {
  const int bytes = vi.BytesPerChannelSample();
  auto* out = static_cast<uint8_t*>(buf);
  const double rate = vi.audio_samples_per_second;
  for (int64_t i = 0; i < count; ++i) {
    // The phase from the cycle count's fraction keeps precision over hours of samples.
    const double cycles = std::fmod(double(start + i) * frequency / rate, 1.0);
    const double v = amplitude * std::sin(2 * M_PI * cycles);
    for (int c = 0; c < vi.nchannels; ++c) {
      StoreSample(vi.sample_type, v, out);
      out += bytes;
    }
  }
}

void ArgReader::Fail(const std::string& message) const {
  env_->ThrowError("%s: %s", function_, message.c_str());
  std::abort();  // not reached: ThrowError throws, but a virtual call is not known not to return
}

void ArgReader::Require(int i, const char* name) const {
  if (!Given(i)) Fail(std::string(name) + " is required");
}

const PixelFormat& ArgReader::Pixels(int i, const char* def) const {
  const std::string name = String(i, def);
  const PixelFormat* f = FindPixelFormat(name);
  if (!f) {
    Fail("pixel_type \"" + name + "\" is not one of " + PixelFormatNames());
  }
  return *f;
}

const SampleFormat& ArgReader::Samples(int i, const char* def) const {
  const std::string name = String(i, def);
  const SampleFormat* f = FindSampleFormat(name);
  if (!f) Fail("sample_type \"" + name + "\" is not one of 8bit, 16bit, 24bit, 32bit, float");
  return *f;
}

void ArgReader::Rate(int fps_index, int den_index, double fps, int den, VideoInfo* vi) const {
  fps = Float(fps_index, fps);
  den = Int(den_index, den);
  if (!(fps > 0) || den <= 0 || fps > 1e9) {
    Fail("the frame rate must be positive (fps " + std::to_string(fps) + ", fps_denominator " +
         std::to_string(den) + ")");
  }
  unsigned num = 0, d = 0;
  if (!RateOf(fps, den, &num, &d)) {
    Fail("the frame rate " + std::to_string(fps) + "/" + std::to_string(den) + " is out of range");
  }
  vi->SetFPS(num, d);
}

bool RateOf(double fps, int den, unsigned* numerator, unsigned* denominator) {
  // The rate is fps / den. A fractional fps (29.97, held as a float) becomes a whole
  // numerator by the smallest power of ten that makes it one, up to a thousand.
  if (!(fps > 0) || den <= 0 || fps > 1e9) return false;
  int64_t scale = 1;
  while (scale < 1000 && std::fabs(fps * scale - std::round(fps * scale)) > 1e-3) scale *= 10;
  const int64_t num = std::llround(fps * scale);
  const int64_t d = int64_t(den) * scale;
  if (num <= 0 || num > 0xFFFFFFFFll || d > 0xFFFFFFFFll) return false;
  *numerator = unsigned(num);
  *denominator = unsigned(d);
  return true;
}

void ArgReader::CheckSize(const PixelFormat& format, int width, int height) const {
  if (width <= 0 || height <= 0) {
    Fail("width and height must be positive, not " + std::to_string(width) + "x" +
         std::to_string(height));
  }
  if (width % format.width_multiple || height % format.height_multiple) {
    Fail(std::string(format.name) + " needs a width that is a multiple of " +
         std::to_string(format.width_multiple) + " and a height that is a multiple of " +
         std::to_string(format.height_multiple) + ", not " + std::to_string(width) + "x" +
         std::to_string(height));
  }
  if (!FrameSizeFits(format.pixel_type, width, height)) Fail(FrameTooLarge(width, height));
}

}  // namespace qv::host
