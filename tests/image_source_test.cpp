// ImageSource: photos as clips, in every picture format FFmpeg's libraries read, turned
// upright by their EXIF orientation, and numbered sequences of them. Expected pictures come
// from `ffmpeg` decoding the same files.
#ifdef QV_HAVE_FFMPEG

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/core/environment.h"
#include "host/core/errors.h"
#include "host/core/frame.h"
#include "host/core/properties.h"
#include "host/functions/functions.h"
#include "host/media/image.h"
#include "host/script/script.h"
#include "testing/command.h"
#include "testing/media_files.h"

namespace qv {
namespace {

using test::Ffmpeg;

const test::TempDir& Dir() {
  static const test::TempDir* dir = new test::TempDir("qv_image_source");
  return *dir;
}

// A photo-like picture: testsrc2 at the size, with a seed-dependent hue so sequences differ,
// and the sample aspect ratio given ("1" for square pixels).
std::string Photo(const std::string& name, int width = 160, int height = 120, int hue = 0,
                  const std::string& sar = "1") {
  const std::string path = Dir() / name;
  Ffmpeg({"-f", "lavfi", "-i",
          "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height), "-vf",
          "hue=h=" + std::to_string(hue) + ",setsar=" + sar, "-frames:v", "1", "-update", "1",
          path});
  return path;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A JPEG with an EXIF APP1 segment holding Orientation = value (one entry, in big-endian "MM"
// TIFF or, with little_endian, in "II" as many cameras write it), put right after the start of
// image, as cameras write it.
std::string WithOrientation(const std::string& jpeg, int value, const std::string& name,
                            bool little_endian = false) {
  std::vector<uint8_t> b = ReadBytes(jpeg);
  // clang-format off
  std::vector<uint8_t> tiff = {
      'M', 'M', 0, 42, 0, 0, 0, 8,                             // header, IFD0 at 8
      0, 1,                                                    // one entry
      0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, uint8_t(value), 0, 0,  // Orientation, one SHORT
      0, 0, 0, 0};                                             // no next IFD
  // clang-format on
  if (little_endian) {
    // The same numbers with their bytes the other way round.
    tiff[0] = tiff[1] = 'I';
    for (size_t at : {2, 8, 10, 12, 18}) std::swap(tiff[at], tiff[at + 1]);
    for (size_t at : {4, 14}) {
      std::swap(tiff[at], tiff[at + 3]);
      std::swap(tiff[at + 1], tiff[at + 2]);
    }
  }
  std::vector<uint8_t> app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  const size_t length = app1.size() - 2;
  app1[2] = uint8_t(length >> 8);
  app1[3] = uint8_t(length);
  b.insert(b.begin() + 2, app1.begin(), app1.end());
  const std::string path = Dir() / name;
  WriteBytes(path, b);
  return path;
}

// Top-down BGRA bytes of an RGB32 frame.
std::vector<uint8_t> Bgra(const PVideoFrame& f, int width, int height) {
  std::vector<uint8_t> out(size_t(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    std::memcpy(&out[size_t(y) * width * 4], f->GetReadPtr() + (height - 1 - y) * f->GetPitch(),
                size_t(width) * 4);
  }
  return out;
}

// FFmpeg's own decoding of the picture to BGRA, with the conversion flags the host uses.
std::vector<uint8_t> FfmpegBgra(const std::string& path) {
  const std::string raw =
      Ffmpeg({"-i", path, "-sws_flags", "bicubic+accurate_rnd+full_chroma_int+full_chroma_inp",
              "-pix_fmt", "bgra", "-f", "rawvideo", "-"});
  return std::vector<uint8_t>(raw.begin(), raw.end());
}

double MeanDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / double(a.size());
}

// ---- Formats -------------------------------------------------------------------------------

struct Format {
  const char* extension;
  double tolerance;  // mean difference from FFmpeg's decoding (lossless formats: none)
};

class Formats : public ::testing::TestWithParam<Format> {};

TEST_P(Formats, ShowThePictureFfmpegDecodes) {
  const std::string path = Photo(std::string("photo.") + GetParam().extension);
  auto env = test::NewMediaEnv();
  PClip clip = test::OpenSource(*env, "ImageSource", path, {{"end", 9}});
  const VideoInfo& vi = clip->GetVideoInfo();
  EXPECT_EQ(vi.width, 160);
  EXPECT_EQ(vi.height, 120);
  EXPECT_EQ(vi.num_frames, 10);
  EXPECT_EQ(vi.pixel_type, CS_BGR32);
  EXPECT_EQ(vi.fps_numerator, 25u);
  EXPECT_FALSE(vi.HasAudio());
  const std::vector<uint8_t> first = Bgra(clip->GetFrame(0, env.get()), 160, 120);
  // The alpha of an opaque picture is opaque; the colours are FFmpeg's.
  const std::vector<uint8_t> expected = FfmpegBgra(path);
  EXPECT_LE(MeanDiff(first, expected), GetParam().tolerance);
  EXPECT_EQ(Bgra(clip->GetFrame(9, env.get()), 160, 120), first);
  for (const char* type : {"RGB24", "YUY2", "YV12", "I420"}) {
    PClip typed = test::OpenSource(*env, "ImageSource", path, {{"pixel_type", type}});
    typed->GetFrame(0, env.get());
    EXPECT_EQ(typed->GetVideoInfo().width, 160) << type;
  }
}

INSTANTIATE_TEST_SUITE_P(ImageSource, Formats,
                         ::testing::Values(Format{"jpg", 1.0}, Format{"png", 0.0},
                                           Format{"bmp", 0.0}, Format{"tiff", 0.0},
                                           Format{"webp", 1.0}),
                         [](const auto& param_info) { return param_info.param.extension; });

// ---- EXIF orientation ----------------------------------------------------------------------

// Where the upright picture's pixel (x, y) is in the stored picture (w x h), for each EXIF
// Orientation value, as the EXIF standard defines them.
struct Exif {
  int value;
  bool swaps;
  std::function<void(int x, int y, int w, int h, int* sx, int* sy)> from;
};

const Exif kExif[] = {
    {1, false, [](int x, int y, int, int, int* sx, int* sy) { *sx = x, *sy = y; }},
    {2, false, [](int x, int y, int w, int, int* sx, int* sy) { *sx = w - 1 - x, *sy = y; }},
    {3, false,
     [](int x, int y, int w, int h, int* sx, int* sy) { *sx = w - 1 - x, *sy = h - 1 - y; }},
    {4, false, [](int x, int y, int, int h, int* sx, int* sy) { *sx = x, *sy = h - 1 - y; }},
    {5, true, [](int x, int y, int, int, int* sx, int* sy) { *sx = y, *sy = x; }},
    {6, true, [](int x, int y, int, int h, int* sx, int* sy) { *sx = y, *sy = h - 1 - x; }},
    {7, true,
     [](int x, int y, int w, int h, int* sx, int* sy) { *sx = w - 1 - y, *sy = h - 1 - x; }},
    {8, true, [](int x, int y, int w, int, int* sx, int* sy) { *sx = w - 1 - y, *sy = x; }},
};

class Orientation : public ::testing::TestWithParam<Exif> {};

TEST_P(Orientation, TurnsThePhotoUprightUnlessAskedNotTo) {
  const Exif& e = GetParam();
  const std::string plain = Photo("stored.jpg", 160, 120);
  const std::string path =
      WithOrientation(plain, e.value, "exif" + std::to_string(e.value) + ".jpg");
  auto env = test::NewMediaEnv();
  PClip upright = test::OpenSource(*env, "ImageSource", path);
  PClip stored = test::OpenSource(*env, "ImageSource", path, {{"rotate", false}});
  const int w = 160, h = 120;
  const int uw = e.swaps ? h : w, uh = e.swaps ? w : h;
  ASSERT_EQ(upright->GetVideoInfo().width, uw);
  ASSERT_EQ(upright->GetVideoInfo().height, uh);
  ASSERT_EQ(stored->GetVideoInfo().width, w);
  const std::vector<uint8_t> a = Bgra(upright->GetFrame(0, env.get()), uw, uh);
  const std::vector<uint8_t> s = Bgra(stored->GetFrame(0, env.get()), w, h);
  EXPECT_LE(MeanDiff(s, FfmpegBgra(plain)), 1.0);  // rotate=false: the picture as stored
  int far = 0;
  for (int y = 0; y < uh; ++y) {
    for (int x = 0; x < uw; ++x) {
      int sx = 0, sy = 0;
      e.from(x, y, w, h, &sx, &sy);
      // Chroma is interpolated across before turning and down after: a few steps apart.
      for (int c = 0; c < 3; ++c) {
        far += std::abs(int(a[(size_t(y) * uw + x) * 4 + c]) -
                        int(s[(size_t(sy) * w + sx) * 4 + c])) > 12;
      }
    }
  }
  EXPECT_LT(far, uw * uh * 3 / 200) << "orientation " << e.value;
  const host::ClipProperties p = host::PropertiesOf(upright);
  EXPECT_EQ(p.info.empty(), e.value == 1);
  // The same orientation written little-endian turns the photo the same way.
  const std::string ii =
      WithOrientation(plain, e.value, "exif" + std::to_string(e.value) + "ii.jpg", true);
  PClip little = test::OpenSource(*env, "ImageSource", ii);
  ASSERT_EQ(little->GetVideoInfo().width, uw) << "II";
  ASSERT_EQ(little->GetVideoInfo().height, uh) << "II";
  EXPECT_EQ(Bgra(little->GetFrame(0, env.get()), uw, uh), a) << "II";
}

INSTANTIATE_TEST_SUITE_P(ImageSource, Orientation, ::testing::ValuesIn(kExif),
                         [](const auto& param_info) {
                           return "Exif" + std::to_string(param_info.param.value);
                         });

// ---- Sequences -----------------------------------------------------------------------------

TEST(ImageSource, ReadsANumberedSequenceOneFileAFrame) {
  std::filesystem::create_directories(Dir() / "album");
  for (int i = 1; i <= 3; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "album/%03d.png", i);
    Photo(name, 96, 64, i * 90);
  }
  auto env = test::NewMediaEnv();
  PClip clip = test::OpenSource(*env, "ImageSource", Dir() / "album/%03d.png",
                                {{"start", 1}, {"end", 3}, {"fps", 2.5}});
  const VideoInfo& vi = clip->GetVideoInfo();
  ASSERT_EQ(vi.num_frames, 3);
  EXPECT_EQ(vi.fps_numerator, 5u);
  EXPECT_EQ(vi.fps_denominator, 2u);
  for (int n : {2, 0, 1}) {  // any order
    char name[32];
    std::snprintf(name, sizeof name, "album/%03d.png", n + 1);
    EXPECT_EQ(Bgra(clip->GetFrame(n, env.get()), 96, 64), FfmpegBgra(Dir() / name)) << n;
  }
  // A file missing from the range is named when the clip is made.
  try {
    test::OpenSource(*env, "ImageSource", Dir() / "album/%03d.png", {{"start", 1}, {"end", 4}});
    ADD_FAILURE() << "a sequence with a missing file opened";
  } catch (const host::IoError& e) {
    EXPECT_NE(
        std::string(e.what()).find("album/004.png' (number 4 of the sequence) cannot be opened"),
        std::string::npos)
        << e.what();
  }
  // A picture of another size is a file error when its frame is asked for.
  Photo("album/004.png", 64, 64);
  PClip mixed =
      test::OpenSource(*env, "ImageSource", Dir() / "album/%03d.png", {{"start", 1}, {"end", 4}});
  mixed->GetFrame(0, env.get());
  try {
    mixed->GetFrame(3, env.get());
    ADD_FAILURE() << "a picture of another size was served";
  } catch (const host::IoError& e) {
    EXPECT_NE(std::string(e.what()).find("004.png' is 64x64, and the sequence's first picture"),
              std::string::npos)
        << e.what();
  }
}

// ---- Errors --------------------------------------------------------------------------------

// A photo of any size is RGB32 of that size, with FFmpeg's pixels; what needs even sides or
// multiples of 4 says so later, and where the message is the host's, it names the crop or
// resize that makes the picture fit.
std::string PhotoScaled(const std::string& name, int width, int height) {
  const std::string path = Dir() / name;
  Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240", "-vf",
          "scale=" + std::to_string(width) + ":" + std::to_string(height), "-frames:v", "1",
          "-update", "1", path});
  return path;
}

TEST(ImageSource, PhotosOfAnySizeOpenAndTheirFixIsNamedWhereNeeded) {
  auto env = test::NewMediaEnv();
  for (const auto& [w, h] : {std::pair{161, 119}, std::pair{162, 118}, std::pair{7, 5}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const std::string path = PhotoScaled("odd.png", w, h);
    PClip clip = test::OpenSource(*env, "ImageSource", path);
    const VideoInfo& vi = clip->GetVideoInfo();
    EXPECT_EQ(vi.width, w);
    EXPECT_EQ(vi.height, h);
    EXPECT_EQ(vi.pixel_type, CS_BGR32);
    EXPECT_EQ(Bgra(clip->GetFrame(0, env.get()), w, h), FfmpegBgra(path));
    // RGB24 holds any size too.
    PClip rgb24 = test::OpenSource(*env, "ImageSource", path, {{"pixel_type", "RGB24"}});
    EXPECT_EQ(rgb24->GetVideoInfo().width, w);
  }
  // Turned upright, the sides swap: a JPEG stored 160x123 with orientation 6 is 123x160.
  const std::string turned = WithOrientation(PhotoScaled("odd2.jpg", 160, 123), 6, "odd6.jpg");
  EXPECT_EQ(test::OpenSource(*env, "ImageSource", turned)->GetVideoInfo().width, 123);

  const std::string odd = PhotoScaled("odd.jpg", 161, 119);
  const struct {
    const char* name;
    std::function<void()> call;
    const char* says;
  } kRefusals[] = {
      {"ImageSource as YV12",
       [&] {
         test::OpenSource(*env, "ImageSource", odd, {{"pixel_type", "YV12"}});
       },
       "odd.jpg' is 161x119, which YV12 cannot hold (it needs an even width and height): open it "
       "as RGB32, crop it to 160x118 first (Crop(0, 0, 160, 118)) or resize it (Spline36Resize("
       "160, 118)), and then ConvertToYV12"},
      {"ImageSource upright as YUY2",
       [&] {
         test::OpenSource(*env, "ImageSource", turned, {{"pixel_type", "YUY2"}});
       },
       "is 123x160 upright, which YUY2"},
      {"ConvertToYUY2",
       [&] { env->Invoke("ConvertToYUY2", test::OpenSource(*env, "ImageSource", odd)); },
       "ConvertToYUY2: a 161x119 picture does not fit YUY2 (it needs an even width): crop it to "
       "160x119 first (Crop(0, 0, 160, 119)) or resize it (Spline36Resize(160, 119))"},
  };
  for (const auto& r : kRefusals) {
    SCOPED_TRACE(r.name);
    try {
      r.call();
      ADD_FAILURE() << "taken";
    } catch (const AvisynthError& e) {
      EXPECT_NE(std::string(e.msg).find(r.says), std::string::npos) << e.msg;
    }
  }

  // In a script: the resize the messages name makes the photo fit YV12 and an album page;
  // as a page itself, the odd photo is refused by the album filter with its own message.
  const std::string script = Dir() / "odd.avs";
  std::ofstream(script)
      << "photo = ImageSource(\"" << odd << "\", end=2)\n"
      << "page = BlankClip(length=10, width=320, height=240, pixel_type=\"YV12\")\n"
      << "page.Album(photo.Spline36Resize(320, 240).ConvertToYV12(), position=5)\n";
  const test::CommandRun fits = test::RunQuadrivista({script, "-o", Dir() / "odd.y4m", "-y"});
  EXPECT_EQ(fits.status, 0) << fits.err;
  std::ofstream(script) << "photo = ImageSource(\"" << odd << "\", end=2)\n"
                        << "photo.Album(photo, position=5)\n";
  const test::CommandRun refused = test::RunQuadrivista({script, "-o", Dir() / "odd.y4m", "-y"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("not multiple of 4"), std::string::npos) << refused.err;
}

// ---- Transparency ----------------------------------------------------------------------------

// A sticker: testsrc2 inside a disc with a soft edge (alpha from 255 inside to 0 outside over
// about 8 pixels), so that whole, partial and no coverage all show.
std::string Sticker(const std::string& name, const std::vector<std::string>& codec) {
  const std::string path = Dir() / name;
  std::vector<std::string> args = {
      "-f",
      "lavfi",
      "-i",
      "testsrc2=size=64x48,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':"
      "a='clip((22-hypot(X-32,Y-24))*32,0,255)'",
      "-frames:v",
      "1",
      "-update",
      "1"};
  args.insert(args.end(), codec.begin(), codec.end());
  args.push_back(path);
  Ffmpeg(args);
  return path;
}

// Every fourth byte of BGRA bytes.
std::vector<uint8_t> Alphas(const std::vector<uint8_t>& bgra) {
  std::vector<uint8_t> a;
  for (size_t i = 3; i < bgra.size(); i += 4) a.push_back(bgra[i]);
  return a;
}

// A picture's transparency is RGB32's fourth byte, as ffmpeg decodes it to bgra (255 where the
// picture has none); ShowAlpha shows it as grey in every pixel type it makes.
TEST(ImageSource, TransparencyIsTheFourthByteAndShowAlphaShowsIt) {
  const struct {
    const char* name;
    std::vector<std::string> codec;
    bool transparent;
  } kFiles[] = {
      {"sticker.png", {"-pix_fmt", "rgba"}, true},
      {"sticker-grey.png", {"-pix_fmt", "ya8"}, true},
      {"sticker-16bit.png", {"-pix_fmt", "rgba64be"}, true},
      {"sticker.webp", {"-c:v", "libwebp", "-pix_fmt", "yuva420p"}, true},
      {"sticker.tiff", {"-pix_fmt", "rgba"}, true},
      {"opaque.png", {"-pix_fmt", "rgb24"}, false},
      {"opaque.jpg", {}, false},
  };
  auto env = test::NewMediaEnv();
  host::RegisterFunctions(*env);
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.name);
    const std::string path = Sticker(f.name, f.codec);
    const std::vector<uint8_t> want = Alphas(FfmpegBgra(path));
    ASSERT_EQ(want.size(), size_t(64 * 48));
    // The fixture is what it says: partly transparent, or not at all.
    const bool partly = std::any_of(want.begin(), want.end(), [](uint8_t a) { return a < 255; });
    ASSERT_EQ(partly, f.transparent);
    PClip photo = test::OpenSource(*env, "ImageSource", path);
    EXPECT_EQ(Alphas(Bgra(photo->GetFrame(0, env.get()), 64, 48)), want);

    auto shown = [&](const char* type) {
      const AVSValue args[2] = {photo, type};
      PClip c = env->Invoke("ShowAlpha", AVSValue(args, 2)).AsClip();
      EXPECT_EQ(c->GetVideoInfo().width, 64);
      return c->GetFrame(0, env.get());
    };
    const PVideoFrame rgb32 = shown("RGB32"), rgb24 = shown("RGB24"), yv12 = shown("YV12"),
                      yuy2 = shown("YUY2");
    for (int y = 0; y < 48; ++y) {
      const BYTE* r32 = rgb32->GetReadPtr() + (47 - y) * rgb32->GetPitch();
      const BYTE* r24 = rgb24->GetReadPtr() + (47 - y) * rgb24->GetPitch();
      const BYTE* l = yv12->GetReadPtr(PLANAR_Y) + y * yv12->GetPitch(PLANAR_Y);
      const BYTE* p = yuy2->GetReadPtr() + y * yuy2->GetPitch();
      for (int x = 0; x < 64; ++x) {
        const uint8_t a = want[size_t(y) * 64 + x];
        ASSERT_TRUE(r32[x * 4] == a && r32[x * 4 + 1] == a && r32[x * 4 + 2] == a &&
                    r32[x * 4 + 3] == a && r24[x * 3] == a && r24[x * 3 + 1] == a &&
                    r24[x * 3 + 2] == a && l[x] == a && p[x * 2] == a && p[x * 2 + 1] == 128)
            << "pixel " << x << ", " << y << ": alpha " << int(a);
      }
    }
    for (int plane : {PLANAR_U, PLANAR_V}) {
      EXPECT_EQ(yv12->GetReadPtr(plane)[0], 128);
      EXPECT_EQ(yv12->GetReadPtr(plane)[23 * yv12->GetPitch(plane) + 31], 128);
    }
  }
}

// A transparent sticker on a photo page: the page shows through where the sticker is clear,
// and the two mix at its soft edge, as ffmpeg's overlay filter lays one onto the other.
TEST(ImageSource, ATransparentStickerOverAPageShowsThePageThrough) {
  const std::string sticker = Sticker("over.png", {"-pix_fmt", "rgba"});
  const std::string page = Dir() / "page.png";
  Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=128x96", "-frames:v", "1", "-update", "1", page});
  const std::string script = Dir() / "sticker.avs";
  std::ofstream(script) << "sticker = ImageSource(\"" << sticker << "\")\n"
                        << "Overlay(ImageSource(\"" << page << "\"), sticker, x=50, y=30, "
                        << "mask=sticker.ShowAlpha())\n";
  const test::CommandRun run =
      test::RunQuadrivista({script, "--png", Dir() / "sticker-on-page%d.png", "-y"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<uint8_t> got = FfmpegBgra(Dir() / "sticker-on-page0.png");
  const std::string want_raw =
      Ffmpeg({"-i", page, "-i", sticker, "-filter_complex", "[0][1]overlay=50:30:format=rgb",
              "-pix_fmt", "bgra", "-f", "rawvideo", "-"});
  const std::vector<uint8_t> want(want_raw.begin(), want_raw.end());
  ASSERT_EQ(got.size(), want.size());
  int worst = 0;
  size_t through = 0;  // pixels of the sticker's square where the page shows unchanged
  const std::vector<uint8_t> plain = FfmpegBgra(page);
  for (size_t i = 0; i < got.size(); ++i) {
    if (i % 4 == 3) continue;  // the alpha byte: the page's own
    worst = std::max(worst, std::abs(int(got[i]) - int(want[i])));
    const size_t x = i / 4 % 128, y = i / 4 / 128;
    if (x >= 50 && x < 114 && y >= 30 && y < 78 && got[i] == plain[i]) ++through;
  }
  EXPECT_LE(worst, 1);
  EXPECT_GT(through, size_t(64 * 48 * 3 / 4));  // the corners, outside the disc
}

TEST(ImageSource, BadFilesAreFileErrors) {
  const std::string good = Photo("good.jpg");
  std::vector<uint8_t> bytes = ReadBytes(good);
  WriteBytes(Dir() / "cut.jpg", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 200));
  WriteBytes(Dir() / "text.jpg", std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'});
  WriteBytes(Dir() / "empty.png", {});
  std::filesystem::create_directories(Dir() / "folder.jpg");
  // EXIF that points outside its segment is ignored, not read.
  std::vector<uint8_t> hostile = ReadBytes(WithOrientation(good, 6, "hostile.jpg"));
  hostile[2 + 4 + 6 + 4 + 3] = 0xF0;  // IFD0 offset far past the segment
  WriteBytes(Dir() / "hostile.jpg", hostile);
  auto env = test::NewMediaEnv();
  EXPECT_EQ(test::OpenSource(*env, "ImageSource", Dir() / "hostile.jpg")->GetVideoInfo().width,
            160);
  const struct {
    const char* name;
    const char* message;
  } kCases[] = {
      {"missing.jpg", "cannot be opened: No such file"},
      {"cut.jpg", "'"},
      {"text.jpg", "is not a picture FFmpeg can read"},
      {"empty.png", "is empty"},
      {"folder.jpg", "is a directory"},
  };
  for (const auto& c : kCases) {
    try {
      test::OpenSource(*env, "ImageSource", Dir() / c.name)->GetFrame(0, env.get());
      ADD_FAILURE() << c.name << " opened";
    } catch (const host::IoError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("ImageSource: '", 0), 0u) << e.what();
    }
  }
  EXPECT_THROW(test::OpenSource(*env, "ImageSource", good, {{"start", 3}, {"end", 2}}),
               AvisynthError);
  EXPECT_THROW(test::OpenSource(*env, "ImageSource", good, {{"pixel_type", "RGB48"}}),
               AvisynthError);
  // Through the command: exit status 3 for a file that cannot be read.
  std::ofstream(Dir() / "bad.avs") << "ImageSource(\"text.jpg\")\n";
  const test::CommandRun run = test::RunQuadrivista({"--info", Dir() / "bad.avs"});
  EXPECT_EQ(run.status, 3) << run.err;
}

// ---- Work in the background ----------------------------------------------------------------

// Watches the photos' work through its hook: who reached which stage on which thread, and
// holds the work before it decodes while `hold` is set.
struct WorkWatch {
  struct Stage {
    std::string stage, path;
    std::thread::id thread;
  };
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline std::vector<Stage> stages;
  static inline bool hold = false;  // holds the threads other than the holder's
  static inline std::thread::id holder;
  static inline int held = 0, most_held = 0;
  static inline bool held_too_long = false;

  static void Hook(const char* stage, const std::string& path) {
    std::unique_lock<std::mutex> lock(mutex);
    stages.push_back({stage, path, std::this_thread::get_id()});
    if (std::string(stage) == "decode" && hold && std::this_thread::get_id() != holder) {
      most_held = std::max(most_held, ++held);
      changed.notify_all();
      if (!changed.wait_for(lock, std::chrono::seconds(20), [] { return !hold; })) {
        held_too_long = true;
      }
      --held;
    }
    changed.notify_all();
  }

  WorkWatch() {
    std::lock_guard<std::mutex> lock(mutex);
    stages.clear();
    hold = false;
    held = most_held = 0;
    held_too_long = false;
    host::media::SetPhotoWorkHook(Hook);
  }
  ~WorkWatch() {
    Release();
    host::media::SetPhotoWorkHook(nullptr);
  }

  void Hold() {
    std::lock_guard<std::mutex> lock(mutex);
    hold = true;
    holder = std::this_thread::get_id();
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    hold = false;
    changed.notify_all();
  }
  // Waits (at most 30 s) until `count` works are held; false if they never are.
  bool WaitHeld(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return held >= count; });
  }
  int Count(const std::string& stage, const std::string& path = "") {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const Stage& s : stages) n += s.stage == stage && (path.empty() || s.path == path);
    return n;
  }
  int CountOn(std::thread::id thread) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const Stage& s : stages) n += s.thread == thread;
    return n;
  }
};

