// The host's built-in functions: the file sources read back exactly what a plain writer put in
// the file, the drawn sources have the properties and colours scripts ask for, and AudioDub,
// Trim and the parity functions keep pictures, sound and parity in step.
#include "host/sources/sources.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/builtins/builtins.h"
#include "host/core/environment.h"
#include "host/core/errors.h"
#include "testing/pixel_types.h"
#include "testing/support.h"
#ifdef QV_HAVE_FFMPEG
#include "testing/media_files.h"
#endif

namespace qv::test {
namespace {

using host::Arg;
using Bytes = std::vector<uint8_t>;

// The functions have to be registered before Make is used, since it finds them by name in the
// environment.
std::unique_ptr<host::Environment> NewEnvWithBuiltins() {
  auto env = NewEnv();
  host::RegisterBuiltins(*env);
  return env;
}

// Each test process writes its own files: several runs of the suite may share /tmp.
std::string TempPath(const std::string& name) {
  // The process id keeps concurrent runs apart, but within one process the same name gives the
  // same path, so two files in use at once need different names.
  return testing::TempDir() + "/qv_sources_" + std::to_string(getpid()) + "_" + name;
}

// Replaces whatever the path held. The stream closes when the function returns, so a source opened
// afterwards sees the complete file.
void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Adds the characters without a closing zero, as the text lines and chunk names of the file
// formats need.
void Append(Bytes* out, const std::string& s) {
  out->insert(out->end(), s.begin(), s.end());
}

::testing::AssertionResult Mentions(const std::string& text,
                                    std::initializer_list<std::string> parts) {
  // Every part must occur, in any order and with exact case; the first one that is missing ends
  // the search and is named in the failure.
  for (const std::string& p : parts) {
    if (text.find(p) == std::string::npos) {
      return ::testing::AssertionFailure() << "\"" << text << "\" does not mention \"" << p << "\"";
    }
  }
  return ::testing::AssertionSuccess();
}

// Calls a host function by name, as a script would. An error from the function passes through to
// the caller, which is how the refusal tests catch it with ErrorOf.
PClip Make(host::Environment& env, const char* function, const std::vector<Arg>& args) {
  return env.Call(function, args).AsClip();
}

// Reads count samples from start, which may lie outside the clip. The buffer begins as 0x5A, so
// bytes that GetAudio left alone would not pass for silence, which is 0 or 128.
Bytes Audio(const PClip& clip, int64_t start, int64_t count) {
  const VideoInfo& vi = clip->GetVideoInfo();
  Bytes out(size_t(vi.BytesFromAudioSamples(count)), 0x5A);
  clip->GetAudio(out.data(), start, count, nullptr);
  return out;
}

// A raw file's planes in file order, each with its bytes per row and its rows.
struct RawPlane {
  // Widths are in bytes, not pixels: a packed picture has one plane of w * bytes_per_pixel, while
  // the planes of a planar one have a byte for each sample.
  int plane, row_bytes, rows;
};
std::vector<RawPlane> RawPlanes(const PixelType& l, int w, int h) {
  // Packed formats have a single plane, addressed as PLANAR_Y. Planar ones are 4:2:0 in the order
  // Y, U, V, so 12x6 takes 72 + 18 + 18 = 108 bytes.
  if (!l.planar) return {{PLANAR_Y, w * l.bytes_per_pixel, h}};
  return {{PLANAR_Y, w, h}, {PLANAR_U, w / 2, h / 2}, {PLANAR_V, w / 2, h / 2}};
}

// Raw frames of the pattern: frame f, plane p, display row r, byte b.
Bytes RawPattern(const PixelType& l, int w, int h, int frames, uint32_t seed) {
  // Rows run from the top of the picture down with no padding, also for the formats that frames
  // store bottom-up; turning them over is the reader's task and HoldsRawFrame checks it.
  Bytes out;
  for (int f = 0; f < frames; ++f) {
    for (const RawPlane& p : RawPlanes(l, w, h)) {
      for (int r = 0; r < p.rows; ++r) {
        for (int b = 0; b < p.row_bytes; ++b) out.push_back(PatternByte(seed, f, p.plane, r, b));
      }
    }
  }
  return out;
}

// Whether a frame holds raw pattern frame f, display row r in storage row r (or h - 1 - r).
::testing::AssertionResult HoldsRawFrame(const PixelType& l, int w, int h, const PVideoFrame& frame,
                                         uint32_t seed, int f) {
  // Sizes are checked before any byte is read, so the loops below stay inside the frame's rows.
  // Padding between the rows is not looked at.
  for (const RawPlane& p : RawPlanes(l, w, h)) {
    if (frame->GetRowSize(p.plane) != p.row_bytes || frame->GetHeight(p.plane) != p.rows) {
      return ::testing::AssertionFailure() << "plane " << p.plane << " has the wrong size";
    }
    const BYTE* data = frame->GetReadPtr(p.plane);
    for (int s = 0; s < p.rows; ++s) {
      // In a bottom-up frame of 6 rows, storage row 0 holds display row 5. The pattern is indexed
      // by display row, so a picture that was not turned over fails at its first differing byte.
      const int display = l.bottom_up ? p.rows - 1 - s : s;
      for (int b = 0; b < p.row_bytes; ++b) {
        const uint8_t want = PatternByte(seed, f, p.plane, display, b);
        const uint8_t got = data[long(frame->GetPitch(p.plane)) * s + b];
        if (got != want) {
          return ::testing::AssertionFailure()
                 << "frame " << f << " plane " << p.plane << " storage row " << s << " byte " << b
                 << ": " << int(got) << " instead of " << int(want);
        }
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------------------------
// LoadPlugin

TEST(LoadPlugin, LoadsTheLibraryAndReturnsItsDescription) {
  host::Environment env;
  host::RegisterBuiltins(env);
  // Fill the function table to its capacity, so that the plugin's registrations move it while
  // LoadPlugin is being called.
  auto nothing = [](AVSValue, void*, IScriptEnvironment*) { return AVSValue(); };
  // The loop ends when size equals capacity, so the next function added must make the table
  // allocate anew and move its entries.
  while (env.Functions().size() < env.Functions().capacity()) {
    env.AddFunction("Filler", "", nothing, nullptr);
  }
  // The name is written in lower case here and in mixed case further down; both must find the same
  // function.
  const AVSValue description = env.Call("loadplugin", {{QV_BUILD_DIR "/libQuadrivista.so", ""}});
  ASSERT_TRUE(description.IsString());
  EXPECT_STREQ(description.AsString(), "Pictoscopia  Plugin");
  EXPECT_TRUE(env.FunctionExists("AlbumPop"));
  // Functions stay in the order they were added, so the last one the plugin registers stands at
  // the end of the table, behind the fillers.
  EXPECT_EQ(env.Functions().back().name, "MAlbum");
  // A library that cannot be loaded must be reported with both the function's name and the path.
  EXPECT_TRUE(Mentions(ErrorOf([&] {
                         env.Call("LoadPlugin", {{"/no/such/plugin.so", ""}});
                       }),
                       {"LoadPlugin", "/no/such/plugin.so"}));
}

// ---------------------------------------------------------------------------------------------
// RawSource

TEST(RawSource, ReadsEveryPixelTypeBackInDisplayOrder) {
  auto env = NewEnvWithBuiltins();
  const int w = 12, h = 6, frames = 3;
  for (const PixelType& l : kPixelTypes) {
    SCOPED_TRACE(l.name);
    const std::string path = TempPath(std::string("round_trip.") + l.name);
    // The file has no header, so the number of frames has to come from its size: in RGB24 a 12x6
    // frame is 216 bytes and the file's 648 bytes make 3 frames.
    WriteFile(path, RawPattern(l, w, h, frames, 5));
    PClip clip = Make(*env, "RawSource", {{path.c_str(), ""}, {w, ""}, {h, ""}, {l.name, ""}});
    const VideoInfo& vi = clip->GetVideoInfo();
    EXPECT_EQ(vi.width, w);
    EXPECT_EQ(vi.height, h);
    EXPECT_EQ(vi.pixel_type, l.pixel_type);
    EXPECT_EQ(vi.num_frames, frames);
    EXPECT_EQ(vi.fps_numerator, 25u);
    EXPECT_EQ(vi.fps_denominator, 1u);
    EXPECT_FALSE(vi.HasAudio());
    // Frames are asked for out of order and one of them twice, so a reader that depended on its
    // last position would fail.
    for (int f : {2, 0, 1, 2})
      EXPECT_TRUE(HoldsRawFrame(l, w, h, clip->GetFrame(f, env.get()), 5, f));
    // Requests outside the clip get the nearest frame.
    EXPECT_TRUE(HoldsRawFrame(l, w, h, clip->GetFrame(-4, env.get()), 5, 0));
    EXPECT_TRUE(HoldsRawFrame(l, w, h, clip->GetFrame(frames + 10, env.get()), 5, frames - 1));
    std::remove(path.c_str());
  }
}

// Gives the arguments by name, in another order and in mixed case, and checks how the frame rate
// is derived from them.
TEST(RawSource, TakesItsSizeAndRateByName) {
  auto env = NewEnvWithBuiltins();
  const PixelType& l = kPixelTypes[3];
  const std::string path = TempPath("named.yv12");
  WriteFile(path, RawPattern(l, 8, 4, 2, 9));
  struct Case {
    // Arguments added to the call after the fixed ones; an empty list leaves the rate at its
    // default.
    std::vector<Arg> rate;
    unsigned num, den;
  };
  // Covers the default of 25, an explicit fraction, a decimal rate turned into a fraction (29.97
  // becomes 2997/100) and a fraction that is reduced (50/2 becomes 25/1).
  const Case kCases[] = {
      {{}, 25, 1},
      {{{30000, "fps"}, {1001, "fps_denominator"}}, 30000, 1001},
      {{{29.97, "fps"}}, 2997, 100},
      {{{50, "FPS"}, {2, "Fps_Denominator"}}, 25, 1},
  };
  for (const Case& k : kCases) {
    // Height stands before width on purpose. If names were ignored the picture would be 4 wide and
    // 8 high, which HoldsRawFrame detects by its row size.
    std::vector<Arg> args = {
        {path.c_str(), ""}, {"yv12", "pixel_type"}, {4, "height"}, {8, "width"}};
    args.insert(args.end(), k.rate.begin(), k.rate.end());
    PClip clip = Make(*env, "rawsource", args);
    EXPECT_EQ(clip->GetVideoInfo().fps_numerator, k.num);
    EXPECT_EQ(clip->GetVideoInfo().fps_denominator, k.den);
    EXPECT_TRUE(HoldsRawFrame(l, 8, 4, clip->GetFrame(1, env.get()), 9, 1));
  }
  std::remove(path.c_str());
}

TEST(RawSource, RejectsFilesAndArgumentsThatDoNotFit) {
  auto env = NewEnvWithBuiltins();
  const std::string partial = TempPath("partial.rgb24");  // 2.5 frames of 4x2 RGB24
  // 60 bytes against 24 a frame. The other cases reuse this file, because their arguments have to
  // be refused whatever the file holds.
  WriteFile(partial, Bytes(24 * 2 + 12, 1));
  const std::string empty = TempPath("empty.raw");
  WriteFile(empty, {});
  const std::string missing = TempPath("missing.raw");
  // Removes a file of that name left by an earlier run, so that opening it really fails.
  std::remove(missing.c_str());
  const std::string dir = testing::TempDir();

  // The whole message is compared, including the system's text for the error, so the cause of a
  // failed open must reach the user.
  EXPECT_EQ(ErrorOf([&] {
              Make(*env, "RawSource", {{missing.c_str(), ""}, {4, ""}, {2, ""}, {"RGB24", ""}});
            }),
            "RawSource: cannot open \"" + missing + "\": No such file or directory");
  struct Case {
    const char* what;
    std::vector<Arg> args;
    // The list does not own its strings; they live as long as the array that is filled in place
    // below. Building a Case elsewhere and copying it would leave the list pointing at destroyed
    // strings.
    std::initializer_list<std::string> mentions;
  };
  const Case kCases[] = {
      {"not whole frames",
       {{partial.c_str(), ""}, {4, ""}, {2, ""}, {"RGB24", ""}},
       {"RawSource", partial, "60 bytes", "whole number", "24 bytes"}},
      {"empty", {{empty.c_str(), ""}, {4, ""}, {2, ""}, {"RGB24", ""}}, {"RawSource", "empty"}},
      {"a directory",
       {{dir.c_str(), ""}, {4, ""}, {2, ""}, {"RGB24", ""}},
       {"RawSource", "cannot open", "directory"}},
      {"no width",
       {{partial.c_str(), ""}, {2, "height"}, {"RGB24", "pixel_type"}},
       {"RawSource", "width"}},
      {"no pixel type", {{partial.c_str(), ""}, {4, ""}, {2, ""}}, {"RawSource", "pixel_type"}},
      {"unknown pixel type",
       {{partial.c_str(), ""}, {4, ""}, {2, ""}, {"RGB48", ""}},
       {"RawSource", "RGB48", "RGB24, RGB32, YUY2, YV12, I420"}},
      {"odd width for YV12",
       {{partial.c_str(), ""}, {5, ""}, {2, ""}, {"YV12", ""}},
       {"RawSource", "YV12", "5x2"}},
      {"zero height",
       {{partial.c_str(), ""}, {4, ""}, {0, ""}, {"RGB24", ""}},
       {"RawSource", "4x0"}},
      {"zero rate",
       {{partial.c_str(), ""}, {4, ""}, {2, ""}, {"RGB24", ""}, {0, "fps"}},
       {"RawSource", "frame rate"}},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    // The error is expected from the creation of the clip, not from a later request for a frame.
    EXPECT_TRUE(Mentions(ErrorOf([&] { Make(*env, "RawSource", k.args); }), k.mentions));
  }
  std::remove(partial.c_str());
  std::remove(empty.c_str());
}

TEST(RawSource, ReadsFramesPastFourGigabytesOfASparseFile) {
  auto env = NewEnvWithBuiltins();
  const PixelType& l = kPixelTypes[4];  // I420 16x16: 384 bytes a frame
  // 5 GiB divided by 384 is 13981013, with one frame added, so the last frame starts at byte
  // 5368708992, above the 4294967296 that 32 bits can address. The shift is done in 64 bits
  // because 5 << 30 does not fit an int.
  const int64_t frame_bytes = 384, frames = (int64_t(5) << 30) / frame_bytes + 1;
  const std::string path = TempPath("sparse.i420");
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate sets the length without writing data, so the file reads as zeros and, where the file
  // system supports holes, takes up little disk space.
  ASSERT_EQ(::ftruncate(fd, off_t(frames * frame_bytes)), 0);
  const Bytes last = RawPattern(l, 16, 16, 1, 3);  // frame 0 of seed 3, put last
  ASSERT_EQ(::pwrite(fd, last.data(), last.size(), off_t((frames - 1) * frame_bytes)),
            ssize_t(last.size()));
  ::close(fd);

  PClip clip = Make(*env, "RawSource", {{path.c_str(), ""}, {16, ""}, {16, ""}, {"I420", ""}});
  EXPECT_EQ(clip->GetVideoInfo().num_frames, frames);
  // The clip's last frame is compared with pattern frame 0, since that is what was written there.
  // An offset cut to 32 bits would land in the zeros and fail.
  EXPECT_TRUE(HoldsRawFrame(l, 16, 16, clip->GetFrame(int(frames - 1), env.get()), 3, 0));
  // The frame before it also lies past 4 GiB but was not written, so it must be zeros; a read that
  // is off by a frame would show the pattern here.
  const Bytes zeros = FrameBytes(clip->GetVideoInfo(), clip->GetFrame(int(frames - 2), env.get()));
  EXPECT_EQ(zeros, Bytes(zeros.size(), 0));
  std::remove(path.c_str());
}

// Eight threads read one clip at the same time in different orders. A file position or buffer
// shared between the reads without care would mix up their frames.
TEST(RawSource, ServesManyThreadsAtOnce) {
  auto env = NewEnvWithBuiltins();
  const PixelType& l = kPixelTypes[1];
  const int w = 40, h = 24, frames = 30;
  const std::string path = TempPath("threads.rgb32");
  WriteFile(path, RawPattern(l, w, h, frames, 11));
  PClip clip = Make(*env, "RawSource", {{path.c_str(), ""}, {w, ""}, {h, ""}, {"RGB32", ""}});
  std::vector<Bytes> expected;
  {
    // The reference: each frame as FrameBytes lays it out, built from the pattern directly.
    for (int f = 0; f < frames; ++f) {
      Bytes b;
      for (int s = 0; s < h; ++s) {
        // RGB32 frames are stored bottom-up, so storage row s is built from display row h - 1 - s,
        // at 4 bytes a pixel.
        for (int x = 0; x < w * 4; ++x) b.push_back(PatternByte(11, f, PLANAR_Y, h - 1 - s, x));
      }
      expected.push_back(b);
    }
  }
  // The threads just count mismatches in an atomic; the one assertion is made after they have been
  // joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread has its own start and stride. Thread 0 walks 0, 1, 2 and so on, thread 1
        // takes 7, 10, 13, and thread 7 alternates between 19 and 4, so sequential, skipping and
        // repeated reads overlap.
        const int f = (i * (2 * t + 1) + t * 7) % frames;
        if (FrameBytes(clip->GetVideoInfo(), clip->GetFrame(f, env.get())) != expected[size_t(f)]) {
          ++wrong;
        }
      }
    });
  }
  // The threads hold references to the clip, the expected frames and the counter, so they must end
  // before the result is read and those go out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  std::remove(path.c_str());
}

// ---------------------------------------------------------------------------------------------
// Y4MSource

// A YUV4MPEG2 file: the header's tags after "YUV4MPEG2 ", frames of the pattern as planes
// (Y, U, V; U and V of chroma_w x chroma_h).
Bytes Y4m(const std::string& tags, int w, int h, int chroma_w, int chroma_h, int frames,
          uint32_t seed, const std::string& frame_tags = "") {
  // The tags are written as given and not checked against the sizes, which lets the refusal tests
  // write headers that contradict the frames. Chroma of 0x0 writes the Y plane alone.
  Bytes out;
  Append(&out, "YUV4MPEG2 " + tags + "\n");
  for (int f = 0; f < frames; ++f) {
    // frame_tags follows FRAME directly, so a caller has to supply the leading space, as in "
    // Ixyz".
    Append(&out, "FRAME" + frame_tags + "\n");
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) out.push_back(PatternByte(seed, f, PLANAR_Y, y, x));
    }
    for (int plane : {PLANAR_U, PLANAR_V}) {
      for (int y = 0; y < chroma_h; ++y) {
        for (int x = 0; x < chroma_w; ++x) out.push_back(PatternByte(seed, f, plane, y, x));
      }
    }
  }
  return out;
}

