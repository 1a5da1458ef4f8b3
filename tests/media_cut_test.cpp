// FFmpegSource on files as people make them with `ffmpeg`: cuts with -c copy (edit lists,
// frames decoded but not shown), rotated phone clips, variable frame rates, photos through
// FFmpeg's image demuxer, and file names that look like FFmpeg URLs. Expected frames come
// from `ffmpeg -f framemd5` on the same file.
#ifdef QV_HAVE_FFMPEG

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "host/core/errors.h"
#include "host/core/properties.h"
#include "testing/command.h"
#include "testing/media_files.h"

namespace qv {
namespace {

using test::Ffmpeg;
using test::FfmpegFrameMd5;

// Created on the first call and kept for the life of the process, so the tests share one directory
// and a recording or cut made for one test is found again by the next.
const test::TempDir& Dir() {
  static const test::TempDir* dir = new test::TempDir("qv_media_cut");
  return *dir;
}

// 4 s of 160x120 H.264 at 30 fps with B-frames and a key frame every second, and AAC sound.
std::string Recording(int audio_rate) {
  // The rate is part of the name, so the 48000 and 44100 recordings sit side by side and each is
  // encoded only once.
  const std::string path = Dir() / ("in" + std::to_string(audio_rate) + ".mp4");
  if (!std::filesystem::exists(path)) {
    Ffmpeg({"-f",
            "lavfi",
            "-i",
            "testsrc2=size=160x120:rate=30:duration=4",
            "-f",
            "lavfi",
            "-i",
            "sine=frequency=330:beep_factor=4:sample_rate=" + std::to_string(audio_rate) +
                ":duration=4",
            "-c:v",
            "libx264",
            "-preset",
            "veryfast",
            "-g",
            "30",
            "-bf",
            "2",
            "-pix_fmt",
            "yuv420p",
            "-c:a",
            "aac",
            path});
  }
  return path;
}

// Stores each MD5 under its frame number, not in the order of asking, so a shuffled or reversed
// run compares directly with ffmpeg's list. The order must hold numbers from 0 to num_frames - 1;
// a frame it leaves out keeps an empty string and fails the comparison.
std::vector<std::string> OurMd5s(const PClip& clip, IScriptEnvironment* env,
                                 const std::vector<int>& order) {
  const VideoInfo& vi = clip->GetVideoInfo();
  std::vector<std::string> md5s(size_t(vi.num_frames));
  for (int n : order) md5s[size_t(n)] = test::FrameMd5(vi, clip->GetFrame(n, env));
  return md5s;
}

std::vector<int> InOrder(int frames) {
  std::vector<int> order(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) order[size_t(i)] = i;
  return order;
}

// Every frame exactly once, in an order fixed by the seed, so a failure can be repeated with the
// same standard library.
std::vector<int> Shuffled(int frames, unsigned seed) {
  std::vector<int> order = InOrder(frames);
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  return order;
}

// ---- Cuts --------------------------------------------------------------------------------

struct Cut {
  const char* name;
  int audio_rate;
  const char* start;  // -ss before -i: the way people cut without re-encoding
  // The extension picks the container ffmpeg writes. The name is also what Cuts::Make looks for
  // before cutting, so two cases must not share one.
  const char* file;
};

// Key frames lie a second apart, so a copy from 1.3 has to begin at the key frame at 1.0: 0.3 s,
// or 9 frames at 30 fps, are needed for decoding but come before the cut. A start of 1.0 needs no
// such frames. The index test picks the first four entries by position, so reordering them changes
// what it covers.
const Cut kCuts[] = {
    {"Mp4BetweenKeyFrames", 48000, "1.3", "cut.mp4"},
    {"Mp4OnAKeyFrame", 48000, "1.0", "key.mp4"},
    {"Mov", 48000, "1.3", "cut.mov"},
    {"Matroska", 48000, "1.3", "cut.mkv"},
    {"Mp4At44100", 44100, "2.1", "cut44.mp4"},
};

class Cuts : public ::testing::TestWithParam<Cut> {
 public:
  // Static, so that the index test can make the same cuts without a fixture. The file is cut once
  // and then reused by whichever test asks next.
  static std::string Make(const Cut& c) {
    const std::string path = Dir() / c.file;
    if (!std::filesystem::exists(path)) {
      Ffmpeg({"-ss", c.start, "-i", Recording(c.audio_rate), "-c", "copy", "-t", "2", path});
    }
    return path;
  }
};

// The expected list comes from ffmpeg's decoding of the cut itself, so frames that are stored but
// not shown must be missing from the clip and must not shift its numbering.
TEST_P(Cuts, ServeTheFramesFfmpegShowsInAnyOrder) {
  const std::string path = Make(GetParam());
  const std::vector<std::string> expected = FfmpegFrameMd5(path, "yuv420p");
  // Guards against a comparison of nearly empty lists. A 2 s cut has about 60 frames; the one from
  // 2.1 has only 1.9 s of the recording left, about 57.
  ASSERT_GT(expected.size(), 50u);
  auto env = test::NewMediaEnv();
  PClip clip = test::OpenSource(*env, "FFmpegSource", path, {{"pixel_type", "YV12"}});
  // Stops the test on a mismatch, because OurMd5s sizes its result by the clip's count while the
  // orders below are built from ffmpeg's count.
  ASSERT_EQ(clip->GetVideoInfo().num_frames, int(expected.size()));
  EXPECT_EQ(OurMd5s(clip, env.get(), InOrder(int(expected.size()))), expected);
  // A fresh source asked at random (every request a seek) and one asked backwards.
  PClip again = test::OpenSource(*env, "FFmpegSource", path, {{"pixel_type", "YV12"}});
  EXPECT_EQ(OurMd5s(again, env.get(), Shuffled(int(expected.size()), 7)), expected);
  // Going backwards, each request is for the frame before the last one served, so reading on from
  // the current position never reaches it.
  std::vector<int> backwards = InOrder(int(expected.size()));
  std::reverse(backwards.begin(), backwards.end());
  PClip third = test::OpenSource(*env, "FFmpegSource", path, {{"pixel_type", "YV12"}});
  EXPECT_EQ(OurMd5s(third, env.get(), backwards), expected);
}

TEST_P(Cuts, SoundLinesUpAsFfmpegPlaysIt) {
  const std::string path = Make(GetParam());
  const std::vector<float> decoded = test::FfmpegAudio(path);
  // Clip sample 0 is heard with frame 0: the track's own start may be before or after it.
  const int rate = GetParam().audio_rate;
  // The number of decoded samples that come before the first frame. If the video starts at 0.021 s
  // and the sound at 0, the lead at 48000 Hz is 1008 and clip sample 0 is decoded[1008]. A
  // negative lead means the sound starts after the picture.
  const long lead = std::lround((test::StartTime(path, "v") - test::StartTime(path, "a")) * rate);
  auto env = test::NewMediaEnv();
  PClip clip = test::OpenSource(*env, "FFmpegSource", path);
  const VideoInfo& vi = clip->GetVideoInfo();
  ASSERT_EQ(vi.audio_samples_per_second, rate);
  // The buffer below is a plain array of floats, one for each sample, so the format and the single
  // channel must be certain before GetAudio fills it.
  ASSERT_EQ(vi.sample_type, SAMPLE_FLOAT);
  ASSERT_EQ(vi.nchannels, 1);
  const int64_t available = int64_t(decoded.size()) - lead;
  // The lengths may differ by 1024 samples, which is one AAC-LC frame, since the two sides need
  // not end on the same sample.
  EXPECT_NEAR(double(vi.num_audio_samples), double(available), 1024.0);
  // Only the stretch both sides have is compared. As count is at most decoded.size() - lead, the
  // index lead + i stays below decoded.size().
  const int64_t count = std::min<int64_t>(vi.num_audio_samples, available);
  std::vector<float> ours(static_cast<size_t>(count));
  clip->GetAudio(ours.data(), 0, count, env.get());
  // Counted rather than checked one by one, so that a shifted track gives one failure with its
  // lead instead of tens of thousands.
  int64_t wrong = 0;
  for (int64_t i = 0; i < count; ++i) {
    // Before the track's first sample the clip must hold silence, which is the case while lead + i
    // is negative.
    const float want = lead + i >= 0 ? decoded[size_t(lead + i)] : 0.0f;
    if (std::abs(ours[size_t(i)] - want) > 1e-6f) ++wrong;
  }
  EXPECT_EQ(wrong, 0) << "of " << count << " samples, lead " << lead;
}

// The case's name becomes the end of the test's name, so it may hold only letters and digits and
// must differ from the others.
INSTANTIATE_TEST_SUITE_P(FFmpegSource, Cuts, ::testing::ValuesIn(kCuts),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- Rotation -----------------------------------------------------------------------------

struct Turn {
  const char* degrees;  // the rotate tag the file carries
  // True for a quarter turn, where 160x120 becomes 120x160; a half turn keeps the size.
  bool swaps;
  // The text the clip's "rotation" property must show before ", applied".
  const char* described;
};

class Rotation : public ::testing::TestWithParam<Turn> {};

// Checks both sides of the rotate argument: left out, the clip must match ffmpeg's own autorotated
// output; false, it must match the pictures as they are stored.
TEST_P(Rotation, IsAppliedAsPlayersDoAndKeptOnRequest) {
  const Turn& t = GetParam();
  const std::string path = Dir() / (std::string("phone") + t.degrees + ".mp4");
  // The streams are copied and only the tag is added, so the stored pictures stay those of the
  // recording. That is why the recording's MD5s can serve below as the unrotated reference.
  Ffmpeg({"-i", Recording(48000), "-c", "copy", "-metadata:s:v", std::string("rotate=") + t.degrees,
          path});
  auto env = test::NewMediaEnv();
  PClip upright = test::OpenSource(*env, "FFmpegSource", path, {{"pixel_type", "YV12"}});
  const VideoInfo& vi = upright->GetVideoInfo();
  EXPECT_EQ(vi.width, t.swaps ? 120 : 160);
  EXPECT_EQ(vi.height, t.swaps ? 160 : 120);
  const std::vector<std::string> shown = FfmpegFrameMd5(path, "yuv420p");  // autorotated
  EXPECT_EQ(OurMd5s(upright, env.get(), Shuffled(vi.num_frames, 3)), shown);
  const host::ClipProperties p = host::PropertiesOf(upright);
  const auto rotation = std::find_if(p.info.begin(), p.info.end(),
                                     [](const auto& line) { return line.first == "rotation"; });
  // Must stop the test here, as the next check dereferences the iterator.
  ASSERT_NE(rotation, p.info.end());
  EXPECT_EQ(rotation->second, std::string(t.described) + ", applied");

  PClip stored =
      test::OpenSource(*env, "FFmpegSource", path, {{"pixel_type", "YV12"}, {"rotate", false}});
  EXPECT_EQ(stored->GetVideoInfo().width, 160);
  const std::vector<std::string> as_stored = FfmpegFrameMd5(Recording(48000), "yuv420p");
  EXPECT_EQ(OurMd5s(stored, env.get(), InOrder(stored->GetVideoInfo().num_frames)), as_stored);
}

// The tag and the description run in opposite senses: a tag of 90 is described as
// counter-clockwise and 270 as clockwise.
INSTANTIATE_TEST_SUITE_P(FFmpegSource, Rotation,
                         ::testing::Values(Turn{"90", true, "90° counter-clockwise"},
                                           Turn{"180", false, "180°"},
                                           Turn{"270", true, "90° clockwise"}),
                         [](const auto& param_info) {
                           return std::string("Rotate") + param_info.param.degrees;
                         });

// The YV12 cases compare MD5s with ffmpeg. Here the clip is compared with its own unrotated form,
// pixel by pixel, because conversion to RGB leaves small differences that a hash would not
// forgive.
TEST(FFmpegSourceRotation, TurnsRgbPicturesToo) {
  const std::string path = Dir() / "phone_rgb.mp4";
  Ffmpeg({"-i", Recording(48000), "-c", "copy", "-metadata:s:v", "rotate=90", path});
  auto env = test::NewMediaEnv();
  PClip clip = test::OpenSource(*env, "FFmpegSource", path, {{"pixel_type", "RGB32"}});
  PClip stored =
      test::OpenSource(*env, "FFmpegSource", path, {{"pixel_type", "RGB32"}, {"rotate", false}});
  // A rotate tag of 90 is shown turned counter-clockwise: the upright picture's top row is
  // the stored picture's right column, read from the top down.
  PVideoFrame a = clip->GetFrame(10, env.get()), b = stored->GetFrame(10, env.get());
  const int w = 120, h = 160;  // upright
  // Counts the colour values that are more than 12 steps apart, among 120 * 160 * 3 = 57600. Each
  // pixel's fourth byte is left out.
  int different = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // RGB rows are stored bottom up: display row y is stored row (height - 1 - y).
      const uint8_t* up = a->GetReadPtr() + (h - 1 - y) * a->GetPitch() + x * 4;
      // With h = 160, the upright pixel (0, 0) comes from stored column 159, row 0, and the
      // upright pixel (119, 0) from column 159, row 119.
      const int sx = h - 1 - y, sy = x;  // the stored picture is h wide and w high
      // The stored picture is w = 120 rows high, so its bottom-up flip uses w where the upright
      // one uses h: display row 0 is memory row 119.
      const uint8_t* st = b->GetReadPtr() + (w - 1 - sy) * b->GetPitch() + sx * 4;
      // Chroma is interpolated across before turning and down after: a step or two apart.
      for (int c = 0; c < 3; ++c) different += std::abs(int(up[c]) - int(st[c])) > 12;
    }
  }
  EXPECT_EQ(different, 0);
}

// ---- Variable frame rate ------------------------------------------------------------------

// 2 s at 30 fps, then 2 s at 15 fps, as a phone saving power writes it.
std::string VariableRate() {
  const std::string path = Dir() / "vfr.mp4";
  if (!std::filesystem::exists(path)) {
    // The concat filter joins 60 frames spaced 1/30 s apart and 30 frames spaced 1/15 s apart, 90
    // in 4 s. The vfr mode keeps those times; a constant-rate output would repeat or drop frames
    // to even them out.
    Ffmpeg({"-f",
            "lavfi",
            "-i",
            "testsrc2=size=160x120:rate=30:duration=2",
            "-f",
            "lavfi",
            "-i",
            "testsrc2=size=160x120:rate=15:duration=2",
            "-f",
            "lavfi",
            "-i",
            "sine=sample_rate=44100:duration=4",
            "-filter_complex",
            "[0][1]concat=n=2:v=1:a=0[v]",
            "-map",
            "[v]",
            "-map",
            "2:a",
            "-fps_mode",
            "vfr",
            "-c:v",
            "libx264",
            "-preset",
            "veryfast",
            "-c:a",
            "aac",
            path});
  }
  return path;
}

struct Rate {
  int num, den;
  // The same rate as num/den, written as ffmpeg's fps filter takes it. The two must agree, or the
  // clip is compared with another rate.
  const char* filter;
  int frames;  // 4 s at that rate: worked out by hand
};

class ConstantRate : public ::testing::TestWithParam<Rate> {};

// The fps filter is the reference for which picture each output frame shows. Asking in shuffled
// order makes the choice depend on the frame number alone, not on what was served before.
TEST_P(ConstantRate, RepeatsAndDropsFramesAsTheFpsFilterDoes) {
  const Rate& r = GetParam();
  const std::string path = VariableRate();
  const std::vector<std::string> expected =
      FfmpegFrameMd5(path, "yuv420p", {"-vf", std::string("fps=") + r.filter});
  auto env = test::NewMediaEnv();
  PClip clip = test::OpenSource(*env, "FFmpegSource", path,
                                {{"pixel_type", "YV12"}, {"fpsnum", r.num}, {"fpsden", r.den}});
  const VideoInfo& vi = clip->GetVideoInfo();
  EXPECT_EQ(int(vi.fps_numerator), r.num);
  EXPECT_EQ(int(vi.fps_denominator), r.den);
  // This FFmpeg ends the filter's output when the last frame starts; the clip shows the last
  // frame for its time too, so that it lasts as long as the sound.
  EXPECT_EQ(vi.num_frames, r.frames);
  std::vector<std::string> ours = OurMd5s(clip, env.get(), Shuffled(vi.num_frames, 11));
  // The clip may have more frames than the filter gives but never fewer; with fewer, the resize
  // below would pad the list with empty strings.
  ASSERT_GE(ours.size(), expected.size());
  // Passthrough gives each of the file's frames once, so the last entry is the picture that any
  // frames beyond the filter's output must repeat.
  const std::vector<std::string> file =
      FfmpegFrameMd5(path, "yuv420p", {"-fps_mode", "passthrough"});
  for (size_t k = expected.size(); k < ours.size(); ++k) EXPECT_EQ(ours[k], file.back()) << k;
  ours.resize(expected.size());
  EXPECT_EQ(ours, expected);
  // The sound is the file's, 4 s of it, against 4 s of frames.
  EXPECT_NEAR(double(vi.num_audio_samples) / vi.audio_samples_per_second,
              double(vi.num_frames) * r.den / r.num, 0.1);
}

INSTANTIATE_TEST_SUITE_P(FFmpegSource, ConstantRate,
                         ::testing::Values(Rate{30, 1, "30", 119}, Rate{25, 1, "25", 99},
                                           Rate{24000, 1001, "24000/1001", 95},
                                           Rate{10, 1, "10", 40}),
                         [](const auto& param_info) {
                           // Only the numerator is used, as a slash cannot stand in a test name,
                           // so each case needs its own numerator: 24000/1001 becomes Fps24000.
                           return "Fps" + std::to_string(param_info.param.num);
                         });

TEST(FFmpegSourceVariableRate, WithoutARateSaysOnceWhichToPass) {
  const std::string path = VariableRate();
  const std::string script = Dir() / "vfr.avs";
  FILE* f = std::fopen(script.c_str(), "w");
  std::fprintf(f, "a = FFmpegSource(\"%s\")\nb = FFmpegSource(\"%s\")\na\n", path.c_str(),
               path.c_str());
  std::fclose(f);
  const test::CommandRun run = test::RunQuadrivista({"--info", script});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string hint = "pass fpsnum=30, fpsden=1";
  const size_t at = run.err.find(hint);
  ASSERT_NE(at, std::string::npos) << run.err;
  // Searching on from just after the first hit proves that the hint is not printed again.
  EXPECT_EQ(run.err.find(hint, at + 1), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("vfr.avs:1: warning: FFmpegSource: '"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("variable frame rate (15 to 30 frames a second)"), std::string::npos);
  EXPECT_NE(run.err.find("served one after another and its sound drifts from them: pass"),
            std::string::npos)
      << run.err;
  // Without its sound, nothing drifts: the warning says only what applies.
  const std::string silent = Dir() / "vfr_silent.avs";
  f = std::fopen(silent.c_str(), "w");
  std::fprintf(f, "FFmpegSource(\"%s\", audio=false)\n", path.c_str());
  std::fclose(f);
  const test::CommandRun mute = test::RunQuadrivista({"--info", silent});
  ASSERT_EQ(mute.status, 0) << mute.err;
  // Dropping the hint's first five characters, "pass ", leaves "fpsnum=30, fpsden=1", so the text
  // must go straight from "one after another" to the advice with no words about sound between.
  EXPECT_NE(mute.err.find("served one after another: pass " + hint.substr(5)), std::string::npos)
      << mute.err;
  EXPECT_EQ(mute.err.find("sound"), std::string::npos) << mute.err;
  // Without a rate, the file's frames one after another.
  auto env = test::NewMediaEnv();
  PClip clip = test::OpenSource(*env, "FFmpegSource", path, {{"pixel_type", "YV12"}});
  EXPECT_EQ(OurMd5s(clip, env.get(), InOrder(clip->GetVideoInfo().num_frames)),
            FfmpegFrameMd5(path, "yuv420p", {"-fps_mode", "passthrough"}));
  // A steady file says nothing.
  const std::string steady = Dir() / "steady.avs";
  f = std::fopen(steady.c_str(), "w");
  std::fprintf(f, "FFmpegSource(\"%s\")\n", Recording(48000).c_str());
  std::fclose(f);
  const test::CommandRun quiet = test::RunQuadrivista({"--info", steady});
  // The whole error output must be empty, so any other message for an ordinary file fails here
  // too.
  EXPECT_EQ(quiet.err, "");
  // Nor does a cut whose last frame lost the B-frames before it (one longer interval).
  const std::string cut = Dir() / "quiet_cut.mp4";
  // A B-frame is stored after the later picture it refers to, so a copy that stops at a given time
  // can keep that picture and lose the B-frames shown before it. The gap must not be taken for a
  // variable rate.
  Ffmpeg({"-ss", "1.3", "-i", Recording(48000), "-c", "copy", "-t", "2", cut});
  f = std::fopen(steady.c_str(), "w");
  std::fprintf(f, "FFmpegSource(\"%s\")\n", cut.c_str());
  std::fclose(f);
  const test::CommandRun cut_run = test::RunQuadrivista({"--info", steady});
  EXPECT_EQ(cut_run.err, "");
  EXPECT_NE(cut_run.out.find("timestamps: constant\n"), std::string::npos) << cut_run.out;
}

// The recording itself is good, so only the rate arguments can cause the error: a zero numerator,
// a negative denominator, and a denominator with no numerator.
TEST(FFmpegSourceVariableRate, BadRatesAreScriptErrors) {
  auto env = test::NewMediaEnv();
  const std::string path = Recording(48000);
  EXPECT_THROW(test::OpenSource(*env, "FFmpegSource", path, {{"fpsnum", 0}}), AvisynthError);
  EXPECT_THROW(test::OpenSource(*env, "FFmpegSource", path, {{"fpsnum", 25}, {"fpsden", -1}}),
               AvisynthError);
  EXPECT_THROW(test::OpenSource(*env, "FFmpegSource", path, {{"fpsden", 2}}), AvisynthError);
}

// ---- Photos and names ---------------------------------------------------------------------

TEST(FFmpegSourceFiles, NamesAreFilesWhateverTheyLookLike) {
  const std::string cut = Dir() / "names_src.mp4";
  Ffmpeg({"-ss", "1.3", "-i", Recording(48000), "-c", "copy", "-t", "1", cut});
  // Taken from the plainly named cut. The copies below hold the same bytes, so their odd names
  // never have to pass through the ffmpeg command.
  const std::vector<std::string> expected = FfmpegFrameMd5(cut, "yuv420p");
  // Makes "pipe:0/x.mp4" a real path, with a directory whose name reads like FFmpeg's pipe
  // protocol.
  std::filesystem::create_directories(Dir() / "pipe:0");
  // A colon reads like the end of a protocol name, and %d like the pattern of a numbered image
  // sequence.
  for (const char* name : {"take:1.mp4", "pipe:0/x.mp4", "100%d.mp4", "http:x.mp4"}) {
    const std::string path = Dir() / name;
    // The directory outlives the test, so a repeated run in the same process finds the copies
    // already there; without overwriting, copy_file would throw.
    std::filesystem::copy_file(cut, path, std::filesystem::copy_options::overwrite_existing);
    auto env = test::NewMediaEnv();
    PClip clip = test::OpenSource(*env, "FFmpegSource", path, {{"pixel_type", "YV12"}});
    EXPECT_EQ(OurMd5s(clip, env.get(), InOrder(clip->GetVideoInfo().num_frames)), expected) << name;
  }
  auto env = test::NewMediaEnv();
  // Caught by hand because the message matters: it must give the name with its colon and the
  // system's reason. An exception of another type escapes and fails the test.
  try {
    test::OpenSource(*env, "FFmpegSource", Dir() / "take:2.mp4");
    ADD_FAILURE() << "a missing file opened";
  } catch (const host::IoError& e) {
    EXPECT_NE(std::string(e.what()).find("take:2.mp4' cannot be opened: No such file"),
              std::string::npos)
        << e.what();
  }
}

TEST(FFmpegSourceFiles, AJpegPhotoIsOneFrame) {
  const std::string photo = Dir() / "photo.jpg";
  Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120", "-frames:v", "1", photo});
  auto env = test::NewMediaEnv();
  PClip clip = test::OpenSource(*env, "FFmpegSource", photo, {{"pixel_type", "RGB32"}});
  ASSERT_EQ(clip->GetVideoInfo().num_frames, 1);
  // The same picture as FFmpeg turns it into RGB (rounding may differ by a step).
  const std::string raw =
      Ffmpeg({"-i", photo, "-sws_flags", "bicubic+accurate_rnd+full_chroma_int+full_chroma_inp",
              "-pix_fmt", "bgra", "-f", "rawvideo", "-"});
  // The loop below indexes raw without a check, so its size must be right first: 4 bytes for each
  // pixel, 640 for each row.
  ASSERT_EQ(raw.size(), size_t(160 * 120 * 4));
  PVideoFrame f = clip->GetFrame(0, env.get());
  double diff = 0;
  for (int y = 0; y < 120; ++y) {
    // ffmpeg writes the top row first and the RGB32 frame holds the bottom row first, so row y of
    // raw is matched with row 119 - y.
    const uint8_t* row = f->GetReadPtr() + (119 - y) * f->GetPitch();
    for (int x = 0; x < 160 * 4; ++x)
      diff += std::abs(int(row[x]) - int(uint8_t(raw[y * 640 + x])));
  }
  // The mean difference over all 76800 bytes, fourth bytes included, so the sum must stay under
  // 115200.
  EXPECT_LT(diff / raw.size(), 1.5);
  clip->GetFrame(0, env.get());  // again, from the cache or the file
}

// ---- The index ----------------------------------------------------------------------------

// The bytes this process has read through read(2) and its kind so far.
int64_t BytesRead() {
  // The rchar counter includes reads answered from the page cache, so the result does not depend
  // on whether the file was read before. Where the counter cannot be read the result is 0.
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// If opening or indexing fails, error holds the message while index stays empty and bytes_read
// stays 0.
struct Indexed {
  host::media::MediaIndex index;
  int64_t bytes_read = 0;
  std::string error;
};

// Opens the file anew for each reading, so one way of reading cannot profit from where the other
// left the input. Failures are kept as text, which lets the two ways be compared on broken files
// as well.
Indexed IndexOf(const std::string& path, host::media::IndexReading reading) {
  Indexed out;
  try {
    host::media::InputPtr input = host::media::OpenInput(path);
    // The video stream found here is also passed to the search for sound, which makes FFmpeg
    // prefer an audio track related to it.
    const int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int sound = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, video, nullptr, 0);
    // Taken after the file is open, so the bytes spent on recognising it are not charged to the
    // index.
    const int64_t before = BytesRead();
    // av_find_best_stream reports a missing track with a negative error code; max turns any such
    // code into -1.
    out.index = host::media::BuildIndex(path, input.get(), video, std::max(sound, -1), 0, reading);
    out.bytes_read = BytesRead() - before;
  } catch (const host::IoError& e) {
    out.error = e.what();
  }
  return out;
}

// Everything the index says of a file, as text to compare.
std::string Described(const host::media::MediaIndex& ix) {
  std::string s = "order_by_time " + std::to_string(ix.order_by_time) + " constant " +
                  std::to_string(ix.constant_rate) + " end " + std::to_string(ix.video_end) + "\n";
  for (const host::media::VideoPacket& p : ix.packets) {
    s += std::to_string(p.pts) + " " + std::to_string(p.dts) + " " + std::to_string(p.key) +
         std::to_string(p.shown) + "\n";
  }
  for (size_t f = 0; f < ix.frame_pts.size(); ++f) {
    s += "frame " + std::to_string(ix.frame_pts[f]) + " key " + std::to_string(ix.key_of_frame[f]) +
         "\n";
  }
  for (const host::media::AudioBlock& b : ix.blocks) {
    s += "block " + std::to_string(b.pts) + " " + std::to_string(b.first) + " " +
         std::to_string(b.count) + "\n";
  }
  // The sound held in memory goes in as its size and a hash, which keeps the text short. The hash
  // is only compared within this process, so it need not be the same elsewhere.
  s += "sound " + std::to_string(ix.audio_rate) + " " + std::to_string(ix.audio_channels) + " " +
       std::to_string(ix.resident.size()) + " " +
       std::to_string(std::hash<std::string>()(
           std::string(ix.resident.begin(), ix.resident.end()))) + "\n";
  return s;
}

// An MP4's index is built without reading its pictures' bytes, and is the index of reading
// every byte: cuts (frames decoded and not shown), B-frames, a variable rate, HEVC with open
// GOPs, and a file cut short, which fails the same way.
TEST(FFmpegSourceIndex, LeavesPicturesUnreadAndIsTheIndexOfEveryByte) {
  const std::string hevc = Dir() / "open_gop.mp4";
  if (!std::filesystem::exists(hevc)) {
    // In an open GOP, pictures stored after a key frame may be shown before it and refer to the
    // group before, so decoding from that key frame alone does not give them.
    Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=3", "-f", "lavfi", "-i",
            "sine=sample_rate=48000:duration=3", "-c:v", "libx265", "-preset", "ultrafast",
            "-x265-params", "keyint=25:open-gop=1:bframes=3:log-level=error", "-tag:v", "hvc1",
            "-c:a", "aac", hevc});
  }
  const std::string big = Dir() / "detail.mp4";  // pictures far larger than the sound
  if (!std::filesystem::exists(big)) {
    Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=1", "-f", "lavfi", "-i",
            "sine=sample_rate=48000:duration=1", "-c:v", "libx264", "-preset", "veryfast",
            "-crf", "4", "-bf", "3", "-c:a", "aac", big});
  }
  const std::string half = Dir() / "index_half.mp4";
  if (!std::filesystem::exists(half)) {
    std::ifstream in(big, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(half, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  const struct {
    std::string path;
    bool skips;  // most of the file is pictures the index need not read
  } kFiles[] = {
      {Cuts::Make(kCuts[0]), false}, {Cuts::Make(kCuts[1]), false}, {Cuts::Make(kCuts[2]), false},
      {Cuts::Make(kCuts[3]), false}, {VariableRate(), false},        {hevc, false},
      {big, true},                   {half, false},
  };
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.path);
    // Reading every byte gives the reference; the quicker reading must match it in both the index
    // and the error.
    const Indexed all = IndexOf(f.path, host::media::IndexReading::kEverything);
    const Indexed skipped = IndexOf(f.path, host::media::IndexReading::kSkipVideoBytes);
    EXPECT_EQ(skipped.error, all.error);
    EXPECT_EQ(Described(skipped.index), Described(all.index));
    const int64_t size = int64_t(std::filesystem::file_size(f.path));
    // The first check also proves that the counter works: if it stood at 0, the second check would
    // pass without meaning anything. Only the file with very large pictures is held to these
    // limits.
    if (f.skips) {
      EXPECT_GE(all.bytes_read, size / 2);
      EXPECT_LT(skipped.bytes_read, size / 5);
    }
  }
  // Two equal errors could both be empty, so this makes sure the halved file really is refused,
  // and for the expected reason.
  EXPECT_NE(IndexOf(half, host::media::IndexReading::kSkipVideoBytes).error.find("cut short"),
            std::string::npos);
}

