// Sound: sample formats, channels, mixing, levels, delay.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host/core/formats.h"
#include "host/core/limits.h"
#include "host/core/params.h"
#include "host/functions/functions.h"
#include "host/functions/samples.h"

namespace qv::host {
namespace {

// Returns the clip's own info after refusing a clip without sound, so the calls after it can
// divide by or index with the channel count. The reference is not a copy: a caller must keep its
// own PClip for as long as it reads the result.
const VideoInfo& WithSound(IScriptEnvironment* env, const char* fn, PClip clip) {
  const VideoInfo& vi = clip->GetVideoInfo();
  if (!vi.HasAudio() || vi.nchannels <= 0) env->ThrowError("%s: the clip has no sound", fn);
  return vi;
}

// A filter that makes each requested run of samples from the child's same run, through
// doubles: Process gets count frames of the child's channels and fills count of its own.
class SoundMap : public GenericVideoFilter {
 public:
  using GenericVideoFilter::GenericVideoFilter;
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override {
    const VideoInfo& in = child->GetVideoInfo();
    // Working in runs keeps the buffers small whatever the request: a count of 10000 is made as
    // 4096, 4096 and 1808 frames.
    constexpr int64_t kRun = 4096;
    std::vector<uint8_t> raw;
    std::vector<double> from, to;
    auto* out = static_cast<uint8_t*>(buf);
    for (int64_t done = 0; done < count; done += kRun) {
      const int64_t n = std::min(kRun, count - done);
      raw.resize(size_t(n * in.BytesPerAudioSample()));
      ServeAudio(in, raw.data(), start + done, n,
                 [&](void* o, int64_t s, int64_t c) { child->GetAudio(o, s, c, env); });
      from.resize(size_t(n * in.nchannels));
      // Sized by this filter's channel count, not the child's: Channels gives out a different
      // number of channels than it reads.
      to.resize(size_t(n * vi.nchannels));
      LoadSamples(in.sample_type, raw.data(), n * in.nchannels, from.data());
      // Process gets the absolute position of the run, not its offset in the request, because Mix
      // must read its second clip at the same place.
      Process(from.data(), to.data(), n, start + done, env);
      // The offset into the caller's buffer counts in the output's frame size, which differs from
      // the child's after a change of type or channels.
      StoreSamples(vi.sample_type, to.data(), n * vi.nchannels,
                   out + done * vi.BytesPerAudioSample());
    }
  }

 protected:
  virtual void Process(const double* in, double* out, int64_t count, int64_t start,
                       IScriptEnvironment* env) = 0;
};

// ConvertAudioTo8bit ... ConvertAudioToFloat.
// Between integer types the bits shift (narrowing drops the low bits, as FFmpeg does);
// to and from float they scale by 2^(bits-1), rounded and clipped.
class ConvertSamples final : public SoundMap {
 public:
  // Rate, channel count and length stay as the base class took them from the child.
  ConvertSamples(PClip clip, int sample_type) : SoundMap(std::move(clip)) {
    vi.sample_type = sample_type;
  }
  // The integer path works on bytes and skips the doubles, since rounding there would give other
  // results: 16-bit 0x12FF becomes 8-bit 0x92 by dropping the low byte, where rounding would give
  // 0x93.
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override {
    const VideoInfo& in = child->GetVideoInfo();
    if (in.sample_type == SAMPLE_FLOAT || vi.sample_type == SAMPLE_FLOAT) {
      SoundMap::GetAudio(buf, start, count, env);
      return;
    }
    const int from = in.BytesPerChannelSample(), to = vi.BytesPerChannelSample();
    std::vector<uint8_t> raw(size_t(count * in.BytesPerAudioSample()));
    ServeAudio(in, raw.data(), start, count,
               [&](void* o, int64_t s, int64_t c) { child->GetAudio(o, s, c, env); });
    auto* out = static_cast<uint8_t*>(buf);
    for (int64_t i = 0; i < count * in.nchannels; ++i) {
      // The sample as a 32-bit value, its top byte the sample's top byte.
      const uint8_t* p = &raw[size_t(i * from)];
      uint32_t v = 0;
      // Bytes are little-endian and are placed against the top of v. The 16-bit value 0x1234
      // becomes 0x12340000, and written as 24-bit it gives 0x123400.
      for (int b = 0; b < from; ++b) v |= uint32_t(p[b]) << (8 * (4 - from + b));
      // Flipping the top bit moves between unsigned and signed form, so the 8-bit silence 0x80
      // becomes 0. The flip for an 8-bit output does the reverse.
      if (from == 1) v ^= 0x80000000u;  // unsigned 8-bit
      if (to == 1) v ^= 0x80000000u;
      for (int b = 0; b < to; ++b) out[i * to + b] = uint8_t(v >> (8 * (4 - to + b)));
    }
  }

