/*
 * Turns a decoded picture upright in one pass of pixel copies. An Orientation comes from a
 * stream's display matrix or an EXIF value; Oriented then checks whether the pixel format can be
 * turned as stored, converts it first if not, works out each plane's pixel size and subsampling,
 * and copies the planes one by one into a new frame. Nothing is shared between calls, and the
 * input frame is only read.
 */
#include "host/media/rotate.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/display.h>
}

namespace qv::host::media {
namespace {

// Whether each plane of the format is a grid of whole-byte pixels that turns as it is.
bool TurnsAsItIs(const AVPixFmtDescriptor* d) {
  if (!d ||
      (d->flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL))) {
    return false;
  }
  // A quarter turn swaps a chroma plane's sides, so 4:2:0 stays 4:2:0, while 4:2:2 would come out
  // halved vertically instead of horizontally and has to be converted.
  return d->log2_chroma_w == d->log2_chroma_h;
}

// Bytes per pixel of each plane, and whether the plane is subsampled.
struct PlaneShape {
  int bytes = 0;
  bool chroma = false;
};

void Shapes(const AVPixFmtDescriptor* d, PlaneShape shapes[4]) {
  for (int c = 0; c < d->nb_components; ++c) {
    const AVComponentDescriptor& comp = d->comp[c];
    PlaneShape& s = shapes[comp.plane];
    // Components that share a plane move as one pixel: NV12's interleaved chroma has a step of 2,
    // so each pair is copied whole.
    s.bytes = std::max(s.bytes, comp.step);
    // Components 1 and 2 are chroma only outside RGB, where they are full-size colours.
    if ((c == 1 || c == 2) && !(d->flags & AV_PIX_FMT_FLAG_RGB)) s.chroma = true;
  }
}

// Copies one plane of w x h pixels of `bytes` bytes, turned and mirrored, into dst (whose
// size is w x h or h x w).
void OrientPlane(const uint8_t* src, int src_stride, int w, int h, int bytes, uint8_t* dst,
                 int dst_stride, Orientation o) {
  // Walks the output and looks up the source pixel for each place. With w=3, h=2 and one clockwise
  // turn the output is 2 x 3, and its top left pixel (x=0, y=0) comes from sx=0, sy=1, the
  // source's bottom left.
  const int ow = o.SwapsSides() ? h : w, oh = o.SwapsSides() ? w : h;
  for (int y = 0; y < oh; ++y) {
    uint8_t* out = dst + ptrdiff_t(y) * dst_stride;
    for (int x = 0; x < ow; ++x) {
      const int ox = o.mirror ? ow - 1 - x : x;  // the column before mirroring
      int sx = 0, sy = 0;
      switch (o.turns) {
        case 0: sx = ox, sy = y; break;
        case 1: sx = y, sy = h - 1 - ox; break;  // clockwise
        case 2: sx = w - 1 - ox, sy = h - 1 - y; break;
        default: sx = w - 1 - y, sy = ox; break;  // counter-clockwise
      }
      std::memcpy(out + ptrdiff_t(x) * bytes,
                  src + ptrdiff_t(sy) * src_stride + ptrdiff_t(sx) * bytes, size_t(bytes));
    }
  }
}

// Changes only the pixel format, at the same size, so point sampling is enough.
FramePtr Converted(const AVFrame* in, AVPixelFormat to) {
  FramePtr out = NewFrame();
  out->format = to;
  out->width = in->width;
  out->height = in->height;
  if (av_frame_get_buffer(out.get(), 0) < 0) throw std::bad_alloc();
  av_frame_copy_props(out.get(), in);
  SwsContext* c = sws_getContext(in->width, in->height, AVPixelFormat(in->format), in->width,
                                 in->height, to, SWS_POINT, nullptr, nullptr, nullptr);
  if (!c) throw PictureError("cannot turn a picture of this pixel format");
  sws_scale(c, in->data, in->linesize, 0, in->height, out->data, out->linesize);
  sws_freeContext(c);
  return out;
}

}  // namespace

Orientation DisplayOrientation(const AVStream* st) {
  size_t size = 0;
  const uint8_t* matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
  // The matrix is nine 32-bit values; a shorter block would be read past its end.
  if (!matrix || size < 9 * sizeof(int32_t)) return {};
  const double angle = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
  if (std::isnan(angle)) return {};
  // The matrix turns counter-clockwise; players undo that by turning clockwise.
  int clockwise = int(std::lround(-angle)) % 360;
  if (clockwise < 0) clockwise += 360;
  Orientation o;
  // Rounds to the nearest quarter turn: 350 gives 395 / 90 = 4, which wraps to 0.
  o.turns = ((clockwise + 45) / 90) % 4;
  return o;
}

Orientation ExifOrientation(int value) {
  switch (value) {
    case 2: return {0, true};
    case 3: return {2, false};
    case 4: return {2, true};
    // A clockwise turn followed by the mirror swaps rows and columns, keeping the top left pixel
    // in place.
    case 5: return {1, true};
    case 6: return {1, false};
    case 7: return {3, true};
    case 8: return {3, false};
    default: return {};
  }
}

const char* Describe(Orientation o) {
  static const char* const kPlain[] = {"none", "90° clockwise", "180°", "90° counter-clockwise"};
  static const char* const kMirrored[] = {"mirrored", "90° clockwise, mirrored", "180°, mirrored",
                                          "90° counter-clockwise, mirrored"};
  return (o.mirror ? kMirrored : kPlain)[o.turns & 3];
}

FramePtr Oriented(const AVFrame* in, Orientation o) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(in->format));
  FramePtr converted;
  if (!TurnsAsItIs(d)) {
    const bool rgb = d && (d->flags & AV_PIX_FMT_FLAG_RGB);
    // Palette pictures hold colours behind their indices, so they go to BGRA like RGB ones.
    // `converted` owns the new frame while `in` points to it.
    converted = Converted(
        in, rgb || (d && (d->flags & AV_PIX_FMT_FLAG_PAL)) ? AV_PIX_FMT_BGRA : AV_PIX_FMT_YUV444P);
    in = converted.get();
    d = av_pix_fmt_desc_get(AVPixelFormat(in->format));
  }
  FramePtr out = NewFrame();
  out->format = in->format;
  out->width = o.SwapsSides() ? in->height : in->width;
  out->height = o.SwapsSides() ? in->width : in->height;
  if (av_frame_get_buffer(out.get(), 0) < 0) throw std::bad_alloc();
  av_frame_copy_props(out.get(), in);
  PlaneShape shapes[4];
  Shapes(d, shapes);
  for (int p = 0; p < 4 && in->data[p]; ++p) {
    if (shapes[p].bytes == 0) continue;
    // Rounds up, so an odd width of 5 has 3 chroma columns and the last one is kept.
    const int w = shapes[p].chroma ? AV_CEIL_RSHIFT(in->width, d->log2_chroma_w) : in->width;
    const int h = shapes[p].chroma ? AV_CEIL_RSHIFT(in->height, d->log2_chroma_h) : in->height;
    OrientPlane(in->data[p], in->linesize[p], w, h, shapes[p].bytes, out->data[p], out->linesize[p],
                o);
  }
  return out;
}

}  // namespace qv::host::media
