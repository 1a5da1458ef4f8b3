// Scripts as users write them, on media made the way users make it (a phone clip with AAC
// sound and a rotation set by a remux, a `-c copy` cut, a 25 fps clip with 44.1 kHz mono sound,
// a JPEG and a PNG photo): the command writes the same bytes at one thread and at many, to a
// file and through a pipe, and a frame rendered alone is the frame of the whole render, so that
// what the frames were made from (a frame asked for again after its cache let go of it, a still
// picture kept from frame to frame, a buffer used again) never shows in the output.
#ifdef QV_HAVE_FFMPEG

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "testing/command.h"
#include "testing/media_files.h"

namespace qv {
namespace {

const test::TempDir& Media() {
  static const test::TempDir* dir = [] {
    auto* d = new test::TempDir("qv_user_scripts");
    const std::string phone = *d / "phone.mp4";
    test::Ffmpeg({"-f",       "lavfi",   "-i",      "testsrc2=size=320x180:rate=30000/1001",
                  "-f",       "lavfi",   "-i",      "sine=frequency=440:sample_rate=48000",
                  "-ac",      "2",       "-t",      "3",
                  "-c:v",     "libx264", "-preset", "veryfast",
                  "-g",       "30",      "-bf",     "2",
                  "-pix_fmt", "yuv420p", "-c:a",    "aac",
                  phone});
    test::Ffmpeg({"-i", phone, "-c", "copy", "-metadata:s:v", "rotate=90", *d / "turned.mp4"});
    test::Ffmpeg({"-ss", "0.9", "-i", phone, "-t", "1.8", "-c", "copy", *d / "cut.mp4"});
    test::Ffmpeg({"-f", "lavfi", "-i", "mandelbrot=size=240x136:rate=25", "-f", "lavfi", "-i",
                  "sine=frequency=330:sample_rate=44100", "-t", "3", "-c:v", "libx264", "-preset",
                  "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", *d / "clip25.mov"});
    test::Ffmpeg(
        {"-f", "lavfi", "-i", "testsrc2=size=400x300", "-frames:v", "1", *d / "photo.jpg"});
    test::Ffmpeg(
        {"-f", "lavfi", "-i", "smptehdbars=size=200x152", "-frames:v", "1", *d / "photo.png"});
    test::Ffmpeg(
        {"-f", "lavfi", "-i", "mandelbrot=size=320x180", "-frames:v", "1", *d / "page.jpg"});
    return d;
  }();
  return *dir;
}

// Every clip or photo to 320 x 180 YV12 at 25 fps with 48 kHz 16-bit stereo sound, `frames` long.
const char kFit[] = R"(
function Fit(clip c, int frames) {
  c = c.IsYV12 ? c : c.ConvertToYV12()
  c = c.Spline36Resize(320, 180)
  c = c.FrameRate == 25 ? c : c.ChangeFPS(25)
  silence = BlankClip(length=c.FrameCount, width=320, height=180, pixel_type="YV12", fps=25, \
                      audio_rate=48000, channels=2, sample_type="16bit")
  c = c.HasAudio ? c : AudioDub(c, silence)
  c = c.AudioRate == 48000 ? c : c.ResampleAudio(48000)
  c = c.ConvertAudioTo16bit()
  c = c.AudioChannels == 1 ? MergeChannels(c, c) : c
  c.FrameCount >= frames ? c.Trim(0, frames - 1) : c.Loop(-1).Trim(0, frames - 1)
}
page = BlankClip(length=60, width=320, height=180, pixel_type="YV12", fps=25, color=$283040, \
                 audio_rate=48000, channels=2, sample_type="16bit")
jpg = Fit(ImageSource("photo.jpg", fps=25), 70)
png = Fit(ImageSource("photo.png", fps=25), 70)
phone = Fit(FFmpegSource("phone.mp4"), 70)
turned = Fit(FFmpegSource("turned.mp4"), 70)
cut = Fit(FFmpegSource("cut.mp4"), 70)
clip25 = Fit(FFmpegSource("clip25.mov"), 70)
)";

struct UserScript {
  const char* name;
  const char* body;  // on the clips of kFit
  bool rgb = false;  // written as raw frames (y4m holds YUV alone)
};

const UserScript kScripts[] = {
    {"AlbumPageOfPhotosAndClips", R"(
page.Album(jpg, nphotos=4, position=1, photoframe=0).Album(png, nphotos=4, position=2) \
    .MAlbum(turned, nphotos=4, position=3, photoframe=-1, merge=20) \
    .MAlbum(cut, nphotos=4, position=4, photoframe=4, merge=30)
)"},
    // One decoded clip read by two filters at once, one of which writes into its frames.
    {"OneClipReadTwiceAndWritten", R"(
base = phone.Trim(0, 59)
StackVertical(base, base.Album(jpg, nphotos=4, position=1, photoframe=0) \
                        .MAlbum(clip25, nphotos=4, position=4, photoframe=-1, merge=20))
)"},
    // Sources of the page's size and rate read straight, with nothing between them and the
    // filters: their frames are the ones a filter may write into when no other holds them.
    {"SourcesReadStraight", R"(
v = FFmpegSource("phone.mp4", pixel_type="YV12").Trim(0, 79)
p = ImageSource("page.jpg", end=79, pixel_type="YV12").AssumeFPS(v)
b = BlankClip(v)
x = v.Album(p, nphotos=4, position=1, photoframe=0).MAlbum(v, nphotos=4, position=4, photoframe=3)
y = p.Trim(0, 60).Album(v, nphotos=4, position=2, photoframe=-1).MAlbum(b, nphotos=4, position=3)
z = b.Trim(0, 69).MAlbum(p, nphotos=2, position=1, photoframe=0).Album(v, nphotos=2, position=2, photoframe=-1)
Dissolve(x.Trim(0, 40), y.Trim(0, 40), 12) ++ Dissolve(y.Reverse().Trim(0, 30), z.Trim(0, 30), 8) \
    ++ PopUp(x.Trim(0, 40), v.Trim(0, 40), 5, 35, 3, 6) ++ v.Trim(30, 45).Loop(2)
)"},
    // Frames asked for again and out of order.
    {"TrimLoopReverseSelectEvery", R"(
x = phone.Trim(0, 59).Album(jpg, nphotos=4, position=1, photoframe=0) \
    .MAlbum(clip25, nphotos=4, position=4, photoframe=-1, merge=15)
x.Reverse() ++ x.SelectEvery(3, 2, 0, 1) ++ x.Trim(10, 25).Loop(3) ++ x.Trim(30, 50).Reverse()
)"},
    // Two frames read at once, from pages that share their clips.
    {"DissolveAndFades", R"(
one = page.Album(jpg, nphotos=2, position=1, photoframe=0).Album(png, nphotos=2, position=2, photoframe=0)
two = page.MAlbum(turned, nphotos=2, position=1, photoframe=-1, merge=20) \
          .MAlbum(jpg, nphotos=2, position=2, photoframe=0, merge=20)
Dissolve(one.FadeIn(8), two, one, 20).FadeOut(10)
)"},
    {"PopUpAndAlbumPop", R"(
popped = PopUp(clip25.Trim(0, 59), turned.Trim(0, 59), 10, 50, 5, 8)
AlbumPop(popped, true, 0, phone, cut, jpg, 5, 20, 0, 22, 38, 10, 40, 56, 5)
)"},
    // A photo shown over many frames on a page of a frame larger than a megabyte.
    {"StillOnALargeYuy2Page", R"(
big = BlankClip(length=60, width=1280, height=720, pixel_type="YUY2", fps=25, color=$203050, \
                audio_rate=44100, channels=1)
photo = ImageSource("photo.jpg", end=100, fps=25, pixel_type="YUY2").BicubicResize(1280, 720)
big.Album(photo, nphotos=1, position=1, photoframe=0) \
   .MAlbum(photo, nphotos=9, position=5, photoframe=0, merge=20) \
   .MAlbum(phone.ConvertToYUY2().BicubicResize(1280, 720), nphotos=9, position=9, photoframe=-1)
)"},
    {"RgbPages", R"(
rgb = phone.Trim(0, 59).ConvertToRGB24()
one = rgb.Album(png.ConvertToRGB24(), nphotos=4, position=1, photoframe=0) \
         .MAlbum(turned.ConvertToRGB24(), nphotos=4, position=4, photoframe=-1, merge=12)
two = rgb.ConvertToRGB32().MAlbum(jpg.ConvertToRGB32(), nphotos=4, position=2, photoframe=0, merge=25)
one.Trim(0, 29).ConvertToRGB32() ++ two.Trim(0, 29).SelectEvery(2, 1, 0)
)",
     true},
};

