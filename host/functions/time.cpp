// Time: frame rates, frame maps (Loop, FreezeFrame, Reverse, SelectEvery, DeleteFrame,
// DuplicateFrame, ChangeFPS), splices, Dissolve and the fades.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host/core/colour.h"
#include "host/core/frames.h"
#include "host/core/limits.h"
#include "host/core/params.h"
#include "host/functions/functions.h"
#include "host/functions/overlap.h"
#include "host/functions/samples.h"
#include "host/sources/sources.h"

namespace qv::host {
namespace {

constexpr int64_t kMaxFrames = 0x7FFFFFFF;

std::string Rate(const VideoInfo& vi) {
  return std::to_string(vi.fps_numerator) + "/" + std::to_string(vi.fps_denominator);
}

// How AssumeFPS and ChangeFPS take the rate: fps as one float, numerator and denominator
// as two ints, or another clip's; the named argument follows.
constexpr Params kAssumeFpsOfFloat{"cf[sync_audio]b", "clip fps sync_audio"};
constexpr Params kAssumeFpsOfInts{"cii[sync_audio]b", "clip numerator denominator sync_audio"};
constexpr Params kAssumeFpsOfClip{"cc[sync_audio]b", "clip like sync_audio"};
constexpr Params kChangeFpsOfFloat{"cf[linear]b", "clip fps linear"};
constexpr Params kChangeFpsOfInts{"cii[linear]b", "clip numerator denominator linear"};
constexpr Params kChangeFpsOfClip{"cc[linear]b", "clip like linear"};

// fps frames a second as a fraction; what is not one is refused, as fps=name would name it:
// a rate that is not positive, and one too slow or too fast to be held.
void RateOrRefuse(IScriptEnvironment* env, const char* fn, const char* name, double fps,
                  unsigned* num, unsigned* den) {
  if (RateOf(fps, 1, num, den)) return;
  if (!(fps > 0)) env->ThrowError("%s: %s must be positive, got %g", fn, name, fps);
  env->ThrowError("%s: %s %g is outside the rates a clip may have (0.001 to 1000000000 fps)", fn,
                  name, fps);
}

// Reads the rate of a call of one of those forms.
template <const Params& P>
void ReadRate(IScriptEnvironment* env, const char* fn, const Args<P>& args, unsigned* num,
              unsigned* den) {
  if constexpr (P.Has("like")) {
    const VideoInfo& other = args.template Get<P["like"]>().AsClip()->GetVideoInfo();
    *num = other.fps_numerator;
    *den = other.fps_denominator;
  } else if constexpr (P.Has("numerator")) {
    const int a = args.template Get<P["numerator"]>().AsInt();
    const int b = args.template Get<P["denominator"]>().AsInt();
    if (a <= 0 || b <= 0) {
      env->ThrowError("%s: the frame rate must be positive, got %d/%d", fn, a, b);
    }
    *num = unsigned(a);
    *den = unsigned(b);
  } else {
    RateOrRefuse(env, fn, "the frame rate", args.template Get<P["fps"]>().AsFloat(), num, den);
  }
}

// AssumeFPS: the same frames at another rate; with sync_audio the sound's rate changes
// with it, so that it stays with the picture.
template <const Params& P>
AVSValue CreateAssumeFPS(AVSValue args, void*, IScriptEnvironment* env) {
  const Args<P> a(args);
  PClip clip = a.template Get<P["clip"]>().AsClip();
  VideoInfo vi = clip->GetVideoInfo();
  unsigned num, den;
  ReadRate(env, "AssumeFPS", a, &num, &den);
  const bool sync = a.template Get<P["sync_audio"]>().AsBool(false);
  if (sync && vi.HasAudio() && vi.fps_numerator && vi.fps_denominator) {
    const long double rate = (long double)vi.audio_samples_per_second * num * vi.fps_denominator /
                             ((long double)den * vi.fps_numerator);
    if (!(rate >= 1 && rate <= 0x7FFFFFFF)) {
      env->ThrowError("AssumeFPS: the sound would play at %Lg Hz", rate);
    }
    vi.audio_samples_per_second = int(rate + 0.5L);
  }
  vi.SetFPS(num, den);
  class Assumed final : public GenericVideoFilter {
   public:
    Assumed(PClip c, const VideoInfo& v) : GenericVideoFilter(std::move(c)) { vi = v; }
  };
  return new Assumed(clip, vi);
}

// A clip whose frame n is its child's frame Source(n); the sound is the child's unless a
// subclass says otherwise.
class FrameMap : public GenericVideoFilter {
 public:
  using GenericVideoFilter::GenericVideoFilter;
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    return child->GetFrame(Source(std::clamp(n, 0, vi.num_frames - 1)), env);
  }
  bool GetParity(int n) override {
    return child->GetParity(Source(std::clamp(n, 0, vi.num_frames - 1)));
  }

 protected:
  virtual int Source(int n) const = 0;
};

// ChangeFPS: frames repeated or dropped to another rate, as FFmpeg's fps filter does: each
// input frame goes to the output frame nearest its time (halves up), and an output frame
// shows the last input frame that went to it or before. The sound is untouched, since the
// length stays. With linear, the frames dropped between the last one asked for and the next
// are asked for too (up to kLinearGap), so that a decoder reads on instead of seeking.
class ChangeFPS final : public FrameMap {
 public:
  static constexpr int kLinearGap = 10;

