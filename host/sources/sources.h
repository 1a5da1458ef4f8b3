// What the built-in sources share: a clip base that clamps frame requests, keeps a few recent
// frames and serves silence outside its audio; drawing rectangles into a frame; reading the
// typed arguments of a built-in.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "avisynth.h"
#include "host/core/colour.h"
#include "host/core/environment.h"
#include "host/core/formats.h"
#include "host/core/frame.h"
#include "host/core/frame_cache.h"

namespace qv::host {

// A source clip. GetFrame clamps n to 0 .. num_frames - 1 and hands out frames made by
// MakeFrame, keeping the last few (so a frame asked for again is shared, as a cached source's
// would be: it needs no frame cache around it); GetAudio fills silence outside
// 0 .. num_audio_samples - 1 and asks ReadAudio for the rest. Both may be called from several threads at once. Its colour is the one set, or the
// convention for its size.
class SourceClip : public IClip,
                   public ColourClip,
                   public UncachedClip,
                   private FrameReclaimer {
 public:
  explicit SourceClip(const VideoInfo& vi);
  ~SourceClip() override;

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) final;
  bool GetParity(int) override { return vi_.IsTFF(); }
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) final;
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }
  ClipColour OwnColour() override { return colour_ ? *colour_ : ConventionalColour(vi_); }
  void SetColour(const ClipColour& c) { colour_ = c; }

 protected:
  // Frame n, 0 <= n < num_frames.
  virtual PVideoFrame MakeFrame(int n, IScriptEnvironment* env) = 0;
  // Called for every frame asked for, kept or not.
  virtual void Asked() {}
  // Samples start .. start + count - 1, all inside the clip's audio.
  virtual void ReadAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env);

  VideoInfo vi_;
  std::optional<ClipColour> colour_;  // set before the clip is handed out

  // The kept frames are let go of when frame memory runs short; a source that keeps frames of
  // its own lets go of them too, after these.
  bool ReleaseFrames() override;

 private:
  // The last few frames made, in an object of its own: a frame names it as its keeper, and it
  // may be asked to let go of a frame after the clip is gone. A frame asked for once is let go
  // of as soon as the cache is its only holder (its one request has come, and in a render
  // frames are mostly asked for once), so that its buffer is used again while it is still in
  // the caches of the thread that wrote it; a frame asked for again is kept until newer ones
  // push it out, and the cache remembers the numbers of the frames it let go of, so that one
  // asked for again (a still shown frame after frame) is made once more and then kept. A
  // clip whose frames are often asked for again after they were let go of has them kept.
  class Cache final : public FrameKeeper {
   public:
    explicit Cache(int size) : entries_(size_t(size)) {}
    PVideoFrame Find(int n);
    // Keeps frame as frame n, unless frame n is kept already; returns the one kept.
    PVideoFrame Keep(int n, PVideoFrame frame);
    // Lets go of the frames asked for once and held by the cache alone; true when frames asked
    // for once are still held by others.
    bool LetGoOfDone();
    bool ReleaseAll();  // true when it held a frame
    bool LetGo(const VideoFrame* frame) override;

   private:
    struct Entry {
      int n = -1;  // with no frame: a frame let go of, remembered
      int asks = 0;
      uint64_t used = 0;
      PVideoFrame frame;
    };
    // Whether the cache may let go of frames asked for once (it has not had to make many again).
    bool Eager() const { return made_again_ * 16 <= made_ + 32; }
    // Moves the frames asked for once and held by the cache alone, other than frame n's, into
    // `out` (released by the caller after the lock); true when frames asked for once are still
    // held by others.
    bool CollectDone(int n, PVideoFrame out[]);
    std::mutex mutex_;
    std::vector<Entry> entries_;
    uint64_t clock_ = 0;
    uint64_t made_ = 0, made_again_ = 0;
  };
  std::shared_ptr<Cache> cache_;
  // The caches of the frames the calling thread made last, each of which may let go of its
  // frame once its one request has come: checked when the thread next asks a source for a
  // frame, so that a frame read and done with (a clip scaled into a tile) gives its buffer to
  // the next frame made.
  static constexpr int kRemembered = 4;
  static std::weak_ptr<Cache>* MadeHere();
};

// Fills the rectangle (clipped to the frame; x, y in display coordinates, top row 0) of a
// writable frame with a colour. For YUY2 and the planar types the chroma of every pixel pair
// or 2x2 block the rectangle touches takes the colour.
void FillRect(const PixelFormat& format, VideoFrame* frame, int x, int y, int w, int h,
              const Color& color);

// A rectangle of a colour, as FillRect takes it.
struct ColorRect {
  int x, y, w, h;
  Color color;
};

// Fills rects[0 .. count - 1] in order, as FillRect called for each in turn does, but a row at
// a time: each row of the frame is written while it is in cache, however many rectangles
// cover it.
void FillRects(const PixelFormat& format, VideoFrame* frame, const ColorRect* rects, size_t count);

// A tone: sample s of channel c is amplitude * sin(2 pi frequency s / rate), the same value
// however the samples are requested.
void ToneSamples(const VideoInfo& vi, double frequency, double amplitude, void* buf, int64_t start,
                 int64_t count);

// Reads a built-in's arguments by position, raising "NAME: ..." errors through env.
class ArgReader {
 public:
  ArgReader(const char* function, const AVSValue& args, IScriptEnvironment* env)
      : function_(function), args_(args), env_(env) {}
  const AVSValue& operator[](int i) const { return args_[i]; }
  bool Given(int i) const { return args_[i].Defined(); }
  int Int(int i, int def) const { return args_[i].AsInt(def); }
  double Float(int i, double def) const { return args_[i].AsFloat(def); }
  std::string String(int i, const char* def) const { return args_[i].AsString(def); }
  // A required argument the signature lets a script give by name.
  void Require(int i, const char* name) const;
  const PixelFormat& Pixels(int i, const char* def) const;
  const SampleFormat& Samples(int i, const char* def) const;
  // A frame rate from a float fps and an integer denominator (fps 29.97 becomes 2997/100).
  void Rate(int fps_index, int den_index, double fps, int den, VideoInfo* vi) const;
  // The colour a matrix argument ("Rec709", "PC.601", ...) names, or the convention for vi's
  // size when it is not given.
  ClipColour Colour(int i, const VideoInfo& vi) const;
  // Checks a picture size against the pixel format.
  void CheckSize(const PixelFormat& format, int width, int height) const;
  AVS_NORETURN void Fail(const std::string& message) const;

 private:
  const char* function_;
  const AVSValue& args_;
  IScriptEnvironment* env_;
};

// A frame rate fps / den as a whole fraction (29.97 becomes 2997/100); false when it is not
// positive or out of range.
bool RateOf(double fps, int den, unsigned* numerator, unsigned* denominator);

void RegisterSyntheticSources(Environment& env);
void RegisterFileSources(Environment& env);

}  // namespace qv::host
