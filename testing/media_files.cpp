/*
 * Makes media files with the ffmpeg command and reduces pictures and sound to values that tests
 * can compare. One side decodes with ffmpeg and keeps its MD5 lines or float samples; the other
 * hashes frames held in memory, row by row in picture order without padding, so that equal
 * pictures give equal text. The remaining helpers open files through the host, either as a clip
 * from a script function or as an index with a decoder pool.
 */
#include "testing/media_files.h"

#ifdef QV_HAVE_FFMPEG

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "host/core/formats.h"
#include "host/media/media.h"
#include "testing/command.h"
#include "testing/support.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

namespace qv::test {

std::string Ffmpeg(const std::vector<std::string>& args) {
  // Without -nostdin ffmpeg may read the input as key presses, and without -y it would not
  // overwrite an existing file.
  std::vector<std::string> all{"-nostdin", "-v", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  const CommandRun run = RunProgram("ffmpeg", all);
  std::string line = "ffmpeg";
  for (const std::string& a : args) line += " " + a;
  // An expectation rather than an assertion: the test is marked failed with the full command line,
  // and the output so far is still returned.
  EXPECT_EQ(run.status, 0) << line << "\n" << run.err;
  return run.out;
}

std::vector<std::string> FfmpegFrameMd5(const std::string& path, const std::string& pix_fmt,
                                        const std::vector<std::string>& extra) {
  std::vector<std::string> args{"-i", path, "-map", "0:v:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"-pix_fmt", pix_fmt, "-f", "framemd5", "-"});
  std::istringstream in(Ffmpeg(args));
  std::vector<std::string> md5s;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The hash is the last field of a framemd5 line: from "0, 0, 0, 1, 28800, ab12" the text after
    // the final comma, less its space, is "ab12".
    const size_t comma = line.rfind(',');
    size_t at = comma + 1;
    while (at < line.size() && line[at] == ' ') ++at;
    md5s.push_back(line.substr(at));
  }
  return md5s;
}

namespace {

// Rows of bytes into one MD5, in hex as framemd5 prints it.
class Md5 {
 public:
  Md5() : context_(av_md5_alloc()) { av_md5_init(context_); }
  ~Md5() { av_free(context_); }
  // The context is owned, so a copy would free it twice.
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void Add(const uint8_t* bytes, size_t size) { av_md5_update(context_, bytes, size); }
  // Finishes the sum, so it is called once, after the last Add.
  std::string Hex() {
    uint8_t sum[16];
    av_md5_final(context_, sum);
    char hex[33];
    // Each call writes two digits and a terminator that the next one overwrites; the last
    // terminator falls on hex[32].
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    return hex;
  }

 private:
  AVMD5* context_;
};

}  // namespace

std::string FrameMd5(const VideoInfo& vi, const PVideoFrame& frame) {
  Md5 md5;
  const bool rgb = vi.IsRGB();
  for (int plane : PlanesOf(vi)) {
    const int rows = frame->GetHeight(plane), bytes = frame->GetRowSize(plane);
    for (int r = 0; r < rows; ++r) {
      // Of 4 RGB rows, r = 0 reads stored row 3, so hashing starts at the top of the picture.
      const int stored = rgb ? rows - 1 - r : r;  // RGB frames are stored bottom up
      md5.Add(frame->GetReadPtr(plane) + ptrdiff_t(stored) * frame->GetPitch(plane), size_t(bytes));
    }
  }
  return md5.Hex();
}

std::string FrameMd5(const AVFrame* yuv420p) {
  Md5 md5;
  for (int p = 0; p < 3; ++p) {
    // Chroma sizes round up: a picture 5 wide has chroma rows of 3 bytes. Only these bytes are
    // hashed, since linesize may include padding.
    const int w = p ? (yuv420p->width + 1) / 2 : yuv420p->width;
    const int h = p ? (yuv420p->height + 1) / 2 : yuv420p->height;
    for (int y = 0; y < h; ++y) {
      md5.Add(yuv420p->data[p] + ptrdiff_t(y) * yuv420p->linesize[p], size_t(w));
    }
  }
  return md5.Hex();
}

std::vector<float> FfmpegAudio(const std::string& path) {
  const std::string bytes = Ffmpeg({"-i", path, "-map", "0:a:0", "-f", "f32le", "-"});
  // Samples of several channels stay interleaved as ffmpeg writes them; the division drops an
  // incomplete last sample.
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

double StartTime(const std::string& path, const char* stream) {
  const CommandRun run =
      RunProgram("ffprobe", {"-v", "error", "-select_streams", std::string(stream) + ":0",
                             "-show_entries", "stream=start_time", "-of", "csv=p=0", path});
  EXPECT_EQ(run.status, 0) << run.err;
  // The csv option leaves just the number on the line; text that is no number, such as "N/A",
  // gives 0.
  return std::atof(run.out.c_str());
}

std::unique_ptr<host::Environment> NewMediaEnv() {
  auto env = NewEnv();
  host::RegisterMediaFunctions(*env);
  return env;
}

PClip OpenSource(host::Environment& env, const char* function, const std::string& path,
                 const std::vector<std::pair<const char*, AVSValue>>& named) {
  // The path goes first with an empty name, which makes it positional; the other arguments carry
  // their names.
  std::vector<host::Arg> args{{AVSValue(env.SaveString(path.c_str())), ""}};
  for (const auto& [name, value] : named) args.push_back({value, name});
  return env.Call(function, args).AsClip();
}

void MakeLongRecording(const std::string& path) {
  // 250 frames with key frames at most 50 apart, and up to two B-frames in a row, so that decoding
  // order can differ from display order.
  Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=10", "-c:v", "libx264",
          "-preset", "veryfast", "-g", "50", "-bf", "2", "-pix_fmt", "yuv420p", path});
}

OpenedDecoders OpenDecoders(const std::string& path, size_t decoders, int64_t picture_bytes) {
  OpenedDecoders o;
  host::media::InputPtr input = host::media::OpenInput(path);
  // The index is built while input is still held here; the pool then takes input over, so these
  // two steps cannot be swapped.
  o.index = host::media::BuildIndex(path, input.get(), 0, -1);
  o.pool = std::make_unique<host::media::DecoderPool>(path, o.index, 0, std::move(input), decoders,
                                                      picture_bytes);
  return o;
}

}  // namespace qv::test

#endif
