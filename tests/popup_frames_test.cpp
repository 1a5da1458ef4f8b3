// PopUp's picture: the pop rectangle, the phases of its stretch rendered against a plain
// pixel-by-pixel reference on every pixel type, and the constructor's checks.
#include <gtest/gtest.h>

#include <climits>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "plugin/registration.h"
#include "popup/popup.h"
#include "testing/paste_reference.h"
#include "testing/pixel_types.h"
#include "testing/support.h"

namespace qv {
namespace {

using test::FrameBytes;
using test::MakeVideoInfo;
using test::NewPatternClip;

using test::kPixelTypes;
using test::PixelType;

// Goes through the environment by function name, as a script would, so the constructor's refusals
// reach the caller as AvisynthError.
AVSValue CallPopUp(host::Environment& env, PClip base, PClip popped, int at, int end, int in,
                   int z) {
  return env.Call("PopUp", {{base, ""}, {popped, ""}, {at, ""}, {end, ""}, {in, ""}, {z, ""}});
}

TEST(PopRect, SizesAndCorners) {
  struct Case {
    // k is the animation step, from 0 for an empty rectangle up to z - 1.
    int W, H, z, k;
    Rect expected;
  };
  // The expected values are left, top, width and height. Each size is k * size / z lowered to a
  // multiple of 4, and the corner then centres it. For 720 x 576, z 10, k 1 the width is 72, and
  // the height 57 is lowered to 56, so the corner is (720 - 72) / 2 = 324 and (576 - 56) / 2 =
  // 260.
  const Case cases[] = {
      {640, 480, 8, 0, {320, 240, 0, 0}},
      {640, 480, 8, 1, {280, 210, 80, 60}},
      {640, 480, 8, 3, {200, 150, 240, 180}},
      {640, 480, 8, 7, {40, 30, 560, 420}},
      {720, 576, 10, 1, {324, 260, 72, 56}},
      {720, 576, 10, 3, {252, 202, 216, 172}},
      {720, 576, 10, 9, {36, 30, 648, 516}},
      {32, 16, 8, 1, {14, 8, 4, 0}},
      {32, 16, 8, 2, {12, 6, 8, 4}},
      // k * W / zframes even but not a multiple of 4: 90 and 270 are lowered to 88 and 268
      {720, 576, 8, 1, {316, 252, 88, 72}},
      {720, 576, 8, 3, {226, 180, 268, 216}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.W << "x" << c.H << " z" << c.z << " k" << c.k);
    EXPECT_EQ(PopRect(c.W, c.H, c.z, c.k), c.expected);
  }
}

// A stretch of PopUp and, for every frame around it, what it must show.
struct Stretch {
  // at and end are base frames, both inside the stretch; in is the popped clip's frame shown at
  // base frame at, and z is zframes.
  int W, H, frames, at, end, in, z;
};

// Outside the stretch the base shows, during animation the popped picture is pasted at a reduced
// size over the base, and in the full phase the popped frame replaces it.
enum class Phase { kOutside, kAnimation, kFull };

// The phase of base frame n and its animation step, from the definition of the stretch.
Phase PhaseOf(const Stretch& s, int n, int* step) {
  // This test comes first so that an end below at leaves every frame outside. It also means that a
  // z of 0 or less can never satisfy either animation test below.
  if (n < s.at || n > s.end) return Phase::kOutside;
  if (n < s.at + s.z) {
    *step = n - s.at;
    // The step is written only for animation frames. With at 2, end 19 and z 8, frames 2..9 get
    // steps 0..7, frames 10 and 11 are full, and frames 12..19 run back from 7 to 0.
    return Phase::kAnimation;
  }
  if (n > s.end - s.z) {
    *step = s.end - n;
    return Phase::kAnimation;
  }
  return Phase::kFull;
}

void CheckStretch(int pixel_type, const Stretch& s) {
  SCOPED_TRACE(testing::Message() << test::PixelTypeOf(pixel_type).name << " " << s.W << "x" << s.H
                                  << " at " << s.at << " end " << s.end << " in " << s.in << " z "
                                  << s.z);
  auto env = test::NewEnv();
  const VideoInfo vi = MakeVideoInfo(pixel_type, s.W, s.H, s.frames);
  PClip base = NewPatternClip(env.get(), vi, 11);
  PClip popped = NewPatternClip(env.get(), vi, 22);
  PClip pop = CallPopUp(*env, base, popped, s.at, s.end, s.in, s.z).AsClip();
  ASSERT_TRUE(pop);
  EXPECT_EQ(pop->GetVideoInfo().num_frames, vi.num_frames);

  // Covers one frame on each side of the stretch, kept within the clip. The min and max are there
  // for the stretch whose end lies below its start: at 5 and end 4 still check frames 3..6.
  for (int n = std::max(0, std::min(s.at, s.end) - 1);
       n <= std::min(std::max(s.at, s.end) + 1, s.frames - 1); ++n) {
    SCOPED_TRACE(testing::Message() << "frame " << n);
    PVideoFrame got = pop->GetFrame(n, env.get());
    PVideoFrame base_frame = base->GetFrame(n, env.get());
    // The popped clip advances in step with the base, through the animations as well as the full
    // phase.
    const int m = n - s.at + s.in;
    int k = 0;
    switch (PhaseOf(s, n, &k)) {
      case Phase::kOutside:
        // Comparing the frame pointers, not the pixels, proves that no copy was made. It relies on
        // the pattern clip returning the same frame object each time it is asked for the same
        // number.
        EXPECT_EQ(got.get(), base_frame.get()) << "outside frames pass through uncopied";
        break;
      case Phase::kFull:
        EXPECT_EQ(got.get(), popped->GetFrame(m, env.get()).get())
            << "full frames are the popped clip's own";
        break;
      case Phase::kAnimation: {
        // Worked out here rather than taken from PopRect, so that an error there cannot hide
        // itself. Multiplication comes before division: 1 * 40 / 4 = 10, then 10 / 4 * 4 = 8.
        const int w = k * s.W / s.z / 4 * 4, h = k * s.H / s.z / 4 * 4;
        std::vector<uint8_t> expected = FrameBytes(vi, base_frame);
        // A side that rounds down to 0 leaves nothing to paste, so the plain base frame is
        // expected. That holds for step 0 and for step 1 of the 32 x 16 stretch, whose height of 2
        // becomes 0.
        if (w >= 4 && h >= 4) {
          expected =
              test::ReferencePaste(vi, expected, FrameBytes(vi, popped->GetFrame(m, env.get())),
                                   Rect{(s.W - w) / 2, (s.H - h) / 2, w, h});
        }
        // Compared as a bool so that a mismatch does not print whole frames of bytes.
        EXPECT_TRUE(FrameBytes(vi, got) == expected) << "animation step " << k;
        break;
      }
    }
  }
}

// Each row must pass the constructor's checks, so twice z has to be less than end - at. The first
// three rows are as short as that allows, which leaves just two full frames between the
// animations. A row's index is part of its test name, so inserting one renames those after it.
const Stretch kStretches[] = {
    {640, 480, 30, 2, 19, 5, 8},   // the 640 x 480 steps, pop-in and pop-out
    {720, 576, 30, 1, 22, 3, 10},  // the 720 x 576 steps
    {32, 16, 30, 3, 20, 0, 8},     // h below 4 on step 1
    {40, 16, 14, 1, 12, 0, 4},     // widths 10 and 30 lowered to 8 and 28 (left 16 and 6)
    {64, 48, 12, 4, 7, 2, 1},      // zframes 1: only the ends animate, showing the base
    {64, 48, 12, 4, 9, 1, 0},      // zframes 0: every frame of the stretch is popped
    {64, 48, 12, 4, 9, 1, -1},     // negative zframes: the same
    {64, 48, 12, 5, 4, 1, -1},     // endframe below PopAtFrame: everything passes through
    {64, 48, 12, 2, 12, 0, 4},     // endframe equal to the frame count
};

// One pixel type and stretch per test, so that each stays short under the sanitizers.
class PopUpPhases : public testing::TestWithParam<std::tuple<PixelType, size_t>> {};

INSTANTIATE_TEST_SUITE_P(AllTypes, PopUpPhases,
                         testing::Combine(testing::ValuesIn(kPixelTypes),
                                          testing::Range(size_t(0), std::size(kStretches))),
                         [](const testing::TestParamInfo<std::tuple<PixelType, size_t>>& p) {
                           // Test names must be unique and free of punctuation, so the type's name
                           // and the index are joined by an underscore.
                           return std::string(std::get<0>(p.param).name) + "_" +
                                  std::to_string(std::get<1>(p.param));
                         });

TEST_P(PopUpPhases, StretchAgainstTheReference) {
  CheckStretch(std::get<0>(GetParam()).pixel_type, kStretches[std::get<1>(GetParam())]);
}

// INT_MIN is the extreme of a negative zframes: doubling it, or subtracting it from endframe, does
// not fit in an int. The result must still be a stretch with no animation.
TEST(PopUpFrames, MostNegativeZframesPlaysTheWholeStretch) {
  auto env = test::NewEnv();
  const VideoInfo vi = MakeVideoInfo(CS_YUY2, 16, 16, 20);
  PClip base = NewPatternClip(env.get(), vi, 1);
  PClip popped = NewPatternClip(env.get(), vi, 2);
  PClip pop = CallPopUp(*env, base, popped, 3, 10, 4, INT_MIN).AsClip();
  EXPECT_EQ(pop->GetFrame(2, env.get()).get(), base->GetFrame(2, env.get()).get());
  for (int n = 3; n <= 10; ++n) {
    // Base frame 3 shows popped frame 4, so the offset is 1 throughout.
    EXPECT_EQ(pop->GetFrame(n, env.get()).get(), popped->GetFrame(n + 1, env.get()).get()) << n;
  }
  EXPECT_EQ(pop->GetFrame(11, env.get()).get(), base->GetFrame(11, env.get()).get());
}

// One call of PopUp, with the exact message it must be refused with.
struct CheckCase {
  const char* what;
  VideoInfo base, popped;
  int at, end, in, z;
  const char* message;  // nullptr: accepted
};

// The defaults form a clip that passes the checks, so a row need only alter what its own check
// looks at.
VideoInfo Yv12(int frames = 40, int w = 64, int h = 48) {
  return MakeVideoInfo(CS_YV12, w, h, frames, 48000);
}
// Takes its VideoInfo by value and returns the altered copy, leaving the picture fields as they
// were.
VideoInfo WithAudio(VideoInfo vi, int rate, int channels, int sample_type) {
  vi.audio_samples_per_second = rate;
  vi.nchannels = channels;
  vi.sample_type = sample_type;
  return vi;
}

TEST(PopUpChecks, MessagesInOrder) {
  // This type has the BGR and interleaved flags but no bit that selects 24 or 32 bits per pixel.
  // Both clips get it, because otherwise the check for differing types would answer first.
  VideoInfo odd_type = Yv12();
  odd_type.pixel_type = CS_BGR | CS_INTERLEAVED;
  const VideoInfo silent = MakeVideoInfo(CS_YV12, 64, 48, 40);
  // Where a row breaks two rules, its message shows which check runs first: in the first row the
  // lengths differ too, yet the pixel types are reported. With PopAtFrame 10 and zframes 8, an
  // endframe of 25 falls short of 10 + 16 and is called incorrect, while 26 passes that check and
  // fails the one on twice zframes.
  const CheckCase cases[] = {
      {"pixel types", Yv12(), MakeVideoInfo(CS_YUY2, 64, 48, 30), 10, 30, 0, 8,
       "PopUp:Clips have differing pixel_types"},
      {"lengths", Yv12(), Yv12(41), 10, 30, 0, 8, "PopUp:Clips have unequal lengths"},
      {"format", odd_type, odd_type, 10, 30, 0, 8,
       "PopUp: This color format is not supported here"},
      {"sizes", Yv12(), Yv12(40, 64, 52), 10, 30, 0, 8,
       "PopUp: The heights/widths of clips are unequal"},
      {"multiple of 4", Yv12(40, 66, 48), Yv12(40, 66, 48), 10, 30, 0, 8,
       "PopUp: Height/width of frame are not multiple of 4"},
      {"PopAtFrame below 0", Yv12(), Yv12(), -1, 30, 0, 8,
       "PopUp:PopAtFrame number on base clip is outside its range."},
      {"PopAtFrame at the count", Yv12(), Yv12(), 40, 40, 0, -1,
       "PopUp:PopAtFrame number on base clip is outside its range."},
      {"endframe below 0", Yv12(), Yv12(), 0, -1, 0, -1,
       "PopUp:endframe number on base clip is incorrect."},
      {"endframe past the count", Yv12(), Yv12(), 10, 41, 0, 8,
       "PopUp:endframe number on base clip is incorrect."},
      {"endframe at the count", Yv12(), Yv12(), 10, 40, 0, 8, nullptr},
      {"endframe before the animations", Yv12(), Yv12(), 10, 25, 0, 8,
       "PopUp:endframe number on base clip is incorrect."},
      {"huge zframes", Yv12(), Yv12(), 0, 10, 0, INT_MAX,
       "PopUp:endframe number on base clip is incorrect."},
      {"PopInFrame below 0", Yv12(), Yv12(), 10, 30, -1, 8,
       "PopUp:PopInFrame number on  clip is incorrect or base clip frame numbers are incorrect."},
      {"popped clip one frame short", Yv12(), Yv12(), 10, 30, 19, 8,
       "PopUp:PopInFrame number on  clip is incorrect or base clip frame numbers are incorrect."},
      {"popped clip just long enough", Yv12(), Yv12(), 10, 30, 18, 8, nullptr},
      {"huge PopInFrame", Yv12(), Yv12(), 10, 30, INT_MAX, 8,
       "PopUp:PopInFrame number on  clip is incorrect or base clip frame numbers are incorrect."},
      {"endframe exactly twice zframes on", Yv12(), Yv12(), 10, 26, 0, 8,
       "PopUp:twice zframes must be less than endframe-PopAtFrame"},
      {"channels", Yv12(), WithAudio(Yv12(), 48000, 1, SAMPLE_INT16), 10, 30, 0, 8,
       "PopUp: The number of audio channels in clips are not same"},
      {"rates", Yv12(), WithAudio(Yv12(), 44100, 2, SAMPLE_INT16), 10, 30, 0, 8,
       "PopUp: The audio of the two clips have different samplerates! Use "
       "SSRC()/ResampleAudio()"},
      {"sample types", Yv12(), WithAudio(Yv12(), 48000, 2, SAMPLE_FLOAT), 10, 30, 0, 8,
       "PopUp: The audio samples of clips are in different formats."},
      {"24-bit audio", WithAudio(Yv12(), 48000, 2, SAMPLE_INT24),
       WithAudio(Yv12(), 48000, 2, SAMPLE_INT24), 10, 30, 0, 8,
       "PopUp: 24 bit audio format is not acceptable"},
      {"24-bit base, silent popped clip", WithAudio(Yv12(), 48000, 2, SAMPLE_INT24), silent, 10, 30,
       0, 8, nullptr},
      {"silent base, any popped audio", silent, WithAudio(Yv12(), 8000, 6, SAMPLE_INT24), 10, 30, 0,
       8, nullptr},
  };
  auto env = test::NewEnv();
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.what);
    PClip base = NewPatternClip(env.get(), c.base, 1);
    PClip popped = NewPatternClip(env.get(), c.popped, 2);
    // Counted once both clips exist and before the call, so any reference left over afterwards
    // shows up as a difference.
    const long base_refs = base->RefCount(), popped_refs = popped->RefCount();
    try {
      // The value lives only inside the try block, so an accepted filter is already destroyed when
      // the counts are compared below.
      AVSValue made = CallPopUp(*env, base, popped, c.at, c.end, c.in, c.z);
      EXPECT_EQ(c.message, nullptr) << "accepted";
      EXPECT_TRUE(made.AsClip());
    } catch (const AvisynthError& e) {
      // Asserted, so that an unexpected refusal ends the test here and the text comparison never
      // receives a null message.
      ASSERT_NE(c.message, nullptr) << "refused with " << e.msg;
      EXPECT_STREQ(e.msg, c.message);
    }
    // A refused call leaves nothing behind; an accepted one releases its clips with the filter.
    EXPECT_EQ(base->RefCount(), base_refs);
    EXPECT_EQ(popped->RefCount(), popped_refs);
  }
}

TEST(PopUpChecks, ZframesDefaultsToEightWhenNotAnInteger) {
  auto env = test::NewEnv();
  PClip base = NewPatternClip(env.get(), Yv12(), 1);
  PClip popped = NewPatternClip(env.get(), Yv12(), 2);
  // The creator is called directly so that the last argument can be an undefined value. An
  // endframe of 26 pins the default at 8: with 7 the call would be accepted, and with 9 the
  // endframe message would come instead.
  AVSValue args[6] = {base, popped, 10, 26, 0, AVSValue()};
  try {
    Create_PopUp(AVSValue(args, 6), nullptr, env.get());
    FAIL() << "accepted";
  } catch (const AvisynthError& e) {
    EXPECT_STREQ(e.msg, "PopUp:twice zframes must be less than endframe-PopAtFrame");
  }
  // One frame more makes the distance 17, which is above twice 8, so the same arguments are now
  // accepted.
  args[3] = 27;
  EXPECT_TRUE(Create_PopUp(AVSValue(args, 6), nullptr, env.get()).AsClip());
}

}  // namespace
}  // namespace qv
