// The quadrivista command end to end: scripts in, frames, audio, parity and properties out,
// and every failure with its message and exit status. Expected bytes come from small plain
// references in this file (the raw and y4m layouts, WAVE files written by hand).
#include "testing/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/builtins/builtins.h"
#include "host/core/environment.h"
#include "host/render/render.h"
#include "testing/pixel_types.h"
#include "testing/support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const char kCommand[] = QV_BUILD_DIR "/quadrivista";

// ---- Running the command --------------------------------------------------------------------

using Result = test::CommandRun;

// Runs the command with args; input goes to its standard input. With stop_after, standard
// output is closed after that many bytes have been read (a consumer like `head -c`).
Result RunCommand(const std::vector<std::string>& args, const std::string& input = "",
                  const std::string& cwd = "", size_t stop_after = SIZE_MAX) {
  test::CommandOptions options;
  options.input = input;
  options.cwd = cwd;
  options.stop_after = stop_after;
  return test::RunQuadrivista(args, options);
}

// How many frames a many-threaded render takes: frames, or QV_PARALLEL_FRAMES when that is
// smaller (the ThreadSanitizer build sets it).
int ParallelFrames(int frames) {
  const char* limit = std::getenv("QV_PARALLEL_FRAMES");
  return limit && std::atoi(limit) > 0 ? std::min(frames, std::atoi(limit)) : frames;
}

struct TempDir : test::TempDir {
  TempDir() : test::TempDir("qv_command") {}
};

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
Bytes ToBytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}
Bytes Slice(const Bytes& b, size_t from, size_t size) {
  return Bytes(b.begin() + long(from), b.begin() + long(from + size));
}
void Append(Bytes* to, const Bytes& more) {
  to->insert(to->end(), more.begin(), more.end());
}

// ---- Plain references of the layouts ----------------------------------------------------------

using test::kPixelTypes;
using test::PixelType;

size_t RawFrameSize(const PixelType& p, int w, int h) {
  return p.planar ? size_t(w) * h * 3 / 2 : size_t(w) * h * p.bytes_per_pixel;
}

// A raw file whose every byte depends on frame, plane offset, row and column, so that a flipped,
// shifted or swapped copy shows.
Bytes PatternRaw(const PixelType& p, int w, int h, int frames) {
  Bytes out;
  const size_t size = RawFrameSize(p, w, h);
  for (int f = 0; f < frames; ++f) {
    for (size_t i = 0; i < size; ++i) out.push_back(uint8_t(f * 37 + i * 11 + (i / 7) * 3 + 5));
  }
  return out;
}

// The YUV4MPEG2 stream of raw YV12/I420 or YUY2 frames: header, then per frame "FRAME\n" and
// the Y, U and V planes; YUY2 is split into a full Y plane and half-width U and V planes.
Bytes Y4mOf(const PixelType& p, int w, int h, const std::string& rate, const Bytes& raw) {
  Bytes out = ToBytes("YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " F" + rate +
                      " Ip A0:0 " + (p.planar ? "C420mpeg2" : "C422") + "\n");
  const size_t size = RawFrameSize(p, w, h);
  for (size_t at = 0; at < raw.size(); at += size) {
    Append(&out, ToBytes("FRAME\n"));
    if (p.planar) {
      Append(&out, Slice(raw, at, size));
      continue;
    }
    Bytes y, u, v;
    for (size_t i = 0; i < size; i += 4) {
      y.push_back(raw[at + i]);
      u.push_back(raw[at + i + 1]);
      y.push_back(raw[at + i + 2]);
      v.push_back(raw[at + i + 3]);
    }
    Append(&out, y);
    Append(&out, u);
    Append(&out, v);
  }
  return out;
}

// ---- WAVE files by hand -------------------------------------------------------------------------

void Le(Bytes* b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b->push_back(uint8_t(v >> (8 * i)));
}

// A WAVE file: format tag 1 (PCM) or 3 (float), or WAVE_FORMAT_EXTENSIBLE carrying it.
Bytes WaveFile(int channels, int rate, int bits, bool is_float, bool extensible,
               const Bytes& data) {
  Bytes fmt;
  const int tag = is_float ? 3 : 1;
  const int block = channels * bits / 8;
  Le(&fmt, extensible ? 0xFFFE : tag, 2);
  Le(&fmt, channels, 2);
  Le(&fmt, rate, 4);
  Le(&fmt, uint64_t(rate) * block, 4);
  Le(&fmt, block, 2);
  Le(&fmt, bits, 2);
  if (extensible) {
    Le(&fmt, 22, 2);
    Le(&fmt, bits, 2);
    Le(&fmt, 0, 4);
    Le(&fmt, tag, 4);
    const uint8_t guid_rest[] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    fmt.insert(fmt.end(), guid_rest, guid_rest + 12);
  }
  Bytes out = ToBytes("RIFF");
  Le(&out, 4 + 8 + fmt.size() + 8 + data.size() + (data.size() & 1), 4);
  Append(&out, ToBytes("WAVEfmt "));
  Le(&out, fmt.size(), 4);
  Append(&out, fmt);
  Append(&out, ToBytes("data"));
  Le(&out, data.size(), 4);
  Append(&out, data);
  if (data.size() & 1) out.push_back(0);
  return out;
}

struct WaveInfo {
  int tag = 0;  // the format tag, or for WAVE_FORMAT_EXTENSIBLE the sub-format's
  bool extensible = false;
  int channels = 0, rate = 0, bits = 0, block = 0;
  Bytes data;
};

uint32_t Get(const Bytes& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint32_t(b.at(at + size_t(i))) << (8 * i);
  return v;
}

// Reads the chunks of a WAVE file plainly.
WaveInfo ParseWave(const Bytes& b) {
  WaveInfo w;
  EXPECT_GE(b.size(), 12u);
  if (b.size() < 12) return w;
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 12), "WAVE");
  EXPECT_EQ(Get(b, 4, 4), b.size() - 8) << "RIFF size";
  for (size_t at = 12; at + 8 <= b.size();) {
    const std::string id(b.begin() + long(at), b.begin() + long(at) + 4);
    const uint32_t size = Get(b, at + 4, 4);
    const size_t body = at + 8;
    if (id == "fmt ") {
      w.tag = int(Get(b, body, 2));
      w.channels = int(Get(b, body + 2, 2));
      w.rate = int(Get(b, body + 4, 4));
      w.block = int(Get(b, body + 12, 2));
      w.bits = int(Get(b, body + 14, 2));
      EXPECT_EQ(Get(b, body + 8, 4), uint32_t(w.rate * w.block)) << "bytes per second";
      if (w.tag == 0xFFFE) {
        w.extensible = true;
        w.tag = int(Get(b, body + 24, 4));
      }
    } else if (id == "data") {
      w.data = Slice(b, body, std::min<size_t>(size, b.size() - body));
    }
    at = body + size + (size & 1);
  }
  return w;
}

Bytes PatternAudio(size_t bytes) {
  Bytes out(bytes);
  for (size_t i = 0; i < bytes; ++i) out[i] = uint8_t(i * 13 + (i >> 9) * 7 + 1);
  return out;
}

// ---- Tests ------------------------------------------------------------------------------------