int Cores() {
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

int Workers() {
  return host::media::PhotoWorkThreads();
}

TEST(ImageSource, ManyPhotosOpenAtOnceAndAreDecodedSideBySideLater) {
  const std::string jpeg = Photo("many.jpg", 320, 240, 30, "4/3");
  const std::string png = Photo("many.png", 320, 240, 60, "9/8");
  const std::string turned = WithOrientation(Photo("many-stored.jpg", 320, 240), 6, "many6.jpg");
  const struct {
    std::string path;
    int width, height;
    int sar_num, sar_den;  // 0: square
    double tolerance;      // mean difference from FFmpeg's decoding; < 0: not compared
  } kPhotos[] = {
      {jpeg, 320, 240, 4, 3, 1.0},
      {png, 320, 240, 9, 8, 0.0},
      {turned, 240, 320, 0, 0, -1},
  };
  WorkWatch watch;
  watch.Hold();
  auto env = test::NewMediaEnv();
  // More photos than the threads that work on them, all opened while no picture may be decoded.
  ASSERT_GE(Workers(), 2);
  ASSERT_LE(Workers(), Cores());
  const int count = Workers() + 3;
  std::vector<PClip> clips;
  for (int i = 0; i < count; ++i) {
    const auto& p = kPhotos[i % 3];
    clips.push_back(test::OpenSource(*env, "ImageSource", p.path, {{"end", 4}}));
    const VideoInfo& vi = clips.back()->GetVideoInfo();
    EXPECT_EQ(vi.width, p.width) << p.path;
    EXPECT_EQ(vi.height, p.height) << p.path;
    const host::ClipProperties props = host::PropertiesOf(clips.back());
    EXPECT_EQ(props.sar_known, p.sar_num != 0) << p.path;
    if (p.sar_num) {
      EXPECT_EQ(props.sar_num, p.sar_num);
      EXPECT_EQ(props.sar_den, p.sar_den);
    }
  }
  // The pictures are decoded on threads of their own, several at once; nothing was decoded on
  // the thread that made the clips.
  ASSERT_TRUE(watch.WaitHeld(Workers()));
  EXPECT_EQ(watch.CountOn(std::this_thread::get_id()), 0);
  EXPECT_EQ(watch.Count("convert"), 0);
  // The last photos wait for a worker: the first request of one makes its frame itself.
  const int last = count - 1;
  const PVideoFrame asked = clips[size_t(last)]->GetFrame(0, env.get());
  EXPECT_EQ(watch.CountOn(std::this_thread::get_id()), 2);  // decoded and converted here
  EXPECT_EQ(watch.held, Workers());
  watch.Release();
  for (int i = 0; i < count; ++i) {
    const auto& p = kPhotos[i % 3];
    const PVideoFrame f = clips[size_t(i)]->GetFrame(i % 5, env.get());
    if (p.tolerance >= 0 && i < 3) {
      EXPECT_LE(MeanDiff(Bgra(f, p.width, p.height), FfmpegBgra(p.path)), p.tolerance) << p.path;
    }
    // Every frame of a photo is its one picture.
    EXPECT_EQ(clips[size_t(i)]->GetFrame(4 - i % 5, env.get()), f);
  }
  EXPECT_EQ(watch.most_held, Workers());
  EXPECT_EQ(watch.Count("decode"), count);  // each photo decoded once
  EXPECT_EQ(watch.Count("convert"), count);
  EXPECT_FALSE(watch.held_too_long);
}

// An album that is opened and not shown (--info) makes a few photos ahead, not all of them: the
// workers run as many photos ahead of the requests as there are workers; each photo asked for
// lets them make one more, and clips that go unasked (the script's end) set no more going.
TEST(ImageSource, PhotosAreMadeAFewAheadOfTheFramesThatAskForThem) {
  const std::string photo = Photo("ahead.png", 320, 240, 90);
  WorkWatch watch;
  auto env = test::NewMediaEnv();
  const int count = 2 * Workers() + 3;
  std::vector<PClip> clips;
  for (int i = 0; i < count; ++i) {
    clips.push_back(test::OpenSource(*env, "ImageSource", photo, {{"end", 4}}));
  }
  auto wait_made = [&](int made) {
    for (int i = 0; i < 3000 && watch.Count("convert") < made; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return watch.Count("convert");
  };
  ASSERT_EQ(wait_made(Workers()), Workers());
  // Given the time to make more, the workers make none.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(watch.Count("decode"), Workers());
  EXPECT_EQ(watch.CountOn(std::this_thread::get_id()), 0);
  // The first photo asked for was made ahead; a worker goes on with the next one waiting.
  clips[0]->GetFrame(0, env.get());
  EXPECT_EQ(watch.CountOn(std::this_thread::get_id()), 0);
  EXPECT_EQ(wait_made(Workers() + 1), Workers() + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(watch.Count("decode"), Workers() + 1);
  // The clips going one after another, those made ahead among them, set nothing more going.
  for (PClip& clip : clips) {
    clip = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(watch.Count("decode"), Workers() + 1);
  // A photo opened next is made ahead again.
  PClip next = test::OpenSource(*env, "ImageSource", photo);
  EXPECT_EQ(wait_made(Workers() + 2), Workers() + 2);
}

// An album of more photos than the frame memory holds: when memory runs short, the frame of the
// photo asked for least recently (that nobody else holds) is let go of, and made again from its
// file when it is asked for again; a frame whose photos do not fit together fails with a message
// that names --memory.
TEST(ImageSource, MorePhotosThanTheMemoryHoldsAreMadeWhenNeeded) {
  constexpr int kPhotos = 5, kWidth = 640, kHeight = 480;
  const int64_t frame = int64_t(kWidth) * kHeight * 4;  // RGB32
  std::vector<std::string> paths;
  std::vector<std::vector<uint8_t>> expected;
  for (int i = 0; i < kPhotos; ++i) {
    paths.push_back(Photo("memory" + std::to_string(i) + ".png", kWidth, kHeight, 40 * i));
    expected.push_back(FfmpegBgra(paths.back()));
  }
  auto env = test::NewMediaEnv();
  WorkWatch watch;
  std::vector<PClip> clips;
  for (const std::string& path : paths) {
    clips.push_back(test::OpenSource(*env, "ImageSource", path, {{"end", 1}}));
  }
  auto show = [&](int i) {
    EXPECT_EQ(Bgra(clips[size_t(i)]->GetFrame(0, env.get()), kWidth, kHeight), expected[size_t(i)])
        << "photo " << i;
  };
  auto decoded = [&](int i) { return watch.Count("decode", paths[size_t(i)]); };
  for (int i = 0; i < kPhotos; ++i) show(i);
  // Then room for two photos and a half beside what was in use before them.
  const int64_t saved = host::FrameMemoryLimit();
  host::SetFrameMemoryLimit(host::FrameMemoryInUse() - kPhotos * frame + 2 * frame + frame / 2);
  show(2);
  VideoInfo vi = clips[0]->GetVideoInfo();
  // A frame of a page made now lets go of 0, 1, 3 and 4, the photos asked for least recently.
  EXPECT_NO_THROW(env->NewVideoFrame(vi));
  show(2);
  for (int i = 0; i < kPhotos; ++i) EXPECT_EQ(decoded(i), 1) << i;
  show(4);  // made again from its file
  EXPECT_EQ(decoded(4), 2);
  show(0);  // in place of 2
  show(4);
  EXPECT_EQ(decoded(0), 2);
  EXPECT_EQ(decoded(4), 2);
  show(2);  // in place of 0
  EXPECT_EQ(decoded(2), 2);
  // Two photos held by the frame being made: a third does not fit beside them.
  const PVideoFrame a = clips[2]->GetFrame(0, env.get()), b = clips[4]->GetFrame(0, env.get());
  std::string error;
  try {
    clips[1]->GetFrame(0, env.get());
  } catch (const AvisynthError& e) {
    error = e.msg;
  } catch (const std::exception& e) {
    error = e.what();
  }
  host::SetFrameMemoryLimit(saved);
  EXPECT_EQ(error.rfind("out of memory: a 640x480 frame of ", 0), 0u) << error;
  EXPECT_NE(error.find("with --memory "), std::string::npos) << error;
  EXPECT_EQ(decoded(2) + decoded(4), 4);
}

TEST(ImageSource, ADamagedPictureWithSoundHeadersFailsAtItsFirstFrame) {
  // A JPEG whose Huffman table is of a class that does not exist, a PNG whose compressed data
  // does not start as zlib's does: their headers give the size, their pictures do not decode.
  std::vector<uint8_t> jpeg = ReadBytes(Photo("sound.jpg"));
  const uint8_t dht_marker[] = {0xFF, 0xC4};
  auto at = std::search(jpeg.begin(), jpeg.end(), std::begin(dht_marker), std::end(dht_marker));
  ASSERT_NE(at, jpeg.end());
  at[4] = 0x5F;
  WriteBytes(Dir() / "bad-table.jpg", jpeg);
  std::vector<uint8_t> png = ReadBytes(Photo("sound.png"));
  const char idat[] = "IDAT";
  auto data = std::search(png.begin(), png.end(), idat, idat + 4);
  ASSERT_NE(data, png.end());
  std::fill(data + 4, data + 8, 0);
  WriteBytes(Dir() / "bad-data.png", png);

  auto env = test::NewMediaEnv();
  for (const char* name : {"bad-table.jpg", "bad-data.png"}) {
    PClip clip = test::OpenSource(*env, "ImageSource", Dir() / name, {{"end", 9}});
    EXPECT_EQ(clip->GetVideoInfo().width, 160) << name;
    EXPECT_EQ(clip->GetVideoInfo().height, 120) << name;
    const std::string expected =
        "ImageSource: '" + (Dir() / name) + "' is damaged: its picture cannot be decoded";
    for (int n : {0, 5}) {  // the same error for every frame asked for
      try {
        clip->GetFrame(n, env.get());
        ADD_FAILURE() << name << " gave frame " << n;
      } catch (const host::IoError& e) {
        EXPECT_EQ(std::string(e.what()), expected);
      }
    }
  }
  // The command: --info reads the headers only; a render stops with the file error.
  std::ofstream(Dir() / "damaged.avs") << "ImageSource(\"bad-table.jpg\", end=3)\n";
  const test::CommandRun info = test::RunQuadrivista({"--info", Dir() / "damaged.avs"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("width: 160"), std::string::npos) << info.out;
  const test::CommandRun render =
      test::RunQuadrivista({Dir() / "damaged.avs", "--no-progress", "-o", "/dev/null"});
  EXPECT_EQ(render.status, 3) << render.err;
  EXPECT_NE(render.err.find("bad-table.jpg' is damaged"), std::string::npos) << render.err;
}

TEST(ImageSource, AClipGoneWhileItsPhotoIsWorkedOnStopsTheWork) {
  const std::string big = Photo("big.jpg", 1600, 1200);
  const std::string small = Photo("small.jpg", 64, 48);
  const long frames_before = host::Environment::LiveFrameBuffers();
  auto env = test::NewMediaEnv();
  {
    // Gone while it converts: the clip waits for the conversion under way.
    static std::mutex mutex;
    static std::condition_variable changed;
    static bool converting = false, go = false;
    host::media::SetPhotoWorkHook([](const char* stage, const std::string&) {
      if (std::string(stage) != "convert") return;
      std::unique_lock<std::mutex> lock(mutex);
      converting = true;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(30), [] { return go; });
    });
    PClip clip = test::OpenSource(*env, "ImageSource", big);
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [] { return converting; }));
    static bool gone = false;
    std::thread letting_go([&] {
      clip = nullptr;
      std::lock_guard<std::mutex> done(mutex);
      gone = true;
      changed.notify_all();
    });
    // The clip does not go while its picture is converted.
    EXPECT_FALSE(changed.wait_for(lock, std::chrono::milliseconds(300), [] { return gone; }));
    go = true;
    changed.notify_all();
    lock.unlock();
    letting_go.join();
    EXPECT_TRUE(gone);
    host::media::SetPhotoWorkHook(nullptr);
  }
  EXPECT_EQ(host::Environment::LiveFrameBuffers(), frames_before);
  {
    // Gone before a worker took it up: dropped, without waiting for the busy workers.
    WorkWatch watch;
    watch.Hold();
    std::vector<PClip> busy;
    for (int i = 0; i < Workers(); ++i) {
      busy.push_back(test::OpenSource(*env, "ImageSource", small));
    }
    ASSERT_TRUE(watch.WaitHeld(Workers()));
    PClip waiting = test::OpenSource(*env, "ImageSource", big);
    waiting = nullptr;
    watch.Release();
    for (const PClip& c : busy) c->GetFrame(0, env.get());
    EXPECT_EQ(watch.Count("decode", big), 0);
    EXPECT_FALSE(watch.held_too_long);
  }
  // A script that fails after its photos were opened leaves no work behind.
  EXPECT_THROW(host::RunScript(*env,
                               "a = ImageSource(\"" + big + "\")\nb = ImageSource(\"" + big +
                                   "\")\nc = a.NoSuchFilter()\n",
                               "fails.avs"),
               host::ScriptError);
  env.reset();
  EXPECT_EQ(host::Environment::LiveFrameBuffers(), frames_before);
}

}  // namespace
}  // namespace qv

#endif