// Covers the spellings of 4:2:0, tags in another order, a doubled space, a missing C tag and a
// FRAME line with tags of its own. Just the It tag makes the top field first; Ib, Ip and no tag at
// all give false.
TEST(Y4MSource, Reads420AsYV12) {
  auto env = NewEnvWithBuiltins();
  struct Case {
    std::string tags, frame_tags;
    unsigned num, den;
    bool tff;
  };
  const Case kCases[] = {
      {"W8 H6 F30000:1001 It A1:1 C420mpeg2 XYSCSS=420MPEG2", "", 30000, 1001, true},
      {"W8 H6 F25:1 Ib C420jpeg", " Ixyz", 25, 1, false},
      {"C420paldv H6 W8 F50:2 Ip", "", 25, 1, false},
      {"W8 H6 F24:1 C420", "", 24, 1, false},
      {"W8  H6 F24:1", "", 24, 1, false},  // no C: 4:2:0
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.tags);
    const std::string path = TempPath("420.y4m");
    // 8x6 in 4:2:0 has chroma planes of 4x3, so each of the 3 frames is 72 bytes after its FRAME
    // line.
    WriteFile(path, Y4m(k.tags, 8, 6, 4, 3, 3, 21, k.frame_tags));
    PClip clip = Make(*env, "Y4MSource", {{path.c_str(), ""}});
    const VideoInfo& vi = clip->GetVideoInfo();
    EXPECT_EQ(vi.pixel_type, CS_YV12);
    EXPECT_EQ(vi.width, 8);
    EXPECT_EQ(vi.height, 6);
    EXPECT_EQ(vi.num_frames, 3);
    EXPECT_EQ(vi.fps_numerator, k.num);
    EXPECT_EQ(vi.fps_denominator, k.den);
    EXPECT_EQ(clip->GetParity(1), k.tff);
    for (int f : {1, 2, 0}) {
      // The file's planes are the raw YV12 layout: Y, then U, then V.
      EXPECT_TRUE(HoldsRawFrame(kPixelTypes[3], 8, 6, clip->GetFrame(f, env.get()), 21, f));
    }
    // A request past the end gets the last of the 3 frames, as with RawSource.
    EXPECT_TRUE(HoldsRawFrame(kPixelTypes[3], 8, 6, clip->GetFrame(7, env.get()), 21, 2));
    std::remove(path.c_str());
  }
}