class Command : public ::testing::Test {
 protected:
  // Writes the script to s.avs in the temporary directory and runs the command on it.
  Result Script(const std::string& text, std::vector<std::string> args = {}) {
    WriteFile(dir_ / "s.avs", text);
    args.push_back(dir_ / "s.avs");
    return RunCommand(args, "", dir_.path());
  }
  std::string At(const std::string& name) const { return dir_ / name; }

  TempDir dir_;
};

// A contact sheet written alone asks only for the frames it shows: it is the same picture as
// the sheet written beside an output that takes every frame, from any first frame.
TEST_F(Command, SheetAloneIsTheSheetOfTheWholeRender) {
  const std::string script = "ColorBars(320, 240).ConvertToYV12().Trim(0, 59).ShowFrameNumber()\n";
  for (const char* start : {"0", "3"}) {
    SCOPED_TRACE(start);
    Result r = Script(script, {"-y", "--start", start, "--every", "7", "--sheet", At("alone.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Script(script, {"-y", "--start", start, "--every", "7", "--sheet", At("beside.png"), "-o",
                        At("all.y4m")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GT(ReadBytes(At("alone.png")).size(), 1000u);
    EXPECT_TRUE(ReadBytes(At("alone.png")) == ReadBytes(At("beside.png")));
  }
}

// Frames of plain sources against their raw bytes.
TEST_F(Command, BlankClipColoursInEveryPixelType) {
  struct Case {
    const char* pixel_type;
    const char* color;
    std::vector<uint8_t> unit;  // bytes of one pixel (packed) or of Y, U, V (planar)
  };
  const Case cases[] = {
      {"RGB24", "color=$102030", {0x30, 0x20, 0x10}},
      {"RGB32", "color=$80102030", {0x30, 0x20, 0x10, 0x80}},
      // Limited-range luma 126 is 110/219 of white: 128 in RGB.
      {"RGB24", "color_yuv=$7E8080", {0x80, 0x80, 0x80}},
      {"RGB32", "color_yuv=$EB8080", {0xFF, 0xFF, 0xFF, 0x00}},
      {"YUY2", "color_yuv=$508090", {0x50, 0x80, 0x50, 0x90}},
      {"YV12", "color_yuv=$508090", {0x50, 0x80, 0x90}},
      {"I420", "color_yuv=$508090", {0x50, 0x80, 0x90}},
  };
  const int w = 8, h = 4, frames = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pixel_type);
    const Result r = Script(std::string("BlankClip(length=3, width=8, height=4, pixel_type=\"") +
                                c.pixel_type + "\", " + c.color + ")\n",
                            {"-y", "-o", At("out.raw"), "--no-progress"});
    ASSERT_EQ(r.status, 0) << r.err;
    Bytes frame;
    if (std::string(c.pixel_type) == "YV12" || std::string(c.pixel_type) == "I420") {
      frame.assign(size_t(w * h), c.unit[0]);
      frame.insert(frame.end(), size_t(w * h / 4), c.unit[1]);
      frame.insert(frame.end(), size_t(w * h / 4), c.unit[2]);
    } else {
      const size_t pixels = std::string(c.pixel_type) == "YUY2" ? w * h / 2 : w * h;
      for (size_t i = 0; i < pixels; ++i) Append(&frame, c.unit);
    }
    Bytes expected;
    for (int f = 0; f < frames; ++f) Append(&expected, frame);
    EXPECT_EQ(ReadBytes(At("out.raw")), expected);
  }
}

// Raw output goes round trip through RawSource in every pixel type, whole or in part.
TEST_F(Command, RawRoundTripAndRanges) {
  const int w = 12, h = 6, frames = 5;
  for (const PixelType& p : kPixelTypes) {
    SCOPED_TRACE(p.name);
    const Bytes raw = PatternRaw(p, w, h, frames);
    const size_t size = RawFrameSize(p, w, h);
    WriteBytes(At("in.raw"), raw);
    const std::string source =
        std::string("RawSource(\"in.raw\", 12, 6, \"") + p.name + "\", fps=30)\n";
    struct Case {
      std::string script;
      std::vector<std::string> args;
      int first, count;
    };
    const Case cases[] = {
        {source, {}, 0, frames},
        {source, {"--start", "1", "--end", "3"}, 1, 3},
        {source, {"--start", "4"}, 4, 1},
        {source, {"--end", "0"}, 0, 1},
        {source + "Trim(2, 3)\n", {}, 2, 2},
        {source + "Trim(last, 1, 4)\n", {"--start", "1", "--end", "2"}, 2, 2},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.script);
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"-y", "-o", At("out.raw")});
      const Result r = Script(c.script, args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(ReadBytes(At("out.raw")),
                Slice(raw, size * size_t(c.first), size * size_t(c.count)));
    }
    // --format raw wins over the extension.
    const Result r = Script(source, {"-y", "-o", At("out.y4m"), "--format", "raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadBytes(At("out.y4m")), raw);
  }
}

// RGB is stored bottom-up inside the host: the first raw row must be the top row of the
// picture, which is the last row in storage.
TEST_F(Command, RawSourceStoresTheTopRowLast) {
  const int w = 4, h = 3;
  for (const PixelType& p : kPixelTypes) {
    if (!p.bottom_up) continue;
    SCOPED_TRACE(p.name);
    const Bytes raw = PatternRaw(p, w, h, 1);
    WriteBytes(At("in.raw"), raw);
    host::Environment env;
    host::RegisterBuiltins(env);
    const std::string path = At("in.raw");
    AVSValue clip = env.Call("RawSource", {{AVSValue(path.c_str()), ""},
                                           {AVSValue(w), ""},
                                           {AVSValue(h), ""},
                                           {AVSValue(p.name), ""}});
    PVideoFrame f = clip.AsClip()->GetFrame(0, &env);
    const size_t row = size_t(w * p.bytes_per_pixel);
    for (int y = 0; y < h; ++y) {
      const BYTE* stored = f->GetReadPtr() + long(f->GetPitch()) * (h - 1 - y);
      EXPECT_EQ(Bytes(stored, stored + row), Slice(raw, row * size_t(y), row)) << "row " << y;
    }
  }
}

TEST_F(Command, Y4mOutputAndRoundTrip) {
  const int w = 16, h = 8, frames = 3;
  for (const PixelType& p : kPixelTypes) {
    if (p.bottom_up) continue;
    SCOPED_TRACE(p.name);
    const Bytes raw = PatternRaw(p, w, h, frames);
    WriteBytes(At("in.raw"), raw);
    const std::string source = std::string("RawSource(\"in.raw\", 16, 8, \"") + p.name +
                               "\", fps=30000, fps_denominator=1001)\n";
    Result r = Script(source, {"-y", "-o", At("out.y4m")});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes y4m = ReadBytes(At("out.y4m"));
    EXPECT_EQ(y4m, Y4mOf(p, w, h, "30000:1001", raw));
    // Standard output is y4m unless told otherwise.
    r = Script(source, {"-o", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ToBytes(r.out), y4m);
    r = Script(source, {"-o", "-", "--format", "raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ToBytes(r.out), raw);
    // Back in through Y4MSource (4:2:0 comes back as YV12, 4:2:2 as YUY2) and out as raw.
    r = Script("Y4MSource(\"out.y4m\")\n", {"-y", "-o", At("back.raw")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadBytes(At("back.raw")), raw);
  }
}

// Frames whose rows are long enough to be written from the frame itself, mixed with short
// rows that are copied, frames of more rows than one system call takes, and a YUY2 frame
// larger than the output buffer: the bytes in the file and through a pipe are the frames'.
TEST_F(Command, LargeFramesAsY4mAndRaw) {
  struct Size {
    const char* pixels;
    int w, h;
  };
  const Size sizes[] = {{"YV12", 1000, 4},   {"I420", 1100, 4},   {"YV12", 512, 1100},
                        {"YUY2", 300, 4},    {"YUY2", 1024, 512}, {"RGB24", 200, 4},
                        {"RGB32", 200, 1100}};
  for (const Size& s : sizes) {
    const PixelType& p =
        *std::find_if(std::begin(kPixelTypes), std::end(kPixelTypes),
                      [&](const PixelType& k) { return std::string(k.name) == s.pixels; });
    SCOPED_TRACE(testing::Message() << p.name << " " << s.w << "x" << s.h);
    const Bytes raw = PatternRaw(p, s.w, s.h, 3);
    WriteBytes(At("in.raw"), raw);
    const std::string source = "RawSource(\"in.raw\", " + std::to_string(s.w) + ", " +
                               std::to_string(s.h) + ", \"" + p.name + "\", fps=30)\n";
    Result r = Script(source, {"-y", "-o", At("out.raw")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadBytes(At("out.raw")) == raw);
    if (p.bottom_up) continue;
    const Bytes y4m = Y4mOf(p, s.w, s.h, "30:1", raw);
    r = Script(source, {"-y", "-o", At("out.y4m")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadBytes(At("out.y4m")) == y4m);
    r = Script(source, {"-o", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ToBytes(r.out) == y4m);
  }
}

// YUY2 is split into planes on the threads that render, many frames at once: at every thread
// count the stream is the frames split, in order, to a file and through a pipe. Frames of a
// megabyte and more are split with stores that go past the cache.
TEST_F(Command, Yuy2AsY4mAtAnyThreadCount) {
  const PixelType& p =
      *std::find_if(std::begin(kPixelTypes), std::end(kPixelTypes),
                    [](const PixelType& k) { return k.name == std::string("YUY2"); });
  struct Size {
    int w, h, frames;
  };
  for (const Size size : {Size{1024, 24, 40}, Size{1024, 512, 6}}) {
    const std::string dims = std::to_string(size.w) + ", " + std::to_string(size.h);
    const Bytes raw = PatternRaw(p, size.w, size.h, size.frames);
    WriteBytes(At("in.raw"), raw);
    const Bytes y4m = Y4mOf(p, size.w, size.h, "30:1", raw);
    const std::string source = "RawSource(\"in.raw\", " + dims + ", \"YUY2\", fps=30)\n";
    for (const char* threads : {"1", "2", "3", "16"}) {
      SCOPED_TRACE(testing::Message() << dims << ", " << threads << " threads");
      Result r = Script(source, {"-y", "-o", At("out.y4m"), "--threads", threads});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(ReadBytes(At("out.y4m")) == y4m);
      r = Script(source, {"-o", "-", "--threads", threads});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(ToBytes(r.out) == y4m);
    }
  }
}

TEST_F(Command, RgbAsY4mIsRefusedWithAPointerToRaw) {
  for (const char* type : {"RGB24", "RGB32"}) {
    SCOPED_TRACE(type);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-o", At("out.y4m")}, {"-o", "-"}, {"-o", At("out.bin"), "--format", "y4m"}}) {
      const Result r = Script(
          std::string("BlankClip(length=2, width=8, height=8, pixel_type=\"") + type + "\")\n",
          args);
      EXPECT_EQ(r.status, 2);
      EXPECT_NE(r.err.find("--format raw"), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(fs::exists(At("out.y4m")));
      EXPECT_FALSE(fs::exists(At("out.bin")));
    }
  }
}

// Parity for every frame of the range, against the rule of each function.
TEST_F(Command, Parity) {
  struct Case {
    const char* script;
    std::vector<std::string> args;
    int first, last;
    std::function<bool(int)> tff;
  };
  const std::string src = "BlankClip(length=8, width=8, height=8)";
  const Case cases[] = {
      {"AssumeTFF()", {}, 0, 7, [](int) { return true; }},
      {"AssumeBFF()", {}, 0, 7, [](int) { return false; }},
      {"AssumeFieldBased()", {}, 0, 7, [](int n) { return n % 2 == 1; }},
      {"AssumeFieldBased()",
       {"--start", "3", "--end", "6"},
       3,
       6,
       [](int n) { return n % 2 == 1; }},
      {"AssumeTFF().AssumeBFF()", {"--start", "5"}, 5, 7, [](int) { return false; }},
      {"AssumeFieldBased().Trim(1, 4)", {}, 0, 3, [](int n) { return (n + 1) % 2 == 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::vector<std::string> args = c.args;
    args.push_back("--parity");
    const Result r = Script(src + "." + c.script + "\n", args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected;
    for (int n = c.first; n <= c.last; ++n) {
      expected += std::to_string(n) + (c.tff(n) ? " tff\n" : " bff\n");
    }
    EXPECT_EQ(r.out, expected);
  }
}

// The y4m header's interlacing tag follows the clip's field order, and FFmpeg reads the same
// order back.
TEST_F(Command, Y4mHeaderCarriesTheFieldOrder) {
  struct Case {
    const char* pixel_type;
    const char* then;         // what the script does to the clip
    const char* header;       // the file's first line
    const char* field_order;  // as ffprobe reports it
  };
  const Case cases[] = {
      {"YV12", "", "YUV4MPEG2 W8 H8 F25:1 Ip A0:0 C420mpeg2", "progressive"},
      {"YV12", ".AssumeTFF()", "YUV4MPEG2 W8 H8 F25:1 It A0:0 C420mpeg2", "tt"},
      {"YV12", ".AssumeBFF()", "YUV4MPEG2 W8 H8 F25:1 Ib A0:0 C420mpeg2", "bb"},
      {"YUY2", ".AssumeBFF()", "YUV4MPEG2 W8 H8 F25:1 Ib A0:0 C422", "bb"},
      {"YV12", ".AssumeTFF().AssumeBFF()", "YUV4MPEG2 W8 H8 F25:1 Ib A0:0 C420mpeg2", "bb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pixel_type) + c.then);
    const Result r = Script(std::string("BlankClip(length=2, width=8, height=8, fps=25, ") +
                                "pixel_type=\"" + c.pixel_type + "\")" + c.then + "\n",
                            {"-o", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.header);
    WriteFile(At("fields.y4m"), r.out);
    const Result probe = test::RunProgram(
        "ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=field_order",
                    "-of", "default=nw=1:nk=1", At("fields.y4m")});
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.out, std::string(c.field_order) + "\n");
  }
}

TEST_F(Command, Info) {
  Result r = Script(
      "BlankClip(length=7, width=16, height=8, pixel_type=\"YUY2\", fps=30000, "
      "fps_denominator=1001, audio_rate=22050, channels=3, sample_type=\"24bit\")\n",
      {"--info"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "width: 16\nheight: 8\nframes: 7\nfps: 30000/1001\n"
            "duration: 00:00:00.234 (0.234 s)\npixel_type: YUY2\n"
            "sar: 1:1 (not given: square)\nfield_order: progressive\n"
            "matrix: Rec601\nrange: limited\nprimaries: smpte170m\ntransfer: smpte170m\n"
            "chroma_location: left\naudio_rate: 22050\nchannels: "
            "3\nsample_type: int24\naudio_samples: " +
                std::to_string(int64_t(7) * 22050 * 1001 / 30000) + "\n");
  WriteBytes(At("in.raw"), Bytes(size_t(8 * 4 * 3 / 2 * 2)));
  r = Script("RawSource(\"in.raw\", 8, 4, \"I420\", fps=50)\n", {"--info"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "width: 8\nheight: 4\nframes: 2\nfps: 50/1\nduration: 00:00:00.040 (0.040 s)\n"
            "pixel_type: I420\nsar: 1:1 (not given: square)\nfield_order: progressive\n"
            "matrix: Rec601\nrange: limited\nprimaries: smpte170m\ntransfer: smpte170m\n"
            "chroma_location: left\naudio: none\n");
}

// WAVE output in each sample format: the samples as the source holds them, and a header that
// says what they are.
TEST_F(Command, AudioInEverySampleFormat) {
  struct Case {
    int channels, bits;
    bool is_float, extensible_in;
    const char* sample_type;
  };
  const Case cases[] = {
      {1, 8, false, false, "int8"},   {2, 16, false, false, "int16"}, {2, 24, false, true, "int24"},
      {2, 32, false, false, "int32"}, {2, 32, true, false, "float"},  {6, 16, false, true, "int16"},
      {1, 24, false, false, "int24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sample_type) + " x" + std::to_string(c.channels));
    const int samples = 1001;  // odd, so that 8-bit mono and 24-bit mono need a pad byte
    const Bytes data = PatternAudio(size_t(samples) * c.channels * c.bits / 8);
    WriteBytes(At("in.wav"), WaveFile(c.channels, 8000, c.bits, c.is_float, c.extensible_in, data));
    Result r = Script("WavSource(\"in.wav\")\n", {"--info"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("sample_type: ") + c.sample_type + "\n"), std::string::npos)
        << r.out;
    r = Script("WavSource(\"in.wav\")\n", {"-y", "--audio", At("out.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes out = ReadBytes(At("out.wav"));
    const WaveInfo w = ParseWave(out);
    EXPECT_EQ(w.tag, c.is_float ? 3 : 1);
    EXPECT_EQ(w.extensible, c.channels > 2 || c.bits > 16);
    EXPECT_EQ(w.channels, c.channels);
    EXPECT_EQ(w.rate, 8000);
    EXPECT_EQ(w.bits, c.bits);
    EXPECT_EQ(w.block, c.channels * c.bits / 8);
    EXPECT_EQ(w.data, data);
    EXPECT_EQ(out.size() % 2, 0u);
  }
}

// The bytes do not depend on the size of the audio requests.
TEST_F(Command, AudioChunkDoesNotChangeTheBytes) {
  const std::string scripts[] = {
      "TestClip(length=12, width=16, height=16, seed=3)\n",
      "TestClip(length=12, width=16, height=16, seed=3, sample_type=\"float\", channels=3, "
      "audio_rate=44100, fps=30000, fps_denominator=1001)\n",
      "a = TestClip(length=40, width=16, height=16, seed=1)\n"
      "b = TestClip(length=40, width=16, height=16, seed=2)\n"
      "PopUp(a, b, 5, 30, 3, 4)\n",
  };
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    for (const std::vector<std::string>& range :
         std::vector<std::vector<std::string>>{{}, {"--start", "3", "--end", "9"}}) {
      std::vector<std::string> args = range;
      args.insert(args.end(), {"-y", "--audio", At("ref.wav")});
      Result r = Script(script, args);
      ASSERT_EQ(r.status, 0) << r.err;
      const Bytes reference = ReadBytes(At("ref.wav"));
      ASSERT_GT(reference.size(), 44u);
      for (const char* chunk : {"1", "7", "4096"}) {
        std::vector<std::string> more = range;
        more.insert(more.end(), {"-y", "--audio", At("out.wav"), "--audio-chunk", chunk});
        r = Script(script, more);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadBytes(At("out.wav")), reference) << "--audio-chunk " << chunk;
      }
    }
  }
}

// With a frame range the audio covers AudioSamplesFromFrames(start) up to
// AudioSamplesFromFrames(end + 1) - 1; past the source's end it is silence.
TEST_F(Command, AudioOfAFrameRange) {
  const int rate = 44100, channels = 2;
  const int64_t samples = 20000;
  const Bytes data = PatternAudio(size_t(samples) * channels * 2);
  WriteBytes(At("in.wav"), WaveFile(channels, rate, 16, false, false, data));
  const std::string script =
      "v = BlankClip(length=30, width=8, height=8, fps=30000, fps_denominator=1001)\n"
      "AudioDub(v, WavSource(\"in.wav\"))\n";
  auto at = [&](int64_t frame) { return frame * rate * 1001 / 30000; };
  struct Case {
    std::vector<std::string> args;
    int64_t first, end;  // samples first .. end - 1
  };
  const Case cases[] = {
      {{}, 0, samples},  // no range: the clip's own samples
      {{"--start", "3", "--end", "9"}, at(3), at(10)},
      {{"--start", "7"}, at(7), at(30)},  // runs past the WAVE file's 20000 samples
      {{"--end", "0"}, 0, at(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-y", "--audio", At("out.wav")});
    const Result r = Script(script, args);
    ASSERT_EQ(r.status, 0) << r.err;
    Bytes expected;
    for (int64_t s = c.first; s < c.end; ++s) {
      for (int b = 0; b < channels * 2; ++b) {
        expected.push_back(s < samples ? data[size_t(s * channels * 2 + b)] : 0);
      }
    }
    EXPECT_EQ(ParseWave(ReadBytes(At("out.wav"))).data, expected);
  }
}

// Frames are requested by several threads and written in order: the output does not depend on
// the thread count.
// One script per test (the source, then each filter), so that each stays short under
// ThreadSanitizer.
struct ThreadScript {
  const char* name;
  const char* call;  // on the clips a, b and c
};

class CommandThreads : public Command, public testing::WithParamInterface<ThreadScript> {};

INSTANTIATE_TEST_SUITE_P(
    Scripts, CommandThreads,
    testing::Values(ThreadScript{"TestClip", "TestClip(length=100, width=64, height=48, seed=4)"},
                    ThreadScript{"Album", "a.Album(b, nphotos=4, position=2, photoframe=-1)"},
                    ThreadScript{"MAlbum",
                                 "a.MAlbum(b, nphotos=2, position=1, merge=20, startframe=10)"},
                    ThreadScript{"PopUp", "PopUp(a, c, 10, 50, 2, 8)"},
                    ThreadScript{"AlbumPop", "AlbumPop(a, true, 0, b, c, 5, 20, 3, 25, 50, 7)"}),
    [](const testing::TestParamInfo<ThreadScript>& p) { return p.param.name; });

TEST_P(CommandThreads, ThreadCountDoesNotChangeTheOutput) {
  const std::string clips =
      "a = TestClip(length=60, width=320, height=240, seed=1, pixel_type=\"YUY2\")\n"
      "b = TestClip(length=70, width=320, height=240, seed=2, pixel_type=\"YUY2\")\n"
      "c = TestClip(length=60, width=320, height=240, seed=3, pixel_type=\"YUY2\")\n";
  const std::string script = clips + GetParam().call + "\n";
  Result r =
      Script(script, {"-y", "--threads", "1", "-o", At("one.y4m"), "--audio", At("one.wav")});
  ASSERT_EQ(r.status, 0) << r.err;
  const Bytes one = ReadBytes(At("one.y4m")), one_wav = ReadBytes(At("one.wav"));
  for (const char* threads : {"8", "3"}) {
    r = Script(script,
               {"-y", "--threads", threads, "-o", At("many.y4m"), "--audio", At("many.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadBytes(At("many.y4m")) == one) << "--threads " << threads;
    EXPECT_TRUE(ReadBytes(At("many.wav")) == one_wav) << "--threads " << threads;
  }
  // A range that starts inside the clip, too.
  r = Script(script,
             {"-y", "--threads", "8", "--start", "13", "--end", "47", "-o", At("part.y4m")});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Script(script, {"-y", "--threads", "1", "--start", "13", "--end", "47", "-o", At("ref.y4m")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadBytes(At("part.y4m")) == ReadBytes(At("ref.y4m")));
}

// Each class of failure: its exit status and its line on stderr (and, under a filter's, the
// values of its clips).
TEST_F(Command, ScriptAndFilterErrors) {
  struct Case {
    std::string script;
    int status;
    std::string err;
  };
  const std::string yv12 = "a = BlankClip(length=20, width=320, height=240, pixel_type=\"YV12\")\n";
  const std::string s = At("s.avs");
  // Under a filter's message, the host's line of what it was given.
  const std::string a = "320x240 YV12, 20 frames at 24 fps, 44100 Hz 1ch 16bit";
  const Case cases[] = {
      {"x = (1 +\n", 1, s + ":1: expected a value, found the end of the line\n"},
      {"BlankClip()\n\nNope(3)\n", 1, s + ":3: There is no function named 'Nope'\n"},
      {"BlankClip(length=\"x\")\n", 1,
       s + ":1: BlankClip: argument 'length' must be an int, not a string\n"},
      {"BlankClip(width=8, height=8)\nTrim(0, \"x\")\n", 1,
       s + ":2: Trim: argument 3 must be an int, not a string\n"},
      {"return 5\n", 1, s + ":1: the script's result is not a clip\n"},
      {"# nothing\nx = 1\n", 1, s + ":2: the script returns no clip\n"},
      // A filter's own message, byte for byte.
      {yv12 + "b = BlankClip(length=20, width=320, height=240, pixel_type=\"RGB32\")\n"
              "Album(a, b)\n",
       1,
       s + ":3: Album:Clips have differing pixel_types\n  base: " + a +
           "; albumclip: 320x240 RGB32, 20 frames at 24 fps, 44100 Hz 1ch 16bit\n"},
      {yv12 + "a.Album(a, nphotos=17)\n", 1,
       s + ":2: Album:nphotos should not be more than 16 and less than 1\n  base: " + a +
           "; albumclip: " + a + "\n"},
      {yv12 + "a\nMAlbum(a, merge=51)\n", 1,
       s + ":3: MAlbum:merge must not be negative and not more than 50.\n  base: " + a +
           "; albumclip: " + a + "\n"},
      {yv12 + "PopUp(a, a, 20, 20, 0, 2)\n", 1,
       s + ":2: PopUp:PopAtFrame number on base clip is outside its range.\n  base: " + a +
           "; popclip: " + a + "\n"},
      {yv12 + "AlbumPop(a, true, 0, a, 1, 12)\n", 1,
       s + ":2: AlbumPop: There are 2 entries in frame number array instead of 3\n  base: " + a +
           "; clip: " + a + "\n"},
      {yv12 + "AlbumPop(a, false, 0, a, a, 1, 9, 9, 18)\n", 1,
       s +
           ":2: AlbumPop:cutoff frame number 9 must be less than next expand frame given as 9\n"
           "  base: " +
           a + "; clip 1: " + a + "; clip 2: " + a + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const Result r = Script(c.script, {"-o", At("out.y4m")});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(At("out.y4m")));
  }
}

// A file the script names that cannot be read is a file error (3), reported on its line.
TEST_F(Command, MissingSourceFile) {
  const Result r = Script("RawSource(\"missing.raw\", 8, 8, \"YV12\")\n", {"-o", At("out.raw")});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.err.rfind(At("s.avs") + ":1: RawSource: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("missing.raw"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(At("out.raw")));
}

TEST_F(Command, FileErrors) {
  // The script itself, missing.
  Result r = RunCommand({At("none.avs")});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "quadrivista: cannot read script '" + At("none.avs") +
                       "': No such file or directory\n");
  // An output that cannot be created, or written.
  const std::string clip = "BlankClip(length=2, width=8, height=8, pixel_type=\"YV12\")\n";
  r = Script(clip, {"-o", At("no/dir/out.y4m")});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "quadrivista: cannot write '" + At("no/dir/out.y4m") + "': the folder '" +
                       At("no/dir") + "' does not exist\n");
  r = Script(clip, {"-o", "/dev/full"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "quadrivista: cannot write to '/dev/full': No space left on device\n");
  r = Script(clip, {"--audio", "/dev/full"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("cannot write to '/dev/full'"), std::string::npos) << r.err;
  // A plugin that is not there.
  r = Script(clip, {"--plugin", At("libNone.so")});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("libNone.so"), std::string::npos) << r.err;
}

// --memory bounds the frames' memory: a script that would take more stops with "out of
// memory: ..." (exit 1) where it asks for the frame too many, and a render of large frames with
// many threads fits in a bound a few frames wide, with the bytes of an unbounded one.
TEST_F(Command, MemoryLimitStopsAScriptThatTakesMore) {
  // 40 clips of 1920x1080 RGB32 (7.9 MiB a frame), each holding its frame: past 64 MiB.
  std::string many;
  for (int i = 0; i < 40; ++i) {
    many += "c" + std::to_string(i) + " = BlankClip(width=1920, height=1080)\n";
  }
  Result r = Script(many + "c0\n", {"--memory", "64", "--info"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("s.avs:9: out of memory: a 1920x1080 frame of "), std::string::npos)
      << r.err;
  EXPECT_EQ(Script(many + "c0\n", {"--memory", "400", "--info"}).status, 0);
}

TEST_F(Command, MemoryLimitHoldsALargeRenderToTheBytesOfAnUnboundedOne) {
  // 16 threads of 3 MiB frames pass 32 MiB even at the sanitizer builds' 12 frames.
  const int frames = ParallelFrames(40) < 40 ? 12 : 40;
  const std::string big = "TestClip(length=" + std::to_string(frames) +
                          ", width=1920, height=1080, pixel_type=\"YV12\")\n";
  Result r = Script(big, {"--threads", "16", "--memory", "32", "-o", At("bounded.y4m")});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Script(big, {"--threads", "1", "-o", At("one.y4m")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadBytes(At("bounded.y4m")) == ReadBytes(At("one.y4m")));
}

TEST_F(Command, UsageErrors) {
  WriteFile(At("s.avs"), "BlankClip(length=10, width=8, height=8)\n");
  const std::string s = At("s.avs");
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {{}, "quadrivista: no script given"},
      {{s, "--bogus"}, "quadrivista: unknown option '--bogus'"},
      {{s, s}, "quadrivista: only one script can be given ('" + s + "' and '" + s + "')"},
      {{s, "-o"}, "quadrivista: -o needs a value"},
      {{s, "--threads", "0"}, "quadrivista: --threads must be between 1 and 1024, not 0"},
      {{s, "--threads", "two"}, "quadrivista: --threads needs a whole number, not 'two'"},
      {{s, "--audio-chunk", "0"},
       "quadrivista: --audio-chunk must be between 1 and 16777216, not 0"},
      {{s, "--memory", "15"}, "quadrivista: --memory must be between 16 and 1073741824, not 15"},
      {{s, "-o", "x", "--format", "mp3"}, "quadrivista: --format must be y4m or raw, not 'mp3'"},
      {{s, "--format", "raw"}, "quadrivista: --format applies to -o/--output"},
      {{s, "--start", "5", "--end", "2"}, "quadrivista: --start 5 is after --end 2"},
      {{s, "--end", "10"}, "quadrivista: the range 0 to 10 is outside the clip's frames 0 to 9"},
      {{s, "--start", "10"}, "quadrivista: the range 10 to 9 is outside the clip's frames 0 to 9"},
      {{s, "--info=yes"}, "quadrivista: --info takes no value"},
      {{s, "-o", "-", "--audio", "-"},
       "quadrivista: -o - and --audio - cannot both write to standard output"},
      {{s, "--bogus=3"}, "quadrivista: unknown option '--bogus'"},
      {{s, "-x5"}, "quadrivista: unknown option '-x'"},
      {{"-5", s}, "quadrivista: unknown option '-5'"},
      {{s, "--threads"}, "quadrivista: --threads needs a value"},
      {{s, "--output"}, "quadrivista: --output needs a value"},
      {{s, "--start", "-1"}, "quadrivista: --start must be between 0 and 2147483647, not -1"},
      {{s, "--end", "2147483648"},
       "quadrivista: --end must be between 0 and 2147483647, not 2147483648"},
      {{s, "--end", "99999999999999999999"},
       "quadrivista: --end needs a whole number, not '99999999999999999999'"},
      {{s, "--threads", "3x"}, "quadrivista: --threads needs a whole number, not '3x'"},
      {{s, "--audio", ""}, "quadrivista: --audio needs a path"},
      {{s, "--threads", "4", "--threads", "0"},
       "quadrivista: --threads must be between 1 and 1024, not 0"},
      {{s, "--", "--info"}, "quadrivista: only one script can be given ('" + s + "' and '--info')"},
      {{s, "--", "--"}, "quadrivista: only one script can be given ('" + s + "' and '--')"},
      {{"--info"}, "quadrivista: no script given"},
      {{"--help", "--bogus"}, "quadrivista: unknown option '--bogus'"},
  };
  for (const Case& c : cases) {
    const Result r = RunCommand(c.args, "", dir_.path());
    SCOPED_TRACE(c.first_line);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
    EXPECT_EQ(r.out, "");
  }
  // --audio of a clip without audio.
  WriteBytes(At("in.raw"), Bytes(8 * 8 * 3 / 2));
  const Result r = Script("RawSource(\"in.raw\", 8, 8, \"YV12\")\n", {"--audio", At("out.wav")});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "quadrivista: --audio: the clip has no audio\n");
  EXPECT_FALSE(fs::exists(At("out.wav")));
#ifdef QV_HAVE_FFMPEG
  // The sink's message names no option; the command names the one at fault.
  const Result png = RunCommand({s, "--png", At("frames.png")}, "", dir_.path());
  EXPECT_EQ(png.status, 2);
  EXPECT_EQ(png.err, "quadrivista: --png pattern '" + At("frames.png") +
                         "' needs exactly one %d-style conversion for the frame number (for "
                         "example frames/%05d.png)\n");
#endif
}

// Without an output the frames are requested and dropped; the summary says how many.
TEST_F(Command, SummaryLine) {
  const std::regex summary(
      "Output ([0-9]+) frames in [0-9]+\\.[0-9]{2} seconds \\([0-9]+\\.[0-9]{2} fps\\)\n");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--start", "2", "--end", "5"}, {"--threads", "4", "-o", At("out.y4m")}}) {
    const Result r = Script("BlankClip(length=10, width=8, height=8, pixel_type=\"YV12\")\n", args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, summary)) << r.err;
    EXPECT_EQ(m[1], args.size() == 4 && args[0] == "--start" ? "4" : "10");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Command, ScriptFromStandardInputAndRelativePaths) {
  WriteFile(At("s.avs"), "");
  Result r = RunCommand({"-", "--info"}, "BlankClip(length=4, width=8, height=8)\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("frames: 4\n"), std::string::npos);
  r = RunCommand({"-"}, "x = 1\ny = (\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "<stdin>:2: expected a value, found the end of the line\n");

  // Paths in a script are relative to the script; paths on the command line to the caller.
  fs::create_directories(At("scripts/media"));
  const Bytes raw = PatternRaw(kPixelTypes[3], 8, 8, 2);
  WriteBytes(At("scripts/media/in.raw"), raw);
  WriteFile(At("scripts/s.avs"), "RawSource(\"media/in.raw\", 8, 8, \"YV12\")\n");
  fs::create_directories(At("work"));
  r = RunCommand({"../scripts/s.avs", "-o", "out.raw"}, "", At("work"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadBytes(At("work/out.raw")), raw);
}

// A consumer that stops reading ends the command with an error, not a crash.
TEST_F(Command, ClosedPipe) {
  const Result r = [&] {
    WriteFile(At("s.avs"), "TestClip(length=2000, width=320, height=240)\n");
    return RunCommand({At("s.avs"), "-o", "-"}, "", dir_.path(), 100);
  }();
  EXPECT_FALSE(r.signaled) << "killed by signal " << r.status - 128;
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "quadrivista: cannot write to standard output: Broken pipe\n");
  EXPECT_EQ(r.out.size(), 100u);
}

// A regular file gets its name only when it is complete; an interrupted render leaves nothing.
TEST_F(Command, OutputAppearsOnlyWhenComplete) {
  WriteFile(At("s.avs"), "TestClip(length=100000, width=320, height=240)\n");
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(kCommand, kCommand, At("s.avs").c_str(), "-o", At("out.y4m").c_str(), "--threads", "2",
          static_cast<char*>(nullptr));
    _exit(121);
  }
  auto partial_files = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().filename().string().rfind(".out.y4m", 0) == 0) {
        ++n;
      }
    }
    return n;
  };
  // Wait until the render has written something under its temporary name.
  bool started = false;
  for (int i = 0; i < 500 && !started; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().filename().string().rfind(".out.y4m", 0) == 0 && fs::file_size(e.path()) > 0) {
        started = true;
      }
    }
  }
  EXPECT_TRUE(started);
  EXPECT_FALSE(fs::exists(At("out.y4m")));
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_FALSE(fs::exists(At("out.y4m")));
  EXPECT_EQ(partial_files(), 0);

  // A finished render leaves the file under its name, readable as files usually are.
  const Result r = Script("BlankClip(length=3, width=8, height=8, pixel_type=\"YV12\")\n",
                          {"-o", At("out.y4m")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(At("out.y4m")));
  EXPECT_EQ(partial_files(), 0);
  struct stat st;
  ASSERT_EQ(stat(At("out.y4m").c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// The ways of writing an option and its value, and of ending the options, mean the same.
TEST_F(Command, OptionSpellings) {
  WriteFile(At("s.avs"), "BlankClip(length=10, width=8, height=8).AssumeFieldBased()\n");
  const std::string s = At("s.avs");
  const std::vector<std::string> cases[] = {
      {s, "--parity", "--start", "3", "--end", "5"},
      {"--parity", "--start=3", "--end=5", s},
      {"--start", "9", "--parity", "--end", "9", "--start", "3", "--end=5", s},  // last wins
      {"--parity", "--start=3", "--end=5", "--", s},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Result r = RunCommand(args, "", dir_.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "3 tff\n4 bff\n5 tff\n");
  }
  // A path value, attached, after '=' or apart; "-" as a value is standard output.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-o" + At("a.raw")}, {"--output=" + At("a.raw")}, {"-o", At("a.raw")}}) {
    SCOPED_TRACE(args[0]);
    std::filesystem::remove(At("a.raw"));
    std::vector<std::string> all = args;
    all.push_back(s);
    const Result r = RunCommand(all, "", dir_.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::file_size(At("a.raw")), 10u * 8 * 8 * 4);
  }
  const Result r = RunCommand({s, "-o", "-", "--format", "raw", "--end", "0"}, "", dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), 8u * 8 * 4);
  // The progress switches: the last one given holds.
  for (const auto& [args, shown] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{"--progress", "--no-progress"}, false}, {{"--no-progress", "--progress"}, true}}) {
    std::vector<std::string> all = args;
    all.push_back(s);
    const Result p = RunCommand(all, "", dir_.path());
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.err.find("Frame 10/10") != std::string::npos, shown) << p.err;
  }
}

// Every option row of the help has its names in the first column and its help from column 24.
TEST_F(Command, HelpRowsAreAligned) {
  const Result r = RunCommand({"--help"});
  ASSERT_EQ(r.status, 0);
  const std::regex row("  (-[a-z], |    )--[a-z-]+( [A-Z]+)? +[^ ].*");
  int rows = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  -", 0) != 0 && line.rfind("      --", 0) != 0) continue;
    ++rows;
    EXPECT_TRUE(std::regex_match(line, row)) << line;
    EXPECT_TRUE(line.size() > 24 && line[22] == ' ' && line[23] == ' ' && line[24] != ' ') << line;
  }
  EXPECT_GE(rows, 16);
}

TEST_F(Command, HelpVersionFunctions) {
  Result r = RunCommand({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Usage: quadrivista [OPTIONS] SCRIPT\n", 0), 0u);
  for (const char* option : {"--output", "--format", "--audio", "--audio-chunk", "--start", "--end",
                             "--info", "--parity", "--threads", "--progress", "--no-progress",
                             "--plugin", "--functions", "--version"}) {
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
  r = RunCommand({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("quadrivista ", 0), 0u);
  r = RunCommand({"--functions"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Pictoscopia  Plugin\nAlbum cc[preset]b", 0), 0u) << r.out;
  for (const char* line : {"\nPopUp cciiii\n", "\nAlbumPop cbic+i+\n", "\nMAlbum cc[preset]b"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }
}

// QV_CPU holds the vector routines of the host and the plugin to a level, as --version says, and
// the bytes stay those of the best level: resizers, mirrors, YUY2 rows split for y4m, the
// album's scaling and MAlbum's feather.
TEST_F(Command, QvCpuHoldsTheVectorRoutinesAndKeepsTheBytes) {
  const std::string script =
      "c = TestClip(length=24, width=320, height=240, seed=4)\n"
      "p = c.Spline36Resize(200, 150).FlipHorizontal().BicubicResize(320, 240)\n"
      "a = TestClip(length=12, width=320, height=240, seed=5)\n"
      "a = a.MAlbum(p, nphotos=4, position=2, photoframe=-1, merge=20)\n"
      "a = a.Album(c.Turn180(), nphotos=4, position=4, photoframe=-1)\n"
      "a.ConvertToYUY2()\n";
  struct Run {
    const char* level;
    Result r;
  };
  std::vector<Run> runs;
  for (const char* level : {"", "plain", "sse2", "bogus"}) {
    if (*level) setenv("QV_CPU", level, 1);
    Result version = RunCommand({"--version"});
    Result r = Script(script, {"-o", "-"});
    unsetenv("QV_CPU");
    ASSERT_EQ(r.status, 0) << level << ": " << r.err;
    if (std::string(level) == "plain" || std::string(level) == "sse2") {
      EXPECT_NE(version.out.find(std::string("\nvector routines: ") + level + "\n"),
                std::string::npos)
          << version.out;
    }
    if (std::string(level) == "bogus") {
      EXPECT_NE(r.err.find("QV_CPU=bogus is not one of plain, sse2"), std::string::npos) << r.err;
    }
    runs.push_back({level, r});
  }
  for (const Run& run : runs) EXPECT_TRUE(run.r.out == runs[0].r.out) << "QV_CPU=" << run.level;
}

TEST_F(Command, Progress) {
  const Result r = Script("BlankClip(length=5, width=8, height=8, pixel_type=\"YV12\")\n",
                          {"--progress", "-o", At("out.y4m")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Frame 5/5"), std::string::npos) << r.err;
  const Result quiet = Script("BlankClip(length=5, width=8, height=8, pixel_type=\"YV12\")\n",
                              {"--no-progress", "-o", At("out.y4m")});
  EXPECT_EQ(quiet.err.find("Frame "), std::string::npos) << quiet.err;
}

// Every example renders, and renders the same with one thread as with several.
// Every example, one per test: it runs, and 6 threads render its first frames as 1 does.
using test::ExampleScripts;

class CommandExamples : public Command, public testing::WithParamInterface<std::string> {};

INSTANTIATE_TEST_SUITE_P(Examples, CommandExamples, testing::ValuesIn(ExampleScripts()),
                         [](const testing::TestParamInfo<std::string>& p) {
                           std::string name = fs::path(p.param).stem().string();
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST_P(CommandExamples, RunAndRenderAlikeOnOneAndSixThreads) {
  const fs::path example = GetParam();
  std::string script = example.string();
  // An example with its own media maker runs on small media made beside a copy of it.
  const fs::path maker = example.parent_path() / ("make-" + example.stem().string() + "-media.sh");
  if (fs::exists(maker)) {
    const std::string dir = At(example.stem().string());
    fs::create_directories(dir);
    const test::CommandRun made = test::RunProgram("bash", {maker.string(), dir});
    ASSERT_EQ(made.status, 0) << made.err;
    script = dir + "/" + example.filename().string();
    fs::copy_file(example, script, fs::copy_options::overwrite_existing);
    if (example.stem() == "home-album") {
      // The phone clip the example calls stored turned carries its display rotation: it plays
      // upright, 360 wide and 640 high.
      std::ofstream(dir + "/phone2.avs") << "FFmpegSource(\"media/phone2.mov\")\n";
      const Result info = RunCommand({dir + "/phone2.avs", "--info"});
      ASSERT_EQ(info.status, 0) << info.err;
      EXPECT_NE(info.out.find("rotation: 90° counter-clockwise, applied\n"), std::string::npos)
          << info.out;
      EXPECT_EQ(info.out.rfind("width: 360\nheight: 640\n", 0), 0u) << info.out;
    }
  }
  Result r = RunCommand({script, "--info"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole of it, as the README's contact sheet shows it; the sanitizer builds, which
  // limit the frames of the long runs, leave the sheet out and compare fewer frames of the
  // examples that make their own media.
  const bool whole = ParallelFrames(1 << 30) == 1 << 30;
  if (fs::exists(maker) && whole) {
    r = RunCommand(
        {script, "-y", "--sheet", At("sheet.png"), "--every", "20", "--audio", At("all.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GT(fs::file_size(At("sheet.png")), 10000u);
    if (example.stem() == "home-album") {
      EXPECT_GT(fs::file_size(At("all.wav")), 9 * 48000 * 4u);  // 9 s of 48 kHz 16-bit stereo
    } else {
      EXPECT_GT(fs::file_size(At("all.wav")), 3 * 48000 * 4u);  // 3 s of 48 kHz stereo
    }
  }
  const std::string end = std::to_string(
      (fs::exists(maker) && !whole ? std::min(12, ParallelFrames(31)) : ParallelFrames(31)) - 1);
  r = RunCommand({script, "-y", "--end", end, "--threads", "1", "-o", At("one.y4m"), "--audio",
                  At("one.wav")});
  ASSERT_EQ(r.status, 0) << r.err;
  r = RunCommand({script, "-y", "--end", end, "--threads", "6", "-o", At("six.y4m"), "--audio",
                  At("six.wav")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadBytes(At("one.y4m")) == ReadBytes(At("six.y4m")));
  EXPECT_TRUE(ReadBytes(At("one.wav")) == ReadBytes(At("six.wav")));
}

TEST(CommandExampleList, HoldsTheEightExamples) {
  EXPECT_GE(ExampleScripts().size(), 8u);
}

// ---- The render loop in-process ---------------------------------------------------------------

// A numbered clip whose frames from fail_from on raise an error, and come back after a while
// (later frames sooner). It notes the most frame buffers alive at once.
class CountingClip final : public test::NumberedClip {
 public:
  CountingClip(int frames, int fail_from) : NumberedClip(frames, 64, 16), fail_from_(fail_from) {}
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    if (n >= fail_from_) env->ThrowError("Counting: frame %d is 100%% broken", n);
    PVideoFrame f = NumberedClip::GetFrame(n, env);
    long alive = host::Environment::LiveFrameBuffers();
    long seen = max_alive.load();
    while (alive > seen && !max_alive.compare_exchange_weak(seen, alive)) {
    }
    // Later frames come back sooner, so that results arrive out of order.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (n % 4 == 0 ? 4 : 1)));
    return f;
  }

  std::atomic<long> max_alive{0};

 private:
  int fail_from_;
};

class RecordingSink final : public host::Sink {
 public:
  void Begin(const VideoInfo&, int first, int last) override {
    events.push_back("begin " + std::to_string(first) + " " + std::to_string(last));
  }
  void WriteFrame(int n, const PVideoFrame& frame) override {
    events.push_back("frame " + std::to_string(n) + " " +
                     std::to_string(test::FrameNumberOf(frame)));
  }
  bool WantsAudio() const override { return true; }
  void WriteAudio(const void* data, int64_t start, int64_t count) override {
    const auto* s = static_cast<const int16_t*>(data);
    bool ok = true;
    for (int64_t i = 0; i < count; ++i) ok = ok && s[i] == int16_t(start + i);
    events.push_back("audio " + std::to_string(start) + " " + std::to_string(count) +
                     (ok ? "" : " wrong"));
  }
  void Finish() override { events.push_back("finish"); }

  std::vector<std::string> events;
};

// What a sink must see for frames first..last of CountingClip at 25 fps with 8000 Hz audio.
// The sink was begun for first..end and sees frames up to last.
std::vector<std::string> ExpectedEvents(int first, int end, int last, bool finished) {
  std::vector<std::string> e{"begin " + std::to_string(first) + " " + std::to_string(end)};
  for (int n = first; n <= last; ++n) {
    e.push_back("frame " + std::to_string(n) + " " + std::to_string(n));
    e.push_back("audio " + std::to_string(n * 320) + " 320");
  }
  if (finished) e.push_back("finish");
  return e;
}

TEST(Render, FramesInOrderWithTheirAudioForEveryThreadCount) {
  for (int threads : {1, 2, 3, 8, 40}) {
    SCOPED_TRACE(threads);
    host::Environment env;
    PClip clip = new CountingClip(30, INT32_MAX);
    RecordingSink sink;
    host::RenderOptions options;
    options.first = 3;
    options.last = 26;
    options.threads = threads;
    const host::RenderStats stats = host::Render(clip, &env, &sink, options);
    EXPECT_EQ(stats.frames, 24);
    EXPECT_EQ(sink.events, ExpectedEvents(3, 26, 26, true));
    // Frames in flight stay within the queue (twice the threads), however long the range.
    const long bound = 2 * std::min(threads, 24) + 1;
    EXPECT_LE(static_cast<CountingClip*>(clip.get())->max_alive.load(), bound);
  }
}

TEST(Render, TheFirstFailingFrameStopsTheRender) {
  for (int threads : {1, 4, 8}) {
    SCOPED_TRACE(threads);
    host::Environment env;
    PClip clip = new CountingClip(40, 9);
    RecordingSink sink;
    host::RenderOptions options;
    options.last = 39;
    options.threads = threads;
    try {
      host::Render(clip, &env, &sink, options);
      FAIL() << "no error";
    } catch (const host::FrameError& e) {
      EXPECT_EQ(e.frame(), 9);
      EXPECT_EQ(e.category(), host::ErrorCategory::kScript);
      EXPECT_STREQ(e.what(), "frame 9: Counting: frame 9 is 100% broken");
    }
    EXPECT_EQ(sink.events, ExpectedEvents(0, 39, 8, false));  // no Finish: nothing complete
  }
}

TEST(Render, DroppedFramesAndChunkedAudio) {
  host::Environment env;
  PClip clip = new CountingClip(10, INT32_MAX);
  host::RenderOptions options;
  options.last = 9;
  options.threads = 4;
  EXPECT_EQ(host::Render(clip, &env, nullptr, options).frames, 10);
  for (int64_t chunk : {1, 7, 320, 100000}) {
    std::vector<std::pair<int64_t, int64_t>> requests;
    bool samples_ok = true;
    host::RenderAudio(clip, &env, 50, 1000, chunk, [&](const void* data, int64_t start, int64_t n) {
      requests.emplace_back(start, n);
      for (int64_t i = 0; i < n; ++i) {
        samples_ok = samples_ok && static_cast<const int16_t*>(data)[i] == int16_t(start + i);
      }
    });
    EXPECT_TRUE(samples_ok);
    int64_t at = 50;
    for (const auto& [start, n] : requests) {
      EXPECT_EQ(start, at);
      EXPECT_LE(n, chunk);
      at += n;
    }
    EXPECT_EQ(at, 1050);
    EXPECT_EQ(requests.size(), size_t((1000 + chunk - 1) / chunk));
  }
}

}  // namespace
}  // namespace qv