  ChangeFPS(PClip clip, unsigned num, unsigned den, bool linear)
      : FrameMap(std::move(clip)), linear_(linear) {
    const VideoInfo& in = child->GetVideoInfo();
    // Input frame k lands on output frame round(k * b_ / a_).
    a_ = int64_t(in.fps_numerator) * den;
    b_ = int64_t(in.fps_denominator) * num;
    vi.SetFPS(num, den);
    vi.num_frames = int(Frames(in, num, den));
  }

  // The frames of in at num/den fps, as many as cover its length; kMaxFrames + 1 for more
  // than a clip holds.
  static int64_t Frames(const VideoInfo& in, unsigned num, unsigned den) {
    const __int128 a = __int128(in.fps_numerator) * den, b = __int128(in.fps_denominator) * num;
    const __int128 frames = (__int128(in.num_frames) * b + a - 1) / a;  // within 2^96
    return frames > kMaxFrames ? kMaxFrames + 1 : int64_t(frames);
  }

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    const int k = Source(std::clamp(n, 0, vi.num_frames - 1));
    if (linear_) {
      const int last = last_.exchange(k);
      if (k - last > 1 && k - last <= kLinearGap) {
        for (int skipped = last + 1; skipped < k; ++skipped) child->GetFrame(skipped, env);
      }
    }
    return child->GetFrame(k, env);
  }

 private:
  int Source(int n) const override {
    // The largest k with k * b_ / a_ < n + 1/2.
    const int64_t k = ((2 * int64_t(n) + 1) * a_ - 1) / (2 * b_);
    return int(std::min<int64_t>(k, child->GetVideoInfo().num_frames - 1));
  }
  int64_t a_, b_;
  bool linear_;
  std::atomic<int> last_{-1};  // the input frame asked for last
};

template <const Params& P>
AVSValue CreateChangeFPS(AVSValue args, void*, IScriptEnvironment* env) {
  const Args<P> a(args);
  PClip clip = a.template Get<P["clip"]>().AsClip();
  const VideoInfo& vi = clip->GetVideoInfo();
  VideoFormat(env, "ChangeFPS", vi);
  unsigned num, den;
  ReadRate(env, "ChangeFPS", a, &num, &den);
  const bool linear = a.template Get<P["linear"]>().AsBool(true);
  if (vi.num_frames <= 0) env->ThrowError("ChangeFPS: the clip has no frames");
  const int64_t frames = ChangeFPS::Frames(vi, num, den);
  if (frames > kMaxFrames) {
    VideoInfo at = vi;
    at.SetFPS(num, den);
    env->ThrowError("ChangeFPS: %d frames at %s fps would be more than the %lld a clip holds at "
                    "%s fps",
                    vi.num_frames, Rate(vi).c_str(), (long long)kMaxFrames, Rate(at).c_str());
  }
  return new ChangeFPS(clip, num, den, linear);
}

// Loop(clip, times, start, end): frames start..end played times times (times < 0: as good as
// forever), the sound with them.
class Loop final : public FrameMap {
 public:
  Loop(PClip clip, int64_t times, int start, int end) : FrameMap(std::move(clip)), start_(start) {
    const VideoInfo& in = child->GetVideoInfo();
    length_ = end - start + 1;
    vi.num_frames =
        int(std::min<int64_t>(kMaxFrames, int64_t(in.num_frames) + (times - 1) * length_));
    times_ = times;
    if (vi.HasAudio()) {
      a_start_ = in.AudioSamplesFromFrames(start);
      a_length_ = in.AudioSamplesFromFrames(int64_t(end) + 1) - a_start_;
      // In 128 bits: a count past 64 bits is held at INT64_MAX, which the call refuses.
      const __int128 samples = __int128(in.num_audio_samples) + __int128(times - 1) * a_length_;
      vi.num_audio_samples = int64_t(std::min<__int128>(samples, INT64_MAX));
      if (vi.num_frames == kMaxFrames && vi.num_audio_samples < INT64_MAX) {
        vi.num_audio_samples = vi.AudioSamplesFromFrames(kMaxFrames);
      }
    }
  }
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override {
    auto* out = static_cast<uint8_t*>(buf);
    const int per = vi.BytesPerAudioSample();
    while (count > 0) {
      int64_t src, run;
      if (start < a_start_) {
        src = start;
        run = a_start_ - start;
      } else if (a_length_ > 0 && start < __int128(a_start_) + __int128(times_) * a_length_) {
        const int64_t into = (start - a_start_) % a_length_;
        src = a_start_ + into;
        run = a_length_ - into;
      } else {
        src = start - (times_ - 1) * a_length_;
        run = count;
      }
      run = std::min(run, count);
      child->GetAudio(out, src, run, env);
      out += run * per;
      start += run;
      count -= run;
    }
  }

 private:
  int Source(int n) const override {
    if (n < start_) return n;
    if (n < start_ + times_ * length_) return start_ + int((n - start_) % length_);
    return int(n - (times_ - 1) * length_);
  }
  int start_;
  int64_t length_, times_;
  int64_t a_start_ = 0, a_length_ = 0;
};

constexpr Params kLoop{"c[times]i[start]i[end]i", "clip times start end"};

