/*
 * Moves pictures between host frames and FFmpeg: it describes a frame's planes the way FFmpeg
 * reads them, works out which matrix and range apply, runs swscale, and encodes stills to bytes. A
 * conversion begins with PlanesOf, which gives top-down pointers, and goes through
 * ScalerPool::Scale, which borrows a context for one picture and puts it back. The pool's idle
 * list is shared between threads under a mutex, while a borrowed context belongs to one caller.
 * Failed FFmpeg allocations surface as std::bad_alloc, and refused conversions or encodings as
 * PictureError.
 */
#include "host/media/ffmpeg.h"

#include <malloc.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/core/errors.h"
#include "host/core/frames.h"
#include "host/core/limits.h"

namespace qv::host::media {

// May be called from several threads and as often as wanted: later callers wait for the first to
// finish, then return. Both settings are process-wide, so they also affect code outside the media
// sources.
void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_FATAL);
    // Decoded pictures and the decoders' buffers of a megabyte or more are mapped each by
    // itself and given back when freed. The C library otherwise raises this bound to the largest
    // block freed so far, after which a camera photo's picture, decoded and freed on one thread
    // after another, stays in each thread's heap: 99 photos took a gigabyte beside 256 MiB of
    // frames.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
  });
}

std::string ErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

FramePtr NewFrame() {
  FramePtr f(av_frame_alloc());
  if (!f) throw std::bad_alloc();
  return f;
}

PacketPtr NewPacket() {
  PacketPtr p(av_packet_alloc());
  if (!p) throw std::bad_alloc();
  return p;
}

// The name lookups run once, on the first call, into a table indexed by PixelId. C++ makes that
// static initialisation thread-safe, so no lock is needed here.
AVPixelFormat AvPixelFormatOf(int pixel_type) {
  static const auto kFormats = [] {
    std::array<AVPixelFormat, kPixelFormatCount> formats{};
    for (int i = 0; i < kPixelFormatCount; ++i)
      formats[size_t(i)] = av_get_pix_fmt(FormatOf(PixelId(i)).ffmpeg_name);
    return formats;
  }();
  const PixelFormat* f = PixelFormatOf(pixel_type);
  return f ? kFormats[size_t(f->id)] : AV_PIX_FMT_NONE;
}

AVSampleFormat AvSampleFormatOf(int sample_type) {
  static const auto kFormats = [] {
    std::array<AVSampleFormat, kSampleFormatCount> formats{};
    for (int i = 0; i < kSampleFormatCount; ++i)
      formats[size_t(i)] = av_get_sample_fmt(FormatOf(SampleId(i)).ffmpeg_name);
    return formats;
  }();
  const SampleFormat* f = SampleFormatOf(sample_type);
  return f ? kFormats[size_t(f->id)] : AV_SAMPLE_FMT_NONE;
}

// The pointers borrow the frame's memory and hold no reference, so the frame must outlive the
// result. An unknown pixel type gives null pointers and zero line sizes rather than an error.
Planes PlanesOf(const VideoInfo& vi, const PVideoFrame& frame, bool write) {
  Planes p;
  const PixelFormat* format = PixelFormatOf(vi.pixel_type);
  if (!format) return p;
  const PlaneList<FramePlane> planes = host::PlanesOf(*format, *frame);
  for (int i = 0; i < planes.size(); ++i) {
    const FramePlane& plane = planes[i];
    // When write is false the const is cast away only because Planes has a single pointer type;
    // such a caller must not write through it.
    uint8_t* data = write ? frame->GetWritePtr(plane.plane) : const_cast<uint8_t*>(plane.data);
    // FFmpeg's rows run top-down: a bottom-up frame is given from its last row up.
    const int first = format->bottom_up ? plane.height - 1 : 0;
    // For a bottom-up plane of height 480 and pitch 2560, the pointer starts 479 * 2560 = 1226240
    // bytes in and the line size is -2560, so stepping down one picture row moves back one stored
    // row. The ptrdiff_t cast does the product in pointer width.
    p.data[i] = data + ptrdiff_t(first) * plane.pitch;
    p.linesize[i] = format->bottom_up ? -plane.pitch : plane.pitch;
  }
  return p;
}

Colour SwsColour(const ClipColour& c) {
  Colour out;
  // RGB has no matrix of its own, so it keeps the defaults of Colour. An unknown YUV matrix falls
  // back to BT.601 but still keeps its range.
  if (c.matrix != colour::kRgb) {
    out.matrix = KnownMatrix(c.matrix) ? c.matrix : SWS_CS_ITU601;
    out.full_range = c.full_range;
  }
  return out;
}

