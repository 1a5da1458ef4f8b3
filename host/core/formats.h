// Pixel and sample formats as scripts name them, the raw frame layout that RawSource reads
// (and raw output writes), colours and audio samples.
#pragma once

#include <cstdint>
#include <string>

#include "avisynth.h"

namespace qv::host {

// How a pixel type lays out its bytes.
enum class Layout {
  kBgr,     // packed B G R (A), rows stored bottom-up
  kYuy2,    // packed Y0 U Y1 V per pair of pixels, rows top-down
  kPlanar,  // Y plane, then subsampled U and V planes, rows top-down
};

// The pixel formats of the host, in the order of their table.
enum class PixelId { kRgb24, kRgb32, kYuy2, kYv12, kI420 };
constexpr int kPixelFormatCount = 5;

// Everything the host knows of a pixel format; nothing of it is worked out anywhere else.
struct PixelFormat {
  PixelId id;
  const char* name;   // as scripts write it: "RGB24", "RGB32", "YUY2", "YV12", "I420"
  const char* alias;  // another name scripts may use ("IYUV" for I420), or null
  int pixel_type;     // CS_BGR24, ...
  Layout layout;
  int planes;               // 1 (packed) or 3 (Y, U, V)
  int chroma_log2_x;        // log2 of the pixels across that share one chroma sample
  int chroma_log2_y;        // and of the rows down
  int bytes_per_sample;     // of one component of one pixel
  int bytes_per_pixel;      // of a packed row, or of the luma plane
  bool rgb;                 // R, G, B components (else Y, U, V)
  bool alpha;               // a fourth component, alpha
  bool bottom_up;           // the first row in memory is the picture's bottom row
  bool v_first;             // a planar frame's buffer holds V before U (YV12)
  const char* ffmpeg_name;  // FFmpeg's pixel format of the same bytes ("bgra", "yuv420p")

