// What the media sources, conversions and sinks share: FFmpeg's headers, owning handles for
// its objects, the mapping between this host's frames and FFmpeg's pixel formats, and a
// thread-safe pool of scaler contexts.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "avisynth.h"
#include "host/core/colour.h"
#include "host/core/errors.h"
#include "host/core/formats.h"

namespace qv::host::media {

// FFmpeg's libraries refused work on a picture that should have been possible: a conversion,
// a tone mapping, a turn, an encoding. A fault of the program unless the caller knows better:
// a source says which of its file's frames it was (an IoError), an output which file it was
// writing (an IoError), a function its name (a script error). Catching this type alone, they
// let every other error through as it is.
class PictureError : public Error {
 public:
  explicit PictureError(const std::string& message) : Error(ErrorCategory::kInternal, message) {}
};

// FFmpegSource keeps a file's decoded audio in memory when it takes at most this many bytes
// (512 MB unless changed), and otherwise decodes it again as it is asked for.
size_t ResidentAudioLimit();
void SetResidentAudioLimit(size_t bytes);

// The threads FFmpegSource's first decoder of a file decodes on: 0 (the default) lets FFmpeg
// choose, 1 decodes on the caller's thread. For measuring.
int DecoderThreads();
void SetDecoderThreads(int threads);
// Within a core limit (--threads), the cores an encoder's threads take (added when it opens,
// taken away when it closes); the decoders share what is left of the limit.
void CountEncoderCores(int cores);

// Once per process: keeps FFmpeg's own log to fatal messages (the host reports errors itself).
void Init();

// FFmpeg's text for an error code ("Invalid data found when processing input").
std::string ErrorText(int error);

struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct InputDeleter {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct ResamplerDeleter {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FifoDeleter {
  void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;
using InputPtr = std::unique_ptr<AVFormatContext, InputDeleter>;
using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerDeleter>;
using FifoPtr = std::unique_ptr<AVAudioFifo, FifoDeleter>;

FramePtr NewFrame();
PacketPtr NewPacket();

// The FFmpeg pixel format holding a frame of this pixel type, from the host's format table
// (YV12 and I420 both map to yuv420p: the plane pointers sort out the order), or
// AV_PIX_FMT_NONE for a pixel type the host does not have.
AVPixelFormat AvPixelFormatOf(int pixel_type);

// The FFmpeg format of interleaved samples of this sample type (24-bit samples widened to 32
// bits), or AV_SAMPLE_FMT_NONE.
AVSampleFormat AvSampleFormatOf(int sample_type);

// Plane pointers and line sizes of a host frame as FFmpeg expects them: top row first (RGB
// frames are stored bottom-up, so their pointer starts at the last stored row and the line
// size is negative), planes in Y U V order.
struct Planes {
  uint8_t* data[4] = {};
  int linesize[4] = {};
};
Planes PlanesOf(const VideoInfo& vi, const PVideoFrame& frame, bool write);

// A YUV matrix and range for conversions to and from RGB.
struct Colour {
  int matrix = SWS_CS_ITU601;  // SWS_CS_*, which are the matrices' code points (colour.h)
  bool full_range = false;
};

// The matrix and range a conversion of frames of this colour uses (BT.601, limited, for RGB).
Colour SwsColour(const ClipColour& c);

// Whether a matrix code point is one the conversions know (BT.601, BT.709, BT.2020, FCC,
// SMPTE 240M).
bool KnownMatrix(int matrix);

// The matrix and range a decoded frame says it uses; a matrix it does not say is
// `fallback` (a code point), a range it does not say limited.
Colour ColourOf(const AVFrame* frame, int fallback);

// The colour of a video stream's decoded pictures: by its tags, and where they are missing by
// the convention for its size (colour.h); JPEG-range pixel formats are full range. Tags that
// are unknown or contradict the pixel format are replaced by the convention and said in note.
ClipColour StreamColour(const AVCodecParameters* par);

// Scaler contexts for one fixed conversion, handed out one per caller so that several threads
// can convert at once.
class ScalerPool {
 public:
  // params, when given, are the kernel's two tunings (bicubic B and C, Lanczos taps).
  ScalerPool(AVPixelFormat src, int src_w, int src_h, Colour src_colour, AVPixelFormat dst,
             int dst_w, int dst_h, Colour dst_colour, int flags, const double* params = nullptr);
  ~ScalerPool();
  ScalerPool(const ScalerPool&) = delete;
  ScalerPool& operator=(const ScalerPool&) = delete;

  // Pictures of more pixels than this (more than a 3840 x 2160 video frame: a photo) are
  // converted in kSliceThreads slices at once; smaller ones, the frames of a video that the
  // render already makes several of at once, on the calling thread alone.
  static constexpr int64_t kSlicedPixels = int64_t(3840) * 2160;
  static constexpr int kSliceThreads = 8;

  // Converts one picture. Throws PictureError when swscale refuses the conversion.
  void Scale(const uint8_t* const src[], const int src_linesize[], uint8_t* const dst[],
             const int dst_linesize[]);

  bool Matches(AVPixelFormat src, int src_w, int src_h, Colour src_colour) const {
    return src == src_ && src_w == src_w_ && src_h == src_h_ &&
           src_colour.matrix == src_colour_.matrix &&
           src_colour.full_range == src_colour_.full_range;
  }

 private:
  SwsContext* Take();
  void Give(SwsContext* context);
  bool Threaded() const;

  AVPixelFormat src_, dst_;
  int src_w_, src_h_, dst_w_, dst_h_;
  Colour src_colour_, dst_colour_;
  int flags_;
  double params_[2] = {SWS_PARAM_DEFAULT, SWS_PARAM_DEFAULT};
  std::mutex mutex_;
  std::vector<SwsContext*> idle_;
};

// Flags for same-size conversions: exact rounding and full chroma interpolation.
constexpr int kConvertFlags =
    SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;

// A new frame of vi holding a picture converted by the pool, which libswscale writes straight
// into the frame's planes at the frame's pitch. Its vector routines write whole steps of
// pixels and so may pass the end of a row: the planes are made kScaleWidthStep pixels wide
// (or a multiple) and the frame handed out shows vi's width of them. Throws
// PictureError when swscale refuses.
constexpr int kScaleWidthStep = 32;
PVideoFrame ScaleToNewFrame(ScalerPool& pool, const uint8_t* const src[], const int src_linesize[],
                            const VideoInfo& vi, IScriptEnvironment* env);

// Copies a picture of the frame's own layout into a host frame, plane by plane.
void CopyToHost(const uint8_t* const src[], const int src_linesize[], const VideoInfo& vi,
                const PVideoFrame& dst);

// Converts a frame of the host (vi) to yuv420p/rgb24/... planes of `dst` (an allocated
// AVFrame whose format, width and height are set). The pool must match.
void ConvertHostFrame(ScalerPool& pool, const VideoInfo& vi, const PVideoFrame& frame,
                      AVFrame* dst);

// The number of integer conversions (%d, %05d, %i, %u) in a printf pattern of frame file
// names, or -1 when it holds any other conversion or one wider than kMaxFrameNumberWidth (%%
// escapes are fine).
constexpr int kMaxFrameNumberWidth = 32;
int FramePatternConversions(const std::string& pattern);
// The pattern with the frame number put in.
std::string FrameName(const std::string& pattern, int n);

// Encodes one rgb24 picture as PNG bytes. Throws PictureError on failure.
std::vector<uint8_t> EncodePng(const AVFrame* rgb24);
// Encodes one yuvj420p picture as JPEG bytes at a quantiser of 2 (best) to 31.
std::vector<uint8_t> EncodeJpeg(const AVFrame* yuvj420p, int quality);

}  // namespace qv::host::media
