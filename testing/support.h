// Test fixtures: an environment with the plugin registered, clips with known content.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "avisynth.h"
#include "host/core/environment.h"

namespace qv::test {

// An environment (guarded frames on) with the plugin's four functions registered through
// AvisynthPluginInit2, called in-process.
std::unique_ptr<host::Environment> NewEnv();

// A VideoInfo of the given picture; fps 25/1, no audio unless audio_rate is not 0.
VideoInfo MakeVideoInfo(int pixel_type, int width, int height, int frames, int audio_rate = 0,
                        int channels = 2, int sample_type = SAMPLE_INT16);

// The byte a pattern clip holds at (frame, plane, storage row, byte of the row); plane is
// PLANAR_Y for packed frames. Every value differs between neighbouring bytes, rows, frames
// and seeds, so a misplaced copy shows.
uint8_t PatternByte(uint32_t seed, int frame, int plane, int row, int byte);
// The audio byte at (sample, byte within the interleaved sample).
uint8_t PatternAudioByte(uint32_t seed, int64_t sample, int byte);
// The parity a pattern clip reports for frame n.
bool PatternParity(uint32_t seed, int n);

// A source clip with the pattern above. Frame requests outside 0..num_frames-1 are clamped;
// each frame is made once (in env) and then handed out again, as a cached source would, so
// callers get a shared frame. Audio outside 0..num_audio_samples-1 is silence.
class PatternClip : public IClip {
 public:
  PatternClip(IScriptEnvironment* env, const VideoInfo& vi, uint32_t seed);
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override;
  bool GetParity(int n) override;
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override;
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }

  // "" while every frame handed out still holds its pattern; else the first byte that does
  // not (someone wrote into a frame it did not own).
  std::string ChangedByte();

 private:
  IScriptEnvironment* env_;
  VideoInfo vi_;
  uint32_t seed_;
  std::mutex mutex_;
  std::map<int, PVideoFrame> frames_;
};
PClip NewPatternClip(IScriptEnvironment* env, const VideoInfo& vi, uint32_t seed);

// A source of `count` distinct pattern frames (pattern frames 0 .. count - 1, all made here)
// that serves frame n as frame n % count, with no lock: every frame it serves is shared, as a
// cached source's are, and with several of them the next frame is not the one just read, as
// with decoded video. No audio. For benchmarks.
PClip NewCyclingClip(IScriptEnvironment* env, const VideoInfo& vi, uint32_t seed, int count = 1);

// A clip that only describes itself: no frames (null ones), no audio, parity false. For
// checks made at creation, and as the base of clips that carry something for a test.
class InfoClip : public IClip {
 public:
  explicit InfoClip(const VideoInfo& vi) : vi_(vi) {}
  PVideoFrame GetFrame(int, IScriptEnvironment*) override { return PVideoFrame(); }
  bool GetParity(int) override { return false; }
  void GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) override {}
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }

 private:
  VideoInfo vi_;
};

// A clip of YV12 frames whose frame n carries n in its first four bytes (FrameNumberOf), made
// anew for every request, with 8000 Hz mono 16-bit sound whose sample s is the low 16 bits of
// s: for checking that frames and their sound arrive in order.
class NumberedClip : public IClip {
 public:
  NumberedClip(int frames, int width, int height);
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override;
  bool GetParity(int) override { return false; }
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override;
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }

 private:
  VideoInfo vi_;
};
// The number a NumberedClip's frame carries.
int FrameNumberOf(const PVideoFrame& frame);

// The message of the AvisynthError or host error that f throws ("" when it throws none).
std::string ErrorOf(const std::function<void()>& f);

// The message of the ScriptError that running the script text in env raises (without its
// "SCRIPT:LINE: "), or "no error".
std::string ScriptMessageOf(host::Environment& env, const std::string& text);

// A value as text: "i:3", "f:2.5", "b:true", "s:abc", "c" for a clip, "v" for nothing.
std::string ShowValue(const AVSValue& v);

// A clip that serves the given frames (frame n = frames[clamp(n)]) and no audio.
PClip NewFramesClip(const VideoInfo& vi, std::vector<PVideoFrame> frames);

// A frame of vi filled by fill(plane, storage row, byte).
PVideoFrame NewFilledFrame(IScriptEnvironment* env, const VideoInfo& vi,
                           const std::function<uint8_t(int plane, int row, int byte)>& fill);

// The planes of a layout: {PLANAR_Y} for packed, {PLANAR_Y, PLANAR_U, PLANAR_V} for planar.
std::vector<int> PlanesOf(const VideoInfo& vi);

// Copies a plane's visible bytes (row_size x height, rows in storage order, no padding).
std::vector<uint8_t> PlaneBytes(const PVideoFrame& frame, int plane);

// Every plane of a frame, each as PlaneBytes, joined.
std::vector<uint8_t> FrameBytes(const VideoInfo& vi, const PVideoFrame& frame);

}  // namespace qv::test
