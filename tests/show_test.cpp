// ShowFrameNumber, ShowTime, ShowSMPTE and Info: each frame is Subtitle's drawing of the text
// worked out by hand (numbers, clock times, timecodes with dropped frames, the properties).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/builtins/builtins.h"
#include "host/script/script.h"
#include "testing/refusals.h"
#include "testing/support.h"

namespace qv {
namespace {

std::vector<uint8_t> Frame(host::Environment& env, const std::string& script, int n) {
  PClip clip = host::RunScript(env, script, "show.avs").AsClip();
  return test::FrameBytes(clip->GetVideoInfo(), clip->GetFrame(n, &env));
}

TEST(Show, DrawsTheTextOfEachFrame) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  if (!env->FunctionExists("Subtitle")) GTEST_SKIP() << "built without text";
  const std::string pal =
      "c = BlankClip(length=20000, width=320, height=240, pixel_type=\"YV12\", fps=25)\n";
  const std::string ntsc =
      "c = BlankClip(length=20000, width=320, height=240, "
      "pixel_type=\"YV12\", fps=30000, fps_denominator=1001)\n";
  const struct {
    const std::string& clip;
    const char* show;
    int frame;
    const char* text;   // what Subtitle draws
    const char* place;  // Subtitle's arguments after the frames
  } kCases[] = {
      {pal, "ShowFrameNumber(c)", 7, "7", "size=24, align=7"},
      {pal, "ShowFrameNumber(c, offset=100, size=40, text_color=$FFFFFF)", 7, "107",
       "size=40, text_color=$FFFFFF, align=7"},
      // Scrolling: one line of 24 pixels down a frame, ten lines in 240, from the top again
      // at frame 10; from y=100, five whole lines fit.
      {pal, "ShowFrameNumber(c, scroll=true)", 0, "0", "size=24, align=7, y=0"},
      {pal, "ShowFrameNumber(c, scroll=true)", 7, "7", "size=24, align=7, y=168"},
      {pal, "ShowFrameNumber(c, scroll=true)", 10, "10", "size=24, align=7, y=0"},
      {pal, "ShowFrameNumber(c, true, 100)", 13, "113", "size=24, align=7, y=72"},
      {pal, "ShowFrameNumber(c, scroll=true, x=50, y=100, size=28)", 11, "11",
       "size=28, align=7, x=50, y=128"},
      {pal, "ShowTime(c)", 37, "00:00:01.480", "size=24, align=2"},
      {pal, "ShowTime(c, offset_f=25 * 3600)", 0, "01:00:00.000", "size=24, align=2"},
      {ntsc, "ShowTime(c)", 1000, "00:00:33.367", "size=24, align=2"},
      {pal, "ShowSMPTE(c)", 1234, "00:00:49:09", "size=24, align=2"},
      {pal, "ShowSMPTE(c, offset=\"01:02:03:04\")", 1, "01:02:03:05", "size=24, align=2"},
      {pal, "ShowSMPTE(c, offset=\"01:02:03:04\", offset_f=10)", 0, "00:00:00:10",
       "size=24, align=2"},
      // 29.97 drops frame numbers 0 and 1 at each minute but every tenth.
      {ntsc, "ShowSMPTE(c)", 1799, "00:00:59;29", "size=24, align=2"},
      {ntsc, "ShowSMPTE(c)", 1800, "00:01:00;02", "size=24, align=2"},
      {ntsc, "ShowSMPTE(c)", 17981, "00:09:59;29", "size=24, align=2"},
      {ntsc, "ShowSMPTE(c)", 17982, "00:10:00;00", "size=24, align=2"},
      {ntsc, "ShowSMPTE(c)", 19782, "00:11:00;02", "size=24, align=2"},
      {pal, "Info(c, x=20, y=30)", 5,
       "Frame: 5 of 20000\nTime: 00:00:00.200 of 00:13:20.000\nColorSpace: YV12\n"
       "Width: 320 pixels, Height: 240 pixels\nFrames per second: 25.0000 (25/1)\n"
       "FieldBased (Separated) Video: No\nParity: Bottom Field First\n"
       "Audio: 44100 Hz, 1 channel, 16bit\nAudio length: 35280000 samples (00:13:20.000)",
       "x=20, y=30, size=16, align=7"},
  };
  for (const auto& c : kCases) {
    std::string text = c.text;  // in the script, lines break at \n
    for (size_t at; (at = text.find('\n')) != std::string::npos;) text.replace(at, 1, "\\n");
    const std::string want = c.clip + "Subtitle(c, \"" + text +
                             "\", first_frame=" + std::to_string(c.frame) +
                             ", last_frame=" + std::to_string(c.frame) + ", " + c.place + ")";
    EXPECT_TRUE(Frame(*env, c.clip + c.show, c.frame) == Frame(*env, want, c.frame)) << c.show;
  }
  // The text is drawn: the frame is not the clip's.
  EXPECT_FALSE(Frame(*env, pal + "ShowFrameNumber(c)", 3) == Frame(*env, pal + "c", 3));
}

TEST(Show, Refusals) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  if (!env->FunctionExists("Subtitle")) GTEST_SKIP() << "built without text";
  test::ExpectRefusals(
      *env, {
                {"BlankClip().ShowSMPTE(offset=\"1:2:3\")",
                 "ShowSMPTE: offset \"1:2:3\" is not a timecode hh:mm:ss:ff at 24 fps"},
                {"BlankClip().ShowSMPTE(offset=\"00:00:00:24\")",
                 "ShowSMPTE: offset \"00:00:00:24\" is not a timecode hh:mm:ss:ff at 24 fps"},
                {"BlankClip().ShowTime(size=0)",
                 "ShowTime: Subtitle: size must be from 1 to 1000, got 0"},
            });
}

}  // namespace
}  // namespace qv
