/*
 * Turns display coordinates into byte positions in a frame, and raises script errors for sizes and
 * formats that do not fit. PlaneShapes reduces a format to one packed or three planar entries;
 * Paste loops over these and finds rows through the header's row helpers, whereas FrameView works
 * out buffer offsets itself, layout by layout. No state is kept between calls.
 */
#include "host/functions/frames.h"

#include <cstring>

#include "host/core/frame.h"

namespace qv::host {

int PlaneShapes(const PixelFormat& format, PlaneShape out[3]) {
  if (format.layout != Layout::kPlanar) {
    // Only out[0] is filled here, so callers must stop at the returned count.
    out[0] = {PLANAR_Y, 1, 1, format.bytes_per_pixel};
    return 1;
  }
  out[0] = {PLANAR_Y, 1, 1, 1};
  out[1] = {PLANAR_U, 2, 2, 1};
  out[2] = {PLANAR_V, 2, 2, 1};
  return 3;
}

PVideoFrame FrameView(const PVideoFrame& src, const PixelFormat& format, const VideoInfo& vi, int x,
                      int y) {
  const int base = src->GetOffset(PLANAR_Y);
  const int pitch = src->GetPitch(PLANAR_Y);
  const int row = vi.RowSize();
  // Stored rows run bottom-up: for a 480-row source, y = 10 and a 100-row view, stored is 370, the
  // place of display row 109.
  if (format.layout == Layout::kBgr) {
    // The view's bottom display row is stored first.
    const int stored = src->GetHeight() - y - vi.height;
    return new HostFrame(src->GetFrameBuffer(), vi,
                         base + stored * pitch + x * format.bytes_per_pixel, pitch, row, vi.height,
                         0, 0, 0);
  }
  if (format.layout == Layout::kYuy2) {
    return new HostFrame(src->GetFrameBuffer(), vi, base + y * pitch + x * 2, pitch, row, vi.height,
                         0, 0, 0);
  }
  const int pitch_uv = src->GetPitch(PLANAR_U);
  // Chroma is halved both ways: x = 6, y = 4 gives two chroma rows plus 3 bytes.
  const int chroma = (y / 2) * pitch_uv + x / 2;
  return new HostFrame(src->GetFrameBuffer(), vi, base + y * pitch + x, pitch, row, vi.height,
                       src->GetOffset(PLANAR_U) + chroma, src->GetOffset(PLANAR_V) + chroma,
                       pitch_uv);
}

void Paste(const VideoFrame& src, const VideoInfo& src_vi, VideoFrame* dst,
           const PixelFormat& format, int x, int y) {
  PlaneShape planes[3];
  const int n = PlaneShapes(format, planes);
  for (int i = 0; i < n; ++i) {
    const PlaneShape& p = planes[i];
    const int rows = src_vi.height / p.ysub;
    const int bytes = src.GetRowSize(p.plane);
    // Samples first, then bytes: x = 6 is byte 12 in YUY2 but byte 3 in a planar chroma plane.
    const int x0 = x / p.xsub * p.bytes, y0 = y / p.ysub;
    for (int r = 0; r < rows; ++r) {
      std::memcpy(WritableRowOf(*dst, format, p.plane, y0 + r) + x0, RowOf(src, format, p.plane, r),
                  size_t(bytes));
    }
  }
}

void CheckSubsampling(IScriptEnvironment* env, const char* function, const PixelFormat& format,
                      const char* what, int value, bool horizontal) {
  const int multiple = horizontal ? format.width_multiple : format.height_multiple;
  // Testing for 1 or less first also keeps a zero multiple out of the division.
  if (multiple <= 1 || value % multiple == 0) return;
  const std::string rule =
      multiple == 2 ? "an even" : "a multiple of " + std::to_string(multiple) + " for its";
  env->ThrowError("%s: %s needs %s %s, got %d", function, format.name, rule.c_str(), what, value);
}

void CheckFrameSize(IScriptEnvironment* env, const char* function, int64_t width, int64_t height) {
  // The sides are tested before the product, which bounds it for positive sizes; 65536x4096 is
  // exactly 2^28 and passes.
  if (width > 65536 || height > 65536 || width * height > (int64_t(1) << 28)) {
    env->ThrowError("%s: a frame of %lldx%lld is too large", function,
                    static_cast<long long>(width), static_cast<long long>(height));
  }
}

const PixelFormat& VideoFormat(IScriptEnvironment* env, const char* function, const VideoInfo& vi) {
  const PixelFormat* f = vi.HasVideo() ? PixelFormatOf(vi.pixel_type) : nullptr;
  if (!vi.HasVideo()) env->ThrowError("%s: the clip has no video", function);
  if (!f)
    env->ThrowError("%s: the clip's pixel type 0x%X is unknown", function, unsigned(vi.pixel_type));
  // Callers such as Stack compare formats by address, so this must stay a reference to the table's
  // entry, not a copy.
  return *f;
}

}  // namespace qv::host