TEST(Y4MSource, Packs422IntoYUY2) {
  auto env = NewEnvWithBuiltins();
  // Widths within one vector step, across several and with a tail, up to rows longer than the
  // file's planes are wide.
  const struct { int w, h; } kSizes[] = {{8, 3}, {2, 1}, {66, 5}, {130, 2}, {1030, 4}};
  for (const auto& size : kSizes) {
    const int w = size.w, h = size.h;
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    const std::string path = TempPath("422.y4m");
    // 4:2:2 halves the chroma across but not down, hence w / 2 by h. A row of 1030 pixels has 1030
    // luma bytes and 515 of each chroma in the file and becomes 2060 bytes packed.
    WriteFile(path, Y4m("W" + std::to_string(w) + " H" + std::to_string(h) + " F25:1 C422", w, h,
                        w / 2, h, 3, 4));
    PClip clip = Make(*env, "Y4MSource", {{path.c_str(), ""}});
    ASSERT_EQ(clip->GetVideoInfo().pixel_type, CS_YUY2);
    ASSERT_EQ(clip->GetVideoInfo().num_frames, 3);
    for (int f : {2, 0, 1}) {
      Bytes want;
      for (int y = 0; y < h; ++y) {
        // Two neighbouring pixels share one U and one V and are packed as Y, U, Y, V. A width of 2
        // is therefore one group of 4 bytes, the smallest row there is.
        for (int i = 0; i < w / 2; ++i) {
          want.push_back(PatternByte(4, f, PLANAR_Y, y, 2 * i));
          want.push_back(PatternByte(4, f, PLANAR_U, y, i));
          want.push_back(PatternByte(4, f, PLANAR_Y, y, 2 * i + 1));
          want.push_back(PatternByte(4, f, PLANAR_V, y, i));
        }
      }
      EXPECT_EQ(PlaneBytes(clip->GetFrame(f, env.get()), PLANAR_Y), want) << "frame " << f;
    }
    std::remove(path.c_str());
  }
}

#ifdef QV_HAVE_FFMPEG
// Files made by ffmpeg, as users make them: every frame is the frame ffmpeg reads from the file
// (4:2:2 as it packs it into yuyv422).
TEST(Y4MSource, ReadsWhatFfmpegWritesAsFfmpegReadsIt) {
  auto env = NewEnvWithBuiltins();
  const struct {
    // pix_fmt is what FFmpeg writes into the file and packed the layout in which it hashes the
    // frames again; it has to match the layout of the clip's frames.
    const char *pix_fmt, *size, *packed;
  } kFiles[] = {{"yuv422p", "1030x36", "yuyv422"},
                {"yuv422p", "320x240", "yuyv422"},
                {"yuv420p", "1030x36", "yuv420p"}};
  for (const auto& k : kFiles) {
    SCOPED_TRACE(testing::Message() << k.pix_fmt << " " << k.size);
    const std::string path = TempPath("ffmpeg.y4m");
    test::Ffmpeg({"-f", "lavfi", "-i", std::string("testsrc2=r=25:s=") + k.size, "-frames:v", "5",
                  "-pix_fmt", k.pix_fmt, "-f", "yuv4mpegpipe", path});
    const std::vector<std::string> want = test::FfmpegFrameMd5(path, k.packed);
    PClip clip = Make(*env, "Y4MSource", {{path.c_str(), ""}});
    const VideoInfo& vi = clip->GetVideoInfo();
    // Fatal, because the frame numbers used below index the list of hashes.
    ASSERT_EQ(size_t(vi.num_frames), want.size());
    for (int f : {4, 0, 2, 1, 3}) {
      EXPECT_EQ(test::FrameMd5(vi, clip->GetFrame(f, env.get())), want[size_t(f)]) << f;
    }
    std::remove(path.c_str());
  }
}
#endif

