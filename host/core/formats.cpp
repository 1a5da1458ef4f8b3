#include "host/core/formats.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace qv::host {
namespace {

constexpr PixelFormat kPixelFormats[] = {
    {PixelId::kRgb24, "RGB24", nullptr, CS_BGR24, Layout::kBgr, 3, 1, 1, "bgr24"},
    {PixelId::kRgb32, "RGB32", nullptr, CS_BGR32, Layout::kBgr, 4, 1, 1, "bgra"},
    {PixelId::kYuy2, "YUY2", nullptr, CS_YUY2, Layout::kYuy2, 2, 2, 1, "yuyv422"},
    {PixelId::kYv12, "YV12", nullptr, CS_YV12, Layout::kPlanar, 1, 2, 2, "yuv420p"},
    {PixelId::kI420, "I420", "IYUV", CS_I420, Layout::kPlanar, 1, 2, 2, "yuv420p"},
};
static_assert(std::size(kPixelFormats) == kPixelFormatCount, "one entry per pixel format");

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
static_assert(InIdOrder(kPixelFormats) && InIdOrder(kSampleFormats), "entries in enum order");

bool SameName(const char* a, const std::string& b) {
  return a && strcasecmp(a, b.c_str()) == 0;
}

uint8_t Clamp8(double v) {
  return uint8_t(std::clamp(std::lround(v), 0L, 255L));
}

// The planes of a frame in raw order, each with its bytes per row and its rows.
struct RawPlane {
  int plane;
  int row_bytes;
  int rows;
};

int RawPlanes(const PixelFormat& format, int width, int height, RawPlane out[3]) {
  if (format.layout != Layout::kPlanar) {
    out[0] = {PLANAR_Y, width * format.bytes_per_pixel, height};
    return 1;
  }
  out[0] = {PLANAR_Y, width, height};
  out[1] = {PLANAR_U, width / 2, height / 2};
  out[2] = {PLANAR_V, width / 2, height / 2};
  return 3;
}

}  // namespace

const PixelFormat& FormatOf(PixelId id) {
  return kPixelFormats[int(id)];
}

const PixelFormat* FindPixelFormat(const std::string& name) {
  for (const PixelFormat& f : kPixelFormats) {
    if (SameName(f.name, name) || SameName(f.alias, name)) return &f;
  }
  return nullptr;
}

const PixelFormat* PixelFormatOf(int pixel_type) {
  for (const PixelFormat& f : kPixelFormats) {
    if (f.pixel_type == pixel_type) return &f;
  }
  return nullptr;
}

const char* PixelFormatNames() {
  static const std::string names = [] {
    std::string joined;
    for (const PixelFormat& f : kPixelFormats)
      joined += (joined.empty() ? "" : ", ") + std::string(f.name);
    return joined;
  }();
  return names.c_str();
}

bool FitsSize(const PixelFormat& format, int width, int height) {
  return width > 0 && height > 0 && width % format.width_multiple == 0 &&
         height % format.height_multiple == 0;
}

const char* EvenSides(const PixelFormat& format) {
  return format.height_multiple == 1 ? "width" : "width and height";
}

std::string EvenSizeFix(const PixelFormat& format, int width, int height) {
  const int w = std::max(width / format.width_multiple, 1) * format.width_multiple;
  const int h = std::max(height / format.height_multiple, 1) * format.height_multiple;
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  const std::string sides = std::to_string(w) + ", " + std::to_string(h);
  return "crop it to " + size + " first (Crop(0, 0, " + sides + ")) or resize it (Spline36Resize(" +
         sides + "))";
}

int64_t RawFrameBytes(const PixelFormat& format, int width, int height) {
  RawPlane planes[3];
  const int n = RawPlanes(format, width, height, planes);
  int64_t total = 0;
  for (int i = 0; i < n; ++i) total += int64_t(planes[i].row_bytes) * planes[i].rows;
  return total;
}

void FrameToRaw(const PixelFormat& format, const VideoFrame& frame, uint8_t* raw) {
  const bool flip = format.layout == Layout::kBgr;
  RawPlane planes[3];
  const int n =
      RawPlanes(format, frame.GetRowSize() / format.bytes_per_pixel, frame.GetHeight(), planes);
  for (int i = 0; i < n; ++i) {
    const RawPlane& p = planes[i];
    const BYTE* src = frame.GetReadPtr(p.plane);
    const int pitch = frame.GetPitch(p.plane);
    for (int y = 0; y < p.rows; ++y) {
      const int row = flip ? p.rows - 1 - y : y;
      std::memcpy(raw, src + int64_t(pitch) * row, size_t(p.row_bytes));
      raw += p.row_bytes;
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
    if (f.bytes * 8 == bits && f.is_float == is_float) return &f;
  }
  return nullptr;
}

void FillSilence(const VideoInfo& vi, void* buf, int64_t count) {
  if (count <= 0) return;
  const SampleFormat* f = SampleFormatOf(vi.sample_type);
  std::memset(buf, f ? f->silence : 0, size_t(vi.BytesFromAudioSamples(count)));
}

void StoreSample(int sample_type, double v, uint8_t* dst) {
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
      dst[0] = uint8_t(s);
      dst[1] = uint8_t(s >> 8);
      dst[2] = uint8_t(s >> 16);
      break;
    }
    case SAMPLE_INT32: {
      const int32_t s = int32_t(std::llround(v * 2147483647.0));
      std::memcpy(dst, &s, 4);
      break;
    }
    case SAMPLE_FLOAT: {
      const float s = float(v);
      std::memcpy(dst, &s, 4);
      break;
    }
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
  c.y = Clamp8(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255);
  c.u = Clamp8(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255);
  c.v = Clamp8(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255);
  return c;
}

Color ColorFromYuv(uint32_t yuv) {
  Color c;
  c.y = uint8_t(yuv >> 16);
  c.u = uint8_t(yuv >> 8);
  c.v = uint8_t(yuv);
  const double y = (c.y - 16) * 255.0 / 219, u = (c.u - 128) * 255.0 / 224,
               v = (c.v - 128) * 255.0 / 224;
  c.r = Clamp8(y + 1.402 * v);
  c.g = Clamp8(y - 0.344136 * u - 0.714136 * v);
  c.b = Clamp8(y + 1.772 * u);
  return c;
}

}  // namespace qv::host