 private:
  // Reached on the float path alone. Loading and storing do the scaling there, so the values pass
  // through as they are.
  void Process(const double* in, double* out, int64_t count, int64_t,
               IScriptEnvironment*) override {
    std::copy(in, in + count * vi.nchannels, out);
  }
};

// The functions that take a clip alone.
constexpr Params kClipAlone{"c", "clip"};

// user is the SampleFormat given at registration, which lets one function serve all five
// conversions.
AVSValue CreateConvertSamples(AVSValue args, void* user, IScriptEnvironment* env) {
  const auto* f = static_cast<const SampleFormat*>(user);
  PClip clip = Args<kClipAlone>(args).Get<kClipAlone["clip"]>().AsClip();
  const std::string fn =
      std::string("ConvertAudioTo") + (f->sample_type == SAMPLE_FLOAT ? "Float" : f->name);
  const VideoInfo& vi = WithSound(env, fn.c_str(), clip);
  // A clip already in the wanted type comes back without a filter, so ConvertSamples does not meet
  // equal types.
  if (vi.sample_type == f->sample_type) return clip;
  return new ConvertSamples(clip, f->sample_type);
}

// Channels picked (GetChannel, 1-based), or averaged (ConvertToMono).
class Channels final : public SoundMap {
 public:
  Channels(PClip clip, std::vector<int> picks)
      : SoundMap(std::move(clip)), picks_(std::move(picks)) {
    // Reads the member, as the parameter has been moved from by now.
    vi.nchannels = picks_.empty() ? 1 : int(picks_.size());
  }

 private:
  void Process(const double* in, double* out, int64_t count, int64_t,
               IScriptEnvironment*) override {
    const int ch = child->GetVideoInfo().nchannels;
    for (int64_t i = 0; i < count; ++i) {
      const double* s = in + i * ch;
      if (picks_.empty()) {
        double sum = 0;
        for (int c = 0; c < ch; ++c) sum += s[c];
        // Dividing by the channel count keeps the mean in the range of its inputs: 0.2, 0.4 and
        // 0.6 give 0.4.
        out[i] = sum / ch;
      } else {
        // Output channel k takes the source channel picks_[k], so the order is the caller's and
        // repeats are allowed: {1, 0} swaps a stereo pair.
        for (size_t k = 0; k < picks_.size(); ++k)
          out[i * int64_t(picks_.size()) + int64_t(k)] = s[picks_[k]];
      }
    }
  }
  std::vector<int> picks_;
};

// The + asks for at least one channel, so picks cannot end up empty and turn a GetChannel call
// into an average.
constexpr Params kGetChannel{"ci+", "clip channels"};

// name is the script name the call came in under, GetChannel or GetChannels, and serves the error
// messages.
AVSValue CreateGetChannel(AVSValue args, void* name, IScriptEnvironment* env) {
  const Args<kGetChannel> a(args);
  const char* fn = static_cast<const char*>(name);
  PClip clip = a.Get<kGetChannel["clip"]>().AsClip();
  const VideoInfo& vi = WithSound(env, fn, clip);
  std::vector<int> picks;
  const AVSValue& channels = a.Get<kGetChannel["channels"]>();
  for (int i = 0; i < channels.ArraySize(); ++i) {
    const int c = channels[i].AsInt();
    // This is the range check that Process relies on. Script channels count from 1 and the stored
    // ones from 0.
    if (c < 1 || c > vi.nchannels) {
      env->ThrowError("%s: channel %d is not one of the clip's channels 1 to %d", fn, c,
                      vi.nchannels);
    }
    picks.push_back(c - 1);
  }
  return new Channels(clip, std::move(picks));
}

AVSValue CreateConvertToMono(AVSValue args, void*, IScriptEnvironment* env) {
  PClip clip = Args<kClipAlone>(args).Get<kClipAlone["clip"]>().AsClip();
  if (WithSound(env, "ConvertToMono", clip).nchannels == 1) return clip;
  return new Channels(clip, {});
}

// Amplify and AmplifydB: each channel times its factor (the last factor for the rest).
class Amplify final : public SoundMap {
 public:
  Amplify(PClip clip, std::vector<double> factors)
      : SoundMap(std::move(clip)), factors_(std::move(factors)) {}

