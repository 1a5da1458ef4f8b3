/*
 * Makes test input whose every byte is computed from a seed and a position, so expected content
 * can be worked out again instead of stored. NewFilledFrame writes such bytes plane by plane, and
 * PatternClip keeps the frames it made so that ChangedByte can compare them with the formula
 * later. The remaining helpers turn results into plain values that compare easily: errors and
 * script values into text, frames into byte vectors free of row padding.
 */
#include "testing/support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "host/core/errors.h"
#include "host/core/frame.h"
#include "host/script/script.h"

AVS_EXPORT const char* AvisynthPluginInit2(IScriptEnvironment* env);

namespace qv::test {

std::unique_ptr<host::Environment> NewEnv() {
  host::EnvironmentOptions options;
  options.guard_frames = true;
  auto env = std::make_unique<host::Environment>(options);
  AvisynthPluginInit2(env.get());
  return env;
}

VideoInfo MakeVideoInfo(int pixel_type, int width, int height, int frames, int audio_rate,
                        int channels, int sample_type) {
  VideoInfo vi;
  vi.width = width;
  vi.height = height;
  vi.fps_numerator = 25;
  vi.fps_denominator = 1;
  vi.num_frames = frames;
  vi.pixel_type = pixel_type;
  // The frame rate must be set before this block, because AudioSamplesFromFrames divides by it: 20
  // frames at 25 fps and 8000 Hz give 8000 * 20 / 25 = 6400 samples.
  if (audio_rate) {
    vi.audio_samples_per_second = audio_rate;
    vi.nchannels = channels;
    vi.sample_type = sample_type;
    vi.num_audio_samples = vi.AudioSamplesFromFrames(frames);
  }
  return vi;
}

uint8_t PatternByte(uint32_t seed, int frame, int plane, int row, int byte) {
  // Unsigned arithmetic throughout, so the products wrap around instead of overflowing.
  uint32_t h = seed * 0x9E3779B1u;
  h ^= uint32_t(frame) * 0x85EBCA77u;
  h ^= uint32_t(plane) * 0xC2B2AE3Du;
  h += uint32_t(row) * 31u + uint32_t(byte) * 7u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return uint8_t(h);
}

uint8_t PatternAudioByte(uint32_t seed, int64_t sample, int byte) {
  uint64_t h = uint64_t(seed) * 0x9E3779B97F4A7C15ull + uint64_t(sample) * 0xBF58476D1CE4E5B9ull +
               uint64_t(byte) * 0x94D049BB133111EBull;
  h ^= h >> 31;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return uint8_t(h);
}

bool PatternParity(uint32_t seed, int n) {
  return ((uint32_t(n) * 2654435761u + seed) >> 7) & 1;
}

std::vector<int> PlanesOf(const VideoInfo& vi) {
  if (vi.IsPlanar()) return {PLANAR_Y, PLANAR_U, PLANAR_V};
  return {PLANAR_Y};
}

PVideoFrame NewFilledFrame(IScriptEnvironment* env, const VideoInfo& vi,
                           const std::function<uint8_t(int plane, int row, int byte)>& fill) {
  // The new frame has no other owner yet, which is what lets GetWritePtr hand out its memory.
  PVideoFrame f = env->NewVideoFrame(vi, 16);
  for (int plane : PlanesOf(vi)) {
    BYTE* p = f->GetWritePtr(plane);
    for (int y = 0; y < f->GetHeight(plane); ++y) {
      // Stops at the row size, not the pitch, so padding bytes are never set.
      for (int x = 0; x < f->GetRowSize(plane); ++x)
        p[long(y) * f->GetPitch(plane) + x] = fill(plane, y, x);
    }
  }
  return f;
}

PatternClip::PatternClip(IScriptEnvironment* env, const VideoInfo& vi, uint32_t seed)
    : env_(env), vi_(vi), seed_(seed) {}

PVideoFrame PatternClip::GetFrame(int n, IScriptEnvironment*) {
  // The inner max keeps the upper bound at 0 for a clip without frames; std::clamp needs a lower
  // bound no greater than the upper.
  n = std::clamp(n, 0, std::max(vi_.num_frames - 1, 0));
  std::lock_guard<std::mutex> lock(mutex_);
  // Looking up a new number inserts a null handle, which is filled before the lock is released, so
  // two threads asking for the same frame cannot make it twice. The frame is made in env_, not the
  // caller's environment, so env_ must outlive the clip's use.
  PVideoFrame& f = frames_[n];
  if (!f) {
    const uint32_t seed = seed_;
    f = NewFilledFrame(env_, vi_, [&](int plane, int row, int byte) {
      return PatternByte(seed, n, plane, row, byte);
    });
  }
  return f;
}

bool PatternClip::GetParity(int n) {
  // Not clamped as in GetFrame: a number outside the clip gets a parity of its own.
  return PatternParity(seed_, n);
}

void PatternClip::GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment*) {
  const int per = vi_.BytesPerAudioSample();
  auto* out = static_cast<uint8_t*>(buf);
  // 8-bit samples are unsigned with their middle at 128; the other sample types are silent at 0.
  const uint8_t silence = vi_.sample_type == SAMPLE_INT8 ? 128 : 0;
  for (int64_t s = 0; s < count; ++s) {
    const int64_t at = start + s;
    for (int b = 0; b < per; ++b) {
      // Decided per sample, so a request may straddle an end: with 6400 samples, start 6398 and
      // count 4 give two pattern samples, then two silent ones.
      out[s * per + b] =
          (at < 0 || at >= vi_.num_audio_samples) ? silence : PatternAudioByte(seed_, at, b);
    }
  }
}