// The gate before a code point is used as a matrix. RGB and unspecified are both refused, so
// callers must handle those two themselves before calling a tag odd.
bool KnownMatrix(int m) {
  return m == colour::kBt709 || m == colour::kFcc || m == colour::kBt470bg ||
         m == colour::kSmpte170m || m == colour::kSmpte240m || m == colour::kBt2020 ||
         m == colour::kBt2020c;
}

namespace {
// These formats mean full range by themselves, even when the range tag is unspecified.
bool JpegRange(AVPixelFormat f) {
  return f == AV_PIX_FMT_YUVJ420P || f == AV_PIX_FMT_YUVJ422P || f == AV_PIX_FMT_YUVJ444P ||
         f == AV_PIX_FMT_YUVJ440P || f == AV_PIX_FMT_YUVJ411P;
}
// Code points 2 (unspecified) and 3 (reserved) are refused, here and for transfers. StreamColour
// therefore tests for unspecified separately, so that a missing tag is not reported as an odd one.
bool KnownPrimaries(int p) {
  return (p >= 1 && p <= 12 && p != 2 && p != 3) || p == 22;
}
bool KnownTransfer(int t) {
  return t >= 1 && t <= 18 && t != 2 && t != 3;
}
}  // namespace

Colour ColourOf(const AVFrame* frame, int fallback) {
  Colour c;
  const int m = frame->colorspace;
  // The frame's own tag wins, then the caller's fallback, then BT.601; the fallback is checked
  // too, so passing an unspecified code point is fine.
  c.matrix = KnownMatrix(m) ? m : KnownMatrix(fallback) ? fallback : SWS_CS_ITU601;
  if (c.matrix == colour::kBt2020c) c.matrix = SWS_CS_BT2020;
  c.full_range = frame->color_range == AVCOL_RANGE_JPEG || JpegRange(AVPixelFormat(frame->format));
  return c;
}

ClipColour StreamColour(const AVCodecParameters* par) {
  const AVPixelFormat format = AVPixelFormat(par->format);
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  const bool rgb = d && (d->flags & AV_PIX_FMT_FLAG_RGB);
  // Fewer than three components means there is no chroma for a matrix to act on, so an unusable
  // matrix tag on such a picture is not reported.
  const bool grey = d && d->nb_components < 3;
  VideoInfo vi{};
  vi.width = par->width;
  vi.height = par->height;
  vi.pixel_type = rgb ? CS_BGR32 : CS_YV12;
  ClipColour c = ConventionalColour(vi);
  std::string odd;  // the tags not taken
  const int m = par->color_space;
  // The name is null for a value FFmpeg does not know; the number is then shown instead.
  const char* matrix_name = av_color_space_name(par->color_space);
  const std::string matrix_tag = "matrix " + (matrix_name ? matrix_name : std::to_string(m));
  if (rgb) {
    if (m != AVCOL_SPC_RGB && m != AVCOL_SPC_UNSPECIFIED) odd = matrix_tag;
  } else if (KnownMatrix(m)) {
    // This replaces the whole colour, so it has to come before the primaries, transfer and range
    // are set below, or they would be lost. The false for range is provisional.
    c = YuvColour(m == colour::kBt2020c ? colour::kBt2020 : m, false);
    c.tagged = true;
  } else if (m != AVCOL_SPC_UNSPECIFIED && !grey) {
    odd = matrix_tag;
  }
  const int p = par->color_primaries, t = par->color_trc;
  if (KnownPrimaries(p)) {
    c.primaries = p;
    c.tagged = true;
  } else if (p != AVCOL_PRI_UNSPECIFIED) {
    // The comma goes in only after an earlier entry, so an unknown matrix with primaries 3 ends as
    // "..., primaries 3".
    odd += (odd.empty() ? "" : ", ") + std::string("primaries ") + std::to_string(p);
  }
  if (KnownTransfer(t)) {
    c.transfer = t;
    c.tagged = true;
  } else if (t != AVCOL_TRC_UNSPECIFIED) {
    odd += (odd.empty() ? "" : ", ") + std::string("transfer ") + std::to_string(t);
  }
  if (!rgb) {
    c.full_range = par->color_range == AVCOL_RANGE_JPEG || JpegRange(format);
    if (par->chroma_location != AVCHROMA_LOC_UNSPECIFIED) c.chroma_location = par->chroma_location;
  }
  if (!odd.empty()) {
    c.note = "the file's colour tags (" + odd + ") are unknown or do not fit its " +
             (rgb ? "RGB" : "YUV") + " pictures; taken as " + MatrixArgument(c) +
             (rgb                             ? ""
              : IsHdSize(vi.width, vi.height) ? " by its HD size"
                                              : " by its size");
  }
  return c;
}

