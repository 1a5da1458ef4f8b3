// The frame-server plugin interface (version 2) as this project's host implements it.
//
// Everything a plugin needs is here: plain data (VideoInfo), inline accessors and counted
// handles, and pure virtual interfaces (IClip, IScriptEnvironment). A plugin built against
// this header links nothing of the host; frames and clips are created and destroyed through
// virtual calls, so memory always returns to the side that allocated it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

#define AVISYNTH_INTERFACE_VERSION 2

#if defined(__GNUC__)
#define AVS_EXPORT extern "C" __attribute__((visibility("default")))
#define AVS_NORETURN [[noreturn]]
#define AVS_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define AVS_EXPORT extern "C"
#define AVS_NORETURN [[noreturn]]
#define AVS_PRINTF(f, a)
#endif

typedef unsigned char BYTE;

// Colour-space bits and the five pixel types.
enum {
  CS_BGR = 1 << 28,
  CS_YUV = 1 << 29,
  CS_INTERLEAVED = 1 << 30,
  CS_PLANAR = int(1u << 31),

  CS_UNKNOWN = 0,
  CS_BGR24 = 1 | CS_BGR | CS_INTERLEAVED,  // 0x50000001
  CS_BGR32 = 2 | CS_BGR | CS_INTERLEAVED,  // 0x50000002
  CS_YUY2 = 4 | CS_YUV | CS_INTERLEAVED,   // 0x60000004
  CS_YV12 = 8 | CS_YUV | CS_PLANAR,        // 0xA0000008
  CS_I420 = 16 | CS_YUV | CS_PLANAR,       // 0xA0000010
  CS_IYUV = CS_I420,
};

// Planes of a planar frame; PLANAR_Y (or 0) also addresses a packed frame's only plane.
enum { PLANAR_Y = 1, PLANAR_U = 2, PLANAR_V = 4 };

enum {
  SAMPLE_INT8 = 1 << 0,
  SAMPLE_INT16 = 1 << 1,
  SAMPLE_INT24 = 1 << 2,
  SAMPLE_INT32 = 1 << 3,
  SAMPLE_FLOAT = 1 << 4,
};

// Field-order flags kept in VideoInfo::image_type.
enum {
  IT_BFF = 1 << 0,
  IT_TFF = 1 << 1,
  IT_FIELDBASED = 1 << 2,
};

// Cache hints a filter gives its child clip: CACHE_NOTHING, it keeps nothing of the child's
// frames (every request reaches the child); CACHE_RANGE, frame_range frames around the last
// asked for are to be kept.
enum { CACHE_NOTHING = 0, CACHE_RANGE = 1 };

struct VideoInfo {
  int width = 0, height = 0;  // width 0 means the clip has no video
  unsigned fps_numerator = 0, fps_denominator = 0;
  int num_frames = 0;
  int pixel_type = 0;

  int audio_samples_per_second = 0;  // 0 means the clip has no audio
  int sample_type = 0;
  int64_t num_audio_samples = 0;
  int nchannels = 0;

  int image_type = 0;

  bool HasVideo() const { return width != 0; }
  bool HasAudio() const { return audio_samples_per_second != 0; }
  bool Is(int property) const { return (pixel_type & property) == property; }
  bool IsRGB() const { return (pixel_type & CS_BGR) != 0; }
  bool IsRGB24() const { return Is(CS_BGR24); }
  bool IsRGB32() const { return Is(CS_BGR32); }
  bool IsYUV() const { return (pixel_type & CS_YUV) != 0; }
  bool IsYUY2() const { return Is(CS_YUY2); }
  bool IsYV12() const { return Is(CS_YV12) || Is(CS_I420); }
  bool IsPlanar() const { return (pixel_type & CS_PLANAR) != 0; }
  bool IsFieldBased() const { return (image_type & IT_FIELDBASED) != 0; }
  bool IsParityKnown() const { return (image_type & (IT_BFF | IT_TFF)) != 0; }
  bool IsBFF() const { return (image_type & IT_BFF) != 0; }
  bool IsTFF() const { return (image_type & IT_TFF) != 0; }

  // Bytes per pixel of a packed frame, or of the luma plane of a planar one.
  int BytesFromPixels(int pixels) const {
    if (IsPlanar()) return pixels;
    if (IsRGB32()) return pixels * 4;
    if (IsRGB24()) return pixels * 3;
    if (IsYUY2()) return pixels * 2;
    return pixels;
  }
  int RowSize() const { return BytesFromPixels(width); }
  int BitsPerPixel() const {
    if (IsRGB32()) return 32;
    if (IsRGB24()) return 24;
    if (IsYUY2()) return 16;
    if (IsPlanar()) return 12;
    return 0;
  }