std::string ReadFile(const std::string& path) { return test::ReadWholeFile(path); }

// Frames of the whole render: all, or QV_PARALLEL_FRAMES under the sanitizers.
int Frames(int frames) {
  const char* limit = std::getenv("QV_PARALLEL_FRAMES");
  return limit && std::atoi(limit) > 0 ? std::min(frames, std::atoi(limit)) : frames;
}

int InfoInt(const std::string& info, const std::string& key) {
  const size_t at = info.find(key + ": ");
  return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + key.size() + 2);
}

// Writes the script beside the media and renders it whole at one thread: the frames and the
// sound every other render of it is compared with.
class UserScripts : public testing::TestWithParam<UserScript> {
 protected:
  void SetUp() override {
    const UserScript& s = GetParam();
    here_.cwd = Media().path();
    script_ = Media() / (std::string(s.name) + ".avs");
    { std::ofstream(script_) << kFit << s.body; }
    test::CommandRun r = test::RunQuadrivista({script_, "--info"}, here_);
    ASSERT_EQ(r.status, 0) << r.err;
    frames_ = Frames(InfoInt(r.out, "frames"));
    ASSERT_GT(frames_, 10) << r.out;
    end_ = std::to_string(frames_ - 1);
    format_ = s.rgb ? "raw" : "y4m";
    one_ = Media() / (std::string(s.name) + ".one");
    many_ = Media() / (std::string(s.name) + ".many");
    r = test::RunQuadrivista({script_, "--no-progress", "-y", "--end", end_, "--threads", "1",
                              "--format", format_, "-o", one_, "--audio", one_ + ".wav"},
                             here_);
    ASSERT_EQ(r.status, 0) << r.err;
    video_ = ReadFile(one_);
    audio_ = ReadFile(one_ + ".wav");
    ASSERT_GT(video_.size(), size_t(frames_) * 320 * 180);
  }
  void TearDown() override {
    for (const std::string& f : {one_, one_ + ".wav", many_, many_ + ".wav"}) std::remove(f.c_str());
  }