ScalerPool::ScalerPool(AVPixelFormat src, int src_w, int src_h, Colour src_colour,
                       AVPixelFormat dst, int dst_w, int dst_h, Colour dst_colour, int flags,
                       const double* params)
    : src_(src),
      dst_(dst),
      src_w_(src_w),
      src_h_(src_h),
      dst_w_(dst_w),
      dst_h_(dst_h),
      src_colour_(src_colour),
      dst_colour_(dst_colour),
      flags_(flags) {
  // The two values are copied, so the caller's array need not outlive the call. No context is made
  // here: a conversion swscale refuses is first reported by Scale.
  if (params) {
    params_[0] = params[0];
    params_[1] = params[1];
  }
}

// Frees only the contexts that are idle, so no Scale may still be running on the pool.
ScalerPool::~ScalerPool() {
  for (SwsContext* c : idle_) sws_freeContext(c);
}

// The lock covers just the idle list, so a slow context setup does not hold up other threads. The
// pool grows to the largest number of simultaneous callers and keeps those contexts for reuse.
// Each context taken must go back through Give, or the destructor will not free it.
SwsContext* ScalerPool::Take() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      SwsContext* c = idle_.back();
      idle_.pop_back();
      return c;
    }
  }
  // The "J" formats are the full-range variants swscale knows; it wants the plain ones with
  // the range given separately.
  AVPixelFormat src = src_;
  switch (src) {
    case AV_PIX_FMT_YUVJ420P: src = AV_PIX_FMT_YUV420P; break;
    case AV_PIX_FMT_YUVJ422P: src = AV_PIX_FMT_YUV422P; break;
    case AV_PIX_FMT_YUVJ444P: src = AV_PIX_FMT_YUV444P; break;
    case AV_PIX_FMT_YUVJ440P: src = AV_PIX_FMT_YUV440P; break;
    default: break;
  }
  // The ranges are given before the context is made: made first, a conversion between two
  // pictures of one format and size is a plain copy, which a range given after it does not
  // change (a full-range phone clip or JPEG came out with its white at 255 in a clip said to
  // be limited range).
  SwsContext* c = sws_alloc_context();
  // The chain stops at the first option refused, and sws_init_context comes last because it reads
  // the options set before it. Any failure frees the half-made context and ends in the one
  // exception below.
  if (c &&
      (av_opt_set_int(c, "srcw", src_w_, 0) < 0 || av_opt_set_int(c, "srch", src_h_, 0) < 0 ||
       av_opt_set_int(c, "src_format", src, 0) < 0 || av_opt_set_int(c, "dstw", dst_w_, 0) < 0 ||
       av_opt_set_int(c, "dsth", dst_h_, 0) < 0 || av_opt_set_int(c, "dst_format", dst_, 0) < 0 ||
       av_opt_set_int(c, "sws_flags", flags_, 0) < 0 ||
       av_opt_set_double(c, "param0", params_[0], 0) < 0 ||
       av_opt_set_double(c, "param1", params_[1], 0) < 0 ||
       av_opt_set_int(c, "src_range", src_colour_.full_range, 0) < 0 ||
       av_opt_set_int(c, "dst_range", dst_colour_.full_range, 0) < 0 ||
       // Slices of the picture side by side on threads of swscale's own, which give the bytes
       // one thread gives.
       (Threaded() &&
        av_opt_set_int(c, "threads", std::min(kSliceThreads, UsableCores()), 0) < 0) ||
       sws_init_context(c, nullptr, nullptr) < 0)) {
    sws_freeContext(c);
    c = nullptr;
  }
  if (!c) {
    throw PictureError(std::string("cannot convert ") + av_get_pix_fmt_name(src_) + " " +
                       std::to_string(src_w_) + "x" + std::to_string(src_h_) + " to " +
                       av_get_pix_fmt_name(dst_) + " " + std::to_string(dst_w_) + "x" +
                       std::to_string(dst_h_));
  }
  // The matrices can only be given here, after initialisation. Brightness is 0, and 1 << 16 is 1.0
  // in 16.16 fixed point, so contrast and saturation stay unchanged.
  sws_setColorspaceDetails(c, sws_getCoefficients(src_colour_.matrix), src_colour_.full_range,
                           sws_getCoefficients(dst_colour_.matrix), dst_colour_.full_range, 0,
                           1 << 16, 1 << 16);
  return c;
}