 private:
  void Process(const double* in, double* out, int64_t count, int64_t,
               IScriptEnvironment*) override {
    const int ch = vi.nchannels;
    for (int64_t i = 0; i < count; ++i) {
      for (int c = 0; c < ch; ++c) {
        // Factors {0.5, 1.0} on four channels apply as 0.5, 1.0, 1.0, 1.0. The list must not be
        // empty, or the index would be -1; the + in kAmplify's signature sees to that.
        out[i * ch + c] =
            in[i * ch + c] * factors_[size_t(std::min<int>(c, int(factors_.size()) - 1))];
      }
    }
  }
  std::vector<double> factors_;
};

constexpr Params kAmplify{"cf+", "clip amounts"};

// db is a flag and not a real address: null for Amplify, non-null for AmplifydB. It must not be
// dereferenced.
AVSValue CreateAmplify(AVSValue args, void* db, IScriptEnvironment* env) {
  const Args<kAmplify> a(args);
  const char* fn = db ? "AmplifydB" : "Amplify";
  PClip clip = a.Get<kAmplify["clip"]>().AsClip();
  WithSound(env, fn, clip);
  std::vector<double> factors;
  const AVSValue& amounts = a.Get<kAmplify["amounts"]>();
  for (int i = 0; i < amounts.ArraySize(); ++i) {
    const double v = amounts[i].AsFloat();
    if (!std::isfinite(v)) env->ThrowError("%s: the amount must be a number, got %g", fn, v);
    // Decibels of amplitude become a plain factor: 20 gives 10, 0 gives 1 and -20 gives 0.1.
    factors.push_back(db ? std::pow(10.0, v / 20) : v);
  }
  return new Amplify(clip, std::move(factors));
}

// Normalize: the loudest sample brought to volume (1.0 is full scale); the clip is read once,
// when its sound is first asked for.
class Normalize final : public SoundMap {
 public:
  Normalize(PClip clip, double volume) : SoundMap(std::move(clip)), volume_(volume) {}

  // The factor the sound is multiplied by; the first call reads the whole sound.
  double Factor(IScriptEnvironment* env) {
    // Threads that arrive together wait for one scan and then share its result. If Peak throws,
    // the flag stays unset and the next call scans again. With a peak of 0.25 and a volume of 1.0
    // the factor is 4.
    std::call_once(once_, [&] { factor_ = volume_ / Peak(env); });
    return factor_;
  }