AVSValue CreateLoop(AVSValue args, void*, IScriptEnvironment* env) {
  const Args<kLoop> a(args);
  PClip clip = a.Get<kLoop["clip"]>().AsClip();
  const VideoInfo& vi = clip->GetVideoInfo();
  VideoFormat(env, "Loop", vi);
  if (vi.num_frames <= 0) env->ThrowError("Loop: the clip has no frames");
  const int times = a.Get<kLoop["times"]>().AsInt(-1);
  const int start = a.Get<kLoop["start"]>().AsInt(0);
  const int end = a.Get<kLoop["end"]>().AsInt(vi.num_frames - 1);
  if (start < 0 || end >= vi.num_frames || start > end) {
    env->ThrowError("Loop: frames %d to %d are not a range of the clip's frames 0 to %d", start,
                    end, vi.num_frames - 1);
  }
  if (times == 0) {
    // The range played no times: cut out.
    if (start == 0 && end == vi.num_frames - 1) env->ThrowError("Loop: times=0 leaves no frames");
  }
  // times < 0 loops as good as forever: as often as the frame count allows.
  const int64_t length = int64_t(end) - start + 1;
  const int64_t t = times < 0 ? (kMaxFrames - vi.num_frames) / length + 1 : times;
  const int64_t frames = vi.num_frames + (t - 1) * length;  // within 2^62
  if (frames > kMaxFrames) {
    env->ThrowError(
        "Loop: frames %d to %d played %d times make %lld frames, more than a clip "
        "holds (%lld)",
        start, end, times, (long long)frames, (long long)kMaxFrames);
  }
  return new Loop(clip, t, start, end);
}

// FreezeFrame(clip, first, last, source): frames first..last all show frame source.
class FreezeFrame final : public FrameMap {
 public:
  FreezeFrame(PClip clip, int first, int last, int source)
      : FrameMap(std::move(clip)), first_(first), last_(last), source_(source) {}

 private:
  int Source(int n) const override { return n >= first_ && n <= last_ ? source_ : n; }
  int first_, last_, source_;
};

constexpr Params kFreezeFrame{"ciii", "clip first last source"};

AVSValue CreateFreezeFrame(AVSValue args, void*, IScriptEnvironment* env) {
  const Args<kFreezeFrame> a(args);
  PClip clip = a.Get<kFreezeFrame["clip"]>().AsClip();
  const VideoInfo& vi = clip->GetVideoInfo();
  VideoFormat(env, "FreezeFrame", vi);
  const int first = a.Get<kFreezeFrame["first"]>().AsInt();
  const int last = a.Get<kFreezeFrame["last"]>().AsInt();
  const int source = a.Get<kFreezeFrame["source"]>().AsInt();
  const int top = vi.num_frames - 1;
  if (first < 0 || last > top || first > last || source < 0 || source > top) {
    env->ThrowError("FreezeFrame: frames %d to %d and source %d must lie in the clip's 0 to %d",
                    first, last, source, top);
  }
  return new FreezeFrame(clip, first, last, source);
}

// Reverse: the last frame first, the sound backwards.
class Reverse final : public FrameMap {
 public:
  using FrameMap::FrameMap;
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override {
    ServeAudio(vi, buf, start, count, [&](void* out, int64_t s, int64_t c) {
      // Samples s .. s + c - 1 backwards are the child's N - s - c .. N - s - 1 reversed.
      child->GetAudio(out, vi.num_audio_samples - s - c, c, env);
      const int per = vi.BytesPerAudioSample();
      auto* p = static_cast<uint8_t*>(out);
      uint8_t tmp[64];
      for (int64_t i = 0, j = c - 1; i < j; ++i, --j) {
        std::memcpy(tmp, p + i * per, size_t(per));
        std::memcpy(p + i * per, p + j * per, size_t(per));
        std::memcpy(p + j * per, tmp, size_t(per));
      }
    });
  }

 private:
  int Source(int n) const override { return vi.num_frames - 1 - n; }
};

// SelectEvery(clip, cycle, offsets...): of every cycle frames, those at the offsets.
class SelectEvery final : public FrameMap {
 public:
  SelectEvery(PClip clip, int cycle, std::vector<int> offsets)
      : FrameMap(std::move(clip)), cycle_(cycle), offsets_(std::move(offsets)) {
    vi.num_frames = int(Frames(child->GetVideoInfo().num_frames, cycle_, offsets_));
  }

  // Of n frames, those at the offsets of every cycle, in order: the last cycle, cut short by
  // the clip's end, gives those before the first offset past it.
  static int64_t Frames(int n, int cycle, const std::vector<int>& offsets) {
    int64_t count = int64_t(n / cycle) * int64_t(offsets.size());
    for (int off : offsets) {
      if (int64_t(n / cycle) * cycle + off >= n) break;
      ++count;
    }
    return count;
  }

 private:
  int Source(int n) const override {
    const int k = int(offsets_.size());
    return int(std::min<int64_t>(int64_t(n / k) * cycle_ + offsets_[size_t(n % k)],
                                 child->GetVideoInfo().num_frames - 1));
  }
  int cycle_;
  std::vector<int> offsets_;
};

constexpr Params kSelectEvery{"cii*", "clip cycle offsets"};

