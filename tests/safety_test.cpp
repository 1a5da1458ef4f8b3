// Hostile and careless inputs, run through the command as a user would: sizes that would
// overflow, channel counts an int cannot hold, filter chains deeper than a stack, plugin paths
// that are names, folders, FIFOs or cut-short files. Each must end with its message and exit
// status, never a crash or a hang.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/core/environment.h"
#include "testing/command.h"
#include "testing/media_files.h"
#include "testing/refusals.h"
#include "testing/support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed by the end of the statement, before
// any command is run on it. An existing file is replaced, which lets a loop write the same script
// path again. The whole std::string goes out by its length, so a script holding a NUL byte reaches
// the disk complete.
void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A WAVE header of `channels` 16-bit channels at 8000 Hz, with a few bytes of data.
std::string WaveOf(int channels) {
  // Appends the lowest byte first, as RIFF fields are stored: le(8000, 4) takes 0x1F40 and gives
  // 40 1F 00 00. Bits above the requested byte count are dropped, so a value must fit its field;
  // 65 channels in two bytes are 41 00.
  auto le = [](uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += char((v >> (8 * i)) & 0xFF);
    return s;
  };
  // Bytes in one sample across all channels, two for each: 65 channels give 130. The byte rate in
  // the header is derived from it, so the fields agree with one another and the channel count is
  // the only odd thing in the file.
  const uint32_t align = uint32_t(channels) * 2;
  // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the fmt chunk with its header,
  // 8 of the data chunk's header, which makes 36, plus the 8 data bytes.
  return "RIFF" + le(36 + 8, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(channels, 2) +
         le(8000, 4) + le(8000 * align, 4) + le(align, 2) + le(16, 2) + "data" + le(8, 4) +
         std::string(8, '\0');
}

// A chain of n calls of a filter, each over the one before.
std::string DeepChain(int n, const std::string& call =
                                 "Album(t, nphotos=9, position=1, "
                                 "photoframe=-1)") {
  // c is the clip that the chain grows and t a second clip that the default call takes as an
  // argument. Both are defined first because the appended lines refer to them by name.
  std::string s =
      "c = BlankClip(length=20, width=320, height=240, pixel_type=\"YV12\")\n"
      "t = TestClip(length=30, width=320, height=240)\n";
  // Each round is a statement of its own that reassigns c, so the script stays flat and only the
  // graph of filters gets deep. Nested calls in one expression would test the parser's depth
  // instead.
  for (int i = 0; i < n; ++i) s += "c = c." + call + "\n";
  // The bare c on the last line makes the end of the chain the script's result.
  return s + "c\n";
}

// One row of the table: what to put on disk, how to call the command, and the outcome that counts
// as correct. A few rows expect success, because an extreme value can also be legal.
struct Hostile {
  // Shown in failure traces and, with its punctuation replaced, used as part of the test's name.
  const char* name;
  // Runs before the script file is written and may create the files that the script will name in
  // the folder it is given. A null function means that no script is written and the folder itself
  // is passed as the script.
  std::function<std::string(const test::TempDir&)> script;  // the script's text
  std::vector<std::string> args;                            // after the script
  // Compared exactly. In the table 1 goes with a value or call at fault in the script, 2 with a
  // refused output option, 3 with a file that cannot be used as input, and 0 with extremes that
  // are accepted. The same oversized frame is therefore 1 in RawSource, where the script gives the
  // size, and 3 in Y4MSource, where the file does.
  int status;
  const char* message;  // a part of standard error
};

// The cases, one test each: under a sanitizer some take many seconds, and a test of all of them
// ran past the suite's time limit on a loaded machine.
const std::vector<Hostile>& HostileCases() {
  // Wraps a fixed script as a function that ignores the folder, for cases that need no files. The
  // string is captured by value because the returned function lives on in the table after the
  // argument is gone.
  auto text = [](std::string s) { return [s](const test::TempDir&) { return s; }; };
  // QV_BUILD_DIR has to be a string literal, since it is joined to the file name by literal
  // concatenation. The lambda below that uses this path captures a copy, because the static table
  // outlives this local variable.
  const std::string plugin = QV_BUILD_DIR "/libQuadrivista.so";
  // Built once, at the first call, including the long chain scripts, whose text is made here and
  // not when their tests run.
  static const std::vector<Hostile> cases = {
      // Frames whose size overflows 32 bits, or passes the one limit.
      {"YV12 4x67108864",
       text("BlankClip(width=4, height=67108864, pixel_type=\"YV12\")\n"),
       {"--info"},
       1,
       "BlankClip: frame too large (4×67108864)"},
      {"RGB32 8x33554432",
       text("BlankClip(width=8, height=33554432)\n"),
       {"--info"},
       1,
       "BlankClip: frame too large (8×33554432)"},
      {"TestClip 40000 wide",
       text("TestClip(width=40000, height=16)\n"),
       {"--info"},
       1,
       "TestClip: frame too large (40000×16)"},
      {"RGB32 32768x32768 (4 GiB)",
       text("BlankClip(width=32768, height=32768)\n"),
       {"--info"},
       1,
       "frame too large (32768×32768)"},
      {"RawSource 2x67108864",
       [](const test::TempDir& d) {
         // The 64 bytes are far short of the 201326592 that one 2x67108864 YV12 frame would take.
         // The message expected is still the one about the frame's size, not one about a short
         // file.
         Write(d / "in.raw", std::string(64, 'x'));
         return "RawSource(\"in.raw\", 2, 67108864, \"YV12\")\n";
       },
       {"--info"},
       1,
       "RawSource: frame too large (2×67108864)"},
      {"Y4MSource W2 H67108864",
       [](const test::TempDir& d) {
         // The size is claimed by the stream header alone; only 64 bytes follow the frame marker.
         // A reader that reserved a frame before checking W and H would act on the header's
         // numbers.
         Write(d / "in.y4m", "YUV4MPEG2 W2 H67108864 F25:1\nFRAME\n" + std::string(64, 'x'));
         return "Y4MSource(\"in.y4m\")\n";
       },
       {"--info"},
       3,
       "Y4MSource: \"in.y4m\": frame too large (2×67108864)"},
      // Channel counts that wrapped in a 16-bit header field or an int.
      {"65537 channels",
       text("BlankClip(channels=65537)\n"),
       {"--info"},
       1,
       "channels must be from 1 to 64, not 65537"},
      {"1073741824 channels",
       text("BlankClip(channels=1073741824)\n"),
       {"--info"},
       1,
       "channels must be from 1 to 64, not 1073741824"},
      {"2147483647 channels",
       text("TestClip(channels=2147483647)\n"),
       {"--info"},
       1,
       "channels must be from 1 to 64, not 2147483647"},
      {"a WAVE file of 65 channels",
       [](const test::TempDir& d) {
         // One channel past the limit of 64. The count comes from the file and not from an
         // argument, hence status 3 where BlankClip's channel counts give 1.
         Write(d / "in.wav", WaveOf(65));
         return "WavSource(\"in.wav\")\n";
       },
       {"--info"},
       3,
       "channels must be from 1 to 64, not 65"},
      // Sound whose sample or byte count 64 bits cannot hold, however the rates were set.
      {"2^93 samples",
       text("BlankClip(length=2147483647, fps=1, fps_denominator=2147483647, "
            "audio_rate=2147483647)\n"),
       {"--info"},
       1,
       "s.avs:1: BlankClip: the sound of 2147483647 frames at 1/2147483647 fps and 2147483647 Hz "
       "is more than 64-bit counts hold"},
      {"a rate slowed to one frame in 68 years",
       text("BlankClip(length=2147483647, audio_rate=48000).AssumeFPS(1, 2147483647)\n"),
       {"--info"},
       1,
       "AssumeFPS: the sound of 2147483647 frames at 1/2147483647 fps and 48000 Hz"},
      {"2^62 samples of four bytes",
       text("BlankClip(length=2147483647, fps=1, audio_rate=2147483647, channels=2)\n"),
       {"--info"},
       1,
       "BlankClip: the sound of 2147483647 frames at 1/1 fps and 2147483647 Hz"},
      // A chain deeper than a thread's stack stops with a message.
      {"30000 chained filters",
       text(DeepChain(30000)),
       {"-o", "/dev/null", "--end", "0"},
       1,
       "the filter graph is too deep"},
      {"30000 chained host filters",
       text(DeepChain(30000, "FlipVertical()")),
       {"-o", "/dev/null", "--end", "0"},
       1,
       "the filter graph is too deep: FlipVertical would be 10001 filters down a chain"},
      // Plugins: a path, never a name looked up by the loader; clear words for what is not one.
      {"a library name, not a path",
       text("LoadPlugin(\"libm.so.6\")\nBlankClip()\n"),
       {"--info"},
       1,
       "LoadPlugin: unable to load \"libm.so.6\""},
      {"a plugin that is a folder",
       [](const test::TempDir& d) {
         fs::create_directory(d / "dir.so");
         return "LoadPlugin(\"dir.so\")\nBlankClip()\n";
       },
       {"--info"},
       1,
       "\"dir.so\": it is a folder"},
      {"a plugin that is a FIFO",
       [](const test::TempDir& d) {
         // Opening a FIFO for reading normally blocks until something opens it for writing, and
         // nothing here does. The kind of file has to be found out before such an open, or the run
         // would sit until the timeout. The same holds for the other FIFO cases.
         mkfifo((d / "fifo.so").c_str(), 0600);
         return "LoadPlugin(\"fifo.so\")\nBlankClip()\n";
       },
       {"--info"},
       1,
       "\"fifo.so\": it is not a regular file"},
      {"a plugin cut short",
       [plugin](const test::TempDir& d) {
         // Works on a copy, so the library in the build folder stays whole for other tests. Half
         // of a real library still begins with a valid header, so a look at the first bytes is not
         // enough to refuse it; mapping it and touching pages past the end of the file would raise
         // SIGBUS.
         fs::copy_file(plugin, d / "cut.so");
         fs::resize_file(d / "cut.so", fs::file_size(d / "cut.so") / 2);
         return "LoadPlugin(\"cut.so\")\nBlankClip()\n";
       },
       {"--info"},
       1,
       "\"cut.so\": the file is cut short"},
      {"--plugin with a library name",
       text("BlankClip()\n"),
       {"--plugin", "libm.so.6", "--info"},
       3,
       "unable to load \"libm.so.6\": No such file or directory"},
      // Counts a script sets that would pass what a clip holds.
      {"Loop of Loop, with sound",
       text("BlankClip(length=1, audio_rate=48000).Loop(2147483647).Loop(2147483647)\n"),
       {"--info"},
       1,
       "s.avs:1: Loop: frames 0 to 2147483646 played 2147483647 times make "
       "4611686014132420609 frames, more than a clip holds (2147483647)"},
      {"Loop past the frame count",
       text("BlankClip(length=3).Loop(1073741824)\n"),
       {"--info"},
       1,
       "make 3221225472 frames, more than a clip holds"},
      {"a splice of two clips of 2^31 - 1 frames",
       text("a = BlankClip(length=2147483647)\na ++ a\n"),
       {"--info"},
       1,
       "s.avs:2: AlignedSplice: 2 clips joined: 4294967294 frames are more than a clip holds "
       "(2147483647)"},
      {"a splice whose sound passes 64 bits",
       text("a = BlankClip(length=1, fps=1, fps_denominator=2147483647, audio_rate=2147483647, "
            "sample_type=\"8bit\")\na + a + a\n"),
       {"--info"},
       1,
       "s.avs:2: UnalignedSplice: the sound of 3 frames at 1/2147483647 fps and 2147483647 Hz is "
       "more than 64-bit counts hold"},
      {"a dissolve of two long clips",
       text("a = BlankClip(length=2147483000)\nDissolve(a, a, 10)\n"),
       {"--info"},
       1,
       "s.avs:2: Dissolve: clips 1 to 2 joined: 4294965990 frames are more than a clip holds"},
      {"MergeChannels of 128 channels",
       text("c = BlankClip(channels=64)\nMergeChannels(c, c)\n"),
       {"--info"},
       1,
       "s.avs:2: MergeChannels: 2 clips of 128 channels in all: channels must be from 1 to 64, "
       "not 128"},
      {"MergeChannels of 65536 channels",
       text("c = BlankClip(channels=64)\nc = MergeChannels(c, c.GetChannel(1))\n"),
       {"--info"},
       1,
       "channels must be from 1 to 64, not 65"},
      {"a text placed at 2^31 - 1, rendered",
       text("BlankClip(length=2, width=64, height=48).Subtitle(\"x\", x=-2147483647, "
            "y=2147483647)\n"),
       {"-o", "/dev/null"},
       0,
       "Output 2 frames"},
      {"a text placed at no number",
       text("BlankClip().Subtitle(\"x\", y=0.0 / 0.0)\n"),
       {"--info"},
       1,
       "Subtitle: x and y must be numbers"},
      // Strings: bounded, and freed when no variable holds them.
      {"40 doublings of a string",
       [](const test::TempDir&) {
         std::string s = "s = \"ab\"\n";
         for (int i = 0; i < 40; ++i) s += "s = s + s\n";
         return s + "BlankClip()\n";
       },
       {"--info"},
       1,
       "s.avs:27: joining strings of 67108864 and 67108864 bytes makes more than a script's "
       "string may hold (64 MiB)"},
      {"a number format of 2^31 - 1 digits",
       text("x = String(3.0, \"%.2147483647f\")\nBlankClip()\n"),
       {"--info"},
       1,
       "s.avs:1: String: the format \"%.2147483647f\" asks for a width or precision past 999"},
      {"2000 strings of 600 kB made one after another (1.2 GB if none were freed)",
       [](const test::TempDir&) {
         std::string s = "s = \"" + std::string(600000, 'x') + "\"\n";
         // Every line gives t a new value of about 600 kB, after which no variable holds the one
         // before. Only s and the latest t are still needed at any time.
         for (int i = 0; i < 2000; ++i) s += "t = s + \"" + std::to_string(i) + "\"\n";
         // Comparing t with s uses the last of the strings. They differ by the digits appended, so
         // the text drawn is "+".
         return s + "BlankClip(length=1, width=64, height=48).Subtitle(t == s ? \"-\" : \"+\")\n";
       },
       {"-o", "/dev/null"},
       0,
       "Output 1 frames"},
      // File sources refuse what is not a regular file at once, with one message.
      {"WavSource of a FIFO",
       [](const test::TempDir& d) {
         mkfifo((d / "f.wav").c_str(), 0600);
         return "WavSource(\"f.wav\")\n";
       },
       {"--info"},
       3,
       "WavSource: cannot open \"f.wav\": it is not a regular file (a FIFO)"},
      {"RawSource of a FIFO",
       [](const test::TempDir& d) {
         mkfifo((d / "f.yuv").c_str(), 0600);
         return "RawSource(\"f.yuv\", 16, 16, \"YV12\")\n";
       },
       {"--info"},
       3,
       "RawSource: cannot open \"f.yuv\": it is not a regular file (a FIFO)"},
      {"Y4MSource of a FIFO",
       [](const test::TempDir& d) {
         mkfifo((d / "f.y4m").c_str(), 0600);
         return "Y4MSource(\"f.y4m\")\n";
       },
       {"--info"},
       3,
       "Y4MSource: cannot open \"f.y4m\": it is not a regular file (a FIFO)"},
      {"WavSource of a device",
       text("WavSource(\"/dev/zero\")\n"),
       {"--info"},
       3,
       "WavSource: cannot open \"/dev/zero\": it is not a regular file (a device)"},
      // Messages that say what is wrong.
      {"a NUL byte in a path",
       text(std::string("Y4MSource(\"in\0.y4m\")\n", 21)),
       {"--info"},
       1,
       "a string holds a NUL byte (after \"in\")"},
#ifdef QV_HAVE_FFMPEG
      {"FFmpegSource of a 33000x16 video",
       [](const test::TempDir& d) {
         // The width is 232 pixels past the limit of 32768, while the height is small, so the file
         // stays cheap to make. A failure of ffmpeg itself is reported here with its own output,
         // so that it is not mistaken for a wrong message from the command.
         const test::CommandRun made = test::RunProgram(
             "ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "color=s=33000x16:d=0.08", "-c:v",
                        "ffv1", d / "wide.mkv"});
         EXPECT_EQ(made.status, 0) << made.err;
         return "FFmpegSource(\"wide.mkv\")\n";
       },
       {"--info"},
       3,
       "'wide.mkv' holds a frame too large (33000×16)"},
      {"ImageSource of 2^31 frames",
       [](const test::TempDir& d) {
         // Frames 0 to 2147483647 inclusive are 2147483648, one more than a 32-bit int holds, so
         // the count has to be worked out in a wider type. One real picture is enough for the
         // case.
         test::Ffmpeg({"-f", "lavfi", "-i", "color=s=16x16", "-frames:v", "1", d / "pic0.png"});
         return "ImageSource(\"pic0.png\", end=2147483647)\n";
       },
       {"--info"},
       1,
       "s.avs:1: ImageSource: start=0 to end=2147483647: 2147483648 frames are more than a "
       "clip holds (2147483647)"},
      {"FFmpegSource of a FIFO",
       [](const test::TempDir& d) {
         mkfifo((d / "f.mp4").c_str(), 0600);
         return "FFmpegSource(\"f.mp4\")\n";
       },
       {"--info"},
       3,
       "FFmpegSource: 'f.mp4' is not a regular file (a FIFO)"},
      {"ImageSource of a FIFO",
       [](const test::TempDir& d) {
         mkfifo((d / "f.png").c_str(), 0600);
         return "ImageSource(\"f.png\")\n";
       },
       {"--info"},
       3,
       "ImageSource: 'f.png' is not a regular file (a FIFO)"},
      {"a picture sequence holding a FIFO",
       [](const test::TempDir& d) {
         // The first picture is real and the second is the FIFO, so a check of only the first file
         // of the sequence would miss it.
         test::Ffmpeg({"-f", "lavfi", "-i", "color=s=16x16", "-frames:v", "1", d / "p0.png"});
         mkfifo((d / "p1.png").c_str(), 0600);
         return "ImageSource(\"p%d.png\", end=1)\n";
       },
       {"--info"},
       3,
       "ImageSource: 'p1.png' (number 1 of the sequence) is not a regular file (a FIFO)"},
      {"an ffconcat list naming a FIFO",
       [](const test::TempDir& d) {
         mkfifo((d / "f.mp4").c_str(), 0600);
         // The list is a regular file and passes a check of its own kind; the refusal has to come
         // from looking at the names inside it.
         Write(d / "l.ffconcat", "ffconcat version 1.0\nfile f.mp4\n");
         return "FFmpegSource(\"l.ffconcat\")\n";
       },
       {"--info"},
       3,
       "FFmpegSource: 'l.ffconcat' names 'f.mp4': it is not a regular file (a FIFO)"},
      // Files a list names are inputs: an output naming one is refused.
      {"-o naming a file of an ffconcat list",
       [](const test::TempDir& d) {
         // The list lies in a subfolder and names its files relative to itself, while -o is
         // relative to the working directory. The names "victim.mp4" and "clips/victim.mp4" differ
         // as text, so they match only once both are resolved to the same file. The victim's entry
         // is also quoted, which the list's syntax allows.
         fs::create_directory(d / "clips");
         for (const char* name : {"clips/a.mp4", "clips/victim.mp4"}) {
           test::Ffmpeg(
               {"-f", "lavfi", "-i", "testsrc=s=64x48:d=0.2", "-pix_fmt", "yuv420p", d / name});
         }
         Write(d / "clips/l.ffconcat", "ffconcat version 1.0\nfile a.mp4\nfile 'victim.mp4'\n");
         return "FFmpegSource(\"clips/l.ffconcat\")\n";
       },
       {"-y", "-o", "clips/victim.mp4"},
       2,
       "-o 'clips/victim.mp4' is a file the script reads"},
      {"--audio naming a segment of an HLS playlist by its absolute path",
       [](const test::TempDir& d) {
         // A key frame every 5 frames is one every 0.2 s at the source's 25 fps, so the video can
         // be cut at 0.4 s and the 0.8 s give at least seg0.ts and seg1.ts. A longer key frame
         // interval could leave one segment, and seg1.ts would not exist. A list size of 0 keeps
         // all segments in the playlist.
         test::Ffmpeg({"-f",
                       "lavfi",
                       "-i",
                       "testsrc=s=64x48:d=0.8",
                       "-f",
                       "lavfi",
                       "-i",
                       "sine=d=0.8",
                       "-pix_fmt",
                       "yuv420p",
                       "-c:v",
                       "libx264",
                       "-g",
                       "5",
                       "-f",
                       "hls",
                       "-hls_time",
                       "0.4",
                       "-hls_list_size",
                       "0",
                       "-hls_segment_filename",
                       d / "seg%d.ts",
                       d / "p.m3u8"});
         return "FFmpegSource(\"p.m3u8\")\n";
       },
       {"-y", "--audio", "seg1.ts"},
       2,
       "--audio 'seg1.ts' is a file the script reads"},
      {"a contact sheet too large",
       text("BlankClip(length=2000000, width=16, height=16)\n"),
       {"--sheet", "sheet.png", "--every", "1"},
       2,
       "a contact sheet of 2000000 pictures"},
      {"a --png pattern of an absurd width",
       text("BlankClip(length=2, width=16, height=16)\n"),
       {"--png", "f%999999999d.png"},
       2,
       "at most 32 characters wide"},
#endif
      // The script itself.
      {"a folder as the script", nullptr, {}, 3, "it is a folder"},
  };
  return cases;
}