TEST(Y4MSource, RejectsBadHeadersAndFrames) {
  auto env = NewEnvWithBuiltins();
  // Two frames less one byte: frame 0 is complete, so the error has to name frame 1.
  Bytes cut = Y4m("W8 H6 F25:1", 8, 6, 4, 3, 2, 1);
  cut.resize(cut.size() - 1);
  // After one complete frame comes a line that is almost FRAME, so the reader must check the line
  // in front of each frame and not just the first.
  Bytes junk = Y4m("W8 H6 F25:1", 8, 6, 4, 3, 1, 1);
  Append(&junk, "FRAMX\n");
  struct Case {
    const char* what;
    Bytes content;
    std::initializer_list<std::string> mentions;
  };
  auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  // Where a case is about the header or a FRAME line, 72 filler bytes stand for one whole 8x6
  // frame, so the picture data is not what gets refused. The oversized pictures have no frame data
  // at all, so the size has to be refused before a frame is read; 32768x32768 in 4:2:2 would take
  // 2 GiB.
  const Case kCases[] = {
      {"no magic", text("MPEG2 W8 H6\nFRAME\n"), {"Y4MSource", "not a YUV4MPEG2"}},
      {"no header line end", text("YUV4MPEG2 W8 H6"), {"Y4MSource", "header line has no end"}},
      {"CR LF header",
       text("YUV4MPEG2 W8 H6 F25:1\r\nFRAME\r\n" + std::string(72, 'x')),
       {"Y4MSource", "ends in CR LF"}},
      {"long header",
       text("YUV4MPEG2 W8 H6 X" + std::string(70000, 'x') + "\nFRAME\n"),
       {"Y4MSource", "header line is longer than 65536 bytes"}},
      {"long FRAME line",
       text("YUV4MPEG2 W8 H6\nFRAME X" + std::string(5000, 'x') + "\n" + std::string(72, 'x')),
       {"Y4MSource", "frame 0", "FRAME line is longer than 4096 bytes"}},
      {"2x67108864",
       text("YUV4MPEG2 W2 H67108864\nFRAME\n"),
       {"Y4MSource", "frame too large (2×67108864)"}},
      {"40000 wide",
       text("YUV4MPEG2 W40000 H2\nFRAME\n"),
       {"Y4MSource", "frame too large (40000×2)"}},
      {"over 1 GiB",
       text("YUV4MPEG2 W32768 H32768 C422\nFRAME\n"),
       {"Y4MSource", "frame too large (32768×32768)"}},
      {"no width", Y4m("H6 F25:1", 8, 6, 4, 3, 1, 1), {"Y4MSource", "width"}},
      {"bad height", Y4m("W8 H-6 F25:1", 8, 6, 4, 3, 1, 1), {"Y4MSource", "H-6"}},
      {"bad rate", Y4m("W8 H6 F25:0", 8, 6, 4, 3, 1, 1), {"Y4MSource", "F25:0"}},
      {"4:4:4", Y4m("W8 H6 F25:1 C444", 8, 6, 8, 6, 1, 1), {"Y4MSource", "C444", "not supported"}},
      {"mono", Y4m("W8 H6 F25:1 Cmono", 8, 6, 0, 0, 1, 1), {"Y4MSource", "Cmono"}},
      {"10-bit", Y4m("W8 H6 F25:1 C420p10", 8, 6, 4, 3, 1, 1), {"Y4MSource", "C420p10"}},
      {"odd width", Y4m("W7 H6 F25:1", 7, 6, 3, 3, 1, 1), {"Y4MSource", "7x6"}},
      {"odd 4:2:0 height", Y4m("W8 H5 F25:1", 8, 5, 4, 3, 1, 1), {"Y4MSource", "8x5"}},
      {"odd 4:2:2 width", Y4m("W7 H5 F25:1 C422", 7, 5, 4, 5, 1, 1), {"Y4MSource", "7x5"}},
      {"no height", Y4m("W8 F25:1", 8, 6, 4, 3, 1, 1), {"Y4MSource", "height (H)"}},
      {"zero width", Y4m("W0 H6 F25:1", 8, 6, 4, 3, 1, 1), {"Y4MSource", "W0"}},
      {"rate without colon", Y4m("W8 H6 F25", 8, 6, 4, 3, 1, 1), {"Y4MSource", "F25"}},
      {"bad interlacing", Y4m("W8 H6 F25:1 Ix", 8, 6, 4, 3, 1, 1), {"Y4MSource", "Ix"}},
      {"cut short", cut, {"Y4MSource", "frame 1", "cut short"}},
      {"no FRAME", junk, {"Y4MSource", "frame 1", "FRAME"}},
      {"no frames", text("YUV4MPEG2 W8 H6 F25:1\n"), {"Y4MSource", "no frames"}},
  };
  const std::string path = TempPath("bad.y4m");
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    // Each case overwrites the same file; the clip of the case before was refused, so nothing is
    // still reading it.
    WriteFile(path, k.content);
    EXPECT_TRUE(Mentions(ErrorOf([&] {
                           Make(*env, "Y4MSource", {{path.c_str(), ""}});
                         }),
                         k.mentions));
  }
  std::remove(path.c_str());
}

// ---------------------------------------------------------------------------------------------
// WavSource

void Le(Bytes* out, uint32_t v, int bytes) {
  // Writes the low bytes of v with the lowest first, as RIFF files store numbers: 0x1234 in 2
  // bytes gives 34 12. With at most 4 bytes the shift stays within the 32 bits of v.
  for (int i = 0; i < bytes; ++i) out->push_back(uint8_t(v >> (8 * i)));
}

// One encoding of a WAVE file and the sample type the clip should have for it. Wav reads the tag,
// the bits and the extensible flag; the rest is for the test.
struct WavFormat {
  const char* what;
  uint16_t tag;  // 1 PCM, 3 float, or the sub-format of an extensible file
  int bits;
  bool extensible;
  int sample_type;  // 0: the file must be refused
};