 private:
  void Process(const double* in, double* out, int64_t count, int64_t,
               IScriptEnvironment* env) override {
    const double factor = Factor(env);
    for (int64_t i = 0; i < count * vi.nchannels; ++i) out[i] = in[i] * factor;
  }
  // Finds the largest absolute value over all channels together, so the balance between channels
  // is kept. The runs stay within the child's length, which is why it asks the child directly and
  // not through ServeAudio.
  double Peak(IScriptEnvironment* env) {
    const VideoInfo& in = child->GetVideoInfo();
    constexpr int64_t kRun = 65536;
    std::vector<uint8_t> raw;
    std::vector<double> v;
    double peak = 0;
    for (int64_t s = 0; s < in.num_audio_samples; s += kRun) {
      const int64_t n = std::min(kRun, in.num_audio_samples - s);
      raw.resize(size_t(n * in.BytesPerAudioSample()));
      v.resize(size_t(n * in.nchannels));
      child->GetAudio(raw.data(), s, n, env);
      LoadSamples(in.sample_type, raw.data(), n * in.nchannels, v.data());
      for (double x : v) peak = std::max(peak, std::fabs(x));
    }
    // A silent or empty sound would otherwise lead to a division by zero. With 1.0 the factor is
    // just the volume, and silence stays silence.
    return peak > 0 ? peak : 1.0;
  }
  double volume_;
  std::once_flag once_;
  // Written inside the call_once in Factor, so it must be read through Factor and not directly.
  double factor_ = 1;
};

constexpr Params kNormalize{"c[volume]f[show]b", "clip volume show"};

AVSValue CreateNormalize(AVSValue args, void*, IScriptEnvironment* env) {
  const Args<kNormalize> a(args);
  PClip clip = a.Get<kNormalize["clip"]>().AsClip();
  WithSound(env, "Normalize", clip);
  const double volume = a.Get<kNormalize["volume"]>().AsFloat(1.0);
  // Written as a negation so that NaN, which fails both comparisons, is refused too.
  if (!(volume > 0 && volume <= 100))
    env->ThrowError("Normalize: volume must be above 0, got %g", volume);
  // The plain pointer is kept because Factor cannot be reached through a PClip. result owns the
  // filter, so normalized is valid as long as result lives.
  auto* normalized = new Normalize(clip, volume);
  PClip result = normalized;
  if (!a.Get<kNormalize["show"]>().AsBool(false)) return result;
  // show: the factor written on the picture, as Subtitle draws it.
  if (!clip->GetVideoInfo().HasVideo()) {
    env->ThrowError("Normalize: show=true writes the factor on the picture; the clip has no video");
  }
  // RegisterTextFunctions adds Subtitle only in builds with QV_HAVE_TEXT and is empty in the
  // others.
  if (!env->FunctionExists("Subtitle")) {
    env->ThrowError("Normalize: show=true needs Subtitle, which this build does not have");
  }
  char text[64];
  // This call reads the whole sound while the script is still being set up. The playback that
  // follows reuses the stored factor.
  std::snprintf(text, sizeof text, "Amplify Factor: %.4f", normalized->Factor(env));
  // text is a local array, so the environment has to hold a copy that outlives this function.
  const AVSValue sub[2] = {result, env->SaveString(text)};
  return env->Invoke("Subtitle", AVSValue(sub, 2));
}

// MixAudio(a, b, f1, f2): a * f1 + b * f2, sample by sample, over a's length.
class Mix final : public SoundMap {
 public:
  Mix(PClip a, PClip b, double fa, double fb)
      : SoundMap(std::move(a)), b_(std::move(b)), fa_(fa), fb_(fb) {}

 private:
  void Process(const double* in, double* out, int64_t count, int64_t start,
               IScriptEnvironment* env) override {
    const VideoInfo& bi = b_->GetVideoInfo();
    std::vector<uint8_t> raw(size_t(count * bi.BytesPerAudioSample()));
    // b may be shorter than a, so the request can run past b's end. ServeAudio is given b's info
    // along with the callback for that reason.
    ServeAudio(bi, raw.data(), start, count,
               [&](void* o, int64_t s, int64_t c) { b_->GetAudio(o, s, c, env); });
    std::vector<double> other(size_t(count * bi.nchannels));
    LoadSamples(bi.sample_type, raw.data(), count * bi.nchannels, other.data());
    // One index walks both buffers, which is right only while both clips have the same channel
    // count. CreateMixAudio checks this through SameSound.
    for (int64_t i = 0; i < count * vi.nchannels; ++i)
      out[i] = in[i] * fa_ + other[size_t(i)] * fb_;
  }
  PClip b_;
  double fa_, fb_;
};

// Rate and sample type must match in both uses. channels is true for MixAudio, which pairs samples
// by index, and false for MergeChannels, which may join a stereo clip to a mono one. Lengths are
// not compared.
void SameSound(IScriptEnvironment* env, const char* fn, const VideoInfo& a, const VideoInfo& b,
               bool channels) {
  if (a.audio_samples_per_second != b.audio_samples_per_second || a.sample_type != b.sample_type ||
      (channels && a.nchannels != b.nchannels)) {
    env->ThrowError(
        "%s: the sounds differ (%s and %s); use ResampleAudio, ConvertAudioTo... or "
        "ConvertToMono first",
        fn, SoundText(a).c_str(), SoundText(b).c_str());
  }
}

constexpr Params kMixAudio{"cc[clip1_factor]f[clip2_factor]f",
                           "clip1 clip2 clip1_factor clip2_factor"};

AVSValue CreateMixAudio(AVSValue args, void*, IScriptEnvironment* env) {
  const Args<kMixAudio> given(args);
  PClip a = given.Get<kMixAudio["clip1"]>().AsClip(), b = given.Get<kMixAudio["clip2"]>().AsClip();
  SameSound(env, "MixAudio", WithSound(env, "MixAudio", a), WithSound(env, "MixAudio", b), true);
  const double fa = given.Get<kMixAudio["clip1_factor"]>().AsFloat(0.5);
  // The second factor defaults to what the first leaves of 1: 0.3 alone gives 0.3 and 0.7, and
  // with neither given both are 0.5.
  const double fb = given.Get<kMixAudio["clip2_factor"]>().AsFloat(1.0 - fa);
  return new Mix(a, b, fa, fb);
}

// MergeChannels(a, b, ...): the channels of all, one after another.
class Merge final : public GenericVideoFilter {
 public:
  // The base class is initialised before clips_, so clips[0] is read before the vector is moved.
  // Video and length come from that first clip.
  explicit Merge(std::vector<PClip> clips)
      : GenericVideoFilter(clips[0]), clips_(std::move(clips)) {
    vi.nchannels = 0;
    for (const PClip& c : clips_) vi.nchannels += c->GetVideoInfo().nchannels;
  }
  // Copies raw bytes with no conversion, which needs all clips to have one sample type;
  // CreateMergeChannels makes sure of it.
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override {
    const int bytes = vi.BytesPerChannelSample();
    std::vector<uint8_t> part;
    int at = 0;
    for (const PClip& c : clips_) {
      const VideoInfo& ci = c->GetVideoInfo();
      part.resize(size_t(count * ci.BytesPerAudioSample()));
      ServeAudio(ci, part.data(), start, count,
                 [&](void* o, int64_t s, int64_t n) { c->GetAudio(o, s, n, env); });
      for (int64_t i = 0; i < count; ++i) {
        // at is the output channel where this clip's channels begin. For a stereo and a mono
        // 16-bit clip, a frame is 6 bytes and the mono sample of frame i lands at byte 6 * i + 4.
        std::memcpy(static_cast<uint8_t*>(buf) + (i * vi.nchannels + at) * bytes,
                    part.data() + i * ci.BytesPerAudioSample(), size_t(ci.BytesPerAudioSample()));
      }
      at += ci.nchannels;
    }
  }