AVSValue CreateSelectEvery(AVSValue args, void*, IScriptEnvironment* env) {
  const Args<kSelectEvery> a(args);
  PClip clip = a.Get<kSelectEvery["clip"]>().AsClip();
  VideoFormat(env, "SelectEvery", clip->GetVideoInfo());
  const int cycle = a.Get<kSelectEvery["cycle"]>().AsInt();
  if (cycle <= 0) env->ThrowError("SelectEvery: the cycle must be positive, got %d", cycle);
  std::vector<int> offsets;
  const AVSValue& given = a.Get<kSelectEvery["offsets"]>();
  for (int i = 0; i < given.ArraySize(); ++i) {
    const int off = given[i].AsInt();
    if (off < 0 || off >= cycle) {
      env->ThrowError("SelectEvery: offset %d is outside the cycle of %d frames", off, cycle);
    }
    offsets.push_back(off);
  }
  if (offsets.empty()) offsets.push_back(0);
  const int n = clip->GetVideoInfo().num_frames;
  if (n < 1) env->ThrowError("SelectEvery: the clip has no frames");
  const int64_t frames = SelectEvery::Frames(n, cycle, offsets);
  if (frames == 0) {
    env->ThrowError("SelectEvery: offset %d of a cycle of %d frames is past the clip's last frame "
                    "%d, so no frame is selected",
                    offsets[0], cycle, n - 1);
  }
  if (frames > kMaxFrames) {
    env->ThrowError("SelectEvery: %zu offsets of every %d of %d frames make %lld frames, more than "
                    "a clip holds (%lld)",
                    offsets.size(), cycle, n, (long long)frames, (long long)kMaxFrames);
  }
  return new SelectEvery(clip, cycle, std::move(offsets));
}

// DeleteFrame and DuplicateFrame: the listed frames of the input left out or shown twice.
class FrameList final : public FrameMap {
 public:
  FrameList(PClip clip, std::vector<int> sources)
      : FrameMap(std::move(clip)), sources_(std::move(sources)) {
    vi.num_frames = int(sources_.size());
  }

 private:
  int Source(int n) const override { return sources_[size_t(n)]; }
  std::vector<int> sources_;
};

constexpr Params kFrameList{"ci+", "clip frames"};

template <bool duplicate>
AVSValue CreateFrameList(AVSValue args, void*, IScriptEnvironment* env) {
  const char* fn = duplicate ? "DuplicateFrame" : "DeleteFrame";
  const Args<kFrameList> a(args);
  PClip clip = a.Get<kFrameList["clip"]>().AsClip();
  const VideoInfo& vi = clip->GetVideoInfo();
  VideoFormat(env, fn, vi);
  std::vector<int> times(size_t(std::max(vi.num_frames, 0)), 1);
  const AVSValue& frames = a.Get<kFrameList["frames"]>();
  for (int i = 0; i < frames.ArraySize(); ++i) {
    const int f = frames[i].AsInt();
    if (f < 0 || f >= vi.num_frames) {
      env->ThrowError("%s: frame %d is not one of the clip's frames 0 to %d", fn, f,
                      vi.num_frames - 1);
    }
    if (duplicate) {
      ++times[size_t(f)];
    } else {
      times[size_t(f)] = 0;
    }
  }
  std::vector<int> sources;
  for (int f = 0; f < vi.num_frames; ++f) {
    for (int k = 0; k < times[size_t(f)]; ++k) sources.push_back(f);
  }
  if (sources.empty()) env->ThrowError("%s: no frames are left", fn);
  if (sources.size() > size_t(kMaxFrames)) env->ThrowError("%s: too many frames", fn);
  return new FrameList(clip, std::move(sources));
}

// ---- Clips one after another ----------------------------------------------------------------

// The format every clip of a splice or dissolve must share; a clip without sound counts as
// silence in the others' sound format.
// With audio_only, clips without video (all of them) are joined by their sound.
VideoInfo JoinedFormat(IScriptEnvironment* env, const char* fn, const std::vector<PClip>& clips,
                       bool audio_only = false) {
  VideoInfo vi = clips[0]->GetVideoInfo();
  for (size_t i = 0; audio_only && i < clips.size(); ++i) {
    if (clips[i]->GetVideoInfo().HasVideo() != vi.HasVideo()) {
      env->ThrowError("%s: clip %zu %s video, clip 1 %s", fn, i + 1,
                      vi.HasVideo() ? "has no" : "has", vi.HasVideo() ? "has" : "has none");
    }
  }
  for (size_t i = 0; i < clips.size() && !(audio_only && !vi.HasVideo()); ++i) {
    const PixelFormat& f = VideoFormat(env, fn, vi);
    const VideoInfo& c = clips[i]->GetVideoInfo();
    const PixelFormat& cf = VideoFormat(env, fn, c);
    if (c.width != vi.width || c.height != vi.height || &cf != &f) {
      env->ThrowError("%s: clip %zu is %dx%d %s, clip 1 is %dx%d %s; resize or convert it first",
                      fn, i + 1, c.width, c.height, cf.name, vi.width, vi.height, f.name);
    }
    if (uint64_t(c.fps_numerator) * vi.fps_denominator !=
        uint64_t(vi.fps_numerator) * c.fps_denominator) {
      env->ThrowError("%s: clip %zu runs at %s fps, clip 1 at %s; use AssumeFPS or ChangeFPS first",
                      fn, i + 1, Rate(c).c_str(), Rate(vi).c_str());
    }
    if (i > 0) {
      WarnMixedColour(fn, clips[0], "clip 1", clips[i], ("clip " + std::to_string(i + 1)).c_str());
    }
  }
  const VideoInfo* sound = nullptr;
  for (size_t i = 0; i < clips.size(); ++i) {
    const VideoInfo& c = clips[i]->GetVideoInfo();
    if (!c.HasAudio()) continue;
    if (!sound) {
      sound = &c;
      continue;
    }
    if (c.audio_samples_per_second != sound->audio_samples_per_second ||
        c.nchannels != sound->nchannels || c.sample_type != sound->sample_type) {
      env->ThrowError(
          "%s: clip %zu's sound is %s; another's is %s; use ResampleAudio, ConvertAudioTo... or "
          "ConvertToMono first",
          fn, i + 1, SoundText(c).c_str(), SoundText(*sound).c_str());
    }
  }
  if (sound) {
    vi.audio_samples_per_second = sound->audio_samples_per_second;
    vi.nchannels = sound->nchannels;
    vi.sample_type = sound->sample_type;
  }
  vi.num_audio_samples = 0;
  return vi;
}