// A RIFF WAVE file with an odd-sized chunk before the data and the given data bytes.
Bytes Wav(const WavFormat& f, int channels, int rate, const Bytes& data, uint32_t data_size) {
  // The fmt chunk is built first because its size stands before it in the file: 16 bytes for a
  // plain format and 40 for an extensible one.
  Bytes fmt;
  // The tag 0xFFFE marks an extensible format; the real tag then moves into the sub-format further
  // on.
  Le(&fmt, f.extensible ? 0xFFFE : f.tag, 2);
  Le(&fmt, uint32_t(channels), 2);
  Le(&fmt, uint32_t(rate), 4);
  Le(&fmt, uint32_t(rate * channels * f.bits / 8), 4);
  // The size of one sample of all channels, 4 bytes for 16-bit stereo. A reader can check it
  // against the channels and bits, and one refusal test changes it for that reason.
  Le(&fmt, uint32_t(channels * f.bits / 8), 2);
  Le(&fmt, uint32_t(f.bits), 2);
  if (f.extensible) {
    // 22 is the number of extension bytes that follow: 2 for the valid bits, 4 for the channel
    // mask, and 16 for the sub-format, made of the 2-byte tag and the 14-byte tail.
    Le(&fmt, 22, 2);
    Le(&fmt, uint32_t(f.bits), 2);
    Le(&fmt, 3, 4);
    Le(&fmt, f.tag, 2);
    const uint8_t tail[14] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    fmt.insert(fmt.end(), tail, tail + 14);
  }
  Bytes body;
  Append(&body, "WAVE");
  Append(&body, "fmt ");
  Le(&body, uint32_t(fmt.size()), 4);
  body.insert(body.end(), fmt.begin(), fmt.end());
  Append(&body, "LIST");
  // The size field says 5 and leaves out the pad byte, so a reader has to step over 6 bytes. One
  // that skips just 5 would look for the data chunk a byte too early.
  Le(&body, 5, 4);
  Append(&body, "INFO!");
  body.push_back(0);  // the pad byte of an odd-sized chunk
  Append(&body, "data");
  // The size is the caller's and may differ from the bytes that follow, which is how the test of
  // streamed files writes 0 or 0xFFFFFFFF.
  Le(&body, data_size, 4);
  body.insert(body.end(), data.begin(), data.end());
  Bytes out;
  Append(&out, "RIFF");
  // The RIFF size counts what comes after its own 8-byte header, beginning with "WAVE".
  Le(&out, uint32_t(body.size()), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Writes arbitrary bytes as samples and expects the same bytes back, so a conversion of any kind
// would show, also for floats. Each format is tried plain and extensible, with one and with three
// channels.
TEST(WavSource, ReadsEverySupportedFormatExactly) {
  auto env = NewEnvWithBuiltins();
  const WavFormat kFormats[] = {
      {"PCM 8", 1, 8, false, SAMPLE_INT8},          {"PCM 16", 1, 16, false, SAMPLE_INT16},
      {"PCM 24", 1, 24, false, SAMPLE_INT24},       {"PCM 32", 1, 32, false, SAMPLE_INT32},
      {"float 32", 3, 32, false, SAMPLE_FLOAT},     {"extensible 8", 1, 8, true, SAMPLE_INT8},
      {"extensible 16", 1, 16, true, SAMPLE_INT16}, {"extensible 24", 1, 24, true, SAMPLE_INT24},
      {"extensible 32", 1, 32, true, SAMPLE_INT32}, {"extensible float", 3, 32, true, SAMPLE_FLOAT},
  };
  const std::string path = TempPath("formats.wav");
  for (const WavFormat& f : kFormats) {
    for (int channels : {1, 3}) {
      SCOPED_TRACE(std::string(f.what) + ", channels " + std::to_string(channels));
      // A block is one sample of all channels: three channels at 24 bits make 9 bytes, a size that
      // is not a power of two.
      const int samples = 101, block = channels * f.bits / 8;
      Bytes data;
      for (int s = 0; s < samples; ++s) {
        for (int b = 0; b < block; ++b) data.push_back(PatternAudioByte(8, s, b));
      }
      WriteFile(path, Wav(f, channels, 8000, data, uint32_t(data.size())));
      PClip clip = Make(*env, "WavSource", {{path.c_str(), ""}});
      const VideoInfo& vi = clip->GetVideoInfo();
      EXPECT_FALSE(vi.HasVideo());
      EXPECT_EQ(vi.sample_type, f.sample_type);
      EXPECT_EQ(vi.nchannels, channels);
      EXPECT_EQ(vi.audio_samples_per_second, 8000);
      EXPECT_EQ(vi.num_audio_samples, samples);
      EXPECT_EQ(Audio(clip, 0, samples), data);
      // In pieces of 7, each read on its own.
      Bytes pieces;
      // 101 samples make 14 pieces of 7 and a last one of 3, so the final read has to be cut to
      // what is left.
      for (int s = 0; s < samples; s += 7) {
        const Bytes part = Audio(clip, s, std::min(7, samples - s));
        pieces.insert(pieces.end(), part.begin(), part.end());
      }
      EXPECT_EQ(pieces, data);
      // Before and after the samples: silence, 128 for unsigned 8-bit.
      const uint8_t silence = f.bits == 8 ? 128 : 0;
      // The one request below starts 5 samples early and runs 9 past the end, 5 + 101 + 9 = 115
      // samples, so it must join silence, data and silence in a single read.
      Bytes around(size_t(5 * block), silence);
      around.insert(around.end(), data.begin(), data.end());
      around.insert(around.end(), size_t(9 * block), silence);
      EXPECT_EQ(Audio(clip, -5, samples + 14), around);
      // A read that lies wholly behind the end touches no data and still has to fill its buffer.
      EXPECT_EQ(Audio(clip, samples + 100, 3), Bytes(size_t(3 * block), silence));
    }
  }
  std::remove(path.c_str());
}

TEST(WavSource, AStreamedFileWithoutItsSizeRunsToTheEnd) {
  auto env = NewEnvWithBuiltins();
  const WavFormat pcm16 = {"PCM 16", 1, 16, false, SAMPLE_INT16};
  const std::string path = TempPath("streamed.wav");
  for (uint32_t size : {0u, 0xFFFFFFFFu}) {
    // Both sizes stand for an unknown length, so the data runs to the end of the file: 203 bytes
    // at 4 a sample make 50 samples, and the 3 left over are dropped.
    WriteFile(path, Wav(pcm16, 2, 44100, Bytes(4 * 50 + 3, 7), size));  // 50 samples, 3 over
    PClip clip = Make(*env, "WavSource", {{path.c_str(), ""}});
    EXPECT_EQ(clip->GetVideoInfo().num_audio_samples, 50);
  }
  std::remove(path.c_str());
}

// Builds a file for each way a header can be unusable and expects the message to name the format
// or the part at fault. Some are correct files with a single byte changed.
TEST(WavSource, RefusesWhatItCannotRead) {
  auto env = NewEnvWithBuiltins();
  const Bytes data(64, 0);
  // A RIFF file whose body is just the word WAVE: it passes as the right kind of file but has no
  // chunks.
  Bytes no_data;
  Append(&no_data, "RIFF");
  Le(&no_data, 4, 4);
  Append(&no_data, "WAVE");
  Bytes bad_guid = Wav({"", 1, 16, true, 0}, 2, 8000, data, 64);
  // The byte lies behind the 12-byte RIFF header, the 8-byte chunk header, 24 bytes of format
  // fields and the 2-byte tag. The tag still says PCM, so a reader that looks at the tag alone
  // would accept the file.
  bad_guid[12 + 8 + 24 + 2] ^= 1;  // a byte of the GUID's tail
  Bytes bad_block = Wav({"", 1, 16, false, 0}, 2, 8000, data, 64);
  // This is the low byte of the block size, 12 bytes into the format. It becomes 3 where 2
  // channels of 16 bits need 4.
  bad_block[12 + 8 + 12] = 3;
  struct Case {
    const char* what;
    Bytes content;
    std::initializer_list<std::string> mentions;
  };
  const Case kCases[] = {
      {"not RIFF", Bytes(64, 'x'), {"WavSource", "not a RIFF WAVE"}},
      {"ADPCM", Wav({"", 2, 4, false, 0}, 1, 8000, data, 64), {"WavSource", "0x0002"}},
      {"12-bit PCM", Wav({"", 1, 12, false, 0}, 2, 8000, data, 64), {"WavSource", "12-bit"}},
      {"64-bit float", Wav({"", 3, 64, false, 0}, 1, 8000, data, 64), {"WavSource", "64-bit"}},
      {"extensible ADPCM", Wav({"", 2, 16, true, 0}, 1, 8000, data, 64), {"WavSource", "0x0002"}},
      {"unknown sub-format", bad_guid, {"WavSource", "sub-format"}},
      {"block size", bad_block, {"WavSource", "inconsistent"}},
      {"no chunks", no_data, {"WavSource", "fmt "}},
  };
  const std::string path = TempPath("bad.wav");
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    WriteFile(path, k.content);
    EXPECT_TRUE(Mentions(ErrorOf([&] {
                           Make(*env, "WavSource", {{path.c_str(), ""}});
                         }),
                         k.mentions));
  }
  // A file that cannot be opened is reported with its path and the system's reason, as RawSource
  // does.
  EXPECT_TRUE(Mentions(ErrorOf([&] {
                         Make(*env, "WavSource", {{"/no/such.wav", ""}});
                       }),
                       {"WavSource: cannot open \"/no/such.wav\": No such file or directory"}));
  std::remove(path.c_str());
}

// ---------------------------------------------------------------------------------------------
// AudioDub, Trim and parity

// 25 fps video of distinct frames, and 1000 Hz mono 16-bit audio whose sample s holds s: 40
// samples a frame.
struct DubFixture {
  // env is declared before the clips, so it is destroyed after them. The paths must also stand
  // before the constructor's body, which uses them.
  std::unique_ptr<host::Environment> env = NewEnvWithBuiltins();
  // Every fixture in a process uses the same two paths, so just one may exist at a time.
  std::string video_path = TempPath("dub.yv12"), audio_path = TempPath("dub.wav");
  PClip video, dubbed;

  // The defaults give 20 frames, 800 samples of picture time, so audio_samples decides whether the
  // sound ends early, with the picture or late.
  explicit DubFixture(int audio_samples, int frames = 20) {
    WriteFile(video_path, RawPattern(kPixelTypes[3], 8, 4, frames, 2));
    Bytes data;
    // Each sample holds its own index, so a sample read from a clip tells where in the source it
    // came from. Two bytes hold indexes up to 65535.
    for (int s = 0; s < audio_samples; ++s) Le(&data, uint32_t(s), 2);
    WriteFile(audio_path, Wav({"", 1, 16, false, 0}, 1, 1000, data, uint32_t(data.size())));
    video = Make(*env, "RawSource", {{video_path.c_str(), ""}, {8, ""}, {4, ""}, {"YV12", ""}});
    dubbed = Make(*env, "AudioDub",
                  {{video, ""}, {Make(*env, "WavSource", {{audio_path.c_str(), ""}}), ""}});
  }
  // Runs before the clips are destroyed, so the files lose their names while the sources may still
  // have them open, which POSIX allows.
  ~DubFixture() {
    std::remove(video_path.c_str());
    std::remove(audio_path.c_str());
  }
  PClip Trim(int first, int last) {
    return Make(*env, "Trim", {{dubbed, ""}, {first, ""}, {last, ""}});
  }
};

// Samples whose values are first, first + 1, ... (-1 for silence).
Bytes Ramp(std::initializer_list<std::pair<int, int>> runs) {
  Bytes out;
  for (auto [value, count] : runs) {
    // A run with a negative value writes zeros, so {990, 10}, {-1, 10} is the samples 990 to 999
    // followed by 10 of silence.
    for (int i = 0; i < count; ++i) Le(&out, value < 0 ? 0 : uint32_t(value + i), 2);
  }
  return out;
}

TEST(AudioDubTrim, AudioDubTakesPicturesFromOneClipAndSoundFromTheOther) {
  // 1000 samples last 25 frames and the picture just 20, which shows that AudioDub keeps the whole
  // sound and does not cut it to the picture.
  DubFixture fx(1000);
  const VideoInfo& vi = fx.dubbed->GetVideoInfo();
  EXPECT_EQ(vi.width, 8);
  EXPECT_EQ(vi.num_frames, 20);
  EXPECT_EQ(vi.audio_samples_per_second, 1000);
  EXPECT_EQ(vi.nchannels, 1);
  EXPECT_EQ(vi.sample_type, SAMPLE_INT16);
  EXPECT_EQ(vi.num_audio_samples, 1000);
  // Compares the frame objects and not their bytes: AudioDub has to pass on the frame it gets.
  // This relies on the source returning the same object when asked again for frame 3.
  EXPECT_EQ(fx.dubbed->GetFrame(3, fx.env.get()).get(), fx.video->GetFrame(3, fx.env.get()).get());
  // Samples 1000 to 1009 lie behind the end of the sound and must read as silence.
  EXPECT_EQ(Audio(fx.dubbed, 990, 20), Ramp({{990, 10}, {-1, 10}}));
  // The second clip comes from RawSource and has no sound, so there is nothing to take from it.
  EXPECT_TRUE(Mentions(ErrorOf([&] {
                         Make(*fx.env, "AudioDub", {{fx.video, ""}, {fx.video, ""}});
                       }),
                       {"AudioDub", "no audio"}));
}

TEST(AudioDubTrim, TrimKeepsItsFramesAndTheirSound) {
  struct Case {
    int first, last;
    int audio_samples;  // of the source, which has 20 frames (800 samples of picture time)
    int frames, first_frame;
    int64_t samples;
  };
  // The sound follows the frames at 40 samples each: Trim(5, 9) keeps 5 frames and 200 samples.
  // With just 300 samples in the source it starts at 200 and 100 are left. Trim(3, -4) keeps
  // frames 3 to 6, which is 160 samples, and Trim(0, 0) keeps all the frames and all 500 samples.
  const Case kCases[] = {
      {5, 9, 1000, 5, 5, 200},   {15, 0, 1000, 5, 15, 200},  // last 0: to the end
      {3, -4, 1000, 4, 3, 160},                              // negative: a frame count
      {18, 40, 1000, 2, 18, 80},                             // beyond the end: to the end
      {-3, 1, 1000, 2, 0, 80},   {5, 9, 300, 5, 5, 100},     // the sound ends early
      {0, 0, 500, 20, 0, 500},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE("Trim(" + std::to_string(k.first) + ", " + std::to_string(k.last) + ") of " +
                 std::to_string(k.audio_samples) + " samples");
    DubFixture fx(k.audio_samples);
    PClip t = fx.Trim(k.first, k.last);
    const VideoInfo& vi = t->GetVideoInfo();
    EXPECT_EQ(vi.num_frames, k.frames);
    EXPECT_EQ(vi.num_audio_samples, k.samples);
    for (int n = 0; n < k.frames; ++n) {
      EXPECT_TRUE(
          HoldsRawFrame(kPixelTypes[3], 8, 4, t->GetFrame(n, fx.env.get()), 2, k.first_frame + n));
    }
    // A request past the trimmed end gets the last frame of the range, not the next one of the
    // source.
    EXPECT_TRUE(HoldsRawFrame(kPixelTypes[3], 8, 4, t->GetFrame(k.frames + 3, fx.env.get()), 2,
                              k.first_frame + k.frames - 1));
    // The first sample of the range, which is also its value, since each sample holds its own
    // index.
    const int start = k.first_frame * 40;
    EXPECT_EQ(Audio(t, 0, k.samples), Ramp({{start, int(k.samples)}}));
    // Before its start the trimmed clip is silent even where the source has sound, so Trim may not
    // just shift the request and pass it on.
    EXPECT_EQ(Audio(t, -5, 10), Ramp({{-1, 5}, {start, 5}}));
    // The same at the other end: two samples from the range, then silence, although the source
    // often continues there.
    EXPECT_EQ(Audio(t, k.samples - 2, 6), Ramp({{start + int(k.samples) - 2, 2}, {-1, 4}}));
  }
}

TEST(AudioDubTrim, TrimRefusesARangeWithNoFrames) {
  DubFixture fx(100);
  // The source ends at frame 19, so a range that starts at 25 has nothing to show. Trim(6, 4) ends
  // before it starts and is refused as well.
  EXPECT_TRUE(Mentions(ErrorOf([&] { fx.Trim(25, 30); }), {"Trim", "25"}));
  EXPECT_TRUE(Mentions(ErrorOf([&] { fx.Trim(6, 4); }), {"Trim"}));
}

TEST(Parity, AssumeFunctionsFixEachFramesParity) {
  auto env = NewEnvWithBuiltins();
  PClip blank = Make(*env, "BlankClip", {{10, "length"}, {16, "width"}, {8, "height"}});
  struct Case {
    const char* function;
    int image_type;
    // The parity expected of odd and of even frame numbers. They differ just for the field-based
    // clip, whose frames alternate.
    bool odd, even;
  };
  const Case kCases[] = {
      {"AssumeTFF", IT_TFF, true, true},
      {"AssumeBFF", IT_BFF, false, false},
      {"AssumeFieldBased", IT_FIELDBASED, true, false},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.function);
    PClip clip = Make(*env, k.function, {{blank, ""}});
    EXPECT_EQ(clip->GetVideoInfo().image_type, k.image_type);
    for (int n = 0; n < 10; ++n) EXPECT_EQ(clip->GetParity(n), n % 2 ? k.odd : k.even) << n;
    // A later call replaces an earlier one's parity.
    PClip again = Make(*env, "AssumeTFF", {{clip, ""}});
    EXPECT_TRUE(again->GetVideoInfo().IsTFF());
    EXPECT_FALSE(again->GetVideoInfo().IsBFF());
    // Frame 2 is even and had parity false after AssumeBFF and AssumeFieldBased, so true here
    // proves that the later call won.
    EXPECT_TRUE(again->GetParity(2));
  }
  // Trim moves the parity with the frames: frame 0 of Trim(1, 0) is frame 1.
  PClip fields = Make(*env, "AssumeFieldBased", {{blank, ""}});
  PClip trimmed = Make(*env, "Trim", {{fields, ""}, {1, ""}, {0, ""}});
  // One frame is dropped and 9 remain. The new frame 0 is the old frame 1, whose parity is true,
  // so even numbers are now the true ones.
  for (int n = 0; n < 9; ++n) EXPECT_EQ(trimmed->GetParity(n), n % 2 == 0) << n;
}