// Looks only at frames requested so far, in ascending frame number, and holds the lock for the
// whole scan, so concurrent GetFrame calls wait.
std::string PatternClip::ChangedByte() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [n, f] : frames_) {
    for (int plane : PlanesOf(vi_)) {
      const BYTE* p = f->GetReadPtr(plane);
      for (int y = 0; y < f->GetHeight(plane); ++y) {
        for (int x = 0; x < f->GetRowSize(plane); ++x) {
          const uint8_t want = PatternByte(seed_, n, plane, y, x);
          const uint8_t got = p[long(y) * f->GetPitch(plane) + x];
          if (got == want) continue;
          return "frame " + std::to_string(n) + " plane " + std::to_string(plane) + " row " +
                 std::to_string(y) + " byte " + std::to_string(x) + " holds " +
                 std::to_string(got) + " instead of " + std::to_string(want);
        }
      }
    }
  }
  return "";
}

namespace {

class FramesClip final : public IClip {
 public:
  FramesClip(const VideoInfo& vi, std::vector<PVideoFrame> frames)
      : vi_(vi), frames_(std::move(frames)) {}
  PVideoFrame GetFrame(int n, IScriptEnvironment*) override {
    // With no frames the clamp below would have an upper bound of -1, so a null frame is returned
    // first.
    if (frames_.empty()) return PVideoFrame();
    return frames_[size_t(std::clamp(n, 0, int(frames_.size()) - 1))];
  }
  bool GetParity(int) override { return false; }
  void GetAudio(void* buf, int64_t, int64_t count, IScriptEnvironment*) override {
    std::memset(buf, 0, size_t(vi_.BytesFromAudioSamples(count)));
  }
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }

 private:
  VideoInfo vi_;
  std::vector<PVideoFrame> frames_;
};

class CyclingClip final : public InfoClip {
 public:
  CyclingClip(const VideoInfo& vi, std::vector<PVideoFrame> frames)
      : InfoClip(vi), frames_(std::move(frames)) {}
  PVideoFrame GetFrame(int n, IScriptEnvironment*) override {
    // Negative numbers become 0 before the conversion to size_t. With 3 frames, request 7 gets
    // frame 1. The list must not be empty, which NewCyclingClip ensures, and it never changes
    // after construction, so no lock is needed.
    return frames_[size_t(std::max(n, 0)) % frames_.size()];
  }