  test::CommandOptions here_;
  std::string script_, end_, format_, one_, many_, video_, audio_;
  int frames_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Scripts, UserScripts, testing::ValuesIn(kScripts),
                         [](const testing::TestParamInfo<UserScript>& p) { return p.param.name; });

TEST_P(UserScripts, SameBytesAtAnyThreadCountToAFileAndThroughAPipe) {
  for (const char* threads : {"3", "8"}) {
    const test::CommandRun r =
        test::RunQuadrivista({script_, "--no-progress", "-y", "--end", end_, "--threads", threads,
                              "--format", format_, "-o", many_, "--audio", many_ + ".wav"},
                             here_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(many_) == video_) << "the frames differ at --threads " << threads;
    EXPECT_TRUE(ReadFile(many_ + ".wav") == audio_) << "the sound differs at --threads " << threads;
  }
  // Through a pipe, at the default thread count, as `-o - | ffplay -` reads it.
  const test::CommandRun r = test::RunQuadrivista(
      {script_, "--no-progress", "--end", end_, "--format", format_, "-o", "-"}, here_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == video_) << "the frames through a pipe differ";
}

// A frame rendered alone, by a command that has made no other: the frame of the whole render.
// Every frame is of one size after the stream's header (the y4m line, or nothing for raw
// frames), so frame k is the k-th slice after it.
TEST_P(UserScripts, AFrameRenderedAloneIsTheFrameOfTheWholeRender) {
  const auto header = [this](const std::string& bytes) {
    return format_ == "y4m" ? bytes.find('\n') + 1 : size_t(0);
  };
  const size_t whole_header = header(video_);
  ASSERT_EQ((video_.size() - whole_header) % size_t(frames_), 0u);
  const size_t frame_bytes = (video_.size() - whole_header) / size_t(frames_);
  for (const int k : {frames_ - 1, frames_ / 2, 1}) {
    const test::CommandRun r =
        test::RunQuadrivista({script_, "--no-progress", "--start", std::to_string(k), "--end",
                              std::to_string(k), "--format", format_, "-o", "-"},
                             here_);
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t at = header(r.out);
    EXPECT_TRUE(r.out.substr(0, at) == video_.substr(0, whole_header)) << "frame " << k;
    EXPECT_TRUE(r.out.substr(at) == video_.substr(whole_header + size_t(k) * frame_bytes, frame_bytes))
        << "frame " << k << " rendered alone differs";
  }
}

}  // namespace
}  // namespace qv

#endif