 private:
  std::vector<PClip> clips_;
};

constexpr Params kMergeChannels{"c+", "clips"};

// The signature's + guarantees that clips[0] exists. first refers to that clip's info, which the
// vector keeps alive through the checks.
AVSValue CreateMergeChannels(AVSValue args, void*, IScriptEnvironment* env) {
  const AVSValue& given = Args<kMergeChannels>(args).Get<kMergeChannels["clips"]>();
  std::vector<PClip> clips;
  for (int i = 0; i < given.ArraySize(); ++i) clips.push_back(given[i].AsClip());
  const VideoInfo& first = WithSound(env, "MergeChannels", clips[0]);
  for (size_t i = 1; i < clips.size(); ++i) {
    SameSound(env, "MergeChannels", first, WithSound(env, "MergeChannels", clips[i]), false);
  }
  // Summed in 64 bits so the total is checked before Merge adds it up in an int.
  int64_t channels = 0;
  for (const PClip& c : clips) channels += c->GetVideoInfo().nchannels;
  if (!ChannelsProblem(channels).empty()) {
    env->ThrowError("MergeChannels: %zu clips of %lld channels in all: %s", clips.size(),
                    (long long)channels, ChannelsProblem(channels).c_str());
  }
  if (clips.size() == 1) return clips[0];
  return new Merge(std::move(clips));
}

// DelayAudio(clip, seconds): the sound later (silence first) or earlier (its start cut).
class Delay final : public GenericVideoFilter {
 public:
  // A negative delay shortens the sound, down to nothing at most: 48000 samples moved by -50000
  // leave 0, and moved by 100 they become 48100.
  Delay(PClip clip, int64_t samples) : GenericVideoFilter(std::move(clip)), delay_(samples) {
    vi.num_audio_samples = std::max<int64_t>(0, vi.num_audio_samples + samples);
  }
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override {
    const VideoInfo& in = child->GetVideoInfo();
    // With a delay of 100, output sample 0 asks for child sample -100, before the sound begins;
    // with -100 it asks for sample 100. The format is unchanged, so the caller's buffer is filled
    // directly.
    ServeAudio(in, buf, start - delay_, count,
               [&](void* o, int64_t s, int64_t n) { child->GetAudio(o, s, n, env); });
  }