// ---------------------------------------------------------------------------------------------
// BlankClip, ColorBars, TestClip

// BT.601 in limited range, written the obvious way: the YUV bytes of an $RRGGBB colour.
std::array<int, 3> Yuv601(uint32_t rgb) {
  // A second way to the same values, kept free of the host's own conversion. For red, y is 76.2
  // and luma 16 + 219 * 76.2 / 255 = 81.5, with a little less before rounding, which gives 81.
  const double r = (rgb >> 16) & 255, g = (rgb >> 8) & 255, b = rgb & 255;
  const double y = 0.299 * r + 0.587 * g + 0.114 * b;
  // The divisors bring the colour differences to a range of -0.5 to 0.5: 1.772 is 2 * (1 - 0.114)
  // and 1.402 is 2 * (1 - 0.299). Saturated red then reaches 128 + 112 = 240 in V.
  return {int(std::lround(16 + 219 * y / 255)), int(std::lround(128 + 224 * (b - y) / 1.772 / 255)),
          int(std::lround(128 + 224 * (r - y) / 1.402 / 255))};
}

// The bytes every pixel of a plane holds, as a repeating unit of its row.
Bytes Unit(int pixel_type, int plane, uint32_t argb) {
  // RGB is stored with blue first, and alpha appears just in the 32-bit format. The YUY2 unit
  // covers two pixels, so rows built from it need an even width; a planar unit is a single byte.
  const uint8_t a = uint8_t(argb >> 24), r = uint8_t(argb >> 16), g = uint8_t(argb >> 8),
                b = uint8_t(argb);
  const auto yuv = Yuv601(argb & 0xFFFFFF);
  const uint8_t y = uint8_t(yuv[0]), u = uint8_t(yuv[1]), v = uint8_t(yuv[2]);
  switch (pixel_type) {
    case CS_BGR24: return {b, g, r};
    case CS_BGR32: return {b, g, r, a};
    case CS_YUY2: return {y, u, y, v};
    default: return {plane == PLANAR_Y ? y : plane == PLANAR_U ? u : v};
  }
}

TEST(BlankClip, HasTheDefaultsScriptsKnow) {
  auto env = NewEnvWithBuiltins();
  PClip clip = Make(*env, "BlankClip", {});
  const VideoInfo& vi = clip->GetVideoInfo();
  EXPECT_EQ(vi.width, 640);
  EXPECT_EQ(vi.height, 480);
  EXPECT_EQ(vi.pixel_type, CS_BGR32);
  EXPECT_EQ(vi.num_frames, 240);
  EXPECT_EQ(vi.fps_numerator, 24u);
  EXPECT_EQ(vi.fps_denominator, 1u);
  EXPECT_EQ(vi.audio_samples_per_second, 44100);
  EXPECT_EQ(vi.nchannels, 1);
  EXPECT_EQ(vi.sample_type, SAMPLE_INT16);
  // 240 frames at 24 a second last 10 seconds, at 44100 samples each.
  EXPECT_EQ(vi.num_audio_samples, 441000);
  const Bytes frame = FrameBytes(vi, clip->GetFrame(100, env.get()));
  // Every byte is zero, so the default black has an alpha of 0 too.
  EXPECT_EQ(frame, Bytes(frame.size(), 0));
  // Positional arguments after the (absent) template clip.
  PClip positional = Make(*env, "BlankClip", {{10, ""}, {32, ""}, {16, ""}, {"YUY2", ""}});
  EXPECT_EQ(positional->GetVideoInfo().num_frames, 10);
  EXPECT_EQ(positional->GetVideoInfo().width, 32);
  EXPECT_EQ(positional->GetVideoInfo().height, 16);
  EXPECT_EQ(positional->GetVideoInfo().pixel_type, CS_YUY2);
}

TEST(BlankClip, PaintsItsColourInEveryPixelType) {
  auto env = NewEnvWithBuiltins();
  // One of the colours carries an alpha of 0x80, which must reach RGB32 and be ignored by the
  // other formats.
  const uint32_t kColors[] = {0x000000, 0xFFFFFF,   0xFF0000, 0x00FF00,
                              0x0000FF, 0x80FF8040, 0x336699};
  for (const PixelType& l : kPixelTypes) {
    for (uint32_t color : kColors) {
      SCOPED_TRACE(std::string(l.name) + " color " + std::to_string(color));
      PClip clip = Make(*env, "BlankClip",
                        {{1, "length"},
                         {10, "width"},
                         {6, "height"},
                         {l.name, "pixel_type"},
                         {int(color), "color"}});
      PVideoFrame f = clip->GetFrame(0, env.get());
      for (int plane : PlanesOf(clip->GetVideoInfo())) {
        const Bytes unit = Unit(l.pixel_type, plane, color);
        Bytes want;
        // Units are added until the plane's size is reached. The plane has to be a whole number of
        // units, or want would come out longer and the comparison fail; 10 pixels of YUY2 are 5
        // units.
        while (want.size() < PlaneBytes(f, plane).size())
          want.insert(want.end(), unit.begin(), unit.end());
        EXPECT_EQ(PlaneBytes(f, plane), want) << "plane " << plane;
      }
    }
  }
  // Hand-checked values of the conversion: red, green, blue, white.
  EXPECT_EQ(Yuv601(0xFF0000), (std::array<int, 3>{81, 90, 240}));
  // These keep the reference itself in check, so an error in Yuv601 cannot hide behind the same
  // error in the host.
  EXPECT_EQ(Yuv601(0x00FF00), (std::array<int, 3>{145, 54, 34}));
  EXPECT_EQ(Yuv601(0x0000FF), (std::array<int, 3>{41, 240, 110}));
  EXPECT_EQ(Yuv601(0xFFFFFF), (std::array<int, 3>{235, 128, 128}));
}

