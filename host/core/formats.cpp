/*
 * Holds the tables of pixel and sample formats and derives from them plane layouts, size rules,
 * raw frame bytes and stored samples; it also converts colours between RGB and YUV. The tables are
 * checked at compile time, so an entry that contradicts its layout or sits out of enum order stops
 * the build. PlanesOf turns a format and a size into plane shapes, and the views of a frame's
 * planes, RawFrameBytes and FrameToRaw build on those shapes. Lookups by name or type return
 * pointers into the constant tables, or null when nothing matches.
 */
#include "host/core/formats.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace qv::host {
namespace {

// clang-format off
constexpr PixelFormat kPixelFormats[] = {
  // id, name, alias, type, layout, planes, chroma log2 across and down, bytes per sample and
  // per pixel, RGB, alpha, bottom-up, V before U, FFmpeg's name
  {PixelId::kRgb24, "RGB24", nullptr, CS_BGR24, Layout::kBgr,    1, 0, 0, 1, 3, true,  false, true,  false, "bgr24"},
  {PixelId::kRgb32, "RGB32", nullptr, CS_BGR32, Layout::kBgr,    1, 0, 0, 1, 4, true,  true,  true,  false, "bgra"},
  {PixelId::kYuy2,  "YUY2",  nullptr, CS_YUY2,  Layout::kYuy2,   1, 1, 0, 1, 2, false, false, false, false, "yuyv422"},
  {PixelId::kYv12,  "YV12",  nullptr, CS_YV12,  Layout::kPlanar, 3, 1, 1, 1, 1, false, false, false, true,  "yuv420p"},
  {PixelId::kI420,  "I420",  "IYUV",  CS_I420,  Layout::kPlanar, 3, 1, 1, 1, 1, false, false, false, false, "yuv420p"},
};
// clang-format on
static_assert(std::size(kPixelFormats) == kPixelFormatCount, "one entry per pixel format");

// The facts of each entry agree with one another and with the interface's pixel types.
constexpr bool Consistent(const PixelFormat& f) {
  const int components = f.rgb ? (f.alpha ? 4 : 3) : 3;
  switch (f.layout) {
    case Layout::kBgr:  // every component of a pixel side by side, rows bottom-up
      return f.planes == 1 && !f.v_first && f.chroma_log2_x == 0 && f.chroma_log2_y == 0 && f.rgb &&
             f.bottom_up && f.bytes_per_pixel == components * f.bytes_per_sample &&
             (f.pixel_type & CS_BGR) != 0 && (f.pixel_type & CS_INTERLEAVED) != 0;
    case Layout::kYuy2:  // Y and one of U, V per pixel, chroma shared by a pair across
      return f.planes == 1 && !f.v_first && f.chroma_log2_x == 1 && f.chroma_log2_y == 0 &&
             !f.rgb && !f.alpha && !f.bottom_up && f.bytes_per_pixel == 2 * f.bytes_per_sample &&
             (f.pixel_type & CS_YUV) != 0 && (f.pixel_type & CS_INTERLEAVED) != 0;
    case Layout::kPlanar:  // one component per plane
      // YV12 and I420 agree in every size here and differ in the order of their chroma planes, so
      // v_first is tied to the pixel type itself.
      return f.planes == 3 && !f.rgb && !f.alpha && !f.bottom_up &&
             f.bytes_per_pixel == f.bytes_per_sample && (f.pixel_type & CS_YUV) != 0 &&
             (f.pixel_type & CS_PLANAR) != 0 && f.v_first == (f.pixel_type == CS_YV12);
  }
  // Reached only by a layout that no case handles, which then fails the static_assert below.
  return false;
}

constexpr bool AllConsistent() {
  for (const PixelFormat& f : kPixelFormats) {
    if (!Consistent(f)) return false;
  }
  return true;
}
static_assert(AllConsistent(), "the facts of every pixel format agree");
static_assert(kPixelFormats[int(PixelId::kYv12)].width_multiple() == 2 &&
                  kPixelFormats[int(PixelId::kYv12)].height_multiple() == 2 &&
                  kPixelFormats[int(PixelId::kYuy2)].width_multiple() == 2 &&
                  kPixelFormats[int(PixelId::kYuy2)].height_multiple() == 1 &&
                  kPixelFormats[int(PixelId::kRgb24)].width_multiple() == 1,
              "4:2:0 is even both ways, YUY2 across only, RGB not at all");

// The number before FFmpeg's name is the byte that silence is filled with: 8-bit samples are
// unsigned, so theirs is the midpoint 128. 24-bit samples share s32 with 32-bit ones, as FFmpeg
// has no 24-bit sample format.
constexpr SampleFormat kSampleFormats[] = {
    {SampleId::kInt8, "8bit", "int8", SAMPLE_INT8, 1, false, 128, "u8"},
    {SampleId::kInt16, "16bit", "int16", SAMPLE_INT16, 2, false, 0, "s16"},
    {SampleId::kInt24, "24bit", "int24", SAMPLE_INT24, 3, false, 0, "s32"},
    {SampleId::kInt32, "32bit", "int32", SAMPLE_INT32, 4, false, 0, "s32"},
    {SampleId::kFloat, "float", "float", SAMPLE_FLOAT, 4, true, 0, "flt"},
};
static_assert(std::size(kSampleFormats) == kSampleFormatCount, "one entry per sample format");

// Each table is indexed by its enum.
template <typename Table>
constexpr bool InIdOrder(const Table& table) {
  for (size_t i = 0; i < std::size(table); ++i) {
    if (size_t(table[i].id) != i) return false;
  }
  return true;
}
// FormatOf indexes both tables by the enum's value without searching, so an entry out of place
// would be returned for the wrong id.
static_assert(InIdOrder(kPixelFormats) && InIdOrder(kSampleFormats), "entries in enum order");

bool SameName(const char* a, const std::string& b) {
  // A format without an alias has a null one, which must match no name and must not reach
  // strcasecmp.
  return a && strcasecmp(a, b.c_str()) == 0;
}

uint8_t Clamp8(double v) {
  // Rounds before it clamps, so 254.6 becomes 255 and -3.2 becomes 0 and does not wrap round in
  // the cast.
  return uint8_t(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

const PixelFormat& FormatOf(PixelId id) {
  return kPixelFormats[int(id)];
}

PlaneList<PlaneShape> PlanesOf(const PixelFormat& format, int width, int height) {
  PlaneList<PlaneShape> list;
  list.count = format.planes;
  if (format.packed()) {
    // A packed format has one plane, filed under PLANAR_Y, whose row holds whole pixels: 640
    // pixels of RGB24 make a row of 1920 bytes.
    list.items[0] = {
        PLANAR_Y, 1, 1, format.bytes_per_pixel, width, height, width * format.bytes_per_pixel};
    return list;
  }
  // The shifts round down: 640x480 in YV12 has chroma of 320x240, but a width of 5 would give 2
  // and lose a column. Sizes are not checked here; FitsSize tells whether one divides evenly.
  const int cw = width >> format.chroma_log2_x, ch = height >> format.chroma_log2_y;
  const int xsub = format.width_multiple(), ysub = format.height_multiple();
  const int b = format.bytes_per_sample;
  list.items[0] = {PLANAR_Y, 1, 1, b, width, height, width * b};
  // U comes before V here for YV12 too; v_first does not change the order of the list.
  list.items[1] = {PLANAR_U, xsub, ysub, b, cw, ch, cw * b};
  list.items[2] = {PLANAR_V, xsub, ysub, b, cw, ch, cw * b};
  return list;
}

namespace {

template <typename Plane, typename Pointer>
PlaneList<Plane> FramePlanes(const PixelFormat& format, const VideoFrame& frame, Pointer pointer) {
  // The width is worked back from the first plane's row size, 1920 / 3 = 640 for RGB24, so format
  // must be the one the frame was made with.
  const PlaneList<PlaneShape> shapes =
      PlanesOf(format, frame.GetRowSize() / format.bytes_per_pixel, frame.GetHeight());
  PlaneList<Plane> list;
  list.count = shapes.count;
  for (int i = 0; i < shapes.count; ++i) {
    Plane& p = list.items[i];
    // Copies only the shape part of the plane; pitch and data belong to the frame and are filled
    // in after it.
    static_cast<PlaneShape&>(p) = shapes[i];
    p.pitch = frame.GetPitch(p.plane);
    p.data = pointer(p.plane);
  }
  return list;
}

}  // namespace

PlaneList<FramePlane> PlanesOf(const PixelFormat& format, const VideoFrame& frame) {
  return FramePlanes<FramePlane>(format, frame, [&](int plane) { return frame.GetReadPtr(plane); });
}

PlaneList<WritableFramePlane> WritablePlanesOf(const PixelFormat& format, const VideoFrame& frame) {
  return FramePlanes<WritableFramePlane>(format, frame,
                                         [&](int plane) { return frame.GetWritePtr(plane); });
}

const PixelFormat* FindPixelFormat(const std::string& name) {
  for (const PixelFormat& f : kPixelFormats) {
    if (SameName(f.name, name) || SameName(f.alias, name)) return &f;
  }
  return nullptr;
}

const PixelFormat* PixelFormatOf(int pixel_type) {
  for (const PixelFormat& f : kPixelFormats) {
    // Compares the whole value, not single flags, since formats share flags such as CS_YUV.
    if (f.pixel_type == pixel_type) return &f;
  }
  return nullptr;
}

const char* PixelFormatNames() {
  // Built once, on the first call, and kept, so that the returned pointer stays valid.
  static const std::string names = [] {
    std::string joined;
    for (const PixelFormat& f : kPixelFormats)
      joined += (joined.empty() ? "" : ", ") + std::string(f.name);
    return joined;
  }();
  return names.c_str();
}

bool FitsSize(const PixelFormat& format, int width, int height) {
  // Zero needs its own test, as 0 is a multiple of everything. 640x481 fits YUY2, which pairs
  // pixels across only, but not YV12.
  return width > 0 && height > 0 && width % format.width_multiple() == 0 &&
         height % format.height_multiple() == 0;
}

const char* EvenSides(const PixelFormat& format) {
  return format.height_multiple() == 1 ? "width" : "width and height";
}

std::string EvenSizeFix(const PixelFormat& format, int width, int height) {
  // Rounds each side down to a multiple the format takes: 641x481 in YV12 suggests 640x480.
  const int w = std::max(width / format.width_multiple(), 1) * format.width_multiple();
  const int h = std::max(height / format.height_multiple(), 1) * format.height_multiple();
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  const std::string sides = std::to_string(w) + ", " + std::to_string(h);
  return "crop it to " + size + " first (Crop(0, 0, " + sides + ")) or resize it (Spline36Resize(" +
         sides + "))";
}

int64_t RawFrameBytes(const PixelFormat& format, int width, int height) {
  int64_t total = 0;
  for (const PlaneShape& p : PlanesOf(format, width, height))
    total += int64_t(p.row_size) * p.height;
  return total;
}

// Writes the planes one after another without row padding, so raw must have room for RawFrameBytes
// of the frame's size.
void FrameToRaw(const PixelFormat& format, const VideoFrame& frame, uint8_t* raw) {
  for (const FramePlane& p : PlanesOf(format, frame)) {
    for (int y = 0; y < p.height; ++y) {
      // Raw output is top row first; for a bottom-up RGB frame of 480 rows, the first row written
      // is row 479 in memory.
      const int row = format.bottom_up ? p.height - 1 - y : y;
      std::memcpy(raw, p.Row(row), size_t(p.row_size));
      raw += p.row_size;
    }
  }
}

const SampleFormat& FormatOf(SampleId id) {
  return kSampleFormats[int(id)];
}

const SampleFormat* FindSampleFormat(const std::string& name) {
  for (const SampleFormat& f : kSampleFormats) {
    if (SameName(f.name, name) || SameName(f.alias, name)) return &f;
  }
  return nullptr;
}

const SampleFormat* SampleFormatOf(int sample_type) {
  for (const SampleFormat& f : kSampleFormats) {
    if (f.sample_type == sample_type) return &f;
  }
  return nullptr;
}

const SampleFormat* SampleFormatOfBits(int bits, bool is_float) {
  for (const SampleFormat& f : kSampleFormats) {
    // 32 bits fit both int32 and float, so is_float decides between them; 8 bits with is_float
    // matches nothing and gives null.
    if (f.bytes * 8 == bits && f.is_float == is_float) return &f;
  }
  return nullptr;
}

void FillSilence(const VideoInfo& vi, void* buf, int64_t count) {
  if (count <= 0) return;
  const SampleFormat* f = SampleFormatOf(vi.sample_type);
  // One repeated byte is enough because silence is 128 in the one-byte format and all zero bytes
  // in the others. An unknown sample type is filled with 0.
  std::memset(buf, f ? f->silence : 0, size_t(vi.BytesFromAudioSamples(count)));
}

void StoreSample(int sample_type, double v, uint8_t* dst) {
  // Clamping first keeps the scaled values within each integer type. The scales are symmetric:
  // -1.0 is stored as -32767 in 16 bits and as 1 in 8 bits, so the lowest code goes unused.
  v = std::clamp(v, -1.0, 1.0);
  switch (sample_type) {
    case SAMPLE_INT8: dst[0] = uint8_t(128 + std::lround(v * 127)); break;
    case SAMPLE_INT16: {
      const int16_t s = int16_t(std::lround(v * 32767));
      std::memcpy(dst, &s, 2);
      break;
    }
    case SAMPLE_INT24: {
      const int32_t s = int32_t(std::lround(v * 8388607));
      // Three bytes, lowest first, with the sign in the last one: -1.0 is -8388607, stored as 01
      // 00 80.
      dst[0] = uint8_t(s);
      dst[1] = uint8_t(s >> 8);
      dst[2] = uint8_t(s >> 16);
      break;
    }
    case SAMPLE_INT32: {
      // Scaled as a double, which holds 2147483647 exactly; a float would round it up to
      // 2147483648, too large for int32_t at full scale.
      const int32_t s = int32_t(std::llround(v * 2147483647.0));
      std::memcpy(dst, &s, 4);
      break;
    }
    case SAMPLE_FLOAT: {
      const float s = float(v);
      std::memcpy(dst, &s, 4);
      break;
    }
    // An unknown type writes nothing and leaves dst as it was.
    default: break;
  }
}

Color ColorFromRgb(uint32_t argb) {
  Color c;
  c.a = uint8_t(argb >> 24);
  c.r = uint8_t(argb >> 16);
  c.g = uint8_t(argb >> 8);
  c.b = uint8_t(argb);
  const double r = c.r, g = c.g, b = c.b;
  // BT.601 in limited range: the luma weights add up to 219, so white gives 16 + 219 = 235, and
  // each chroma row adds up to 0, so greys give 128. Pure red gives 81, 90, 240.
  c.y = Clamp8(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255);
  c.u = Clamp8(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255);
  c.v = Clamp8(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255);
  return c;
}

// Takes 0xYYUUVV and leaves alpha at Color's own default. Rounding makes the way back inexact: 81,
// 90, 240, made from pure red, returns red as 254.
Color ColorFromYuv(uint32_t yuv) {
  Color c;
  c.y = uint8_t(yuv >> 16);
  c.u = uint8_t(yuv >> 8);
  c.v = uint8_t(yuv);
  const double y = (c.y - 16) * 255.0 / 219, u = (c.u - 128) * 255.0 / 224,
               v = (c.v - 128) * 255.0 / 224;
  // Colours outside the RGB range are common among YUV triples, so each component is clamped and
  // such a colour is not kept exactly.
  c.r = Clamp8(y + 1.402 * v);
  c.g = Clamp8(y - 0.344136 * u - 0.714136 * v);
  c.b = Clamp8(y + 1.772 * u);
  return c;
}

}  // namespace qv::host
