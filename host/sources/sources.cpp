#include "host/sources/sources.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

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

bool SourceClip::ReleaseFrames() {
  return cache_->ReleaseAll();
}

std::weak_ptr<SourceClip::Cache>* SourceClip::MadeHere() {
  thread_local std::weak_ptr<Cache> made[kRemembered];
  return made;
}

PVideoFrame SourceClip::GetFrame(int n, IScriptEnvironment* env) {
  if (vi_.num_frames <= 0 || !vi_.HasVideo()) return PVideoFrame();
  n = std::clamp(n, 0, vi_.num_frames - 1);
  Asked();
  std::weak_ptr<Cache>* made = MadeHere();
  for (int i = 0; i < kRemembered; ++i) {
    const std::shared_ptr<Cache> cache = made[i].lock();
    if (cache == cache_) continue;  // Find below lets go of this clip's done frames
    if (!cache || !cache->LetGoOfDone()) made[i].reset();
  }
  if (PVideoFrame kept = cache_->Find(n)) return kept;
  // Made outside the lock, so that threads asking for different frames work in parallel.
  PVideoFrame frame = MakeFrame(n, env);
  // A frame made here alone names the cache as its keeper: when the one who asked for it
  // makes it writable, the cache lets go instead of having it copied.
  SetFrameKeeper(frame, cache_);
  const bool alone = frame && frame->IsWritable();  // not a still kept by the clip
  PVideoFrame kept = cache_->Keep(n, std::move(frame));
  if (alone) {
    int slot = kRemembered - 1;
    for (int i = 0; i < kRemembered; ++i) {
      const std::shared_ptr<Cache> cache = made[i].lock();
      if (cache == cache_) return kept;  // remembered already
      if (!cache) slot = std::min(slot, i);
    }
    made[slot] = cache_;
  }
  return kept;
}

bool SourceClip::Cache::CollectDone(int n, PVideoFrame out[]) {
  if (!Eager()) return false;
  int count = 0;
  bool held = false;
  for (Entry& e : entries_) {
    if (!e.frame || e.n == n || e.asks != 1) continue;
    // Counted under the lock, which every new reference from the cache is taken under: one
    // is the cache's.
    if (e.frame->RefCount() == 1 && e.frame->GetFrameBuffer()->RefCount() == 1) {
      out[count++] = std::move(e.frame);
      e.frame = PVideoFrame();
    } else {
      held = true;
    }
  }
  return held;
}

PVideoFrame SourceClip::Cache::Find(int n) {
  PVideoFrame done[kCacheFrames];  // freed after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  CollectDone(n, done);
  for (Entry& e : entries_) {
    if (e.n == n) {
      e.used = ++clock_;
      ++e.asks;
      if (e.frame) return e.frame;
      ++made_again_;  // let go of, and asked for again
      return PVideoFrame();
    }
  }
  return PVideoFrame();
}

PVideoFrame SourceClip::Cache::Keep(int n, PVideoFrame frame) {
  PVideoFrame dropped;  // freed after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  ++made_;
  Entry* slot = &entries_[0];
  for (Entry& e : entries_) {
    if (e.n == n) {
      if (e.frame) return e.frame;  // another thread made it meanwhile
      slot = &e;                    // remembered: asked for again
      break;
    }
    if (e.used < slot->used) slot = &e;
  }
  if (slot->n != n) slot->asks = 1;
  dropped = std::move(slot->frame);
  slot->n = n;
  slot->used = ++clock_;
  slot->frame = frame;
  return frame;
}

bool SourceClip::Cache::LetGoOfDone() {
  PVideoFrame done[kCacheFrames];  // freed after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  return CollectDone(-1, done);
}

bool SourceClip::Cache::ReleaseAll() {
  std::vector<PVideoFrame> released;  // freed after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& e : entries_) {
    if (e.frame) released.push_back(std::move(e.frame));
    e.frame = PVideoFrame();
    e.n = -1;
  }
  return !released.empty();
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