 private:
  int64_t delay_;
};

constexpr Params kDelayAudio{"cf", "clip seconds"};

AVSValue CreateDelayAudio(AVSValue args, void*, IScriptEnvironment* env) {
  const Args<kDelayAudio> a(args);
  PClip clip = a.Get<kDelayAudio["clip"]>().AsClip();
  const VideoInfo& vi = WithSound(env, "DelayAudio", clip);
  const double seconds = a.Get<kDelayAudio["seconds"]>().AsFloat();
  // The negated test refuses NaN as well as a day or more in either direction, so the rounding
  // below gets a finite value.
  if (!(std::fabs(seconds) < 86400))
    env->ThrowError("DelayAudio: a delay of %g seconds is too long", seconds);
  // Rounded to the nearest sample: 0.5 seconds at 48000 Hz is 24000 samples.
  return new Delay(clip, std::llround(seconds * vi.audio_samples_per_second));
}

// Does not call WithSound, so a clip that already has no sound is accepted.
AVSValue CreateKillAudio(AVSValue args, void*, IScriptEnvironment*) {
  class Silent final : public GenericVideoFilter {
   public:
    explicit Silent(PClip c) : GenericVideoFilter(std::move(c)) {
      // A rate of 0 is what makes HasAudio false, so sound functions applied later stop in
      // WithSound. The picture still passes through the base class.
      vi.audio_samples_per_second = 0;
      vi.num_audio_samples = 0;
      vi.nchannels = 0;
      vi.sample_type = 0;
    }
    // Overridden so that a request is not forwarded to the child, which may still have sound.
    void GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) override {}
  };
  return new Silent(Args<kClipAlone>(args).Get<kClipAlone["clip"]>().AsClip());
}

}  // namespace

void RegisterSoundFunctions(Environment& env) {
  for (const char* name : {"8bit", "16bit", "24bit", "32bit", "float"}) {
    // The result is used unchecked, so a name added to this list must be one that FindSampleFormat
    // knows.
    const SampleFormat* f = FindSampleFormat(name);
    const std::string fn =
        std::string("ConvertAudioTo") + (f->sample_type == SAMPLE_FLOAT ? "Float" : name);
    // The cast only fits the void* parameter; CreateConvertSamples turns it back into a const
    // pointer.
    env.AddFunction(fn.c_str(), kClipAlone.signature(), CreateConvertSamples,
                    const_cast<SampleFormat*>(f));
  }
  env.AddFunction("ConvertToMono", kClipAlone.signature(), CreateConvertToMono, nullptr);
  env.AddFunction("GetChannel", kGetChannel.signature(), CreateGetChannel,
                  const_cast<char*>("GetChannel"));
  env.AddFunction("GetChannels", kGetChannel.signature(), CreateGetChannel,
                  const_cast<char*>("GetChannels"));
  env.AddFunction(
      "GetLeftChannel", kClipAlone.signature(),
      [](AVSValue args, void*, IScriptEnvironment* e) -> AVSValue {
        PClip clip = Args<kClipAlone>(args).Get<kClipAlone["clip"]>().AsClip();
        WithSound(e, "GetLeftChannel", clip);
        // The braces make a list holding channel 0, unlike the empty {} in CreateConvertToMono,
        // which asks for the average.
        return new Channels(clip, {0});
      },
      nullptr);
  env.AddFunction(
      "GetRightChannel", kClipAlone.signature(),
      [](AVSValue args, void*, IScriptEnvironment* e) -> AVSValue {
        PClip clip = Args<kClipAlone>(args).Get<kClipAlone["clip"]>().AsClip();
        // Channels does not check its picks, so a mono clip has to be stopped here before index 1
        // is used.
        if (WithSound(e, "GetRightChannel", clip).nchannels < 2)
          e->ThrowError("GetRightChannel: the clip has one channel");
        return new Channels(clip, {1});
      },
      nullptr);
  env.AddFunction("MergeChannels", kMergeChannels.signature(), CreateMergeChannels, nullptr);
  env.AddFunction("MixAudio", kMixAudio.signature(), CreateMixAudio, nullptr);
  env.AddFunction("Amplify", kAmplify.signature(), CreateAmplify, nullptr);
  // The 1 is just a non-null marker that CreateAmplify reads as its decibel flag.
  env.AddFunction("AmplifydB", kAmplify.signature(), CreateAmplify, reinterpret_cast<void*>(1));
  env.AddFunction("Normalize", kNormalize.signature(), CreateNormalize, nullptr);
  env.AddFunction("DelayAudio", kDelayAudio.signature(), CreateDelayAudio, nullptr);
  env.AddFunction("KillAudio", kClipAlone.signature(), CreateKillAudio, nullptr);
}

}  // namespace qv::host