void ScalerPool::Give(SwsContext* context) {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.push_back(context);
}

bool ScalerPool::Threaded() const {
  // Either side being large is enough. A 4000x3000 photo has 12000000 pixels against the bound of
  // 8294400 and is sliced; a picture of exactly 3840x2160 is not. Widening to 64 bits first keeps
  // the product from overflowing int.
  return int64_t(src_w_) * src_h_ > kSlicedPixels || int64_t(dst_w_) * dst_h_ > kSlicedPixels;
}

namespace {

// av_buffer_create given a null callback would use FFmpeg's default free on planes that belong to
// the caller, so an empty function is passed.
void NoFree(void*, uint8_t*) {}

// An AVFrame that names the planes at data without owning them: swscale's threaded path takes
// references to its frames, and a frame without a buffer would be copied instead.
FramePtr FrameOver(const uint8_t* const data[], const int linesize[], AVPixelFormat format,
                   int width, int height) {
  FramePtr f = NewFrame();
  f->format = format;
  f->width = width;
  f->height = height;
  // Stops at the first null plane, so packed formats fill one entry and planar ones as many as
  // they have.
  for (int i = 0; i < 4 && data[i]; ++i) {
    f->data[i] = const_cast<uint8_t*>(data[i]);
    f->linesize[i] = linesize[i];
  }
  f->buf[0] = av_buffer_create(f->data[0], 1, NoFree, nullptr, 0);
  if (!f->buf[0]) throw std::bad_alloc();
  return f;
}

}  // namespace

// Sizes and formats come from the pool, not from the arguments, so the planes must match what the
// pool was built for.
void ScalerPool::Scale(const uint8_t* const src[], const int src_linesize[], uint8_t* const dst[],
                       const int dst_linesize[]) {
  SwsContext* c = Take();
  int rows = 0;
  try {
    if (Threaded()) {
      const FramePtr in = FrameOver(src, src_linesize, src_, src_w_, src_h_);
      const FramePtr out = FrameOver(dst, dst_linesize, dst_, dst_w_, dst_h_);
      // Brought to the same meaning as sws_scale's row count, so one test below serves both paths.
      rows = sws_scale_frame(c, out.get(), in.get()) < 0 ? 0 : dst_h_;
    } else {
      rows = sws_scale(c, src, src_linesize, 0, src_h_, dst, dst_linesize);
    }
  } catch (...) {
    // Making the wrapper frames can throw; the context is returned first so that it is not leaked.
    Give(c);
    throw;
  }
  Give(c);
  if (rows <= 0) throw PictureError("swscale could not convert the picture");
}

// The pixel type must be one the host knows, as its format is dereferenced unchecked. Only
// row_size bytes of each row are copied, which leaves pitch padding alone, and a negative line
// size flips top-down input into a bottom-up frame.
void CopyToHost(const uint8_t* const src[], const int src_linesize[], const VideoInfo& vi,
                const PVideoFrame& dst) {
  const Planes d = PlanesOf(vi, dst, true);
  const PlaneList<FramePlane> planes = host::PlanesOf(*PixelFormatOf(vi.pixel_type), *dst);
  for (int i = 0; i < planes.size(); ++i) {
    av_image_copy_plane(d.data[i], d.linesize[i], src[i], src_linesize[i], planes[i].row_size,
                        planes[i].height);
  }
}

PVideoFrame ScaleToNewFrame(ScalerPool& pool, const uint8_t* const src[], const int src_linesize[],
                            const VideoInfo& vi, IScriptEnvironment* env) {
  VideoInfo wide = vi;
  // Rounds up to a multiple of 32: width 1001 becomes 1024, while 1920 stays as it is and the
  // frame is returned without a view.
  wide.width = (vi.width + kScaleWidthStep - 1) / kScaleWidthStep * kScaleWidthStep;
  PVideoFrame frame = env->NewVideoFrame(wide);
  const Planes d = PlanesOf(wide, frame, true);
  pool.Scale(src, src_linesize, d.data, d.linesize);
  if (wide.width == vi.width) return frame;
  return FrameView(frame, *PixelFormatOf(vi.pixel_type), vi, 0, 0);
}

