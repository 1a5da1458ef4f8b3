// Animate and ApplyRange: the Ken Burns move against the resize with the moved window, ints
// rounded and floats moved between the ends, the ends themselves, and the refusals of lists
// that do not pair and of filters that change the frame.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "host/builtins/builtins.h"
#include "host/script/script.h"
#include "testing/command.h"
#include "testing/media_files.h"
#include "testing/refusals.h"
#include "testing/support.h"

namespace qv {
namespace {

PClip Clip(host::Environment& env, const std::string& script) {
  return host::RunScript(env, script, "animate.avs").AsClip();
}

std::vector<uint8_t> Bytes(host::Environment& env, const PClip& clip, int n) {
  return test::FrameBytes(clip->GetVideoInfo(), clip->GetFrame(n, &env));
}

// Each frame of a move over a photo is the resize with that frame's window, byte for byte:
// before the move the first window, after it the last.
TEST(Animate, KenBurnsFramesAreTheResizeOfTheirWindow) {
  test::TempDir dir;
  const std::string photo = dir.At("photo.jpg");
  test::Ffmpeg(
      {"-f", "lavfi", "-i", "testsrc2=size=800x600", "-frames:v", "1", "-update", "1", photo});
  auto env = test::NewMediaEnv();
  host::RegisterBuiltins(*env);
  const std::string source =
      "c = ImageSource(\"" + photo + "\", end=39, fps=25, pixel_type=\"YV12\")\n";
  PClip move = Clip(*env, source +
                              "Animate(c, 10, 30, \"Spline36Resize\", 320, 240, 0.0, 0.0, 800.0, "
                              "600.0, 320, 240, 300.5, 150.25, 400.0, 300.0)");
  // The window of frame n: t = (n - 10) / 20 of the way, at its ends before 10 and after 30.
  const struct {
    int frame;
    const char* window;
  } kFrames[] = {
      {0, "0.0, 0.0, 800.0, 600.0"},           {10, "0.0, 0.0, 800.0, 600.0"},
      {11, "15.025, 7.5125, 780.0, 585.0"},    {20, "150.25, 75.125, 600.0, 450.0"},
      {29, "285.475, 142.7375, 420.0, 315.0"}, {30, "300.5, 150.25, 400.0, 300.0"},
      {39, "300.5, 150.25, 400.0, 300.0"},
  };
  for (const auto& f : kFrames) {
    PClip still = Clip(*env, source + "Spline36Resize(c, 320, 240, " + f.window + ")");
    EXPECT_TRUE(Bytes(*env, move, f.frame) == Bytes(*env, still, f.frame)) << f.frame;
  }
  EXPECT_FALSE(Bytes(*env, move, 11) == Bytes(*env, move, 12));
}

// Ints are moved and rounded (halves up), floats moved as they are, and a move of no frames
// switches at its frame.
TEST(Animate, IntsRoundAndTheEndsHold) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  const std::string base =
      "c = BlankClip(length=8, width=32, height=32, pixel_type=\"RGB32\", color=$FFFFFF)\n";
  // Letterbox's top bar from 0 to 10 rows over frames 2..6: 0, 2.5, 5, 7.5, 10.
  PClip bars = Clip(*env, base + "Animate(c, 2, 6, \"Letterbox\", 0, 0, 10, 2)");
  const int kTop[] = {0, 0, 0, 3, 5, 8, 10, 10};
  const int kBottom[] = {0, 0, 0, 1, 1, 2, 2, 2};  // 0.5 and 1.5 round up
  for (int n = 0; n < 8; ++n) {
    PClip want = Clip(*env, base + "Letterbox(c, " + std::to_string(kTop[n]) + ", " +
                                std::to_string(kBottom[n]) + ")");
    EXPECT_TRUE(Bytes(*env, bars, n) == Bytes(*env, want, n)) << n;
  }
  // Floats: Levels' gamma from 1.0 to 2.0 over frames 0..4, a quarter each frame.
  const std::string grey =
      "c = BlankClip(length=5, width=16, height=16, pixel_type=\"RGB32\", "
      "color=$404040)\n";
  PClip gamma = Clip(*env, grey +
                               "Animate(c, 0, 4, \"Levels\", 0, 1.0, 255, 0, 255, 0, 2.0, "
                               "255, 0, 255)");
  for (int n = 0; n < 5; ++n) {
    PClip want =
        Clip(*env, grey + "Levels(c, 0, " + std::to_string(1.0 + n * 0.25) + ", 255, 0, 255)");
    EXPECT_TRUE(Bytes(*env, gamma, n) == Bytes(*env, want, n)) << n;
  }
  // start_frame == end_frame: the first arguments before it, the last from it on.
  PClip jump = Clip(*env, base + "Animate(c, 4, 4, \"Letterbox\", 0, 0, 10, 2)");
  PClip plain = Clip(*env, base + "c");
  PClip last = Clip(*env, base + "Letterbox(c, 10, 2)");
  EXPECT_TRUE(Bytes(*env, jump, 3) == Bytes(*env, plain, 3));
  EXPECT_TRUE(Bytes(*env, jump, 4) == Bytes(*env, last, 4));
  EXPECT_TRUE(Bytes(*env, jump, 7) == Bytes(*env, last, 7));
}

// ApplyRange: the frames of the range through the filter, the others and the sound as they are.
TEST(ApplyRange, FiltersTheRangeAlone) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  const std::string base = "c = TestClip(length=10, width=64, height=48, seed=2)\n";
  PClip range = Clip(*env, base + "ApplyRange(c, 3, 5, \"Invert\")");
  PClip plain = Clip(*env, base + "c");
  PClip inverted = Clip(*env, base + "Invert(c)");
  for (int n = 0; n < 10; ++n) {
    const PClip& want = n >= 3 && n <= 5 ? inverted : plain;
    EXPECT_TRUE(Bytes(*env, range, n) == Bytes(*env, want, n)) << n;
  }
  const VideoInfo& vi = range->GetVideoInfo();
  ASSERT_TRUE(vi.HasAudio());
  std::vector<uint8_t> got(size_t(vi.BytesFromAudioSamples(1000))), want(got.size());
  range->GetAudio(got.data(), 0, 1000, env.get());
  plain->GetAudio(want.data(), 0, 1000, env.get());
  EXPECT_TRUE(got == want);
}