// One clip's part of a joined clip: where its frames and samples start, and how many
// samples it contributes (its own, or as many as its frames last).
struct Part {
  PClip clip;
  int64_t first_frame = 0, frames = 0;
  int64_t first_sample = 0, samples = 0;
  int64_t own_samples = 0;  // the samples the clip holds (0 for a clip without sound)
};

// Reads samples [start, start + count) of one part into out: its own sound, silence after it
// or where it has none.
void PartAudio(const VideoInfo& vi, const Part& p, void* out, int64_t start, int64_t count,
               IScriptEnvironment* env) {
  const int per = vi.BytesPerAudioSample();
  auto* o = static_cast<uint8_t*>(out);
  const int64_t inside = std::clamp<int64_t>(p.own_samples - start, 0, count);
  if (inside > 0) p.clip->GetAudio(o, start, inside, env);
  if (inside < count) FillSilence(vi, o + inside * per, count - inside);
}

int64_t SamplesOfFrames(const VideoInfo& vi, int64_t frames) {
  if (!vi.HasAudio() || vi.fps_numerator == 0) return 0;
  // In 128 bits: frames, rate and denominator may each be large.
  const __int128 samples =
      __int128(frames) * vi.audio_samples_per_second * vi.fps_denominator / vi.fps_numerator;
  return int64_t(std::min<__int128>(samples, INT64_MAX));
}

// UnalignedSplice and AlignedSplice (+ and ++): the clips one after another. Aligned, each
// clip's sound is cut or padded with silence to its picture's length; clips of sound alone are
// joined by their sound either way.
class Splice final : public IClip, public ColourClip {
 public:
  Splice(std::vector<PClip> clips, const VideoInfo& format, bool aligned) : vi_(format) {
    int64_t frame = 0, sample = 0;
    for (PClip& c : clips) {
      const VideoInfo& ci = c->GetVideoInfo();
      Part p;
      p.clip = c;
      p.first_frame = frame;
      p.frames = ci.num_frames;
      p.first_sample = sample;
      p.own_samples = ci.HasAudio() ? ci.num_audio_samples : 0;
      // Sound alone (a music file) has no frames to align to: all of it is joined.
      p.samples = (aligned && ci.HasVideo()) || !ci.HasAudio() ? SamplesOfFrames(vi_, ci.num_frames)
                                                               : p.own_samples;
      frame += p.frames;
      // Past 64 bits the count is held at INT64_MAX, which the call refuses.
      if (__builtin_add_overflow(sample, p.samples, &sample)) sample = INT64_MAX;
      parts_.push_back(std::move(p));
    }
    vi_.num_frames = int(std::min<int64_t>(frame, kMaxFrames));
    vi_.num_audio_samples = vi_.HasAudio() ? sample : 0;
  }
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    const Part& p = PartOfFrame(n);
    return p.clip->GetFrame(int(std::clamp<int64_t>(n - p.first_frame, 0, p.frames - 1)), env);
  }
  bool GetParity(int n) override {
    const Part& p = PartOfFrame(n);
    return p.clip->GetParity(int(std::clamp<int64_t>(n - p.first_frame, 0, p.frames - 1)));
  }
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override {
    if (!vi_.HasAudio()) return;
    ServeAudio(vi_, buf, start, count, [&](void* out, int64_t s, int64_t c) {
      auto* o = static_cast<uint8_t*>(out);
      const int per = vi_.BytesPerAudioSample();
      for (const Part& p : parts_) {
        const int64_t lo = std::max(s, p.first_sample),
                      hi = std::min(s + c, p.first_sample + p.samples);
        if (lo >= hi) continue;
        PartAudio(vi_, p, o + (lo - s) * per, lo - p.first_sample, hi - lo, env);
      }
    });
  }
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }
  ClipColour OwnColour() override { return ColourOf(parts_[0].clip); }

 private:
  const Part& PartOfFrame(int n) const {
    for (const Part& p : parts_) {
      if (n < p.first_frame + p.frames) return p;
    }
    return parts_.back();
  }
  VideoInfo vi_;
  std::vector<Part> parts_;
};

constexpr Params kSplice{"c+", "clips"};