  // The conversions form their products in 128 bits, so that they are exact at every rate;
  // a result past the type's range is the nearest value it holds (a host refuses clips whose
  // sound is too long to count).
  int64_t AudioSamplesFromFrames(int64_t frames) const {
    if (!HasVideo() || fps_numerator == 0) return 0;
    return Clamped<int64_t>(Wide(frames) * audio_samples_per_second * fps_denominator /
                            fps_numerator);
  }
  int FramesFromAudioSamples(int64_t samples) const {
    if (!HasVideo() || fps_denominator == 0 || audio_samples_per_second == 0) return 0;
    return Clamped<int>(Wide(samples) * fps_numerator / fps_denominator / audio_samples_per_second);
  }
  int BytesPerChannelSample() const {
    switch (sample_type) {
      case SAMPLE_INT8: return 1;
      case SAMPLE_INT16: return 2;
      case SAMPLE_INT24: return 3;
      case SAMPLE_INT32:
      case SAMPLE_FLOAT: return 4;
      default: return 0;
    }
  }
  int BytesPerAudioSample() const { return nchannels * BytesPerChannelSample(); }
  int64_t BytesFromAudioSamples(int64_t samples) const {
    return samples * int64_t(BytesPerAudioSample());
  }
  int64_t AudioSamplesFromBytes(int64_t bytes) const {
    const int per = BytesPerAudioSample();
    return per ? bytes / per : 0;
  }

  void SetFPS(unsigned numerator, unsigned denominator) {
    unsigned a = numerator, b = denominator;
    while (b) {
      const unsigned t = a % b;
      a = b;
      b = t;
    }
    if (a == 0) a = 1;
    fps_numerator = numerator / a;
    fps_denominator = denominator / a;
  }

 private:
  __extension__ typedef __int128 Wide;
  template <typename T>
  static T Clamped(Wide v) {
    constexpr T lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    return v < lo ? lo : v > hi ? hi : T(v);
  }
};

// The memory behind one or more frames. The host derives from it to own and free the bytes.
class VideoFrameBuffer {
 public:
  VideoFrameBuffer(BYTE* data, int size) : data_(data), size_(size) {}
  virtual ~VideoFrameBuffer() = default;
  VideoFrameBuffer(const VideoFrameBuffer&) = delete;
  VideoFrameBuffer& operator=(const VideoFrameBuffer&) = delete;

  const BYTE* GetReadPtr() const { return data_; }
  BYTE* GetWritePtr() { return data_; }
  int GetDataSize() const { return size_; }
  long RefCount() const { return refcount_.load(std::memory_order_acquire); }

  void AddRef() { refcount_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refcount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  BYTE* data_;
  int size_;
  std::atomic<long> refcount_{0};
};

// A view of a frame buffer: the offsets, pitches and sizes of its planes. Frames are made
// only by the host (IScriptEnvironment::NewVideoFrame), which derives from this class.
class VideoFrame {
 public:
  VideoFrame(VideoFrameBuffer* vfb, int offset, int pitch, int row_size, int height,
             int offset_u = 0, int offset_v = 0, int pitch_uv = 0)
      : vfb_(vfb),
        offset_(offset),
        pitch_(pitch),
        row_size_(row_size),
        height_(height),
        offset_u_(offset_u),
        offset_v_(offset_v),
        pitch_uv_(pitch_uv) {
    vfb_->AddRef();
  }
  virtual ~VideoFrame() { vfb_->Release(); }
  VideoFrame(const VideoFrame&) = delete;
  VideoFrame& operator=(const VideoFrame&) = delete;

  int GetPitch(int plane = 0) const {
    return (plane == PLANAR_U || plane == PLANAR_V) ? pitch_uv_ : pitch_;
  }
  int GetRowSize(int plane = 0) const {
    if (plane == PLANAR_U || plane == PLANAR_V) return pitch_uv_ ? row_size_ / 2 : 0;
    return row_size_;
  }
  int GetHeight(int plane = 0) const {
    if (plane == PLANAR_U || plane == PLANAR_V) return pitch_uv_ ? height_ / 2 : 0;
    return height_;
  }
  int GetOffset(int plane = 0) const {
    if (plane == PLANAR_U) return offset_u_;
    if (plane == PLANAR_V) return offset_v_;
    return offset_;
  }

  const BYTE* GetReadPtr(int plane = 0) const { return vfb_->GetReadPtr() + GetOffset(plane); }