class HostileInputs : public ::testing::TestWithParam<Hostile> {};

// Lets the case create its files, writes the script beside them, runs the command in that folder
// and compares the outcome. The checks are EXPECTs, so one failing run shows its signal, timeout,
// status and message together.
TEST_P(HostileInputs, EndWithAMessageNotACrash) {
  const Hostile& c = GetParam();
  SCOPED_TRACE(c.name);
  test::TempDir dir("qv_safety");
  std::string script = dir / "s.avs";
  if (c.script) {
    // The case's function runs to its end before the script file is opened, so the files it makes
    // are in place before the command starts.
    Write(script, c.script(dir));
  } else {
    script = dir.path();
  }
  std::vector<std::string> args = {script, "--no-progress"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  test::CommandOptions options;
  // Scripts and options name their files relative to this folder, such as "in.raw" or
  // "clips/victim.mp4", and the messages expected quote those short names.
  options.cwd = dir.path();
  // Turns a hang, such as a blocked open of a FIFO, into a failure of this one case. It is
  // generous because some cases are slow under a sanitizer.
  options.timeout = std::chrono::seconds(60);
  const test::CommandRun r = test::RunQuadrivista(args, options);
  // For a run ended by a signal the status is 128 plus the signal's number, so subtracting 128
  // gives the number back: 139 is signal 11.
  EXPECT_FALSE(r.signaled) << "killed by signal " << r.status - 128;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, c.status) << r.err;
  // Successful runs are checked in the same way, since their "Output 2 frames" line is also looked
  // for on standard error.
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Command, HostileInputs, ::testing::ValuesIn(HostileCases()),
                         [](const ::testing::TestParamInfo<Hostile>& param) {
                           // The index keeps names unique even when two cases become equal once
                           // their punctuation is replaced, and duplicate test names are an error
                           // in GoogleTest. "2^93 samples", at index 10, becomes
                           // "10_2_93_samples". A case inserted in the middle renumbers those
                           // after it.
                           std::string name = std::to_string(param.index) + "_";
                           // The cast is needed because isalnum is undefined for negative values,
                           // which a plain char can have for bytes past 127.
                           for (const char* p = param.param.name; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// At the largest counts and rates the host takes, sample counts and durations are exact
// (worked out with Python's integers).
TEST(ExtremeRates, CountEverySampleAndMillisecond) {
  const struct {
    const char* script;
    // The closing newline is part of what is searched for, so a longer number with the same first
    // digits does not match. In the first case the quotient is 153876590004885100.98 and the
    // fraction is dropped, not rounded. In the last, the hours, minutes and seconds add up to
    // 4611686014132420609 s, while the figure in brackets is the nearest double, as doubles of
    // that size lie 512 apart.
    const char* line;  // of --info
  } cases[] = {
      // (2^31 - 1)^2 * 1001 / 30000: the product passes 2^63 before the division.
      {"BlankClip(length=2147483647, fps=30000, fps_denominator=1001, audio_rate=2147483647)",
       "audio_samples: 153876590004885100\n"},
      // (2^31 - 1)^2 one-byte samples: the most that fit.
      {"BlankClip(length=2147483647, fps=1, audio_rate=2147483647, sample_type=\"8bit\")",
       "audio_samples: 4611686014132420609\n"},
      // (2^31 - 1)^2 seconds.
      {"BlankClip(length=2147483647, fps=1, fps_denominator=2147483647, audio_rate=0)",
       "duration: 1281023892814561:16:49.000 (4611686014132420608.000 s)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    test::TempDir dir("qv_rates");
    Write(dir / "s.avs", std::string(c.script) + "\n");
    const test::CommandRun r = test::RunQuadrivista({dir / "s.avs", "--info"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
  }
}

// The allocator holds to the same limit, computed in 64 bits, and still makes the empty frames
// a filter may ask for as scratch.
TEST(FrameLimit, EmptyFramesAreMadeAndOversizedOnesRefused) {
  // Asks the environment for frames directly, with no script or source filter in between that
  // could refuse first. The cases also fix the order of the checks: 65536x65536 breaks both limits
  // and is reported for its side. 8x33554432 in BGR32 is exactly 2^30 bytes, which the byte limit
  // allows, so only its side is at fault.
  auto env = test::NewEnv();
  const struct {
    int type, width, height;
    const char* error;  // empty: made
  } cases[] = {
      {CS_YV12, 16, 0, ""},
      {CS_BGR32, 0, 16, ""},
      {CS_YV12, 4, 67108864, "frame too large (4×67108864): a side is at most 32768 pixels"},
      {CS_BGR32, 8, 33554432, "frame too large (8×33554432): a side is at most 32768 pixels"},
      {CS_BGR32, 32769, 2, "frame too large (32769×2): a side is at most 32768 pixels"},
      {CS_YUY2, 65536, 65536, "frame too large (65536×65536): a side is at most 32768 pixels"},
      // 32768 x 8193 x 4 bytes, one row past 2^30.
      {CS_BGR32, 32768, 8193,
       "frame too large (32768×8193): its 1073872896 bytes are more than a frame holds "
       "(1073741824)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // The helper is given an ordinary 16x16, and the size under test is put in afterwards, so the
    // helper never has to handle an empty or oversized frame.
    VideoInfo vi = test::MakeVideoInfo(c.type, 16, 16, 1);
    vi.width = c.width;
    vi.height = c.height;
    // Stays empty when the frame is made, so the single comparison after the try block covers both
    // outcomes: an unexpected error and a missing one each fail it.
    std::string error;
    try {
      const PVideoFrame f = env->NewVideoFrame(vi);
      EXPECT_EQ(f->GetHeight(), c.height);
    } catch (const AvisynthError& e) {
      // The message is copied into the string while the exception is being handled, so the
      // comparison below does not depend on the exception's lifetime.
      error = e.msg;
    }
    EXPECT_EQ(error, c.error);
  }
}

// Every function that makes frames larger than its input's holds to the same limit as the
// sources and the allocator, and refuses at creation, at its line, naming the size and the
// limit; the largest frames within it are made. (A YV12 frame of 32768 x H holds
// 32768 H + 2 (16384 H / 2) bytes: H = 21844 fits 2^30, H = 21846 does not.)
TEST(FrameLimit, FunctionsRefuseFramesPastItAtTheirLine) {
  const std::string side = ": a side is at most 32768 pixels";
  // The cases stand in close pairs around the limit: a right border of 768 on 32000 gives exactly
  // 32768 and is accepted, while 4000 is refused. For YV12, whose height must be even, 21844 and
  // 21846 are neighbouring heights: 1073676288 bytes fit and 1073774592 do not.
  const struct {
    const char* script;  // the call in question on line 2
    std::string error;   // after "s.avs:2: "; empty: accepted, and --info gives `size`
    const char* size;
  } cases[] = {
      {"c = BlankClip(width=32000, height=16)\nc.AddBorders(0, 0, 4000, 0)\n",
       "AddBorders: frame too large (36000×16)" + side, ""},
      {"c = BlankClip(width=32000, height=16)\nc.AddBorders(0, 0, 768, 0)\n", "",
       "width: 32768\nheight: 16\n"},
      {"c = BlankClip(width=16, height=12000)\nc.AddBorders(0, 20000, 0, 800)\n",
       "AddBorders: frame too large (16×32800)" + side, ""},
      {"c = BlankClip(width=16400, height=16)\nStackHorizontal(c, c)\n",
       "StackHorizontal: frame too large (32800×16)" + side, ""},
      {"c = BlankClip(width=16384, height=16)\nStackHorizontal(c, c)\n", "",
       "width: 32768\nheight: 16\n"},
      {"c = BlankClip(width=16, height=12000, pixel_type=\"YV12\")\nStackVertical(c, c, c)\n",
       "StackVertical: frame too large (16×36000)" + side, ""},
      {"c = BlankClip(width=64, height=48)\nc.BilinearResize(40000, 48)\n",
       "BilinearResize: frame too large (40000×48)" + side, ""},
      {"c = BlankClip(width=64, height=48)\nc.PointResize(64, 32770)\n",
       "PointResize: frame too large (64×32770)" + side, ""},
      {"c = BlankClip(width=64, height=48, pixel_type=\"YV12\")\nc.LanczosResize(32768, 21846)\n",
       "LanczosResize: frame too large (32768×21846): its 1073774592 bytes are more than a frame "
       "holds (1073741824)",
       ""},
      {"c = BlankClip(width=64, height=48, pixel_type=\"YV12\")\nc.Spline36Resize(32768, 21844)\n",
       "", "width: 32768\nheight: 21844\n"},
      {"c = BlankClip(width=64, height=48)\nc.BicubicResize(32768, 8193)\n",
       "BicubicResize: frame too large (32768×8193): its 1073872896 bytes are more than a frame "
       "holds (1073741824)",
       ""},
      {"w = 40000\nBlankClip(width=w, height=16)\n", "BlankClip: frame too large (40000×16)" + side,
       ""},
  };
  // One folder serves all the cases, and the script in it is overwritten in each round.
  test::TempDir dir("qv_limit");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Write(dir / "s.avs", c.script);
    const test::CommandRun r = test::RunQuadrivista({dir / "s.avs", "--info"});
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find(c.size), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.status, 1);
      // The whole of standard error is compared, so a second message or a changed prefix fails
      // too. The division binds tighter than the plus: the folder is joined to "s.avs:2: " first,
      // giving the script's full path as it was passed, and the error text is appended to that.
      EXPECT_EQ(r.err, dir / "s.avs:2: " + c.error + "\n");
    }
  }
}

// A clip of any function past the limit is refused as it is made, whichever function made it.
TEST(FrameLimit, EveryFunctionsClipIsChecked) {
  auto env = test::NewEnv();
  // Registers a function that takes two required integers and returns a clip of that size with no
  // check of its own. Any refusal must therefore come from the environment that called it, with
  // the name "Sized" put in front.
  env->AddFunction(
      "Sized", "ii",
      [](AVSValue args, void*, IScriptEnvironment*) -> AVSValue {
        // The new clip is handed over in the returned AVSValue, which holds a counted reference,
        // so nothing here deletes it.
        return new test::InfoClip(
            test::MakeVideoInfo(CS_BGR32, args[0].AsInt(), args[1].AsInt(), 1));
      },
      nullptr);
  // The last case is the largest clip allowed: 32768 x 8192 x 4 is exactly 2^30 bytes, so the
  // limit is inclusive. One more row adds 131072 bytes and is refused.
  const std::vector<test::Refusal> cases = {
      {"Sized(32769, 16)", "Sized: frame too large (32769×16): a side is at most 32768 pixels"},
      {"Sized(16, 40000)", "Sized: frame too large (16×40000): a side is at most 32768 pixels"},
      {"Sized(32768, 8193)",
       "Sized: frame too large (32768×8193): its 1073872896 bytes are more than a frame holds "
       "(1073741824)"},
      {"Sized(32768, 8192)", "no error"},
  };
  test::ExpectRefusals(*env, cases);
}

}  // namespace
}  // namespace qv