  constexpr bool packed() const { return planes == 1; }
  // The width must be a multiple of this, and the height of height_multiple().
  constexpr int width_multiple() const { return 1 << chroma_log2_x; }
  constexpr int height_multiple() const { return 1 << chroma_log2_y; }
};

// One plane of a picture: which plane, how many pixels share one of its samples across and
// down, its bytes per sample (a YUY2 "sample" is one pixel's two bytes) and, for a picture of
// a given size, its size in samples and its bytes per row.
struct PlaneShape {
  int plane;  // PLANAR_Y (also a packed frame's one plane), PLANAR_U or PLANAR_V
  int xsub, ysub;
  int bytes;
  int width = 0, height = 0;
  int row_size = 0;
};

// Up to three planes, in the order Y, U, V; iterate with a range for.
template <typename Plane>
struct PlaneList {
  Plane items[3];
  int count = 0;
  const Plane* begin() const { return items; }
  const Plane* end() const { return items + count; }
  int size() const { return count; }
  const Plane& operator[](int i) const { return items[i]; }
};

// The planes of a picture of width x height (both 0 leaves the sizes 0).
PlaneList<PlaneShape> PlanesOf(const PixelFormat& format, int width = 0, int height = 0);

// One plane of a frame: its shape, pitch and first stored row (the bottom display row of a
// bottom-up format). Byte is const BYTE for reading, BYTE for writing.
template <typename Byte>
struct FramePlaneOf : PlaneShape {
  int pitch = 0;
  Byte* data = nullptr;
  // Stored row y.
  Byte* Row(int y) const { return data + static_cast<long>(pitch) * y; }
};
using FramePlane = FramePlaneOf<const BYTE>;
using WritableFramePlane = FramePlaneOf<BYTE>;

// The planes of a frame in the format, sized by its luma row size and height.
PlaneList<FramePlane> PlanesOf(const PixelFormat& format, const VideoFrame& frame);
// The same with write pointers; frame must be writable.
PlaneList<WritableFramePlane> WritablePlanesOf(const PixelFormat& format, const VideoFrame& frame);

// The facts of one pixel format; every one of the host's pixel formats is in this table.
const PixelFormat& FormatOf(PixelId id);
// The pixel format of a script name or alias (case-insensitive), or null.
const PixelFormat* FindPixelFormat(const std::string& name);
// The pixel format of a VideoInfo::pixel_type, or null.
const PixelFormat* PixelFormatOf(int pixel_type);
// "RGB24, RGB32, YUY2, YV12, I420", for messages.
const char* PixelFormatNames();
// Whether a picture of width x height (both positive) can be held in the format.
bool FitsSize(const PixelFormat& format, int width, int height);
// For messages on a size that does not fit a YUV format: what must be even, "width" (YUY2) or
// "width and height" (YV12, I420).
const char* EvenSides(const PixelFormat& format);
// For the same messages, what to do in the script: "crop it to WxH first (Crop(0, 0, W, H)) or
// resize it (Spline36Resize(W, H))", W and H the largest sides not past the picture's that fit.
std::string EvenSizeFix(const PixelFormat& format, int width, int height);

// Bytes of one frame in the raw layout: rows without padding, in display order (top row
// first), planar formats as Y, then U, then V.
int64_t RawFrameBytes(const PixelFormat& format, int width, int height);
// Copies a frame into the raw layout (RGB rows are flipped out of bottom-up storage).
void FrameToRaw(const PixelFormat& format, const VideoFrame& frame, uint8_t* raw);

// The sample formats of the host, in the order of their table.
enum class SampleId { kInt8, kInt16, kInt24, kInt32, kFloat };
constexpr int kSampleFormatCount = 5;

struct SampleFormat {
  SampleId id;
  const char* name;   // "8bit", "16bit", "24bit", "32bit", "float"
  const char* alias;  // "int8", "int16", "int24", "int32", "float"
  int sample_type;    // SAMPLE_INT8, ...
  int bytes;          // per channel sample
  bool is_float;
  uint8_t silence;          // the byte that fills silence (128 for unsigned 8-bit)
  const char* ffmpeg_name;  // FFmpeg's interleaved sample format ("s16"); 24-bit samples
                            // are held in it widened to 32 bits
};

const SampleFormat& FormatOf(SampleId id);
// The sample format of a name or alias (case-insensitive), or null.
const SampleFormat* FindSampleFormat(const std::string& name);
// The sample format of a VideoInfo::sample_type, or null.
const SampleFormat* SampleFormatOf(int sample_type);
// The sample format of bits per sample, integer or float, or null ("float" is 32 bits).
const SampleFormat* SampleFormatOfBits(int bits, bool is_float);

// Fills count interleaved samples of vi's audio format with silence.
void FillSilence(const VideoInfo& vi, void* buf, int64_t count);
// Stores one channel sample, v from -1 to 1, in the given sample type.
void StoreSample(int sample_type, double v, uint8_t* dst);

// A colour in both of the forms frames store.
struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  uint8_t y = 16, u = 128, v = 128;
};
// From $AARRGGBB; Y, U and V by BT.601 in limited range.
Color ColorFromRgb(uint32_t argb);
// From $YYUUVV for the YUV values; R, G and B from the inverse conversion.
Color ColorFromYuv(uint32_t yuv);

// Serves an audio request on a clip with vi's format and num_audio_samples: samples outside
// 0 .. num_audio_samples - 1 are silence, the rest come from inside(buf, start, count).
template <typename Inside>
void ServeAudio(const VideoInfo& vi, void* buf, int64_t start, int64_t count, Inside&& inside) {
  if (count <= 0) return;
  const int per = vi.BytesPerAudioSample();
  auto* out = static_cast<uint8_t*>(buf);
  const int64_t first = start < 0 ? 0 : start;
  const int64_t end = start + count;
  const int64_t last = end < vi.num_audio_samples ? end : vi.num_audio_samples;
  if (first >= last) {
    FillSilence(vi, out, count);
    return;
  }
  if (first > start) FillSilence(vi, out, first - start);
  inside(out + (first - start) * per, first, last - first);
  if (end > last) FillSilence(vi, out + (last - start) * per, end - last);
}

}  // namespace qv::host