// ---- Damaged files -------------------------------------------------------------------------

TEST(FFmpegSourceFiles, DamagedFilesAreFileErrorsNotCrashesOrHangs) {
  const std::string good = Recording(48000);
  std::ifstream in(good, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // Writes the damaged file and a script that opens it, and returns the script's path. Both
  // streams are temporaries, closed at the end of their statements, so the files are complete
  // before the command runs.
  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(Dir() / name, std::ios::binary) << content;
    std::ofstream(Dir() / (name + ".avs")) << "FFmpegSource(\"" << Dir() / name << "\")\n";
    return Dir() / (name + ".avs");
  };
  // Every picture's bytes replaced: the index reads, no frame decodes.
  std::string garbage = bytes;
  // An MP4 box starts with a 4-byte size followed by its 4-letter type, so the size of the media
  // data stands just before the letters found here.
  const size_t mdat = garbage.find("mdat");
  ASSERT_NE(mdat, std::string::npos);
  // A fixed seed gives the same garbage on every run.
  std::mt19937 random(5);
  // The size is big-endian and counts its own 8 header bytes: 00 01 00 00 is 65536.
  const size_t box = size_t(uint8_t(garbage[mdat - 4])) << 24 |
                     size_t(uint8_t(garbage[mdat - 3])) << 16 |
                     size_t(uint8_t(garbage[mdat - 2])) << 8 | size_t(uint8_t(garbage[mdat - 1]));
  // With the letters at 48 and a size of 1000, the box covers bytes 44 to 1043 and its contents 52
  // to 1043. The headers outside it stay intact, which is why the index can still be read.
  for (size_t i = mdat + 4; i < mdat - 4 + box && i < garbage.size(); ++i) {
    garbage[i] = char(random());
  }
  const struct {
    std::string script;
    const char* message;
  } kCases[] = {
      {write("garbage.mp4", garbage), "frame 0 cannot be decoded: the file is damaged"},
      {write("half.mp4", bytes.substr(0, bytes.size() / 2)), "cut short or damaged"},
      {write("head.mp4", bytes.substr(0, 40)), "cannot be read"},
      {write("zeros.mp4", std::string(4096, '\0')), "is not a media file FFmpeg can read"},
  };
  for (const auto& c : kCases) {
    test::CommandOptions options;
    // Turns a hang into a failed check instead of a test run that never ends.
    options.timeout = std::chrono::seconds(60);
    // Asks for an output file so that frames are really decoded; the garbage case has a readable
    // index and fails only at frame 0.
    const test::CommandRun run = test::RunQuadrivista({c.script, "-o", Dir() / "out.y4m"}, options);
    EXPECT_FALSE(run.timed_out) << c.script;
    // An exact status, not merely a nonzero one, so that a crash does not pass for a reported file
    // error.
    EXPECT_EQ(run.status, 3) << c.script << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace qv

#endif
