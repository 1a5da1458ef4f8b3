// The preview's quick JPEG of a 4:2:0 frame: its samples are BT.601 full range whatever the
// frame's matrix and range, as JPEG readers take them, and it shows the colours the frame's PNG
// shows, whole or made smaller to the size it is shown at.
#ifdef QV_HAVE_FFMPEG

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "host/core/colour.h"
#include "host/media/jpeg_samples.h"
#include "host/media/media.h"
#include "testing/command.h"
#include "testing/media_files.h"
#include "testing/support.h"

namespace qv {
namespace {

double Kr(int matrix) {
  return matrix == host::colour::kBt709 ? 0.2126 : matrix == host::colour::kBt2020 ? 0.2627 : 0.299;
}
double Kb(int matrix) {
  return matrix == host::colour::kBt709 ? 0.0722 : matrix == host::colour::kBt2020 ? 0.0593 : 0.114;
}

// One sample through R, G and B the obvious way: (Y, U, V) of `matrix` and range to BT.601
// full-range {Y, U, V}, rounded and clamped.
std::vector<int> ReferenceJpeg(int y, int u, int v, int matrix, bool full) {
  const double ys = full ? 255 : 219, cs = full ? 255 : 224, y0 = full ? 0 : 16;
  const double kr = Kr(matrix), kb = Kb(matrix);
  const double l = (y - y0) / ys, pb = (u - 128) / cs, pr = (v - 128) / cs;
  const double r = l + 2 * (1 - kr) * pr, b = l + 2 * (1 - kb) * pb;
  const double g = (l - kr * r - kb * b) / (1 - kr - kb);
  const double l2 = 0.299 * r + 0.587 * g + 0.114 * b;
  auto q = [](double x) { return int(std::clamp(std::lround(x), 0L, 255L)); };
  return {q(255 * l2), q(128 + 255 * (b - l2) / (2 * 0.886)),
          q(128 + 255 * (r - l2) / (2 * 0.701))};
}

struct SamplesCase {
  int matrix;
  bool full;
  int width, height;
};

TEST(JpegSamples, AreBt601FullRangeOfEveryMatrixAndRange) {
  const SamplesCase cases[] = {
      {host::colour::kSmpte170m, false, 8, 6}, {host::colour::kBt709, false, 8, 6},
      {host::colour::kBt709, true, 8, 6},      {host::colour::kBt2020, false, 8, 6},
      {host::colour::kSmpte170m, true, 8, 6},  {host::colour::kBt709, false, 7, 5},
  };
  for (const SamplesCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "matrix " << c.matrix << (c.full ? " full" : " limited")
                                    << " " << c.width << "x" << c.height);
    const int cw = (c.width + 1) / 2, ch = (c.height + 1) / 2;
    // Samples inside the range of the picture's colours: greys, and colours of each chroma
    // block (with its own luma in each of the block's pixels).
    const int lo = c.full ? 0 : 16, span = c.full ? 255 : 219;
    std::vector<uint8_t> y(size_t(c.width * c.height)), u(size_t(cw * ch)), v(size_t(cw * ch));
    for (int i = 0; i < c.width * c.height; ++i)
      y[size_t(i)] = uint8_t(lo + span / 4 + (i * 37) % (span / 2));
    for (int i = 0; i < cw * ch; ++i) {
      u[size_t(i)] = uint8_t(128 + ((i * 29) % 41) - 20);
      v[size_t(i)] = uint8_t(128 + ((i * 53) % 37) - 18);
    }
    u[0] = v[0] = 128;
    std::vector<uint8_t> oy(y.size()), ou(u.size()), ov(v.size());
    const uint8_t* src[3] = {y.data(), u.data(), v.data()};
    const int pitch[3] = {c.width, cw, cw};
    uint8_t* dst[3] = {oy.data(), ou.data(), ov.data()};
    host::media::JpegSamples(c.matrix, c.full).Convert(src, pitch, c.width, c.height, dst, pitch);
    for (int row = 0; row < c.height; ++row) {
      for (int x = 0; x < c.width; ++x) {
        const size_t ci = size_t((row / 2) * cw + x / 2), i = size_t(row * c.width + x);
        const std::vector<int> want = ReferenceJpeg(y[i], u[ci], v[ci], c.matrix, c.full);
        EXPECT_NEAR(oy[i], want[0], 1) << "Y at " << x << "," << row;
        if (row % 2 == 0 && x % 2 == 0) {
          EXPECT_NEAR(ou[ci], want[1], 1) << "U at " << x << "," << row;
          EXPECT_NEAR(ov[ci], want[2], 1) << "V at " << x << "," << row;
        }
      }
    }
  }
}

// ffmpeg's own reading of a picture's bytes, as rgb24.
std::string DecodeRgb(const std::string& path) {
  return test::Ffmpeg({"-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
}

TEST(JpegPictures, ShowAnHdFramesColoursAsItsPng) {
  const test::TempDir dir("qv_jpeg_pictures");
  const uint32_t bars[] = {0xFFE02020, 0xFF20C040, 0xFF3040E0, 0xFFF0E060};
  for (const int type : {int(CS_YV12), int(CS_I420)}) {
    SCOPED_TRACE(type == CS_YV12 ? "YV12" : "I420");
    auto env = test::NewMediaEnv();
    const VideoInfo vi = test::MakeVideoInfo(type, 1280, 720, 1);
    const host::ClipColour colour = host::ConventionalColour(vi);  // BT.709, limited
    ASSERT_EQ(colour.matrix, host::colour::kBt709);
    const PVideoFrame frame = test::NewFilledFrame(env.get(), vi, [&](int plane, int, int byte) {
      const int x = plane == PLANAR_Y ? byte : byte * 2;
      const host::Color c = host::ColorFromRgb(bars[x * 4 / vi.width], colour);
      return plane == PLANAR_Y ? c.y : plane == PLANAR_U ? c.u : c.v;
    });
    const host::FramePictures pictures(vi, colour);
    auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
      std::ofstream(dir / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
      return DecodeRgb(dir / name);
    };
    const std::string a = write("f.png", pictures.Png(frame));
    ASSERT_EQ(a.size(), size_t(1280 * 720 * 3));
    // The whole frame, and the frame to be shown 640 (or 501, made even) pixels wide.
    for (const int width : {0, 640, 501}) {
      SCOPED_TRACE(width);
      const int w = width == 0 ? 1280 : (width + 1) / 2 * 2,
                h = width == 0 ? 720 : w * 9 / 16 / 2 * 2;
      const std::string b = write("f.jpg", pictures.Jpeg(frame, 3, width));
      ASSERT_EQ(b.size(), size_t(w * h * 3));
      for (int bar = 0; bar < 4; ++bar) {
        const size_t at = (size_t(h / 2) * size_t(w) + size_t((bar * 2 + 1) * w / 8)) * 3;
        const size_t png_at = (size_t(360) * 1280 + size_t(bar * 320 + 160)) * 3;
        for (int k = 0; k < 3; ++k) {
          EXPECT_NEAR(uint8_t(b[at + k]), uint8_t(a[png_at + k]), 3)
              << "bar " << bar << " channel " << k;
          EXPECT_NEAR(uint8_t(a[png_at + k]), (bars[bar] >> (16 - 8 * k)) & 0xFF, 3)
              << "bar " << bar;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qv

#endif  // QV_HAVE_FFMPEG
