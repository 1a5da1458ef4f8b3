#include "host/core/formats.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qv::host {
namespace {

constexpr PixelFormat kPixelFormats[] = {
    {"RGB24", CS_BGR24, Layout::kBgr, 3, 1, 1},  {"RGB32", CS_BGR32, Layout::kBgr, 4, 1, 1},
    {"YUY2", CS_YUY2, Layout::kYuy2, 2, 2, 1},   {"YV12", CS_YV12, Layout::kPlanar, 1, 2, 2},
    {"I420", CS_I420, Layout::kPlanar, 1, 2, 2},
};

constexpr SampleFormat kSampleFormats[] = {
    {"8bit", "int8", SAMPLE_INT8, 1, 128},  {"16bit", "int16", SAMPLE_INT16, 2, 0},
    {"24bit", "int24", SAMPLE_INT24, 3, 0}, {"32bit", "int32", SAMPLE_INT32, 4, 0},
    {"float", "float", SAMPLE_FLOAT, 4, 0},
};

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

const PixelFormat* FindPixelFormat(const std::string& name) {
  for (const PixelFormat& f : kPixelFormats) {
    if (strcasecmp(f.name, name.c_str()) == 0) return &f;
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
  return "RGB24, RGB32, YUY2, YV12, I420";
}

int64_t RawFrameBytes(const PixelFormat& format, int width, int height) {
  RawPlane planes[3];
  const int n = RawPlanes(format, width, height, planes);
  int64_t total = 0;
  for (int i = 0; i < n; ++i) total += int64_t(planes[i].row_bytes) * planes[i].rows;
  return total;
}

void RawToFrame(const PixelFormat& format, const uint8_t* raw, VideoFrame* frame) {
  const bool flip = format.layout == Layout::kBgr;
  RawPlane planes[3];
  const int n =
      RawPlanes(format, frame->GetRowSize() / format.bytes_per_pixel, frame->GetHeight(), planes);
  for (int i = 0; i < n; ++i) {
    const RawPlane& p = planes[i];
    BYTE* dst = frame->GetWritePtr(p.plane);
    const int pitch = frame->GetPitch(p.plane);
    for (int y = 0; y < p.rows; ++y) {
      const int row = flip ? p.rows - 1 - y : y;
      std::memcpy(dst + int64_t(pitch) * row, raw, size_t(p.row_bytes));
      raw += p.row_bytes;
    }
  }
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

const SampleFormat* FindSampleFormat(const std::string& name) {
  for (const SampleFormat& f : kSampleFormats) {
    if (strcasecmp(f.name, name.c_str()) == 0 || strcasecmp(f.alias, name.c_str()) == 0) {
      return &f;
    }
  }
  return nullptr;
}

const SampleFormat* SampleFormatOf(int sample_type) {
  for (const SampleFormat& f : kSampleFormats) {
    if (f.sample_type == sample_type) return &f;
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
