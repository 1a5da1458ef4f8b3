// Whole clips put together: AudioDub, Trim and the parity functions.
#include <algorithm>

#include "host/core/colour.h"
#include "host/core/formats.h"
#include "host/core/params.h"
#include "host/functions/functions.h"

namespace qv::host {
namespace {

// The video of one clip with the audio of another.
class AudioDub final : public IClip, public ColourClip {
 public:
  // Starts from the video clip's whole VideoInfo and replaces the four audio fields, so size, rate
  // and frame count stay the video's. The sound keeps its own length: it is neither cut nor padded
  // to match the frames.
  AudioDub(PClip video, PClip audio) : video_(std::move(video)), audio_(std::move(audio)) {
    vi_ = video_->GetVideoInfo();
    const VideoInfo& a = audio_->GetVideoInfo();
    vi_.audio_samples_per_second = a.audio_samples_per_second;
    vi_.sample_type = a.sample_type;
    vi_.nchannels = a.nchannels;
    vi_.num_audio_samples = a.num_audio_samples;
  }
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override { return video_->GetFrame(n, env); }
  bool GetParity(int n) override { return video_->GetParity(n); }
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override {
    audio_->GetAudio(buf, start, count, env);
  }
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }
  ClipColour OwnColour() override { return ColourOf(video_); }

 private:
  PClip video_, audio_;
  VideoInfo vi_;
};

constexpr Params kAudioDub{"cc", "video audio"};

AVSValue CreateAudioDub(AVSValue args, void*, IScriptEnvironment* env) {
  const Args<kAudioDub> a(args);
  PClip video = a.Get<kAudioDub["video"]>().AsClip(), audio = a.Get<kAudioDub["audio"]>().AsClip();
  // Each clip is checked for the part taken from it; what else it holds is ignored, so the second
  // clip may have video too.
  if (!video->GetVideoInfo().HasVideo()) env->ThrowError("AudioDub: the first clip has no video");
  if (!audio->GetVideoInfo().HasAudio()) env->ThrowError("AudioDub: the second clip has no audio");
  return new AudioDub(video, audio);
}

// Frames first .. first + num_frames - 1 of a clip, with the audio that belongs to them.
class Trim final : public GenericVideoFilter {
 public:
  Trim(PClip clip, int first, int last) : GenericVideoFilter(std::move(clip)), first_(first) {
    vi.num_frames = last - first + 1;
    if (vi.HasAudio()) {
      const VideoInfo& in = child->GetVideoInfo();
      // Both ends come from frame numbers counted from the clip's start, so rounding does not add
      // up. At 25 frames a second and 48000 Hz, frames 10 to 19 run from sample 19200 up to 38400,
      // which is 19200 samples.
      audio_start_ = in.AudioSamplesFromFrames(first);
      const int64_t end =
          std::min(in.AudioSamplesFromFrames(int64_t(last) + 1), in.num_audio_samples);
      // Sound that ends before the first kept frame would give a negative length; it becomes 0.
      vi.num_audio_samples = std::max<int64_t>(0, end - audio_start_);
    }
  }
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    // A number outside the trimmed clip is held to its nearest end: with 10 frames kept from 100
    // on, n = 12 asks the child for frame 109.
    return child->GetFrame(first_ + Clamp(n), env);
  }
  bool GetParity(int n) override { return child->GetParity(first_ + Clamp(n)); }
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override {
    ServeAudio(vi, buf, start, count, [&](void* out, int64_t s, int64_t c) {
      // s counts from the start of the trimmed sound, so audio_start_ moves it to the child's own
      // count.
      child->GetAudio(out, audio_start_ + s, c, env);
    });
  }

 private:
  // std::clamp needs its low bound not above its high one, so num_frames must be at least 1;
  // CreateTrim ensures it by refusing first > last.
  int Clamp(int n) const { return std::clamp(n, 0, vi.num_frames - 1); }
  int first_;
  int64_t audio_start_ = 0;
};

constexpr Params kTrim{"cii", "clip first last"};

AVSValue CreateTrim(AVSValue args, void*, IScriptEnvironment* env) {
  const Args<kTrim> a(args);
  PClip clip = a.Get<kTrim["clip"]>().AsClip();
  const VideoInfo& vi = clip->GetVideoInfo();
  if (!vi.HasVideo() || vi.num_frames <= 0) env->ThrowError("Trim: the clip has no frames");
  const int first_given = a.Get<kTrim["first"]>().AsInt();
  const int last_given = a.Get<kTrim["last"]>().AsInt();
  // As in the frame server: last 0 means the last frame, a negative last a frame count.
  int64_t last = last_given == 0  ? vi.num_frames - 1
                 : last_given < 0 ? int64_t(first_given) - last_given - 1
                                  : last_given;
  // Done after last is worked out, so that a frame count still runs from the first that was given:
  // first -5 with last -10 means frames -5 to 4, of which 0 to 4 remain.
  const int first = std::max(first_given, 0);
  last = std::min<int64_t>(last, vi.num_frames - 1);
  // Catches a start past the clip's end as well as an end before the start. Past this point 0 <=
  // first <= last < num_frames, so narrowing last to int loses nothing.
  if (first > last) {
    env->ThrowError("Trim: frames %d to %d hold none of the clip's frames 0 to %d", first_given,
                    last_given, vi.num_frames - 1);
  }
  return new Trim(clip, first, int(last));
}

// Fixes the parity a clip reports: every frame top field first, every frame bottom field
// first, or (field-based) frame n a top field when n is odd.
class Parity final : public GenericVideoFilter {
 public:
  enum Mode { kTff, kBff, kFieldBased };
  Parity(PClip clip, Mode mode) : GenericVideoFilter(std::move(clip)), mode_(mode) {
    // The flags in vi are set to agree with what GetParity answers. The two field orders exclude
    // each other, so setting one clears the other, and the field-based mode clears both because
    // its parity changes from frame to frame.
    switch (mode) {
      case kTff: vi.image_type = (vi.image_type & ~IT_BFF) | IT_TFF; break;
      case kBff: vi.image_type = (vi.image_type & ~IT_TFF) | IT_BFF; break;
      case kFieldBased: vi.image_type = (vi.image_type & ~(IT_TFF | IT_BFF)) | IT_FIELDBASED; break;
    }
  }
  bool GetParity(int n) override {
    switch (mode_) {
      case kTff: return true;
      case kBff: return false;
      case kFieldBased: return (n & 1) != 0;
    }
    return false;
  }

 private:
  Mode mode_;
};

constexpr Params kParity{"c", "clip"};

// The mode is a template argument, so each script name gets a plain function of its own to
// register and no user data is needed.
template <Parity::Mode mode>
AVSValue CreateParity(AVSValue args, void*, IScriptEnvironment*) {
  return new Parity(Args<kParity>(args).Get<kParity["clip"]>().AsClip(), mode);
}

}  // namespace

void RegisterClipFunctions(Environment& env) {
  env.AddFunction("AudioDub", kAudioDub.signature(), CreateAudioDub, nullptr);
  env.AddFunction("Trim", kTrim.signature(), CreateTrim, nullptr);
  env.AddFunction("AssumeTFF", kParity.signature(), CreateParity<Parity::kTff>, nullptr);
  env.AddFunction("AssumeBFF", kParity.signature(), CreateParity<Parity::kBff>, nullptr);
  env.AddFunction("AssumeFieldBased", kParity.signature(), CreateParity<Parity::kFieldBased>,
                  nullptr);
}

}  // namespace qv::host
