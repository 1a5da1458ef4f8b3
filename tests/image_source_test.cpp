// ImageSource: photos as clips, in every picture format FFmpeg's libraries read, turned
// upright by their EXIF orientation, and numbered sequences of them. Expected pictures come
// from `ffmpeg` decoding the same files.
#ifdef QV_HAVE_FFMPEG

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/core/errors.h"
#include "host/core/properties.h"
#include "testing/command.h"
#include "testing/media_files.h"

namespace qv {
namespace {

using test::Ffmpeg;

const test::TempDir& Dir() {
  static const test::TempDir* dir = new test::TempDir("qv_image_source");
  return *dir;
}

// A photo-like picture: testsrc2 at the size, with a seed-dependent hue so sequences differ.
std::string Photo(const std::string& name, int width = 160, int height = 120, int hue = 0) {
  const std::string path = Dir() / name;
  Ffmpeg({"-f", "lavfi", "-i",
          "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height), "-vf",
          "hue=h=" + std::to_string(hue), "-frames:v", "1", "-update", "1", path});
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

// A JPEG with an EXIF APP1 segment holding Orientation = value (big-endian TIFF, one entry),
// put right after the start of image, as cameras write it.
std::string WithOrientation(const std::string& jpeg, int value, const std::string& name) {
  std::vector<uint8_t> b = ReadBytes(jpeg);
  const uint8_t tiff[] = {'M',  'M',  0, 42, 0, 0, 0, 8,  // header, IFD0 at 8
                          0,    1,                        // one entry
                          0x01, 0x12, 0, 3,  0, 0, 0, 1, 0, uint8_t(value), 0, 0,  // Orientation
                          0,    0,    0, 0};                                       // no next IFD
  std::vector<uint8_t> app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), std::begin(tiff), std::end(tiff));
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

TEST(ImageSource, SizesNotAMultipleOfFourSayWhatToDo) {
  const std::string path = Photo("odd.jpg", 162, 118);
  auto env = test::NewMediaEnv();
  try {
    test::OpenSource(*env, "ImageSource", path);
    ADD_FAILURE() << "a 162x118 photo opened";
  } catch (const AvisynthError& e) {
    const std::string m = e.msg;
    EXPECT_NE(m.find("odd.jpg' is 162x118, and frames must be a multiple of 4 wide and high: crop "
                     "it to 160x116 or pad it to 164x120"),
              std::string::npos)
        << m;
  }
  // Turned upright, the sides swap: the message gives the upright size.
  const std::string turned = WithOrientation(Photo("odd2.jpg", 160, 122), 6, "odd6.jpg");
  try {
    test::OpenSource(*env, "ImageSource", turned);
    ADD_FAILURE() << "a 122x160 upright photo opened";
  } catch (const AvisynthError& e) {
    EXPECT_NE(std::string(e.msg).find("is 122x160 upright"), std::string::npos) << e.msg;
  }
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

}  // namespace
}  // namespace qv

#endif
