// The messages of the command that tell a user what to do: a filter's refusal with the values
// it was given, the warning for clips of different frame rates, the near names of a misspelt
// function, argument or variable, and the whole path of a file that cannot be opened.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "host/core/near_names.h"
#include "testing/command.h"

namespace qv {
namespace {

struct Outcome {
  int status;
  std::string err;
};

// Runs SCRIPT (written as s.avs in a new folder) with args, from another folder.
Outcome RunScript(const test::TempDir& dir, const std::string& script,
                  std::vector<std::string> args = {"--info"}) {
  { std::ofstream(dir / "s.avs") << script; }
  args.push_back(dir / "s.avs");
  test::CommandOptions options;
  options.cwd = "/";
  const test::CommandRun r = test::RunQuadrivista(args, options);
  return {r.status, r.err};
}

// The refusal's first line is the filter's own text as it stands; the second is the host's,
// with what it knows of every clip given, named as the filter's arguments are.
TEST(Messages, AFiltersRefusalKeepsItsTextAndGetsTheValuesOfItsClips) {
  struct Case {
    const char* script;
    const char* first;
    const char* values;  // null: no second line
  };
  const std::string yv12 = "width=320, height=240, pixel_type=\"YV12\", fps=25";
  const std::vector<Case> cases = {
      {"base = BlankClip(length=250, width=1280, height=720, pixel_type=\"YV12\", fps=25)\n"
       "Album(base, BlankClip(length=250, width=1440, height=1080, pixel_type=\"YV12\", fps=25))\n",
       "Album: The heights/widths of clips are unequal",
       "  base: 1280x720 YV12, 250 frames at 25 fps, 44100 Hz 1ch 16bit; albumclip: 1440x1080 "
       "YV12, 250 frames at 25 fps, 44100 Hz 1ch 16bit"},
      {"base = BlankClip(length=20, width=320, height=240, pixel_type=\"YV12\", audio_rate=0)\n"
       "MAlbum(base, BlankClip(length=20, width=320, height=240, pixel_type=\"RGB32\", "
       "audio_rate=0))\n",
       "MAlbum:Clips have differing pixel_types",
       "  base: 320x240 YV12, 20 frames at 24 fps, no sound; albumclip: 320x240 RGB32, 20 frames "
       "at 24 fps, no sound"},
      // A method call: the clip before the dot is the base.
      {"base = BlankClip(length=100, width=320, height=240, pixel_type=\"YUY2\", audio_rate=0)\n"
       "base.Album(BlankClip(length=50, width=320, height=240, pixel_type=\"YUY2\", "
       "audio_rate=0), photoframe=-1)\n",
       "Album: Album clip is short and does not have that many frames for resizing .",
       "  base: 320x240 YUY2, 100 frames at 24 fps, no sound; albumclip: 320x240 YUY2, 50 frames "
       "at 24 fps, no sound"},
      {"a = BlankClip(length=100, width=320, height=240, pixel_type=\"YV12\", fps=30000, "
       "fps_denominator=1001, audio_rate=48000, channels=2)\n"
       "PopUp(a, a.BlankClip(audio_rate=44100), 10, 50, 0, 8)\n",
       "PopUp: The audio of the two clips have different samplerates! Use SSRC()/ResampleAudio()",
       "  base: 320x240 YV12, 100 frames at 29.97 fps, 48000 Hz 2ch 16bit; popclip: 320x240 YV12, "
       "100 frames at 29.97 fps, 44100 Hz 2ch 16bit"},
      {"a = BlankClip(length=100, width=320, height=240, pixel_type=\"RGB24\", audio_rate=0)\n"
       "AlbumPop(a, true, 0, a, a, 10, 30, 0, 40, 60)\n",
       "AlbumPop: There are 5 entries in frame number array instead of 6",
       "  base: 320x240 RGB24, 100 frames at 24 fps, no sound; clip 1: 320x240 RGB24, 100 frames "
       "at 24 fps, no sound; clip 2: 320x240 RGB24, 100 frames at 24 fps, no sound"},
      {"a = BlankClip(length=100, width=320, height=240, pixel_type=\"RGB24\", audio_rate=0)\n"
       "AlbumPop(a, false, 0, a, 10, 15)\n",
       "AlbumPop:cutoff frame number 15 must be atleast 8 more than expand frame given as 10",
       "  base: 320x240 RGB24, 100 frames at 24 fps, no sound; clip: 320x240 RGB24, 100 frames at "
       "24 fps, no sound"},
      // The host's own complaint about the arguments is not the filter's: one line.
      {"a = BlankClip(length=100, width=320, height=240, pixel_type=\"YV12\")\n"
       "Album(a, a, nphotos=\"4\")\n",
       "Album: argument 'nphotos' must be an int, not a string", nullptr},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    const Outcome r = RunScript(dir, c.script);
    EXPECT_EQ(r.status, 1) << c.script;
    std::string want = dir / "s.avs:2: " + c.first + "\n";
    if (c.values) want += std::string(c.values) + "\n";
    EXPECT_EQ(r.err, want) << c.script;
  }
}

TEST(Messages, ClipsOfOtherFrameRatesGetOneWarningThatNamesBothAndTheCure) {
  struct Case {
    const char* script;
    const char* warning;  // after "SCRIPT:LINE: warning: "; null: none
    int line;
  };
  const std::vector<Case> cases = {
      {"base = BlankClip(length=30, width=320, height=240, pixel_type=\"YV12\", fps=25)\n"
       "Album(base, base.AssumeFPS(30))\n",
       "Album: albumclip runs at 30 fps and base at 25 fps: its frames are shown one for one at "
       "25 fps, 1.2 times slower than they were made; make the rates equal first with "
       "ChangeFPS(25) (frames repeated or dropped) or AssumeFPS(25) (the same frames, faster or "
       "slower)",
       2},
      // A pop-up plays its clip's sound in time: that sound drifts from its picture.
      {"base = BlankClip(length=30, width=320, height=240, pixel_type=\"YV12\", fps=30000, "
       "fps_denominator=1001)\n"
       "PopUp(base, base.AssumeFPS(25), 2, 25, 0, 4)\n",
       "PopUp: popclip runs at 25 fps and base at 29.97 fps: its frames are shown one for one at "
       "29.97 fps, 1.199 times faster than they were made, and its sound drifts from its picture; "
       "make the rates equal first with ChangeFPS(30000, 1001) (frames repeated or dropped) or "
       "AssumeFPS(30000, 1001) (the same frames, faster or slower)",
       2},
      // Called twice from one place: one warning.
      {"function Page(clip a, clip b) { a.Album(b) }\n"
       "base = BlankClip(length=30, width=320, height=240, pixel_type=\"YV12\", fps=25)\n"
       "Page(base, base.AssumeFPS(50)) + Page(base, base.AssumeFPS(50))\n",
       "Album: albumclip runs at 50 fps and base at 25 fps: its frames are shown one for one at "
       "25 fps, 2 times slower than they were made; make the rates equal first with "
       "ChangeFPS(25) (frames repeated or dropped) or AssumeFPS(25) (the same frames, faster or "
       "slower)",
       1},
      {"base = BlankClip(length=30, width=320, height=240, pixel_type=\"YV12\", fps=25)\n"
       "AlbumPop(base, false, 0, base, base.AssumeFPS(25, 1), 2, 12, 14, 25)\n",
       nullptr, 0},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    const Outcome r = RunScript(dir, c.script);
    EXPECT_EQ(r.status, 0) << c.script << r.err;
    EXPECT_EQ(
        r.err,
        c.warning ? dir / "s.avs:" + std::to_string(c.line) + ": warning: " + c.warning + "\n" : "")
        << c.script;
  }
  // The render goes on as before.
  const Outcome r = RunScript(dir, cases[0].script, {"-o", dir / "out.y4m"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Messages, NearNamesAreSuggested) {
  struct Case {
    const char* script;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"c = BlankClip()\nSpline36Rezise(c, 64, 48)\n",
       "There is no function named 'Spline36Rezise' (did you mean Spline36Resize?)"},
      {"c = BlankClip()\nc.spline36rezise(64, 48)\n",
       "There is no function named 'spline36rezise' (did you mean Spline36Resize?)"},
      {"c = BlankClip()\nc.Album(c, nphoto=4)\n",
       "Album does not have a named argument 'nphoto' (did you mean nphotos?)"},
      {"photos = BlankClip()\nreturn photso\n",
       "I don't know what 'photso' means (did you mean photos?)"},
      {"function Conform(clip c) { return c }\nConfrom(BlankClip())\n",
       "There is no function named 'Confrom' (did you mean Conform?)"},
      {"c = BlankClip()\nc.FadeIn3(10)\n",
       "There is no function named 'FadeIn3' (did you mean FadeIn, FadeIn0 or FadeIn2?)"},
      {"c = BlankClip()\nc.Frobnicate(10)\n", "There is no function named 'Frobnicate'"},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    const Outcome r = RunScript(dir, c.script);
    EXPECT_EQ(r.status, 1) << c.script;
    EXPECT_EQ(r.err, dir / "s.avs:2: " + c.message + "\n") << c.script;
  }
}

TEST(Messages, NearNamesByEditDistance) {
  const std::vector<std::string> known = {"Crop",          "Loop",           "Trim",
                                          "BicubicResize", "BilinearResize", "Spline16Resize",
                                          "Spline36Resize"};
  struct Case {
    const char* name;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"Corp", " (did you mean Crop?)"},   // two neighbours swapped
      {"crop", ""},                        // the name itself, case aside
      {"Croop", " (did you mean Crop?)"},  // one letter more
      {"Lop", " (did you mean Loop?)"},    // one letter less
      {"Tram", " (did you mean Trim?)"},   // one letter changed
      {"Spline26Resize", " (did you mean Spline16Resize or Spline36Resize?)"},
      {"BilinerResiz", " (did you mean BilinearResize?)"},  // two slips in a long name
      {"Bilinr", ""},                                       // too far
      {"Cr", ""},                                           // too short to tell
  };
  for (const Case& c : cases) EXPECT_EQ(host::DidYouMean(c.name, known), c.want) << c.name;
}

TEST(Messages, AFileThatCannotBeOpenedIsNamedWithThePathTried) {
  test::TempDir dir;
  const std::string tried = dir / "media/clip";
  for (const char* script : {"FFmpegSource(\"media/clip.mp4\")", "ImageSource(\"media/clip.jpg\")",
                             "WavSource(\"media/clip.wav\")", "Import(\"media/clip.avs\")"}) {
    const Outcome r = RunScript(dir, std::string(script) + "\n");
    EXPECT_EQ(r.status, 3) << script;
    const std::string ext = std::string(script).substr(std::string(script).find('.') + 1, 3);
    EXPECT_NE(r.err.find("media/clip." + ext), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(looked for " + tried + "." + ext + ")"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace qv
