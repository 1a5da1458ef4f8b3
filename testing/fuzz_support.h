// What the fuzz targets share: a source clip with known content that counts its instances and
// notices writes into the frames it handed out, and the checks every target makes of an
// error message and of what a clip returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "avisynth.h"

namespace qv::fuzz {

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz failure: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// A message a user can read: not empty and, unless it may quote what the user wrote
// (strict false), printable, with no printf directive left unfilled.
inline void CheckMessage(const char* context, const char* msg, bool strict = true) {
  if (!msg || !*msg) Fail(std::string(context) + ": empty error message");
  if (!strict) return;
  for (const char* p = msg; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 && c != '\n' && c != '\t')
      Fail(std::string(context) + ": control character in \"" + msg + "\"");
  }
  if (std::strstr(msg, "%s") || std::strstr(msg, "%d"))
    Fail(std::string(context) + ": unformatted message \"" + msg + "\"");
}

inline uint8_t PatternByte(uint32_t seed, int frame, int plane, int row, int col) {
  uint32_t h = seed * 0x9E3779B1u ^ uint32_t(frame) * 0x85EBCA77u ^ uint32_t(plane) * 0xC2B2AE3Du;
  h += uint32_t(row) * 31u + uint32_t(col) * 7u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 13;
  return uint8_t(h);
}

inline std::vector<int> PlanesOf(const VideoInfo& vi) {
  if (vi.IsPlanar()) return {PLANAR_Y, PLANAR_U, PLANAR_V};
  return {PLANAR_Y};
}

// Reads every visible byte of every plane (so a wrong pointer or size shows under ASan) and
// returns them joined.
inline std::vector<uint8_t> FrameBytes(const VideoInfo& vi, const PVideoFrame& f) {
  std::vector<uint8_t> out;
  for (int plane : PlanesOf(vi)) {
    const BYTE* p = f->GetReadPtr(plane);
    const int pitch = f->GetPitch(plane), rs = f->GetRowSize(plane), h = f->GetHeight(plane);
    for (int y = 0; y < h; ++y)
      out.insert(out.end(), p + long(pitch) * y, p + long(pitch) * y + rs);
  }
  return out;
}

// A source clip: frames with PatternByte content (clamped frame numbers, each made once and
// then shared, as a cached source's are), audio with a pattern inside 0 .. num_audio_samples - 1
// and silence outside, a parity pattern. Audio requests larger than max_audio_request
// samples are a fault of the caller (a filter asking for more than it was asked for).
class PatternSource final : public IClip {
 public:
  static std::atomic<long>& Live() {
    static std::atomic<long> live{0};
    return live;
  }

  PatternSource(const VideoInfo& vi, uint32_t seed, int64_t max_audio_request)
      : vi_(vi), seed_(seed), max_audio_(max_audio_request) {
    Live().fetch_add(1);
  }
  ~PatternSource() override { Live().fetch_sub(1); }

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    if (vi_.num_frames <= 0)
      n = 0;
    else if (n < 0)
      n = 0;
    else if (n >= vi_.num_frames)
      n = vi_.num_frames - 1;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = frames_.find(n);
    if (it != frames_.end()) return it->second;
    PVideoFrame f = env->NewVideoFrame(vi_, 16);
    for (int plane : PlanesOf(vi_)) {
      BYTE* p = f->GetWritePtr(plane);
      const int pitch = f->GetPitch(plane);
      for (int y = 0; y < f->GetHeight(plane); ++y)
        for (int x = 0; x < f->GetRowSize(plane); ++x)
          p[long(pitch) * y + x] = PatternByte(seed_, n, plane, y, x);
    }
    frames_[n] = f;
    return f;
  }

  bool GetParity(int n) override { return ((uint32_t(n) * 2654435761u + seed_) >> 9) & 1; }

  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment*) override {
    if (count < 0 || count > max_audio_)
      Fail("source asked for " + std::to_string(count) + " audio samples");
    const int bps = vi_.BytesPerAudioSample();
    BYTE* out = static_cast<BYTE*>(buf);
    const BYTE silence = vi_.sample_type == SAMPLE_INT8 ? 128 : 0;
    for (int64_t i = 0; i < count; ++i) {
      const int64_t s = start + i;
      const bool inside = s >= 0 && s < vi_.num_audio_samples;
      for (int b = 0; b < bps; ++b)
        out[i * bps + b] =
            inside ? PatternByte(seed_, int(s >> 20), 7, int(s & 0xFFFFF), b) : silence;
    }
  }

  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }

  // Every frame handed out still holds what it was made with: nobody wrote into a frame it
  // did not own.
  void CheckFramesUnchanged() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [n, f] : frames_) {
      for (int plane : PlanesOf(vi_)) {
        const BYTE* p = f->GetReadPtr(plane);
        const int pitch = f->GetPitch(plane);
        for (int y = 0; y < f->GetHeight(plane); ++y)
          for (int x = 0; x < f->GetRowSize(plane); ++x)
            if (p[long(pitch) * y + x] != PatternByte(seed_, n, plane, y, x))
              Fail("source frame " + std::to_string(n) + " plane " + std::to_string(plane) +
                   " was written to by a filter at row " + std::to_string(y) + " byte " +
                   std::to_string(x));
      }
    }
  }

 private:
  VideoInfo vi_;
  uint32_t seed_;
  int64_t max_audio_;
  std::mutex mutex_;
  std::map<int, PVideoFrame> frames_;
};

}  // namespace qv::fuzz