void ConvertHostFrame(ScalerPool& pool, const VideoInfo& vi, const PVideoFrame& frame,
                      AVFrame* dst) {
  const Planes src = PlanesOf(vi, frame, false);
  pool.Scale(src.data, src.linesize, dst->data, dst->linesize);
}

// Guards FrameName, which passes exactly one int to printf. Precision and length modifiers are
// refused too: "%05d" counts as one conversion, while "%.3d", "%ld" and a lone % at the end give
// -1.
int FramePatternConversions(const std::string& pattern) {
  int conversions = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    ++i;
    if (i < pattern.size() && pattern[i] == '%') continue;
    while (i < pattern.size() && std::strchr("-+ 0#", pattern[i])) ++i;
    int width = 0;  // a frame number is never wider than kMaxFrameNumberWidth
    while (i < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[i]))) {
      // Capping at 33 keeps a long run of digits from overflowing: "%999d" goes 9, 33, 33 and is
      // then rejected.
      width = std::min(width * 10 + (pattern[i++] - '0'), kMaxFrameNumberWidth + 1);
    }
    if (width > kMaxFrameNumberWidth) return -1;
    if (i >= pattern.size() || !std::strchr("diu", pattern[i])) return -1;
    ++conversions;
  }
  return conversions;
}

// The pattern must have passed FramePatternConversions with at most one conversion. The first call
// only measures: "photos/%03d.jpg" with 7 gives 14 characters. The second writes them, its
// terminator landing on the string's own.
std::string FrameName(const std::string& pattern, int n) {
  const int size = std::snprintf(nullptr, 0, pattern.c_str(), n);
  std::string name(size_t(std::max(size, 0)), '\0');
  std::snprintf(name.data(), name.size() + 1, pattern.c_str(), n);
  return name;
}

namespace {

// Encodes one picture with a still-picture encoder; quality > 0 sets a fixed quantiser.
std::vector<uint8_t> EncodeStill(AVCodecID id, const char* name, const AVFrame* picture,
                                 int quality) {
  const AVCodec* codec = avcodec_find_encoder(id);
  if (!codec) throw PictureError(std::string("this FFmpeg has no ") + name + " encoder");
  CodecPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) throw std::bad_alloc();
  ctx->width = picture->width;
  ctx->height = picture->height;
  ctx->pix_fmt = AVPixelFormat(picture->format);
  // The encoder needs a time base to open, though one still has no timing.
  ctx->time_base = AVRational{1, 25};
  if (quality > 0) {
    ctx->flags |= AV_CODEC_FLAG_QSCALE;
    // FFmpeg holds the quantiser in lambda units, 118 to a step, so quality 2 becomes 236.
    ctx->global_quality = FF_QP2LAMBDA * quality;
  }
  int err = avcodec_open2(ctx.get(), codec, nullptr);
  if (err < 0) {
    throw PictureError(std::string("cannot start the ") + name + " encoder: " + ErrorText(err));
  }
  FramePtr frame;
  const AVFrame* send = picture;
  if (quality > 0) {  // the quantiser travels with the frame
    frame = NewFrame();
    // The caller's picture is const, so the quality is set on a second frame that refers to it.
    if (av_frame_ref(frame.get(), picture) < 0) throw std::bad_alloc();
    frame->quality = ctx->global_quality;
    send = frame.get();
  }
  err = avcodec_send_frame(ctx.get(), send);
  if (err < 0) throw PictureError(std::string(name) + " encoding failed: " + ErrorText(err));
  PacketPtr pkt = NewPacket();
  // One frame is expected to give its packet at once, so the encoder is never flushed.
  err = avcodec_receive_packet(ctx.get(), pkt.get());
  if (err < 0) throw PictureError(std::string(name) + " encoding failed: " + ErrorText(err));
  return std::vector<uint8_t>(pkt->data, pkt->data + pkt->size);
}

}  // namespace

std::vector<uint8_t> EncodePng(const AVFrame* rgb24) {
  return EncodeStill(AV_CODEC_ID_PNG, "PNG", rgb24, 0);
}

std::vector<uint8_t> EncodeJpeg(const AVFrame* yuvj420p, int quality) {
  // The lower bound of 2 also keeps a zero or negative quality from turning off the fixed
  // quantiser in EncodeStill.
  return EncodeStill(AV_CODEC_ID_MJPEG, "JPEG", yuvj420p, quality < 2 ? 2 : quality);
}

}  // namespace qv::host::media