template <bool aligned>
AVSValue CreateSplice(AVSValue args, void*, IScriptEnvironment* env) {
  const char* fn = aligned ? "AlignedSplice" : "UnalignedSplice";
  const AVSValue& given = Args<kSplice>(args).Get<kSplice["clips"]>();
  std::vector<PClip> clips;
  for (int i = 0; i < given.ArraySize(); ++i) clips.push_back(given[i].AsClip());
  const VideoInfo vi = JoinedFormat(env, fn, clips, true);
  int64_t frames = 0;
  for (const PClip& c : clips) frames += c->GetVideoInfo().num_frames;
  if (!FrameCountProblem(frames).empty()) {
    env->ThrowError("%s: %zu clips joined: %s", fn, clips.size(),
                    FrameCountProblem(frames).c_str());
  }
  return new Splice(std::move(clips), vi, aligned);
}

// Blends two frames of one format: out = a * (256 - w) / 256 + b * w / 256, rounded.
void BlendFrames(const VideoFrame& a, const VideoFrame& b, int w, const PixelFormat& format,
                 VideoFrame* out) {
  const PlaneList<FramePlane> from_a = PlanesOf(format, a), from_b = PlanesOf(format, b);
  const PlaneList<WritableFramePlane> to = WritablePlanesOf(format, *out);
  for (int i = 0; i < to.size(); ++i) {
    for (int r = 0; r < to[i].height; ++r) {
      const BYTE* pa = from_a[i].Row(r);
      const BYTE* pb = from_b[i].Row(r);
      BYTE* po = to[i].Row(r);
      for (int x = 0; x < to[i].row_size; ++x)
        po[x] = BYTE((pa[x] * (256 - w) + pb[x] * w + 128) >> 8);
    }
  }
}

// Dissolve of two clips: the last `overlap` frames of a blend into the first of b, the sound
// crossfaded over as many samples.
class Dissolve final : public IClip, public ColourClip {
 public:
  Dissolve(PClip a, PClip b, const VideoInfo& format, int overlap, OverlapMixer mix)
      : vi_(format), overlap_(overlap), mix_(std::move(mix)) {
    a_.clip = std::move(a);
    b_.clip = std::move(b);
    const VideoInfo& ai = a_.clip->GetVideoInfo();
    const VideoInfo& bi = b_.clip->GetVideoInfo();
    a_.frames = ai.num_frames;
    b_.frames = bi.num_frames;
    b_.first_frame = a_.frames - overlap;
    a_.own_samples = ai.HasAudio() ? ai.num_audio_samples : 0;
    b_.own_samples = bi.HasAudio() ? bi.num_audio_samples : 0;
    a_.samples = ai.HasAudio() ? a_.own_samples : SamplesOfFrames(vi_, a_.frames);
    b_.samples = bi.HasAudio() ? b_.own_samples : SamplesOfFrames(vi_, b_.frames);
    fade_samples_ = std::min({SamplesOfFrames(vi_, overlap), a_.samples, b_.samples});
    b_.first_sample = a_.samples - fade_samples_;
    vi_.num_frames = int(std::min<int64_t>(kMaxFrames, a_.frames + b_.frames - overlap));
    int64_t samples;
    if (__builtin_add_overflow(b_.first_sample, b_.samples, &samples)) samples = INT64_MAX;
    vi_.num_audio_samples = vi_.HasAudio() ? samples : 0;
    format_ = PixelFormatOf(vi_.pixel_type);
  }
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    n = std::clamp(n, 0, vi_.num_frames - 1);
    if (n < b_.first_frame) return a_.clip->GetFrame(n, env);
    if (n >= a_.frames) return b_.clip->GetFrame(int(n - b_.first_frame), env);
    const int i = int(n - b_.first_frame);  // 0 .. overlap - 1
    PVideoFrame fa = a_.clip->GetFrame(n, env), fb = b_.clip->GetFrame(i, env);
    PVideoFrame out = env->NewVideoFrame(vi_);
    if (mix_) {
      mix_(*fa, *fb, i, overlap_, out.get());
      return out;
    }
    const int w = int((int64_t(i + 1) * 256 + (overlap_ + 1) / 2) / (overlap_ + 1));
    BlendFrames(*fa, *fb, w, *format_, out.get());
    return out;
  }
  bool GetParity(int n) override {
    return n < b_.first_frame ? a_.clip->GetParity(n) : b_.clip->GetParity(int(n - b_.first_frame));
  }
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override {
    if (!vi_.HasAudio()) return;
    ServeAudio(vi_, buf, start, count, [&](void* out, int64_t s, int64_t c) {
      const int per = vi_.BytesPerAudioSample();
      const int ch = vi_.nchannels;
      auto* o = static_cast<uint8_t*>(out);
      // Before the crossfade, a alone; after it, b alone; in it, both weighted.
      const int64_t fade_end = b_.first_sample + fade_samples_;
      const int64_t a_end = std::min(s + c, b_.first_sample);
      if (a_end > s) PartAudio(vi_, a_, o, s, a_end - s, env);
      const int64_t b_from = std::max(s, fade_end);
      if (s + c > b_from) {
        PartAudio(vi_, b_, o + (b_from - s) * per, b_from - b_.first_sample, s + c - b_from, env);
      }
      const int64_t lo = std::max(s, b_.first_sample), hi = std::min(s + c, fade_end);
      if (lo >= hi) return;
      const int64_t n = hi - lo;
      std::vector<uint8_t> ra(size_t(n * per)), rb(size_t(n * per));
      PartAudio(vi_, a_, ra.data(), lo, n, env);
      PartAudio(vi_, b_, rb.data(), lo - b_.first_sample, n, env);
      std::vector<double> da(size_t(n * ch)), db(size_t(n * ch));
      LoadSamples(vi_.sample_type, ra.data(), n * ch, da.data());
      LoadSamples(vi_.sample_type, rb.data(), n * ch, db.data());
      for (int64_t k = 0; k < n; ++k) {
        const double t = double(lo + k - b_.first_sample + 1) / double(fade_samples_ + 1);
        for (int j = 0; j < ch; ++j) {
          const size_t at = size_t(k * ch + j);
          da[at] = da[at] * (1 - t) + db[at] * t;
        }
      }
      StoreSamples(vi_.sample_type, da.data(), n * ch, o + (lo - s) * per);
    });
  }
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }
  ClipColour OwnColour() override { return ColourOf(a_.clip); }

 private:
  VideoInfo vi_;
  int overlap_;
  OverlapMixer mix_;  // empty: the blend of Dissolve
  Part a_, b_;
  int64_t fade_samples_ = 0;
  const PixelFormat* format_ = nullptr;
};