namespace {

// The part of one plane that a rectangle of a colour covers: bytes byte0 .. byte1 - 1 of rows
// row0 .. row1 - 1 (storage rows), each filled with pattern repeated from byte0 on.
struct Span {
  int plane;  // PLANAR_Y (a packed frame's one plane), PLANAR_U or PLANAR_V
  int row0, row1, byte0, byte1;
  uint8_t pattern[4];
  int period;
};

// The spans of the rectangle (x, y, w, h) in display coordinates on a frame of width x height
// pixels, clipped to it: none, one for a packed frame, three for a planar one (the chroma of
// every block of pixels sharing one that the rectangle touches); returns how many.
int SpansOf(const PixelFormat& format, int width, int height, int x, int y, int w, int h,
            const Color& color, Span out[3]) {
  int x0 = std::max(x, 0), y0 = std::max(y, 0);
  int x1 = std::min<int64_t>(int64_t(x) + w, width), y1 = std::min<int64_t>(int64_t(y) + h, height);
  if (x0 >= x1 || y0 >= y1) return 0;
  switch (format.layout) {
    case Layout::kBgr: {
      const int bpp = format.bytes_per_pixel;
      // Display row y is storage row height - 1 - y.
      out[0] = {PLANAR_Y, height - y1, height - y0,
                x0 * bpp, x1 * bpp,    {color.b, color.g, color.r, color.a},
                bpp};
      return 1;
    }
    case Layout::kYuy2:
      x0 &= ~1;
      x1 = std::min(width, (x1 + 1) & ~1);
      out[0] = {PLANAR_Y, y0, y1, x0 * 2, x1 * 2, {color.y, color.u, color.y, color.v}, 4};
      return 1;
    case Layout::kPlanar: {
      out[0] = {PLANAR_Y, y0, y1, x0, x1, {color.y}, 1};
      const int sx = format.chroma_log2_x, sy = format.chroma_log2_y;
      const int cx0 = x0 >> sx, cy0 = y0 >> sy;
      const int cx1 = std::min(((x1 - 1) >> sx) + 1, width >> sx),
                cy1 = std::min(((y1 - 1) >> sy) + 1, height >> sy);
      if (cx0 >= cx1 || cy0 >= cy1) return 1;
      out[1] = {PLANAR_U, cy0, cy1, cx0, cx1, {color.u}, 1};
      out[2] = {PLANAR_V, cy0, cy1, cx0, cx1, {color.v}, 1};
      return 3;
    }
  }
  return 0;
}

int SpansOf(const PixelFormat& format, const VideoFrame* frame, const ColorRect& r, Span out[3]) {
  return SpansOf(format, frame->GetRowSize() / format.bytes_per_pixel, frame->GetHeight(), r.x, r.y,
                 r.w, r.h, r.color, out);
}

// Fills bytes [0, bytes) of dst with pattern repeated, doubling the filled part.
void FillPattern(BYTE* dst, int bytes, const uint8_t* pattern, int period) {
  if (period == 1) {
    std::memset(dst, pattern[0], size_t(bytes));
    return;
  }
  std::memcpy(dst, pattern, size_t(std::min(period, bytes)));
  for (int done = period; done < bytes;) {
    const int n = std::min(done, bytes - done);
    std::memcpy(dst + done, dst, size_t(n));
    done += n;
  }
}

// Rows of a few patterns of more than one byte, made once and copied from: the spans of one
// frame row use a handful of colours at a time.
class PatternRows {
 public:
  const BYTE* Row(const Span& s, int bytes) {
    const uint32_t key = uint32_t(s.pattern[0]) | uint32_t(s.pattern[1]) << 8 |
                         uint32_t(s.pattern[2]) << 16 | uint32_t(s.pattern[3]) << 24;
    for (Entry& e : entries_) {
      if (e.key == key && e.period == s.period && int(e.row.size()) >= bytes) return e.row.data();
    }
    Entry& e = entries_[next_++ % kEntries];
    e.key = key;
    e.period = s.period;
    e.row.resize(size_t(bytes));
    FillPattern(e.row.data(), bytes, s.pattern, s.period);
    return e.row.data();
  }

 private:
  static constexpr int kEntries = 8;
  struct Entry {
    uint32_t key = 0;
    int period = 0;
    std::vector<BYTE> row;
  };
  Entry entries_[kEntries];
  unsigned next_ = 0;
};

}  // namespace

void FillRect(const PixelFormat& format, VideoFrame* frame, int x, int y, int w, int h,
              const Color& color) {
  Span spans[3];
  const int count = SpansOf(format, frame, ColorRect{x, y, w, h, color}, spans);
  for (int i = 0; i < count; ++i) {
    const Span& s = spans[i];
    const int pitch = frame->GetPitch(s.plane);
    BYTE* first = frame->GetWritePtr(s.plane) + int64_t(pitch) * s.row0 + s.byte0;
    FillPattern(first, s.byte1 - s.byte0, s.pattern, s.period);
    for (int r = 1; r < s.row1 - s.row0; ++r) {
      std::memcpy(first + int64_t(pitch) * r, first, size_t(s.byte1 - s.byte0));
    }
  }
}