TEST(BlankClip, TakesATemplateClipsPropertiesAndOverridesWhatIsGiven) {
  auto env = NewEnvWithBuiltins();
  // The template differs from BlankClip's defaults in size, pixel type, rate, length and sound, so
  // a property that was not taken over shows up.
  PClip bars = Make(*env, "ColorBars", {{32, ""}, {16, ""}, {"YUY2", ""}});
  PClip copy = Make(*env, "BlankClip", {{bars, ""}, {7, "length"}});
  const VideoInfo& vi = copy->GetVideoInfo();
  EXPECT_EQ(vi.width, 32);
  EXPECT_EQ(vi.height, 16);
  EXPECT_EQ(vi.pixel_type, CS_YUY2);
  EXPECT_EQ(vi.num_frames, 7);
  EXPECT_EQ(vi.fps_numerator, 30000u);
  EXPECT_EQ(vi.fps_denominator, 1001u);
  EXPECT_EQ(vi.audio_samples_per_second, 48000);
  EXPECT_EQ(vi.nchannels, 2);
  // The sound's length is worked out anew from the 7 frames, about 11211 samples at 48000 Hz, and
  // not copied from the much longer template.
  EXPECT_EQ(vi.num_audio_samples, vi.AudioSamplesFromFrames(7));
  EXPECT_EQ(Audio(copy, 0, 100), Bytes(400, 0));

  PClip changed = Make(*env, "BlankClip",
                       {{bars, ""}, {"RGB24", "pixel_type"}, {25, "fps"}, {0, "audio_rate"}});
  EXPECT_EQ(changed->GetVideoInfo().pixel_type, CS_BGR24);
  // The length is kept as a number of frames, so with a rate of 25 the clip lasts longer than the
  // template and still has 17982 frames.
  EXPECT_EQ(changed->GetVideoInfo().num_frames, 17982);
  EXPECT_EQ(changed->GetVideoInfo().fps_numerator, 25u);
  EXPECT_EQ(changed->GetVideoInfo().fps_denominator, 1u);
  // An audio_rate of 0 asks for a clip without sound, even though the template has some.
  EXPECT_FALSE(changed->GetVideoInfo().HasAudio());
}

TEST(BlankClip, AudioIsSilenceInEachSampleType) {
  auto env = NewEnvWithBuiltins();
  struct Case {
    const char* name;
    int sample_type, bytes;
    uint8_t silence;
  };
  const Case kCases[] = {{"8bit", SAMPLE_INT8, 1, 128},
                         {"16bit", SAMPLE_INT16, 2, 0},
                         {"24bit", SAMPLE_INT24, 3, 0},
                         {"32bit", SAMPLE_INT32, 4, 0},
                         {"float", SAMPLE_FLOAT, 4, 0}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    PClip clip = Make(*env, "BlankClip",
                      {{25, "length"},
                       {25, "fps"},
                       {16, "width"},
                       {16, "height"},
                       {8000, "audio_rate"},
                       {2, "channels"},
                       {k.name, "sample_type"}});
    const VideoInfo& vi = clip->GetVideoInfo();
    EXPECT_EQ(vi.sample_type, k.sample_type);
    EXPECT_EQ(vi.num_audio_samples, 8000);
    // The request begins 10 samples early and ends 10 late, so the silence outside the clip must
    // have the same value as inside. Unsigned 8-bit silence is the middle of the range, 128.
    EXPECT_EQ(Audio(clip, -10, 8020), Bytes(size_t(8020 * 2 * k.bytes), k.silence));
  }
  // Unknown names and a length of 0 must be refused with the value or the argument named, instead
  // of falling back to a default.
  EXPECT_TRUE(Mentions(ErrorOf([&] {
                         Make(*env, "BlankClip", {{"12bit", "sample_type"}});
                       }),
                       {"BlankClip", "12bit"}));
  EXPECT_TRUE(Mentions(ErrorOf([&] {
                         Make(*env, "BlankClip", {{"NV12", "pixel_type"}});
                       }),
                       {"BlankClip", "NV12"}));
  EXPECT_TRUE(Mentions(ErrorOf([&] {
                         Make(*env, "BlankClip", {{0, "length"}});
                       }),
                       {"BlankClip", "length"}));
}

// Sign changes of channel 0 of 16-bit audio.
int Crossings(const Bytes& audio, int channels) {
  // Counts how often the sign flips, about twice for each cycle of a tone, so half the count over
  // one second is its frequency. A sample of 0 counts as positive.
  int n = 0;
  int16_t prev = 0;
  for (size_t i = 0; i + 1 < audio.size(); i += size_t(2 * channels)) {
    int16_t s;
    // The bytes are copied into the integer, as the buffer is typed as bytes and should not be
    // read through an int16_t pointer.
    std::memcpy(&s, &audio[i], 2);
    // The first sample has none before it, so it is left out; prev starts at 0 and would otherwise
    // add a crossing for a negative start.
    if (i && ((prev < 0) != (s < 0))) ++n;
    prev = s;
  }
  return n;
}

TEST(ColorBars, ShowsBarsAndPlaysA440HzTone) {
  auto env = NewEnvWithBuiltins();
  PClip bars = Make(*env, "ColorBars", {});
  const VideoInfo& vi = bars->GetVideoInfo();
  EXPECT_EQ(vi.width, 640);
  EXPECT_EQ(vi.height, 480);
  EXPECT_EQ(vi.pixel_type, CS_BGR32);
  EXPECT_EQ(vi.fps_numerator, 30000u);
  EXPECT_EQ(vi.fps_denominator, 1001u);
  EXPECT_EQ(vi.num_frames, 17982);
  EXPECT_EQ(vi.audio_samples_per_second, 48000);
  EXPECT_EQ(vi.nchannels, 2);
  EXPECT_EQ(vi.sample_type, SAMPLE_INT16);
  // Reads one second from a minute into the clip, so the tone has to hold its pitch away from the
  // start as well.
  const Bytes second = Audio(bars, 48000 * 60, 48000);
  // 440 cycles cross zero 880 times; where the second begins and ends in the wave may change that
  // by a crossing or so.
  EXPECT_NEAR(Crossings(second, 2), 880, 2);
  // A stereo sample has 4 bytes, two for each channel, so bytes 0 and 1 are compared with 2 and 3.
  for (size_t i = 0; i < second.size(); i += 4) {  // both channels alike
    ASSERT_EQ(second[i], second[i + 2]);
    ASSERT_EQ(second[i + 1], second[i + 3]);
  }

  // The seven upper bars, left to right, at 75%: grey, yellow, cyan, green, magenta, red, blue.
  const uint32_t kBars[] = {0xBFBFBF, 0xBFBF00, 0x00BFBF, 0x00BF00, 0xBF00BF, 0xBF0000, 0x0000BF};
  PVideoFrame f = bars->GetFrame(0, env.get());
  const BYTE* top_row = f->GetReadPtr() + long(f->GetPitch()) * (vi.height - 1);  // bottom-up
  for (int i = 0; i < 7; ++i) {
    // Takes the middle of each seventh of the width, pixel 45 for the first bar and 594 for the
    // last, so a bar edge rounded by a pixel does not matter.
    const BYTE* px = top_row + 4 * (640 * (2 * i + 1) / 14);
    EXPECT_EQ(uint32_t(px[2] << 16 | px[1] << 8 | px[0]), kBars[i]) << "bar " << i;
  }
  // In every pixel type the top left is the 75% grey bar: 191 in RGB, luma 180 in YUV.
  for (const PixelType& l : kPixelTypes) {
    SCOPED_TRACE(l.name);
    PClip c = Make(*env, "ColorBars", {{64, "width"}, {48, "height"}, {l.name, "pixel_type"}});
    EXPECT_EQ(c->GetVideoInfo().pixel_type, l.pixel_type);
    PVideoFrame g = c->GetFrame(0, env.get());
    // In the bottom-up formats the top row is the last one stored, row 47 of 48; the others store
    // it first.
    const BYTE* p = g->GetReadPtr() + (l.bottom_up ? long(g->GetPitch()) * 47 : 0);
    // Grey has equal blue, green and red, so three bytes are checked in RGB. YUY2 and the planar
    // formats start with luma: 16 + 219 * 191 / 255 = 180.
    for (int b = 0; b < (l.bottom_up ? 3 : 1); ++b) EXPECT_EQ(p[b], l.bottom_up ? 191 : 180);
  }
  // Every pixel of the bottom row is painted at a width where the three steps below, at and
  // above black end a pixel short of the last black bar (720 * 5 / 7 + 720 * 3 / 21 = 616, one
  // less than 720 * 6 / 7): from x = 617 on, and at 616, black (19).
  PClip wide = Make(*env, "ColorBars", {{720, "width"}, {480, "height"}});
  // Asking twice matters because a pixel left unpainted might hold the right value by chance in a
  // new buffer.
  for (int round = 0; round < 2; ++round) {  // the second frame in a recycled buffer
    PVideoFrame w = wide->GetFrame(round, env.get());
    const BYTE* bottom = w->GetReadPtr();  // bottom-up: the first stored row
    for (const int x : {615, 616, 617, 719}) {
      const BYTE* px = bottom + 4 * x;
      const uint32_t rgb = uint32_t(px[2] << 16 | px[1] << 8 | px[0]);
      // x 615 is the last pixel of the step above black, 29, and the black after it is 19.
      EXPECT_EQ(rgb, x == 615 ? 0x1D1D1Du : 0x131313u) << "x " << x;
    }
  }
}