// Dissolve and the fades count the frames of a clip without video at `fps` (24 unless
// given); a clip with video counts its own, and fps, if given, must be its rate.
PClip CountedInFrames(IScriptEnvironment* env, const char* fn, PClip clip, const AVSValue& fps_arg,
                      size_t index) {
  const VideoInfo& vi = clip->GetVideoInfo();
  const double fps = fps_arg.AsFloat(24.0);
  unsigned num, den;
  RateOrRefuse(env, fn, "fps", fps, &num, &den);
  if (vi.HasVideo()) {
    if (fps_arg.Defined() &&
        uint64_t(num) * vi.fps_denominator != uint64_t(vi.fps_numerator) * den) {
      env->ThrowError(
          "%s: fps=%g counts the frames of a clip without video; clip %zu has video at %s fps", fn,
          fps, index, Rate(vi).c_str());
    }
    return clip;
  }
  if (!vi.HasAudio()) env->ThrowError("%s: clip %zu has neither video nor sound", fn, index);
  // The sound alone, as frames of 1/fps seconds, the last one partly filled.
  class Timed final : public GenericVideoFilter {
   public:
    Timed(PClip c, unsigned n, unsigned d) : GenericVideoFilter(std::move(c)) {
      vi.SetFPS(n, d);
      const long double per_frame = (long double)vi.audio_samples_per_second * d / n;
      vi.num_frames = int(std::min<long double>(
          kMaxFrames, std::ceil((long double)vi.num_audio_samples / per_frame)));
    }
  };
  return new Timed(clip, num, den);
}

PClip DissolveAll(IScriptEnvironment* env, const char* fn, std::vector<PClip> clips, int overlap,
                  const AVSValue& fps, const OverlapMixer& mix = nullptr) {
  for (size_t i = 0; i < clips.size(); ++i) {
    clips[i] = CountedInFrames(env, fn, clips[i], fps, i + 1);
  }
  const VideoInfo vi = JoinedFormat(env, fn, clips, true);
  if (overlap < 0) env->ThrowError("%s: the overlap must not be negative, got %d", fn, overlap);
  PClip out = clips[0];
  for (size_t i = 1; i < clips.size(); ++i) {
    const int na = out->GetVideoInfo().num_frames, nb = clips[i]->GetVideoInfo().num_frames;
    if (overlap > na || overlap > nb) {
      env->ThrowError("%s: the overlap of %d frames is longer than clip %zu (%d frames)", fn,
                      overlap, overlap > na ? i : i + 1, overlap > na ? na : nb);
    }
    const int64_t frames = int64_t(na) + nb - overlap;
    if (!FrameCountProblem(frames).empty()) {
      env->ThrowError("%s: clips 1 to %zu joined: %s", fn, i + 1,
                      FrameCountProblem(frames).c_str());
    }
    out = new Dissolve(out, clips[i], vi, overlap, mix);
  }
  return out;
}

constexpr Params kDissolve{"c+i[fps]f", "clips overlap fps"};

AVSValue CreateDissolve(AVSValue args, void*, IScriptEnvironment* env) {
  const Args<kDissolve> a(args);
  const AVSValue& given = a.Get<kDissolve["clips"]>();
  std::vector<PClip> clips;
  for (int i = 0; i < given.ArraySize(); ++i) clips.push_back(given[i].AsClip());
  return DissolveAll(env, "Dissolve", std::move(clips), a.Get<kDissolve["overlap"]>().AsInt(),
                     a.Get<kDissolve["fps"]>());
}

// A clip of one colour and silence, in another clip's format.
class Solid final : public IClip, public ColourClip {
 public:
  Solid(const VideoInfo& like, const ClipColour& colour, int frames, Color color)
      : vi_(like), colour_(colour), color_(color) {
    vi_.num_frames = frames;
    vi_.num_audio_samples = SamplesOfFrames(vi_, frames);
  }
  PVideoFrame GetFrame(int, IScriptEnvironment* env) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!frame_) {
      frame_ = env->NewVideoFrame(vi_);
      FillRect(*PixelFormatOf(vi_.pixel_type), frame_.get(), 0, 0, vi_.width, vi_.height, color_);
    }
    return frame_;
  }
  bool GetParity(int) override { return false; }
  void GetAudio(void* buf, int64_t, int64_t count, IScriptEnvironment*) override {
    if (vi_.HasAudio()) FillSilence(vi_, buf, count);
  }
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }
  ClipColour OwnColour() override { return colour_; }

 private:
  VideoInfo vi_;
  ClipColour colour_;
  Color color_;
  std::mutex mutex_;
  PVideoFrame frame_;
};