void FillRects(const PixelFormat& format, VideoFrame* frame, const ColorRect* rects, size_t count) {
  thread_local std::vector<Span> spans;
  thread_local std::vector<int> first;   // per row, where its spans begin in `starts`
  thread_local std::vector<int> starts;  // the plane's spans by first row, each row's in order
  thread_local std::vector<int> active;  // the spans over the current row, in order
  thread_local PatternRows patterns;
  spans.clear();
  for (size_t i = 0; i < count; ++i) {
    Span three[3];
    const int n = SpansOf(format, frame, rects[i], three);
    spans.insert(spans.end(), three, three + n);
  }
  const int row_bytes = frame->GetRowSize();
  for (const WritableFramePlane& p : WritablePlanesOf(format, *frame)) {
    const int plane = p.plane, rows = p.height;
    // A counting sort of the plane's spans by first row, keeping their order within a row.
    first.assign(size_t(rows) + 1, 0);
    int total = 0;
    for (const Span& s : spans) {
      if (s.plane == plane) ++first[size_t(s.row0) + 1], ++total;
    }
    if (total == 0) continue;
    for (int r = 0; r < rows; ++r) first[size_t(r) + 1] += first[size_t(r)];
    starts.resize(size_t(total));
    for (int i = 0; i < int(spans.size()); ++i) {
      const Span& s = spans[size_t(i)];
      if (s.plane == plane) starts[size_t(first[size_t(s.row0)]++)] = i;
    }
    // first[r] is now where row r + 1's spans begin.
    const int pitch = p.pitch;
    BYTE* base = p.data;
    active.clear();
    size_t next = 0;
    int ends = INT_MAX;  // the first row after one of the active spans
    // While the spans over a row are those over the row above, the row is a copy of that one
    // wherever they paint, which `lo` .. `hi` is when one of them covers it all. A span of
    // one byte alone is written again instead: a write that reads nothing costs less than a
    // copy once the frames no longer fit the caches.
    bool repeat = false;
    int lo = 0, hi = 0;
    for (int row = spans[size_t(starts[0])].row0;;) {
      bool changed = false;
      if (row >= ends) {
        active.erase(std::remove_if(active.begin(), active.end(),
                                    [&](int i) { return spans[size_t(i)].row1 <= row; }),
                     active.end());
        ends = INT_MAX;
        for (const int i : active) ends = std::min(ends, spans[size_t(i)].row1);
        changed = true;
      }
      for (; next < starts.size() && spans[size_t(starts[next])].row0 <= row; ++next) {
        const int i = starts[next];
        active.insert(std::lower_bound(active.begin(), active.end(), i), i);
        ends = std::min(ends, spans[size_t(i)].row1);
        changed = true;
      }
      if (active.empty()) {
        if (next == starts.size()) break;
        row = spans[size_t(starts[next])].row0;
        repeat = false;
        continue;
      }
      BYTE* line = base + int64_t(pitch) * row;
      if (repeat && !changed) {
        const Span& only = spans[size_t(active[0])];
        if (active.size() == 1 && only.period == 1) {
          std::memset(line + lo, only.pattern[0], size_t(hi - lo));  // writes, reads nothing
        } else {
          std::memcpy(line + lo, line - pitch + lo, size_t(hi - lo));
        }
        ++row;
        continue;
      }
      lo = INT_MAX, hi = 0;
      for (const int i : active) {
        const Span& s = spans[size_t(i)];
        lo = std::min(lo, s.byte0);
        hi = std::max(hi, s.byte1);
        const int bytes = s.byte1 - s.byte0;
        if (s.period == 1) {
          std::memset(line + s.byte0, s.pattern[0], size_t(bytes));
        } else {
          std::memcpy(line + s.byte0, patterns.Row(s, row_bytes), size_t(bytes));
        }
      }
      repeat = std::any_of(active.begin(), active.end(), [&](int i) {
        return spans[size_t(i)].byte0 <= lo && spans[size_t(i)].byte1 >= hi;
      });
      ++row;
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

ClipColour ArgReader::Colour(int i, const VideoInfo& vi) const {
  if (!Given(i)) return ConventionalColour(vi);
  ClipColour c;
  const std::string name = String(i, "");
  if (!ParseMatrix(name, &c)) {
    Fail("unknown matrix \"" + name +
         "\" (use Rec601, Rec709, Rec2020, PC.601, PC.709 or PC.2020)");
  }
  return vi.IsRGB() ? ConventionalColour(vi) : c;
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
  if (width % format.width_multiple() || height % format.height_multiple()) {
    Fail(std::string(format.name) + " needs a width that is a multiple of " +
         std::to_string(format.width_multiple()) + " and a height that is a multiple of " +
         std::to_string(format.height_multiple()) + ", not " + std::to_string(width) + "x" +
         std::to_string(height));
  }
  const std::string too_large = FrameTooLarge(format.pixel_type, width, height);
  if (!too_large.empty()) Fail(too_large);
}

}  // namespace qv::host