  // Null unless this frame and its buffer are each held exactly once: only then may the
  // holder change the bytes without another holder seeing it. Use MakeWritable first.
  BYTE* GetWritePtr(int plane = 0) const {
    if (IsWritable()) return vfb_->GetWritePtr() + GetOffset(plane);
    return nullptr;
  }
  bool IsWritable() const {
    return refcount_.load(std::memory_order_acquire) == 1 && vfb_->RefCount() == 1;
  }

  VideoFrameBuffer* GetFrameBuffer() const { return vfb_; }
  long RefCount() const { return refcount_.load(std::memory_order_acquire); }

  void AddRef() { refcount_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refcount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  VideoFrameBuffer* vfb_;
  int offset_, pitch_, row_size_, height_, offset_u_, offset_v_, pitch_uv_;
  std::atomic<long> refcount_{0};
};

// A counted handle; T provides AddRef and Release.
template <typename T>
class CountedPtr {
 public:
  CountedPtr() = default;
  CountedPtr(T* p) : p_(p) {  // NOLINT(google-explicit-constructor)
    if (p_) p_->AddRef();
  }
  CountedPtr(const CountedPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  CountedPtr(CountedPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~CountedPtr() {
    if (p_) p_->Release();
  }
  CountedPtr& operator=(T* p) {
    if (p) p->AddRef();
    T* old = p_;
    p_ = p;
    if (old) old->Release();
    return *this;
  }
  CountedPtr& operator=(const CountedPtr& o) { return *this = o.p_; }
  CountedPtr& operator=(CountedPtr&& o) noexcept {
    if (this != &o) {
      T* old = p_;
      p_ = o.p_;
      o.p_ = nullptr;
      if (old) old->Release();
    }
    return *this;
  }

  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool operator!() const { return p_ == nullptr; }
  bool operator==(const CountedPtr& o) const { return p_ == o.p_; }
  bool operator!=(const CountedPtr& o) const { return p_ != o.p_; }

 private:
  T* p_ = nullptr;
};

typedef CountedPtr<VideoFrame> PVideoFrame;

class IScriptEnvironment;

// A clip of the filter graph. The virtual operations stand in this order.
class IClip {
 public:
  IClip() = default;
  IClip(const IClip&) = delete;
  IClip& operator=(const IClip&) = delete;

  virtual int GetVersion() { return AVISYNTH_INTERFACE_VERSION; }
  virtual PVideoFrame GetFrame(int n, IScriptEnvironment* env) = 0;
  virtual bool GetParity(int n) = 0;
  virtual void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) = 0;
  virtual void SetCacheHints(int cachehints, int frame_range) = 0;
  virtual const VideoInfo& GetVideoInfo() = 0;
  virtual ~IClip() = default;

  void AddRef() { refcount_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refcount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  long RefCount() const { return refcount_.load(std::memory_order_acquire); }

 private:
  std::atomic<long> refcount_{0};
};

typedef CountedPtr<IClip> PClip;

// A script value: nothing, a clip, a bool, an int, a float, a string or an array of values.
// Strings and arrays are not owned: the host keeps them alive (IScriptEnvironment::SaveString,
// the binder's argument storage) for as long as the value is in use.
class AVSValue {
 public:
  AVSValue() = default;
  AVSValue(IClip* c) : type_('c'), clip_(c) {  // NOLINT
    if (clip_) clip_->AddRef();
  }
  AVSValue(const PClip& c) : AVSValue(c.get()) {}          // NOLINT
  AVSValue(bool b) : type_('b'), boolean_(b) {}            // NOLINT
  AVSValue(int i) : type_('i'), integer_(i) {}             // NOLINT
  AVSValue(float f) : type_('f'), floating_(f) {}          // NOLINT
  AVSValue(double f) : type_('f'), floating_(float(f)) {}  // NOLINT
  AVSValue(const char* s) : type_('s'), string_(s) {}      // NOLINT
  AVSValue(const AVSValue* a, int size) : type_('a'), array_(a), array_size_(size) {}
  AVSValue(const AVSValue& v) { Assign(v); }
  AVSValue& operator=(const AVSValue& v) {
    if (this != &v) {
      AVSValue old;
      old.MoveFrom(*this);
      Assign(v);
    }
    return *this;
  }
  ~AVSValue() { Clear(); }

  bool Defined() const { return type_ != 'v'; }
  bool IsClip() const { return type_ == 'c'; }
  bool IsBool() const { return type_ == 'b'; }
  bool IsInt() const { return type_ == 'i'; }
  bool IsFloat() const { return type_ == 'f' || type_ == 'i'; }
  bool IsString() const { return type_ == 's'; }
  bool IsArray() const { return type_ == 'a'; }
  char Type() const { return type_; }

  PClip AsClip() const { return IsClip() ? PClip(clip_) : PClip(); }
  bool AsBool() const { return IsBool() && boolean_; }
  int AsInt() const { return IsInt() ? integer_ : 0; }
  double AsFloat() const {
    return type_ == 'i' ? double(integer_) : type_ == 'f' ? floating_ : 0.0;
  }
  const char* AsString() const { return IsString() ? string_ : nullptr; }

  bool AsBool(bool def) const { return IsBool() ? boolean_ : def; }
  int AsInt(int def) const { return IsInt() ? integer_ : def; }
  double AsFloat(double def) const { return IsFloat() ? AsFloat() : def; }
  const char* AsString(const char* def) const { return IsString() ? string_ : def; }

  // An array's element count; a single value counts as one, nothing as zero.
  int ArraySize() const { return IsArray() ? array_size_ : (Defined() ? 1 : 0); }
  // An array's element; a single value is its own element 0.
  const AVSValue& operator[](int index) const { return IsArray() ? array_[index] : *this; }

 private:
  void Assign(const AVSValue& v) {
    type_ = v.type_;
    switch (type_) {
      case 'c':
        clip_ = v.clip_;
        if (clip_) clip_->AddRef();
        break;
      case 'b': boolean_ = v.boolean_; break;
      case 'i': integer_ = v.integer_; break;
      case 'f': floating_ = v.floating_; break;
      case 's': string_ = v.string_; break;
      case 'a':
        array_ = v.array_;
        array_size_ = v.array_size_;
        break;
      default: break;
    }
  }
  void MoveFrom(AVSValue& v) {
    type_ = v.type_;
    clip_ = v.clip_;
    array_ = v.array_;
    array_size_ = v.array_size_;
    integer_ = v.integer_;
    floating_ = v.floating_;
    boolean_ = v.boolean_;
    string_ = v.string_;
    v.type_ = 'v';
  }
  void Clear() {
    if (type_ == 'c' && clip_) clip_->Release();
    type_ = 'v';
  }

  char type_ = 'v';
  IClip* clip_ = nullptr;
  const AVSValue* array_ = nullptr;
  int array_size_ = 0;
  int integer_ = 0;
  float floating_ = 0;
  bool boolean_ = false;
  const char* string_ = nullptr;
};

// The error a host raises through ThrowError. It unwinds the call in progress; the message
// lives as long as the environment that formatted it.
class AvisynthError {
 public:
  explicit AvisynthError(const char* message) : msg(message) {}
  const char* const msg;
};

class IScriptEnvironment {
 public:
  typedef AVSValue (*ApplyFunc)(AVSValue args, void* user_data, IScriptEnvironment* env);

  virtual ~IScriptEnvironment() = default;

  virtual long GetCPUFlags() = 0;
  // Keeps a copy of s (or of its first length bytes) alive as long as the environment.
  virtual char* SaveString(const char* s, int length = -1) = 0;
  // Formats the message as printf does and throws AvisynthError; never returns.
  AVS_NORETURN virtual void ThrowError(const char* format, ...) AVS_PRINTF(2, 3) = 0;
  virtual void AddFunction(const char* name, const char* params, ApplyFunc apply,
                           void* user_data) = 0;
  virtual bool FunctionExists(const char* name) = 0;
  // Calls a function by name; arg_names, if given, names each element of args (null for
  // positional ones). Raises AvisynthError when the function is unknown or the call does
  // not fit its signature.
  virtual AVSValue Invoke(const char* name, const AVSValue args,
                          const char* const* arg_names = nullptr) = 0;
  // A new frame of vi's size and pixel type, writable, its pitch a multiple of align.
  virtual PVideoFrame NewVideoFrame(const VideoInfo& vi, int align = 16) = 0;
  // Makes *pvf writable, copying it when it is shared. Returns true when it copied.
  virtual bool MakeWritable(PVideoFrame* pvf) = 0;
  virtual void BitBlt(BYTE* dstp, int dst_pitch, const BYTE* srcp, int src_pitch, int row_size,
                      int height) = 0;
};

// A filter with one input clip, passing everything through to it by default.
class GenericVideoFilter : public IClip {
 public:
  explicit GenericVideoFilter(PClip clip) : child(clip) { vi = child->GetVideoInfo(); }
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override { return child->GetFrame(n, env); }
  bool GetParity(int n) override { return child->GetParity(n); }
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override {
    child->GetAudio(buf, start, count, env);
  }
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi; }

 protected:
  PClip child;
  VideoInfo vi;
};

// The one function a plugin exports.
typedef const char* (*AvisynthPluginInit2Func)(IScriptEnvironment* env);