// FadeIn, FadeOut, FadeIO and their 0 and 2 forms: a dissolve from or to a colour (black by
// default) over num_frames, the sound from or to silence; the plain forms add one frame of the
// colour, the 2 forms two, the 0 forms none.
struct FadeKind {
  const char* name;
  bool in, out;
  int extra;
};

constexpr Params kFade{"ci[color]i[fps]f", "clip num_frames color fps"};

AVSValue CreateFade(AVSValue args, void* user, IScriptEnvironment* env) {
  const FadeKind& k = *static_cast<const FadeKind*>(user);
  const Args<kFade> a(args);
  const AVSValue& fps = a.Get<kFade["fps"]>();
  PClip clip = CountedInFrames(env, k.name, a.Get<kFade["clip"]>().AsClip(), fps, 1);
  const VideoInfo& vi = clip->GetVideoInfo();
  const int n = a.Get<kFade["num_frames"]>().AsInt();
  if (n < 0) env->ThrowError("%s: num_frames must not be negative, got %d", k.name, n);
  if (n > vi.num_frames) {
    env->ThrowError("%s: %d frames of fading are more than the clip's %d", k.name, n,
                    vi.num_frames);
  }
  const ClipColour colour = ColourOf(clip);
  const Color color = ColorFromRgb(uint32_t(a.Get<kFade["color"]>().AsInt(0)), colour);
  if (n + k.extra == 0) return clip;
  PClip solid = new Solid(vi, colour, n + k.extra, color);
  if (k.in) clip = DissolveAll(env, k.name, {solid, clip}, n, fps);
  if (k.out) clip = DissolveAll(env, k.name, {clip, solid}, n, fps);
  return clip;
}

constexpr Params kReverse{"c", "clip"};

constexpr FadeKind kFades[] = {
    {"FadeIn", true, false, 1},  {"FadeIn0", true, false, 0},  {"FadeIn2", true, false, 2},
    {"FadeOut", false, true, 1}, {"FadeOut0", false, true, 0}, {"FadeOut2", false, true, 2},
    {"FadeIO", true, true, 1},   {"FadeIO0", true, true, 0},   {"FadeIO2", true, true, 2},
};

}  // namespace

PClip Overlap(IScriptEnvironment* env, const char* fn, PClip a, PClip b, int overlap,
              OverlapMixer mix) {
  return DissolveAll(env, fn, {std::move(a), std::move(b)}, overlap, AVSValue(), mix);
}

void RegisterTimeFunctions(Environment& env) {
  env.AddFunction("AssumeFPS", kAssumeFpsOfFloat.signature(), CreateAssumeFPS<kAssumeFpsOfFloat>,
                  nullptr);
  env.AddFunction("AssumeFPS", kAssumeFpsOfInts.signature(), CreateAssumeFPS<kAssumeFpsOfInts>,
                  nullptr);
  env.AddFunction("AssumeFPS", kAssumeFpsOfClip.signature(), CreateAssumeFPS<kAssumeFpsOfClip>,
                  nullptr);
  env.AddFunction("ChangeFPS", kChangeFpsOfFloat.signature(), CreateChangeFPS<kChangeFpsOfFloat>,
                  nullptr);
  env.AddFunction("ChangeFPS", kChangeFpsOfInts.signature(), CreateChangeFPS<kChangeFpsOfInts>,
                  nullptr);
  env.AddFunction("ChangeFPS", kChangeFpsOfClip.signature(), CreateChangeFPS<kChangeFpsOfClip>,
                  nullptr);
  env.AddFunction("Loop", kLoop.signature(), CreateLoop, nullptr);
  env.AddFunction("FreezeFrame", kFreezeFrame.signature(), CreateFreezeFrame, nullptr);
  env.AddFunction(
      "Reverse", kReverse.signature(),
      [](AVSValue args, void*, IScriptEnvironment* e) -> AVSValue {
        PClip clip = Args<kReverse>(args).Get<kReverse["clip"]>().AsClip();
        VideoFormat(e, "Reverse", clip->GetVideoInfo());
        return new Reverse(clip);
      },
      nullptr);
  env.AddFunction("SelectEvery", kSelectEvery.signature(), CreateSelectEvery, nullptr);
  env.AddFunction("DeleteFrame", kFrameList.signature(), CreateFrameList<false>, nullptr);
  env.AddFunction("DuplicateFrame", kFrameList.signature(), CreateFrameList<true>, nullptr);
  env.AddFunction("UnalignedSplice", kSplice.signature(), CreateSplice<false>, nullptr);
  env.AddFunction("AlignedSplice", kSplice.signature(), CreateSplice<true>, nullptr);
  env.AddFunction("Dissolve", kDissolve.signature(), CreateDissolve, nullptr);
  for (const FadeKind& k : kFades) {
    env.AddFunction(k.name, kFade.signature(), CreateFade, const_cast<FadeKind*>(&k));
  }
}

}  // namespace qv::host