 private:
  std::vector<PVideoFrame> frames_;
};

}  // namespace

PClip NewPatternClip(IScriptEnvironment* env, const VideoInfo& vi, uint32_t seed) {
  return new PatternClip(env, vi, seed);
}

PClip NewFramesClip(const VideoInfo& vi, std::vector<PVideoFrame> frames) {
  return new FramesClip(vi, std::move(frames));
}

PClip NewCyclingClip(IScriptEnvironment* env, const VideoInfo& vi, uint32_t seed, int count) {
  std::vector<PVideoFrame> frames;
  for (int i = 0; i < std::max(count, 1); ++i) {
    frames.push_back(NewFilledFrame(env, vi, [&](int plane, int row, int byte) {
      return PatternByte(seed, i, plane, row, byte);
    }));
  }
  return new CyclingClip(vi, std::move(frames));
}

// Exceptions of other types pass through to the caller. An error with an empty message gives the
// same result as no error.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const AvisynthError& e) {
    return e.msg ? e.msg : "";
  } catch (const host::Error& e) {
    return e.what();
  }
  return "";
}

NumberedClip::NumberedClip(int frames, int width, int height)
    : vi_(MakeVideoInfo(CS_YV12, width, height, frames, 8000, 1, SAMPLE_INT16)) {}

PVideoFrame NumberedClip::GetFrame(int n, IScriptEnvironment* env) {
  PVideoFrame f = env->NewVideoFrame(vi_);
  // Stores the requested number unclamped, in the machine's byte order; FrameNumberOf reads it
  // back the same way. The rest of the frame is not written.
  std::memcpy(f->GetWritePtr(), &n, sizeof n);
  return f;
}

void NumberedClip::GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment*) {
  auto* s = static_cast<int16_t*>(buf);
  // The cast wraps every 65536 samples: sample 40000 is stored as -25536.
  for (int64_t i = 0; i < count; ++i) s[i] = int16_t(start + i);
}

int FrameNumberOf(const PVideoFrame& frame) {
  int n = -1;
  std::memcpy(&n, frame->GetReadPtr(), sizeof n);
  return n;
}

std::string ScriptMessageOf(host::Environment& env, const std::string& text) {
  try {
    host::RunScript(env, text, "test.avs");
  } catch (const host::ScriptError& e) {
    return e.message();
  }
  return "no error";
}

std::string ShowValue(const AVSValue& v) {
  // Integers must be tested first, since IsFloat is also true for an integer and 3 would come out
  // as "f:3".
  if (v.IsInt()) return "i:" + std::to_string(v.AsInt());
  if (v.IsFloat()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "f:%g", v.AsFloat());
    return buf;
  }
  if (v.IsBool()) return v.AsBool() ? "b:true" : "b:false";
  if (v.IsString()) return std::string("s:") + v.AsString();
  if (v.IsClip()) return "c";
  return "v";
}

std::vector<uint8_t> PlaneBytes(const PVideoFrame& frame, int plane) {
  std::vector<uint8_t> out;
  const BYTE* p = frame->GetReadPtr(plane);
  for (int y = 0; y < frame->GetHeight(plane); ++y) {
    // Steps by the pitch but copies only the row size, so frames with different pitches compare
    // equal when their pictures do.
    out.insert(out.end(), p + long(y) * frame->GetPitch(plane),
               p + long(y) * frame->GetPitch(plane) + frame->GetRowSize(plane));
  }
  return out;
}

std::vector<uint8_t> FrameBytes(const VideoInfo& vi, const PVideoFrame& frame) {
  std::vector<uint8_t> out;
  for (int plane : PlanesOf(vi)) {
    auto b = PlaneBytes(frame, plane);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

}  // namespace qv::test