// Frames made on many threads at once are the frames made one by one: Animate's filters of the
// frames in between, Transition's and Blur's rows, the text of ShowFrameNumber.
TEST(Animate, ManyThreadsMakeTheSameFrames) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  const std::string base = "c = TestClip(length=40, width=64, height=48, seed=4)\n";
  std::vector<std::string> scripts = {
      base + "Animate(c, 5, 30, \"Levels\", 0, 1.0, 255, 0, 255, 10, 2.0, 240, 0, 255)",
      base + "Transition(c, TestClip(length=40, width=64, height=48, seed=5), 30, \"radial\")",
      base + "Blur(c, 1).Sharpen(0.5)",
  };
  if (env->FunctionExists("Subtitle")) scripts.push_back(base + "ShowFrameNumber(c)");
  for (const std::string& script : scripts) {
    PClip one = Clip(*env, script), many = Clip(*env, script);
    const int frames = many->GetVideoInfo().num_frames;
    std::vector<std::vector<uint8_t>> made(static_cast<size_t>(frames));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int n = t; n < frames; n += 4) made[size_t(n)] = Bytes(*env, many, n);
      });
    }
    for (std::thread& t : threads) t.join();
    for (int n = 0; n < frames; ++n) {
      EXPECT_TRUE(made[size_t(n)] == Bytes(*env, one, n)) << script << " frame " << n;
    }
  }
}

TEST(Animate, Refusals) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  test::ExpectRefusals(
      *env,
      {
          {"BlankClip(width=320, height=240, pixel_type=\"YV12\")"
           ".Animate(0, 10, \"Spline36Resize\", 320, 240, 640, 480)",
           "Animate: frame 1 would be 352x264 YV12, frame 0 320x240 YV12: every frame must have "
           "one size and pixel type"},
          {"BlankClip().Animate(0, 10, \"Letterbox\", 0, 0, 10)",
           "Animate: the arguments after \"Letterbox\" must be two lists of one length, got 3"},
          {"BlankClip().Animate(0, 10, \"Letterbox\", 0, \"x\", 10, 2)",
           "Animate: argument 2 is a string in the first list and an int in the last"},
          {"BlankClip().Animate(0, 10, \"Invert\", \"R\", \"G\")",
           "Animate: argument 1 must be the same in both lists, got \"R\" and \"G\""},
          {"BlankClip().Animate(0, 10, \"Letterbox\", 0, 0, true, 10, 2, false)",
           "Animate: argument 3 (a bool) must be the same in both lists"},
          {"BlankClip().Animate(10, 0, \"Letterbox\", 0, 0, 10, 2)",
           "Animate: start_frame 10 is after end_frame 0"},
          {"BlankClip(width=32, height=32).Animate(0, 10, \"Letterbox\", 0, 0, 0, 40)",
           "Animate: at frame 10: Letterbox: bars of 0+40 rows and 0+0 columns do not fit a 32x32 "
           "frame"},
          {"BlankClip(width=32, height=32).ApplyRange(0, 10, \"AddBorders\", 2, 2, 2, 2)",
           "ApplyRange: AddBorders makes 36x36 RGB32 of the 32x32 RGB32 clip: the frames must "
           "keep their size and pixel type"},
          {"BlankClip().ApplyRange(5, 4, \"Invert\")",
           "ApplyRange: the range 5 to 4 is not one of frames from 0"},
      });
}

}  // namespace
}  // namespace qv