TEST(TestClip, MovesShowsItsSeedAndIsTheSameEachTime) {
  auto env = NewEnvWithBuiltins();
  PClip clip = Make(*env, "TestClip", {});
  const VideoInfo& vi = clip->GetVideoInfo();
  EXPECT_EQ(vi.width, 640);
  EXPECT_EQ(vi.height, 480);
  EXPECT_EQ(vi.pixel_type, CS_YV12);
  EXPECT_EQ(vi.num_frames, 240);
  EXPECT_EQ(vi.fps_numerator, 25u);
  EXPECT_EQ(vi.audio_samples_per_second, 48000);
  EXPECT_EQ(vi.nchannels, 2);
  EXPECT_EQ(vi.sample_type, SAMPLE_INT16);

  // Every frame differs from the next, in many pixels (motion, not noise).
  auto differing = [&](const PClip& c, int a, int b) {
    // Counts the bytes that differ between two frames of the clip, over all the planes.
    const Bytes x = FrameBytes(c->GetVideoInfo(), c->GetFrame(a, env.get()));
    const Bytes y = FrameBytes(c->GetVideoInfo(), c->GetFrame(b, env.get()));
    int n = 0;
    for (size_t i = 0; i < x.size(); ++i) n += x[i] != y[i];
    return n;
  };
  // 500 of a frame's 460800 bytes is a low bar, but more than a change confined to a few pixels
  // would reach.
  for (int n = 0; n < 70; ++n) EXPECT_GT(differing(clip, n, n + 1), 500) << n;
  // A second clip of the same arguments draws the same frames.
  PClip again = Make(*env, "TestClip", {});
  EXPECT_EQ(FrameBytes(vi, clip->GetFrame(37, env.get())),
            FrameBytes(vi, again->GetFrame(37, env.get())));
  // Another seed another background and another pitch.
  PClip other = Make(*env, "TestClip", {{1, "seed"}});
  // The first U byte lies in the top left corner, where the background shows, so a new seed has to
  // change its colour.
  EXPECT_NE(other->GetFrame(0, env.get())->GetReadPtr(PLANAR_U)[0],
            clip->GetFrame(0, env.get())->GetReadPtr(PLANAR_U)[0]);
  // Each count covers one second, so a difference of more than 20 crossings is more than 10 Hz.
  // The two lower bounds rule out silence, which has no crossings.
  const int a = Crossings(Audio(clip, 0, 48000), 2), b = Crossings(Audio(other, 0, 48000), 2);
  EXPECT_GT(a, 100);
  EXPECT_GT(b, 100);
  EXPECT_GT(std::abs(a - b), 20);
}

TEST(TestClip, DrawsInEveryPixelTypeTheRightWayUp) {
  auto env = NewEnvWithBuiltins();
  for (const PixelType& l : kPixelTypes) {
    SCOPED_TRACE(l.name);
    PClip clip = Make(*env, "TestClip",
                      {{l.name, "pixel_type"},
                       {96, "width"},
                       {64, "height"},
                       {12, "length"},
                       {"8bit", "sample_type"}});
    EXPECT_EQ(clip->GetVideoInfo().pixel_type, l.pixel_type);
    EXPECT_EQ(clip->GetVideoInfo().sample_type, SAMPLE_INT8);
    PVideoFrame f = clip->GetFrame(0, env.get());
    // The background darkens towards the bottom: compare display rows 2 and 52 at x = 2,
    // left of the number and above the progress strip.
    auto luma = [&](int display_row) {
      // With 64 rows stored bottom-up, display row 2 is storage row 61.
      const int row = l.bottom_up ? 63 - display_row : display_row;
      const BYTE* p = f->GetReadPtr() + long(f->GetPitch()) * row + 2 * l.bytes_per_pixel;
      // For RGB the sum of the three colour bytes serves as brightness; in the other formats the
      // first byte of a pixel at an even x is its luma.
      return l.bottom_up ? p[0] + p[1] + p[2] : p[0];
    };
    EXPECT_GT(luma(2), luma(52));
  }
}

}  // namespace
}  // namespace qv::test

namespace qv {
namespace {

// Every byte of every plane's rows (not the padding).
std::vector<uint8_t> PlaneBytes(const VideoInfo& vi, const PVideoFrame& f) {
  // Rows are copied one by one without their padding, whose content is undefined and may differ
  // between two frames that are otherwise equal.
  std::vector<uint8_t> out;
  for (const int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    // A packed frame has everything in the first plane, so the loop stops before it asks for U and
    // V.
    if (plane != PLANAR_Y && !vi.IsPlanar()) break;
    for (int y = 0; y < f->GetHeight(plane); ++y) {
      const BYTE* row = f->GetReadPtr(plane) + long(f->GetPitch(plane)) * y;
      out.insert(out.end(), row, row + f->GetRowSize(plane));
    }
  }
  return out;
}

TEST(FillRects, PaintsWhatFillRectPaintsOneRectangleAfterAnother) {
  // Rectangles overlapping in every way, odd corners and sizes, partly or wholly outside the
  // frame, empty, and of colours whose packed patterns differ in every byte.
  host::Environment env;
  // A fixed start makes the rectangles the same in every run, so a failure can be repeated.
  uint32_t state = 12345;
  // Gives a number from lo to hi, both included, so next(-2, 13) has 16 possible values. The
  // unsigned state wraps round by design, and its low 8 bits are dropped because they repeat
  // quickly in a generator of this kind.
  auto next = [&](int lo, int hi) {
    state = state * 1103515245u + 12345u;
    return lo + int((state >> 8) % uint32_t(hi - lo + 1));
  };
  for (const test::PixelType& type : test::kPixelTypes) {
    SCOPED_TRACE(type.name);
    // Formats that share chroma between pixels need an even width. The RGB ones get 37, so that a
    // row does not end on a round number of pixels.
    const int width = type.planar || type.pixel_type == CS_YUY2 ? 38 : 37, height = 26;
    const VideoInfo vi = test::MakeVideoInfo(type.pixel_type, width, height, 1);
    const host::PixelFormat& format = *host::PixelFormatOf(type.pixel_type);
    std::vector<host::ColorRect> rects;
    for (int i = 0; i < 300; ++i) {
      const uint32_t rgb = uint32_t(next(0, 0xFFFFFF)) | uint32_t(next(0, 255)) << 24;
      // Positions reach from 10 before the frame to 2 past it and sizes start at -2, so some
      // rectangles are cut at an edge, some lie outside and some have a zero or negative size,
      // which both functions must treat alike.
      rects.push_back({next(-10, width + 2), next(-10, height + 2), next(-2, width / 2),
                       next(-2, height / 2), host::ColorFromRgb(rgb)});
    }
    // These are wider or taller than the frame and must be cut at both ends, leaving exactly one
    // row and one column.
    rects.push_back({-5, 3, width + 10, 1, host::ColorFromRgb(0xFF102030)});   // one whole row
    rects.push_back({3, -5, 1, height + 10, host::ColorFromRgb(0xFF405060)});  // one column
    // No rectangles must leave the frame as it was; one and seven are short lists, and the last
    // count takes all 302.
    for (const size_t count : {size_t(0), size_t(1), size_t(7), rects.size()}) {
      SCOPED_TRACE(testing::Message() << count << " rectangles");
      PVideoFrame expected = env.NewVideoFrame(vi), painted = env.NewVideoFrame(vi);
      for (VideoFrame* f : {expected.get(), painted.get()}) {
        for (const int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
          if (plane != PLANAR_Y && !vi.IsPlanar()) break;
          for (int y = 0; y < f->GetHeight(plane); ++y) {
            // New frames may hold anything, so both get the same bytes first. Pixels that no
            // rectangle covers then agree, and one painted by mistake stands out.
            std::memset(f->GetWritePtr(plane) + long(f->GetPitch(plane)) * y, 0x5A,
                        size_t(f->GetRowSize(plane)));
          }
        }
      }
      // The reference paints in list order, so where rectangles overlap the later one wins.
      // FillRects has to give the same result however it goes about the list.
      for (size_t i = 0; i < count; ++i) {
        const host::ColorRect& r = rects[i];
        host::FillRect(format, expected.get(), r.x, r.y, r.w, r.h, r.color);
      }
      host::FillRects(format, painted.get(), rects.data(), count);
      // The vectors are compared inside EXPECT_TRUE so that a failure does not print the bytes of
      // both frames.
      EXPECT_TRUE(PlaneBytes(vi, painted) == PlaneBytes(vi, expected));
    }
  }
}

}  // namespace
}  // namespace qv
