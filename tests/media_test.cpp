// Real media through FFmpeg: FFmpegSource, the ConvertTo* conversions, the encoded, PNG and
// contact-sheet sinks. The media files are made here, with the same libraries.
#ifdef QV_HAVE_FFMPEG

#include "host/media/media.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/builtins/builtins.h"
#include "host/core/environment.h"
#include "host/core/errors.h"
#include "host/media/ffmpeg.h"
#include "host/output/outputs.h"
#include "host/render/render.h"
#include "testing/pixel_types.h"
#include "testing/support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace qv {
namespace {

using host::Arg;
using host::Environment;
using host::IoError;

constexpr double kPi = 3.14159265358979323846;

// ---- Fixtures -----------------------------------------------------------------------------

std::string TempDir() {
  // The lambda runs once, on the first call, so the directory is created and its removal
  // registered a single time however many tests ask for it. The process id in the name keeps test
  // processes that run side by side out of each other's files.
  static const std::string dir = [] {
    std::string d = ::testing::TempDir() + "qv_media_" + std::to_string(getpid());
    mkdir(d.c_str(), 0755);
    // Kept on the heap: the handler runs after static strings are destroyed.
    static const std::string* const removed_at_exit = new std::string(d);
    // std::atexit takes a plain function pointer, which a lambda converts to only if it captures
    // nothing. That is why removed_at_exit is static: the handler can name it without a capture.
    std::atexit([] { std::filesystem::remove_all(*removed_at_exit); });
    return d;
  }();
  return dir;
}

std::string TempPath(const std::string& name) {
  return TempDir() + "/" + name;
}

bool Exists(const std::string& path) {
  // The word struct is needed here, because stat is also the name of the function called below. A
  // directory counts as existing too.
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Whether a temporary file of the output at path is left in its folder.
bool TemporaryLeft(const std::string& path) {
  const std::filesystem::path p(path);
  // For /tmp/out.mp4 the prefix is ".out.mp4.", so ".out.mp4.123" counts as left over while the
  // finished "out.mp4" does not, having no leading dot. The name must follow the pattern the
  // encoded sink uses, or the tests that expect no leftovers would pass without checking anything.
  const std::string prefix = "." + p.filename().string() + ".";
  for (const auto& e : std::filesystem::directory_iterator(p.parent_path())) {
    // rfind with position 0 can match only at the very start, which makes it a starts-with test.
    if (e.path().filename().string().rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::unique_ptr<Environment> MediaEnv() {
  auto env = test::NewEnv();
  host::RegisterMediaFunctions(*env);
  return env;
}

// The loudness of the test tone during frame k: a different level every frame, so audio that
// slides against the frames shows.
double Envelope(int64_t k) {
  // 7 and 10 share no factor, so ten frames in a row get ten different levels from 0.1 to 0.82,
  // and then the pattern repeats. From one frame to the next the level rises by 0.56 or falls by
  // 0.24: frames 0, 1 and 2 have 0.1, 0.66 and 0.42. The smallest step, 0.24, is what the
  // tolerances of the audio tests must stay below.
  return 0.1 + 0.08 * double((k * 7) % 10);
}

// A YV12 scene whose picture moves 4 pixels a frame, with a stereo 16-bit tone whose level
// changes every frame (25 fps, 48 kHz: 1920 samples a frame).
class SceneClip final : public IClip {
 public:
  SceneClip(int width, int height, int frames) {
    vi_ = test::MakeVideoInfo(CS_YV12, width, height, frames, 48000, 2, SAMPLE_INT16);
  }
  // The value stays within 36 and 216, so it neither wraps in a byte nor leaves the 16 to 235
  // range of video luma. Frame n + 1 at x equals frame n at x + 4, so a neighbouring frame is
  // clearly a different picture, which FrameNumbersMatchTheEncodedFrames relies on.
  static uint8_t Luma(int x, int y, int n) {
    return uint8_t(std::lround(126 + 90 * std::sin((x + 4 * n) / 17.0) * std::cos(y / 23.0)));
  }
  // U changes along x and V along y, so exchanged chroma planes give a different picture. Both
  // stay at or below 189, inside a byte.
  static uint8_t ChromaU(int x, int n) { return uint8_t(70 + (x * 2 + n) % 120); }
  static uint8_t ChromaV(int y, int n) { return uint8_t(60 + (y * 3 + 2 * n) % 130); }

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    PVideoFrame f = env->NewVideoFrame(vi_);
    for (int y = 0; y < vi_.height; ++y) {
      // Rows are found through the pitch, which may be larger than the width. Writing the plane as
      // one block of width times height bytes would shear the picture whenever it is.
      BYTE* row = f->GetWritePtr(PLANAR_Y) + y * f->GetPitch(PLANAR_Y);
      for (int x = 0; x < vi_.width; ++x) row[x] = Luma(x, y, n);
    }
    for (int y = 0; y < vi_.height / 2; ++y) {
      BYTE* u = f->GetWritePtr(PLANAR_U) + y * f->GetPitch(PLANAR_U);
      BYTE* v = f->GetWritePtr(PLANAR_V) + y * f->GetPitch(PLANAR_V);
      for (int x = 0; x < vi_.width / 2; ++x) {
        u[x] = ChromaU(x, n);
        v[x] = ChromaV(y, n);
      }
    }
    return f;
  }
  // The value depends on the absolute sample number alone, so a block reads the same wherever a
  // request starts, and a test can compute the expected sample without the clip. The channels have
  // different pitches, so swapped channels show. Sample 1920 is the first of frame 1 and takes the
  // level 0.66.
  static double Sample(int64_t s, int channel) {
    const double freq = channel == 0 ? 440.0 : 660.0;
    return Envelope(s / 1920) * std::sin(2 * kPi * freq * double(s) / 48000.0);
  }
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment*) override {
    int16_t* out = static_cast<int16_t*>(buf);
    for (int64_t i = 0; i < count; ++i) {
      for (int c = 0; c < 2; ++c) {
        const int64_t s = start + i;
        // A request may begin before the track or run past its end; those samples are written as
        // silence so that the caller's buffer is filled completely. Inside the track the peak is
        // 0.82 * 32767, about 26869, which fits 16 bits.
        const bool inside = s >= 0 && s < vi_.num_audio_samples;
        out[i * 2 + c] = inside ? int16_t(std::lround(Sample(s, c) * 32767)) : 0;
      }
    }
  }
  bool GetParity(int) override { return false; }
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }

 private:
  VideoInfo vi_;
};

// Drives a sink as the command does: frames first..last (-1: the last of the clip) in order,
// each followed by its samples, handed over one by one, or with threads > 0 through the render
// loop with that many threads (the sink prepares frames on them).
void Render(const PClip& clip, host::Sink& sink, IScriptEnvironment* env, int first = 0,
            int last = -1, int threads = 0) {
  const VideoInfo& vi = clip->GetVideoInfo();
  if (last < 0) last = vi.num_frames - 1;
  // The threaded path hands the whole job to host::Render, so this function must not call Begin or
  // Finish around it. The qualified name matters, since the unqualified one is this test helper.
  if (threads > 0) {
    host::RenderOptions options;
    options.first = first;
    options.last = last;
    options.threads = threads;
    host::Render(clip, env, &sink, options);
    return;
  }
  // A sink expects Begin, then the frames in order, then Finish. Leaving out Finish counts as an
  // abandoned output, and UnfinishedOutputLeavesNoFile checks that the encoded sink then leaves no
  // file behind.
  sink.Begin(vi, first, last);
  std::vector<uint8_t> audio;
  for (int n = first; n <= last; ++n) {
    sink.WriteFrame(n, clip->GetFrame(n, env));
    if (sink.WantsAudio()) {
      // Both ends come from frame numbers rather than from a fixed count per frame, so the end of
      // one block is the start of the next. At 48 kHz and 30000/1001 fps a frame lasts 1601.6
      // samples; a constant count would drift away from the picture, while these blocks vary in
      // length and leave no gap.
      const int64_t s0 = vi.AudioSamplesFromFrames(n), s1 = vi.AudioSamplesFromFrames(n + 1);
      audio.resize(size_t(vi.BytesFromAudioSamples(s1 - s0)));
      clip->GetAudio(audio.data(), s0, s1 - s0, env);
      sink.WriteAudio(audio.data(), s0, s1 - s0);
    }
  }
  sink.Finish();
}

PClip Source(Environment& env, const std::string& path, const char* pixel_type = nullptr,
             bool audio = true) {
  std::vector<Arg> args{{AVSValue(path.c_str()), ""}};
  // An argument that was not asked for is left out rather than passed with a made-up value, so the
  // tests also exercise the function's own defaults.
  if (pixel_type) args.push_back({AVSValue(pixel_type), "pixel_type"});
  if (!audio) args.push_back({AVSValue(false), "audio"});
  return env.Call("FFmpegSource", args).AsClip();
}

PClip Convert(Environment& env, const PClip& clip, const char* type, const char* matrix = nullptr) {
  std::vector<Arg> args{{AVSValue(clip), ""}};
  // Without a matrix the conversion picks its default, which MatricesFollowTheFormulas expects to
  // give the same result as Rec601.
  if (matrix) args.push_back({AVSValue(matrix), "matrix"});
  return env.Call(std::string("ConvertTo") + type, args).AsClip();
}

// The 2-second 320x240 H.264 + AAC file most tests read, made once, with a key frame every
// 12 frames so that seeking has several places to go.
constexpr int kSceneFrames = 50;
const std::string& SceneFile() {
  // The file is built on first use by whichever test comes first, and later tests share it, so no
  // test may change it. It is made with the encoded sink, so a fault in that sink can also make
  // the FFmpegSource tests fail.
  static const std::string path = [] {
    auto env = MediaEnv();
    PClip scene = new SceneClip(320, 240, kSceneFrames);
    host::EncodeOptions options;
    // A low CRF keeps the encoded picture close to the scene: FrameNumbersMatchTheEncodedFrames
    // allows a mean luma difference of less than 2. Raising it to make the file smaller may break
    // that test.
    options.crf = 12;
    options.preset = "veryfast";
    options.keyint = 12;
    const std::string p = TempPath("scene.mp4");
    auto sink = host::NewEncodedSink(p, options);
    // Render calls Finish, and the sink is destroyed when the lambda returns, so the file is
    // complete before a test gets its path.
    Render(scene, *sink, env.get());
    return p;
  }();
  return path;
}

// A 30-frame Matroska file of the scene.
std::string MakeMkv() {
  static const std::string path = [] {
    auto env = MediaEnv();
    PClip scene = new SceneClip(320, 240, 30);
    const std::string p = TempPath("scene.mkv");
    auto sink = host::NewEncodedSink(p, host::EncodeOptions{20, "ultrafast", 0, "", ""});
    Render(scene, *sink, env.get());
    return p;
  }();
  return path;
}

// The result is the mean difference per byte. b must be at least as long as a, since only a's size
// is used. Two empty vectors give 0 / 0, a NaN, which fails the less-than checks of the callers
// rather than passing as a perfect match.
double MeanAbsDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / double(a.size());
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  // Binary mode keeps the bytes as stored. A file that cannot be opened yields an empty vector and
  // no error.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  // An existing file is replaced. The stream is flushed and closed when the function returns, so
  // the caller can open the file straight away. An empty vector still creates the file, which the
  // "empty" case of BadFilesGiveClearErrors needs.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A picture file decoded with the libraries: size and top-down RGB bytes.
struct Picture {
  // A size of 0 x 0 means that nothing was decoded.
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  // There is no range check, so tests compare the size with ASSERT_EQ before they look at pixels.
  // With a width of 48, pixel (20, 20) starts at byte (20 * 48 + 20) * 3 = 2940, and index 0 of
  // the result is red.
  const uint8_t* At(int x, int y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

// The picture is read with FFmpeg directly and not with FFmpegSource, so that the picture sinks
// are judged by something other than the host's own reader. Only the first frame of the first
// stream is used, and a file that cannot be opened gives an empty Picture.
Picture DecodePicture(const std::string& path) {
  Picture pic;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return pic;
  avformat_find_stream_info(fmt, nullptr);
  const AVCodec* codec = avcodec_find_decoder(fmt->streams[0]->codecpar->codec_id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(ctx, fmt->streams[0]->codecpar);
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  bool got = false;
  // A negative result from avcodec_receive_frame can just mean that the decoder wants more input,
  // so packets are fed until a picture comes out or the file ends. The packet is released in each
  // round because av_read_frame puts a new reference into it.
  while (!got && av_read_frame(fmt, pkt) >= 0) {
    avcodec_send_packet(ctx, pkt);
    got = avcodec_receive_frame(ctx, frame) >= 0;
    av_packet_unref(pkt);
  }
  if (got) {
    pic.width = frame->width;
    pic.height = frame->height;
    pic.rgb.resize(size_t(pic.width) * pic.height * 3);
    // Source and destination have the same size, so this changes only the pixel format. The output
    // rows are packed with no padding, which is the layout Picture::At assumes.
    SwsContext* sws =
        sws_getContext(pic.width, pic.height, AVPixelFormat(frame->format), pic.width, pic.height,
                       AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
    uint8_t* dst[1] = {pic.rgb.data()};
    int dst_linesize[1] = {pic.width * 3};
    sws_scale(sws, frame->data, frame->linesize, 0, pic.height, dst, dst_linesize);
    sws_freeContext(sws);
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  avformat_close_input(&fmt);
  return pic;
}

// ---- FFmpegSource: frame accuracy ---------------------------------------------------------

const char* const kTypeNames[] = {"RGB24", "RGB32", "YUY2", "YV12", "I420"};

// The parameter is the pixel type name passed to FFmpegSource, so the frame order test runs once
// for each entry of kTypeNames.
class FrameAccuracy : public ::testing::TestWithParam<const char*> {};

// Each order starts from a fresh source, so that no order profits from another's cache.
TEST_P(FrameAccuracy, InOrderBackwardsAndRandomGiveTheSameBytes) {
  auto env = MediaEnv();
  std::vector<std::vector<uint8_t>> in_order;
  {
    PClip src = Source(*env, SceneFile(), GetParam());
    const VideoInfo& vi = src->GetVideoInfo();
    // This has to be an ASSERT: the loops below index in_order with numbers up to kSceneFrames -
    // 1, and a shorter clip would send them past its end.
    ASSERT_EQ(vi.num_frames, kSceneFrames);
    for (int n = 0; n < vi.num_frames; ++n)
      in_order.push_back(test::FrameBytes(vi, src->GetFrame(n, env.get())));
  }
  // Backwards asks for a frame before the previous one every time, which plain decoding onwards
  // cannot serve. The shuffle mixes long and short jumps in both directions, and its fixed seed
  // repeats the same order on each run, so a failure can be reproduced.
  std::vector<int> backwards(kSceneFrames), random(kSceneFrames);
  for (int n = 0; n < kSceneFrames; ++n) backwards[n] = kSceneFrames - 1 - n;
  for (int n = 0; n < kSceneFrames; ++n) random[n] = n;
  std::shuffle(random.begin(), random.end(), std::mt19937(7));
  for (const auto& order : {backwards, random}) {
    PClip src = Source(*env, SceneFile(), GetParam());
    const VideoInfo& vi = src->GetVideoInfo();
    for (int n : order) {
      ASSERT_EQ(test::FrameBytes(vi, src->GetFrame(n, env.get())), in_order[n]) << "frame " << n;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllTypes, FrameAccuracy, ::testing::ValuesIn(kTypeNames));

// Frame n is the picture that was encoded as frame n, not a neighbour of it.
TEST(FFmpegSource, FrameNumbersMatchTheEncodedFrames) {
  auto env = MediaEnv();
  PClip src = Source(*env, SceneFile());
  const VideoInfo& vi = src->GetVideoInfo();
  ASSERT_TRUE(vi.IsYV12());
  PClip scene = new SceneClip(320, 240, kSceneFrames);
  std::vector<std::vector<uint8_t>> originals;
  for (int n = 0; n < kSceneFrames; ++n) {
    originals.push_back(test::PlaneBytes(scene->GetFrame(n, env.get()), PLANAR_Y));
  }
  // The list takes in both ends of the clip, the frames next to the key frame interval of 12 (11,
  // 12, 13 and 23, 24), and jumps back such as 49 to 5. An error of one frame after a seek would
  // show here even if reading in order were right.
  for (int n : {0, 1, 11, 12, 13, 30, 48, 49, 5, 24, 23, 36}) {
    const auto luma = test::PlaneBytes(src->GetFrame(n, env.get()), PLANAR_Y);
    // The file is lossy, so the frame is compared by distance and not by bytes. A shift of 4
    // pixels changes luma by roughly 8 on average, so being three times closer to its own original
    // than to either neighbour leaves no doubt about which frame it is. The first and last frames
    // have just one neighbour to compare with.
    const double own = MeanAbsDiff(luma, originals[n]);
    EXPECT_LT(own, 2.0) << "frame " << n;
    if (n > 0) {
      EXPECT_LT(own * 3, MeanAbsDiff(luma, originals[n - 1])) << "frame " << n;
    }
    if (n + 1 < kSceneFrames) {
      EXPECT_LT(own * 3, MeanAbsDiff(luma, originals[n + 1])) << "frame " << n;
    }
  }
}

TEST(FFmpegSource, ParallelRequestsGiveTheSameBytes) {
  auto env = MediaEnv();
  PClip reference = Source(*env, SceneFile());
  const VideoInfo& vi = reference->GetVideoInfo();
  std::vector<std::vector<uint8_t>> expected;
  for (int n = 0; n < kSceneFrames; ++n)
    expected.push_back(test::FrameBytes(vi, reference->GetFrame(n, env.get())));

  PClip src = Source(*env, SceneFile());
  // The threads only count mismatches, and the count is checked after all of them have been
  // joined, so a failing thread does not stop the others halfway.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::vector<int> order(kSceneFrames);
      for (int n = 0; n < kSceneFrames; ++n) order[n] = n;
      // Each thread has its own seed and so its own order, which makes the threads pull the shared
      // source to different places at the same time.
      std::shuffle(order.begin(), order.end(), std::mt19937(100 + t));
      for (int n : order) {
        // 1920 stereo float samples take 1920 * 2 * 4 = 15360 bytes, so the buffer has room to
        // spare. The samples are not compared: the call is there to mix audio requests with the
        // frame requests of other threads.
        std::vector<uint8_t> b(32000);
        src->GetAudio(b.data(), n * 1920, 1920, env.get());
        if (test::FrameBytes(vi, src->GetFrame(n, env.get())) != expected[n]) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// The expected values follow from how SceneFile was made: 50 frames at 25 fps are 2 seconds, and
// 50 * 1920 gives the 96000 samples. AAC works in blocks of its own, so a source that counted
// whole blocks would report another length.
TEST(FFmpegSource, PropertiesComeFromTheFile) {
  auto env = MediaEnv();
  PClip src = Source(*env, SceneFile());
  const VideoInfo& vi = src->GetVideoInfo();
  EXPECT_EQ(vi.width, 320);
  EXPECT_EQ(vi.height, 240);
  EXPECT_EQ(vi.num_frames, kSceneFrames);
  EXPECT_EQ(vi.fps_numerator, 25u);
  EXPECT_EQ(vi.fps_denominator, 1u);
  EXPECT_EQ(vi.audio_samples_per_second, 48000);
  EXPECT_EQ(vi.nchannels, 2);
  EXPECT_EQ(vi.sample_type, SAMPLE_FLOAT);  // AAC decodes to float
  // The encoder's priming and padding are not part of the track.
  EXPECT_EQ(vi.num_audio_samples, 96000);

  // Turning audio off must remove the track without changing the number of frames.
  PClip silent = Source(*env, SceneFile(), nullptr, false);
  EXPECT_FALSE(silent->GetVideoInfo().HasAudio());
  EXPECT_EQ(silent->GetVideoInfo().num_frames, kSceneFrames);
}

// ---- FFmpegSource: audio ------------------------------------------------------------------

// The audio tests run twice: with the track kept in memory after indexing (exact), and with
// it decoded again on demand. After a seek, the AAC decoder's noise substitution (used around
// the tone's level steps) draws other noise than in a straight run, so there the samples are
// only close: a misplaced block would differ by about as much energy as it holds.
struct AudioMode {
  const char* name;
  // With a limit of 0 no track is small enough to be kept, which forces decoding on demand.
  size_t resident_limit;
  // A share of 0 demands identical samples; 0.02 allows the error to hold 2% of the piece's
  // energy.
  double error_share;  // error energy allowed, as a share of the signal's
};
// GoogleTest finds this overload through the namespace of AudioMode, so it must stay in the same
// one. Without it a failure would print the raw bytes of the struct.
void PrintTo(const AudioMode& mode, std::ostream* os) {
  *os << mode.name;
}
class Audio : public ::testing::TestWithParam<AudioMode> {
 protected:
  // The limit is set before the test body opens a source and put back afterwards, because it is
  // global and would otherwise carry over into later tests. TearDown writes a fixed value and not
  // the one found before, so it has to be kept in step with the normal limit.
  void SetUp() override { host::media::SetResidentAudioLimit(GetParam().resident_limit); }
  void TearDown() override { host::media::SetResidentAudioLimit(size_t(512) << 20); }
};
// The last argument names the runs, giving test names that end in /Resident and /Streamed instead
// of /0 and /1. Such names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, Audio,
                         ::testing::Values(AudioMode{"Resident", size_t(512) << 20, 0.0},
                                           AudioMode{"Streamed", 0, 0.02}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Each frame's samples (AudioSamplesFromFrames) carry that frame's level of the tone.
TEST_P(Audio, LinesUpWithTheFrames) {
  auto env = MediaEnv();
  PClip src = Source(*env, SceneFile());
  const VideoInfo& vi = src->GetVideoInfo();
  ASSERT_EQ(vi.sample_type, SAMPLE_FLOAT);
  // The first and the last frame are left out, as the track's own start and end fall there.
  for (int n = 1; n < kSceneFrames - 1; ++n) {
    const int64_t s0 = vi.AudioSamplesFromFrames(n), s1 = vi.AudioSamplesFromFrames(n + 1);
    std::vector<float> buf(size_t(s1 - s0) * 2);
    src->GetAudio(buf.data(), s0, s1 - s0, env.get());
    // Away from the frame's edges, where the level changes.
    double energy = 0, error = 0;
    // 240 samples, 5 ms, are skipped at each end of the frame, which leaves 1440 of the 1920. The
    // encoder smears the jump in level across the boundary, and that would count as error although
    // the timing is right.
    for (int64_t i = 240; i < s1 - s0 - 240; ++i) {
      const double want = SceneClip::Sample(s0 + i, 0);
      energy += want * want;
      // Samples are compared one by one with the left channel's formula, so a shift in time shows
      // as well as a wrong level: a tone that is out of phase gives a large error even at the
      // right loudness.
      error += (buf[i * 2] - want) * (buf[i * 2] - want);
    }
    EXPECT_LT(error, energy * 0.05) << "frame " << n;
  }
}

// Matroska keeps times in milliseconds and starts AAC with the encoder's priming: the track
// must still line up with the frames (to within a millisecond), as each frame's loudness shows.
TEST(FFmpegSource, MatroskaAudioLinesUpWithTheFrames) {
  auto env = MediaEnv();
  PClip src = Source(*env, MakeMkv());
  const VideoInfo& vi = src->GetVideoInfo();
  ASSERT_EQ(vi.num_frames, 30);
  // 48 samples are one millisecond at 48 kHz, the step in which the container keeps its times.
  EXPECT_NEAR(double(vi.num_audio_samples), 30 * 1920.0, 48.0);
  for (int n = 1; n < 29; ++n) {
    const int64_t s0 = vi.AudioSamplesFromFrames(n), s1 = vi.AudioSamplesFromFrames(n + 1);
    std::vector<float> buf(size_t(s1 - s0) * 2);
    src->GetAudio(buf.data(), s0, s1 - s0, env.get());
    double energy = 0;
    // Only the loudness is measured here. One millisecond is nearly half a period of the 440 Hz
    // tone, so a permitted shift would ruin a comparison sample by sample while hardly changing
    // the energy.
    for (int64_t i = 240; i < s1 - s0 - 240; ++i) energy += double(buf[i * 2]) * buf[i * 2];
    const double rms = std::sqrt(energy / double(s1 - s0 - 480));
    // A sine of amplitude A has an RMS of A / sqrt(2). The tolerance of 0.1 * A corresponds to
    // about 0.14 * A in level, at most 0.116 for the loudest frame. That is less than half the
    // smallest step between neighbouring frames, 0.24, so audio that is off by a frame fails.
    EXPECT_NEAR(rms, Envelope(n) / std::sqrt(2.0), 0.1 * Envelope(n)) << "frame " << n;
  }
}

// Audio asked for in any order, and in any piece sizes, is the same as read straight through.
TEST_P(Audio, IsTheSameInAnyOrder) {
  auto env = MediaEnv();
  // The reference is read in one call from a source of its own, so the one under test starts with
  // no position or samples left over from it.
  PClip straight = Source(*env, SceneFile());
  const VideoInfo& vi = straight->GetVideoInfo();
  const int64_t total = vi.num_audio_samples;
  std::vector<float> all(size_t(total) * 2);
  straight->GetAudio(all.data(), 0, total, env.get());

  PClip src = Source(*env, SceneFile());
  // First pieces that each start a little before the last (what a seek decoded to settle the
  // decoder must not be handed out), then pieces anywhere.
  std::vector<std::pair<int64_t, int64_t>> pieces;
  // The starts run 60000, 58500 and so on down to 40500. Each piece of 1000 samples ends 500
  // before the start of the previous one, so the pieces never overlap and every one of them needs
  // a step back.
  for (int64_t start = 60000; start > 40000; start -= 1500) pieces.push_back({start, 1000});
  std::mt19937 rng(3);
  for (int i = 0; i < 60; ++i) {
    // Starts from -500 up to the track's length, with up to 6000 samples, also give pieces that
    // cross either end or lie wholly outside. The two draws sit in a braced list, which C++
    // evaluates from left to right, so the seed yields the same pieces each time.
    pieces.push_back({std::uniform_int_distribution<int64_t>(-500, total)(rng),
                      std::uniform_int_distribution<int64_t>(1, 6000)(rng)});
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    const auto [start, count] = pieces[i];
    // The buffer starts out as 1.0 and not as zero, so a sample that GetAudio forgets to write is
    // noticed, also where silence is expected.
    std::vector<float> got(size_t(count) * 2, 1.0f);
    src->GetAudio(got.data(), start, count, env.get());
    double error = 0, energy = 0;
    for (int64_t k = 0; k < count; ++k) {
      const int64_t s = start + k;
      for (int c = 0; c < 2; ++c) {
        const float want = (s >= 0 && s < total) ? all[size_t(s) * 2 + c] : 0.0f;
        const float have = got[size_t(k) * 2 + c];
        // Outside the track the samples must be exactly zero in both modes; the error share is for
        // decoded sound only.
        if (s < 0 || s >= total) {
          ASSERT_EQ(have, 0.0f) << "sample " << s << " of piece " << i;
        }
        error += double(have - want) * (have - want);
        energy += double(want) * want;
      }
    }
    // This must be less-or-equal: the resident mode has a share of 0, and a piece outside the
    // track has no energy, so the right result there is 0 <= 0.
    EXPECT_LE(error, energy * GetParam().error_share) << "piece " << i << " at " << start;
  }
}

// ---- FFmpegSource: errors -----------------------------------------------------------------

struct BadFile {
  const char* name;
  // A function and not a path, so that a case's file is made only when its turn comes and
  // SceneFile or MakeMkv run only if needed.
  std::function<std::string()> make;  // returns the path
  const char* says;                   // part of the message
};

TEST(FFmpegSource, BadFilesGiveClearErrors) {
  const BadFile cases[] = {
      {"empty",
       [] {
         WriteBytes(TempPath("empty.mp4"), {});
         return TempPath("empty.mp4");
       },
       "is empty"},
      {"missing", [] { return TempPath("no-such-file.mp4"); }, "cannot be opened"},
      {"directory", [] { return TempDir(); }, "is a directory"},
      {"text",
       [] {
         const std::string p = TempPath("notes.mp4");
         const std::string text = "This is a shopping list, not a film.\nmilk\nbread\n";
         WriteBytes(p, std::vector<uint8_t>(text.begin(), text.end()));
         return p;
       },
       "is not a media file"},
      {"truncated mp4",
       [] {
         auto bytes = ReadBytes(SceneFile());
         bytes.resize(bytes.size() / 2);
         WriteBytes(TempPath("cut.mp4"), bytes);
         return TempPath("cut.mp4");
       },
       "cut short"},
      {"truncated mkv",
       [] {
         auto bytes = ReadBytes(MakeMkv());
         bytes.resize(bytes.size() * 6 / 10);
         WriteBytes(TempPath("cut.mkv"), bytes);
         return TempPath("cut.mkv");
       },
       "cut short"},
      {"subtitles only",
       [] {
         const std::string text = "1\n00:00:00,000 --> 00:00:01,000\nHappy new year\n\n";
         WriteBytes(TempPath("words.srt"), std::vector<uint8_t>(text.begin(), text.end()));
         return TempPath("words.srt");
       },
       "has neither a video nor a sound stream"},
  };
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = MediaEnv();
    const std::string path = c.make();
    try {
      Source(*env, path);
      ADD_FAILURE() << "no error for " << c.name;
    } catch (const IoError& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

TEST(FFmpegSource, BadArgumentsAreScriptErrors) {
  auto env = MediaEnv();
  EXPECT_THROW(Source(*env, SceneFile(), "RGB48"), AvisynthError);
  EXPECT_THROW(Source(*env, ""), AvisynthError);
}

// The same pixel type names work in FFmpegSource, BlankClip and RawSource, IYUV as I420 and
// any case; a name one of them refuses, all of them refuse.
TEST(PixelTypeNames, EverySourceAcceptsTheSameNames) {
  auto env = MediaEnv();
  host::RegisterBuiltins(*env);
  const std::string raw = TempPath("names.raw");
  {
    std::ofstream out(raw, std::ios::binary);
    // 921600 bytes are 4 frames of RGB24, 3 of RGB32, 6 of YUY2 or 8 of YV12 and I420 at 320x240.
    // RawSource therefore never meets a partial frame, and an error can only come from the type
    // name.
    out << std::string(320 * 240 * 12, '\x40');  // whole frames of every type
  }
  const struct {
    const char* name;
    int pixel_type;  // 0: refused
  } kNames[] = {{"RGB24", CS_BGR24}, {"rgb32", CS_BGR32}, {"YUY2", CS_YUY2},
                {"yv12", CS_YV12},   {"I420", CS_I420},   {"IYUV", CS_I420},
                {"iyuv", CS_I420},   {"RGB48", 0},        {"YV16", 0}};
  for (const auto& n : kNames) {
    SCOPED_TRACE(std::string("\"") + n.name + "\"");
    const std::vector<std::pair<const char*, std::vector<Arg>>> calls = {
        {"FFmpegSource", {{SceneFile().c_str(), ""}, {n.name, "pixel_type"}, {false, "audio"}}},
        {"BlankClip", {{320, "width"}, {240, "height"}, {n.name, "pixel_type"}}},
        {"RawSource", {{raw.c_str(), ""}, {320, ""}, {240, ""}, {n.name, ""}}},
    };
    for (const auto& [function, args] : calls) {
      SCOPED_TRACE(function);
      if (n.pixel_type) {
        EXPECT_EQ(env->Call(function, args).AsClip()->GetVideoInfo().pixel_type, n.pixel_type);
      } else {
        // All three functions must refuse an unknown name with a script error. The other arguments
        // are the same as in the accepted cases, so the name is what they refuse.
        EXPECT_THROW(env->Call(function, args), AvisynthError);
      }
    }
  }
}

// The FFmpeg formats the host's frames and samples are handed over in.
TEST(PixelTypeNames, FFmpegFormatsOfTheHostsFormats) {
  // YV12 and I420 share one FFmpeg format, because FFmpeg reaches each plane through its own
  // pointer and the order of U and V in memory does not matter to it. CS_YUV names no particular
  // layout, so it has no counterpart.
  const struct {
    int pixel_type;
    AVPixelFormat format;
  } kPixels[] = {{CS_BGR24, AV_PIX_FMT_BGR24},  {CS_BGR32, AV_PIX_FMT_BGRA},
                 {CS_YUY2, AV_PIX_FMT_YUYV422}, {CS_YV12, AV_PIX_FMT_YUV420P},
                 {CS_I420, AV_PIX_FMT_YUV420P}, {CS_UNKNOWN, AV_PIX_FMT_NONE},
                 {CS_YUV, AV_PIX_FMT_NONE}};
  for (const auto& p : kPixels) {
    EXPECT_EQ(host::media::AvPixelFormatOf(p.pixel_type), p.format) << p.pixel_type;
  }
  // FFmpeg has no 24-bit sample format, so 24-bit samples go over in the 32-bit one.
  const struct {
    int sample_type;
    AVSampleFormat format;
  } kSamples[] = {{SAMPLE_INT8, AV_SAMPLE_FMT_U8},   {SAMPLE_INT16, AV_SAMPLE_FMT_S16},
                  {SAMPLE_INT24, AV_SAMPLE_FMT_S32}, {SAMPLE_INT32, AV_SAMPLE_FMT_S32},
                  {SAMPLE_FLOAT, AV_SAMPLE_FMT_FLT}, {0, AV_SAMPLE_FMT_NONE}};
  for (const auto& s : kSamples) {
    EXPECT_EQ(host::media::AvSampleFormatOf(s.sample_type), s.format) << s.sample_type;
  }
}

// ---- Conversions --------------------------------------------------------------------------

// A smooth, colourful picture inside the YUV gamut, as top-down RGB.
void TestColour(int x, int y, int w, int h, uint8_t rgb[3]) {
  // The multiplication comes before the division on purpose: in whole numbers x / w would be 0 for
  // every pixel. The channels stay between about 80 and 200 for blue and red at their far ends and
  // never reach 0 or 255, so a conversion does not clip them.
  rgb[0] = uint8_t(50 + 150 * x / w);
  rgb[1] = uint8_t(60 + 120 * y / h);
  rgb[2] = uint8_t(180 - 100 * (x + y) / (w + h));
}

PClip RgbPicture(IScriptEnvironment* env, int width, int height) {
  const VideoInfo vi = test::MakeVideoInfo(CS_BGR32, width, height, 1);
  PVideoFrame f = test::NewFilledFrame(env, vi, [&](int, int row, int byte) -> uint8_t {
    uint8_t rgb[3];
    TestColour(byte / 4, height - 1 - row, width, height, rgb);  // rows are stored bottom-up
    const int c = byte % 4;
    // Bytes are stored as B, G, R, A while TestColour gives R, G, B, hence 2 - c: byte 0 takes
    // rgb[2], which is blue. Alpha is opaque.
    return c == 3 ? 255 : rgb[2 - c];
  });
  return test::NewFramesClip(vi, {f});
}

// Every pair of types, there and back from the same start, stays close to the start.
TEST(Convert, RoundTripsStayClose) {
  auto env = MediaEnv();
  const PClip rgb = RgbPicture(env.get(), 64, 48);
  for (const char* from : kTypeNames) {
    // The comparison starts from the picture already converted to the first type. What that step
    // loses, such as chroma detail in YV12, is therefore not counted against the round trip.
    const PClip start = Convert(*env, rgb, from);
    const VideoInfo& svi = start->GetVideoInfo();
    const auto before = test::FrameBytes(svi, start->GetFrame(0, env.get()));
    for (const char* to : kTypeNames) {
      SCOPED_TRACE(std::string(from) + " -> " + to + " -> " + from);
      const PClip there = Convert(*env, start, to);
      const PClip back = Convert(*env, there, from);
      ASSERT_EQ(back->GetVideoInfo().pixel_type, svi.pixel_type);
      const auto after = test::FrameBytes(svi, back->GetFrame(0, env.get()));
      ASSERT_EQ(after.size(), before.size());
      int worst = 0;
      for (size_t i = 0; i < after.size(); ++i)
        worst = std::max(worst, std::abs(after[i] - before[i]));
      // Two limits work together: the worst byte may be off by 4 through rounding and chroma
      // resampling, but the mean below 1 rules out a small shift of the whole picture.
      EXPECT_LE(worst, 4);
      EXPECT_LT(MeanAbsDiff(after, before), 1.0);
    }
  }
}

TEST(Convert, EveryTypeIsReachable) {
  auto env = MediaEnv();
  const PClip rgb = RgbPicture(env.get(), 64, 48);
  for (const test::PixelType& from : test::kPixelTypes) {
    const PClip start = Convert(*env, rgb, from.name);
    for (const test::PixelType& to : test::kPixelTypes) {
      const PClip c = Convert(*env, start, to.name);
      EXPECT_EQ(c->GetVideoInfo().pixel_type, to.pixel_type) << from.name << " -> " << to.name;
      // The declared type alone proves little, so a frame is fetched as well to make the
      // conversion do its work.
      EXPECT_TRUE(c->GetFrame(0, env.get()));
    }
  }
}

// The reference: Y, U and V of a colour, from the textbook formulas.
void ReferenceYuv(const uint8_t rgb[3], bool rec709, bool full, double yuv[3]) {
  // Kr, Kg and Kb are the shares of red, green and blue in the luma and add up to 1, so white
  // gives y = 1 and no colour difference.
  const double kr = rec709 ? 0.2126 : 0.299, kb = rec709 ? 0.0722 : 0.114, kg = 1 - kr - kb;
  const double r = rgb[0] / 255.0, g = rgb[1] / 255.0, b = rgb[2] / 255.0;
  const double y = kr * r + kg * g + kb * b;
  // The divisors scale both differences to the range -0.5 to 0.5. Pure red with Rec601 has y =
  // 0.299, u = -0.169 and v = 0.5, which in limited range gives Y 81.5, U 90.2 and V 240.
  const double u = (b - y) / (2 * (1 - kb)), v = (r - y) / (2 * (1 - kr));
  yuv[0] = full ? y * 255 : 16 + 219 * y;
  yuv[1] = full ? 128 + 255 * u : 128 + 224 * u;
  yuv[2] = full ? 128 + 255 * v : 128 + 224 * v;
}

// Flat colours converted to YV12 and YUY2 agree with the formulas, for each matrix.
TEST(Convert, MatricesFollowTheFormulas) {
  auto env = MediaEnv();
  const uint8_t colours[][3] = {{255, 255, 255}, {0, 0, 0},       {255, 0, 0},   {0, 255, 0},
                                {0, 0, 255},     {128, 128, 128}, {200, 120, 40}};
  const struct {
    const char* matrix;
    bool rec709, full;
  } matrices[] = {{nullptr, false, false},
                  {"Rec601", false, false},
                  {"Rec709", true, false},
                  {"PC.601", false, true},
                  {"PC.709", true, true}};
  for (const auto& m : matrices) {
    for (const auto& c : colours) {
      SCOPED_TRACE(std::string(m.matrix ? m.matrix : "default") + " colour " +
                   std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]));
      // The whole picture has one colour, so chroma subsampling has no effect and any pixel can
      // stand for all of them.
      const VideoInfo vi = test::MakeVideoInfo(CS_BGR32, 16, 8, 1);
      PVideoFrame f = test::NewFilledFrame(env.get(), vi, [&](int, int, int byte) -> uint8_t {
        const int k = byte % 4;
        return k == 3 ? 255 : c[2 - k];
      });
      const PClip rgb = test::NewFramesClip(vi, {f});
      double want[3];
      ReferenceYuv(c, m.rec709, m.full, want);
      const PClip yv12 = Convert(*env, rgb, "YV12", m.matrix);
      const PVideoFrame y = yv12->GetFrame(0, env.get());
      EXPECT_NEAR(y->GetReadPtr(PLANAR_Y)[5], want[0], 1.0);
      EXPECT_NEAR(y->GetReadPtr(PLANAR_U)[3], want[1], 1.0);
      EXPECT_NEAR(y->GetReadPtr(PLANAR_V)[3], want[2], 1.0);
      const PClip yuy2 = Convert(*env, rgb, "YUY2", m.matrix);
      const PVideoFrame packed = yuy2->GetFrame(0, env.get());
      const BYTE* p = packed->GetReadPtr();
      // YUY2 stores two pixels as Y, U, Y, V. Bytes 4, 5 and 7 are thus the first Y, the U and the
      // V of the second pair.
      EXPECT_NEAR(p[4], want[0], 1.0);
      EXPECT_NEAR(p[5], want[1], 1.0);
      EXPECT_NEAR(p[7], want[2], 1.0);
      // And back to RGB with the same matrix.
      const PClip again = Convert(*env, yv12, "RGB24", m.matrix);
      const PVideoFrame back = again->GetFrame(0, env.get());
      const BYTE* q = back->GetReadPtr();
      // This reads the third pixel, three bytes each in B, G, R order. The limit is 2 and not 1
      // because the value has been rounded twice, once on the way to YV12 and once back.
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(q[3 * 2 + k], c[2 - k], 2.0);
    }
  }
}

// RGB is stored bottom-up: the picture's top row is the last stored row, and YUV's first.
TEST(Convert, KeepsThePictureUpright) {
  auto env = MediaEnv();
  const VideoInfo vi = test::MakeVideoInfo(CS_BGR24, 8, 8, 1);
  // Stored row 0 (the bottom of the picture) is dark, the rest bright.
  PVideoFrame f = test::NewFilledFrame(
      env.get(), vi, [](int, int row, int) -> uint8_t { return row == 0 ? 0 : 255; });
  const PClip yv12 = Convert(*env, test::NewFramesClip(vi, {f}), "YV12");
  const PVideoFrame y = yv12->GetFrame(0, env.get());
  const BYTE* luma = y->GetReadPtr(PLANAR_Y);
  // White becomes 235 and black 16 in the limited range of the default matrix. If the conversion
  // did not flip the rows, the dark one would come out first and these two values would be
  // exchanged. The picture is grey, so chroma plays no part.
  EXPECT_NEAR(luma[0], 235, 1);                         // top row
  EXPECT_NEAR(luma[7 * y->GetPitch(PLANAR_Y)], 16, 1);  // bottom row
}

// YV12 and I420 differ only in where U and V are stored: the planes keep their contents.
TEST(Convert, YV12AndI420KeepTheirPlanes) {
  auto env = MediaEnv();
  const PClip rgb = RgbPicture(env.get(), 32, 16);
  const PClip yv12 = Convert(*env, rgb, "YV12");
  const PClip i420 = Convert(*env, yv12, "I420");
  const PVideoFrame a = yv12->GetFrame(0, env.get()), b = i420->GetFrame(0, env.get());
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    EXPECT_EQ(test::PlaneBytes(a, plane), test::PlaneBytes(b, plane)) << "plane " << plane;
  }
  // This guards the test itself: if U and V were equal, the checks above would pass even with the
  // two planes exchanged.
  EXPECT_NE(test::PlaneBytes(a, PLANAR_U), test::PlaneBytes(a, PLANAR_V));
}

TEST(Convert, BadArgumentsAreScriptErrors) {
  auto env = MediaEnv();
  EXPECT_THROW(Convert(*env, RgbPicture(env.get(), 32, 16), "YV12", "Rec2020x"), AvisynthError);
  // Two neighbouring pixels share their chroma in YUY2, so an odd width cannot be stored. YV12
  // shares it between rows as well, which rules out the odd height in the next line.
  EXPECT_THROW(Convert(*env, RgbPicture(env.get(), 31, 16), "YUY2"), AvisynthError);
  EXPECT_THROW(Convert(*env, RgbPicture(env.get(), 32, 15), "YV12"), AvisynthError);
}

// A photo's conversion goes in slices on several threads: the bytes are those of one
// swscale call over the whole picture, for each direction and range a photo takes.
TEST(Convert, PhotosInSlicesGiveTheBytesOfOneCall) {
  const int w = 4000, h = 2400;  // more pixels than a 3840 x 2160 frame
  // Makes sure the picture is big enough for the sliced path: 4000 * 2400 is 9600000 pixels. If
  // the threshold were raised above that, the test would compare one plain call with another and
  // prove nothing.
  ASSERT_GT(int64_t(w) * h, host::media::ScalerPool::kSlicedPixels);
  struct Case {
    AVPixelFormat src, dst;
    bool full_range;
  };
  const Case kCases[] = {{AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_BGRA, true},
                         {AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGR24, false},
                         {AV_PIX_FMT_BGRA, AV_PIX_FMT_YUV420P, false},
                         {AV_PIX_FMT_RGB24, AV_PIX_FMT_YUYV422, false}};
  std::mt19937 random(7);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(av_get_pix_fmt_name(c.src)) + " to " + av_get_pix_fmt_name(c.dst));
    host::media::FramePtr in = host::media::NewFrame(), ours = host::media::NewFrame(),
                          plain = host::media::NewFrame();
    for (AVFrame* f : {in.get(), ours.get(), plain.get()}) {
      f->width = w;
      f->height = h;
      f->format = f == in.get() ? c.src : c.dst;
      ASSERT_EQ(av_frame_get_buffer(f, 64), 0);
    }
    // A smooth picture with noise on it, so that rounding and chroma interpolation both show.
    for (int p = 0; p < 4 && in->data[p]; ++p) {
      // The chroma planes of the 4:2:0 formats have half the rows; writing h rows there would run
      // past the plane. The two packed RGB formats have a single plane of full height.
      const int rows = p > 0 && c.src != AV_PIX_FMT_BGRA && c.src != AV_PIX_FMT_RGB24 ? h / 2 : h;
      for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < in->linesize[p]; ++x) {
          // The noise runs from -3 to 3, and the cast wraps values that leave the byte range.
          // Those wraps make sharp edges, which show up a seam between slices if the filter does
          // not see the neighbouring rows.
          in->data[p][size_t(y) * in->linesize[p] + x] =
              uint8_t((x / 3 + y / 2 + 60 * p) % 256 + int(random() % 7) - 3);
        }
      }
    }
    host::media::Colour colour;
    colour.full_range = c.full_range;
    host::media::ScalerPool pool(c.src, w, h, colour, c.dst, w, h, host::media::Colour(),
                                 host::media::kConvertFlags);
    pool.Scale(in->data, in->linesize, ours->data, ours->linesize);
    // The reference: libswscale's own context and call, one thread.
    const AVPixelFormat plain_src = c.src == AV_PIX_FMT_YUVJ420P ? AV_PIX_FMT_YUV420P : c.src;
    SwsContext* sws = sws_getContext(w, h, plain_src, w, h, c.dst, host::media::kConvertFlags,
                                     nullptr, nullptr, nullptr);
    ASSERT_NE(sws, nullptr);
    // Both sides use the Rec601 matrix and the output is limited range. Brightness 0 with contrast
    // and saturation at 1 << 16, which is 1.0 in 16.16 fixed point, leaves the picture unadjusted.
    // These settings must match what a default Colour means to ScalerPool, or the bytes will
    // differ.
    sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_ITU601), c.full_range,
                             sws_getCoefficients(SWS_CS_ITU601), 0, 0, 1 << 16, 1 << 16);
    ASSERT_EQ(sws_scale(sws, in->data, in->linesize, 0, h, plain->data, plain->linesize), h);
    sws_freeContext(sws);
    for (int p = 0; p < 4 && plain->data[p]; ++p) {
      const int rows = p > 0 && c.dst == AV_PIX_FMT_YUV420P ? h / 2 : h;
      // Only the bytes that belong to the picture are compared, for example 16000 in a BGRA row.
      // What lies beyond them up to linesize is padding, and its contents are not defined.
      const int bytes = av_image_get_linesize(c.dst, w, p);
      for (int y = 0; y < rows; ++y) {
        ASSERT_EQ(std::memcmp(ours->data[p] + size_t(y) * ours->linesize[p],
                              plain->data[p] + size_t(y) * plain->linesize[p], size_t(bytes)),
                  0)
            << "plane " << p << " row " << y;
      }
    }
  }
}

// ---- Encoded output -----------------------------------------------------------------------

struct EncodeCase {
  const char* file;
  const char* type;  // the clip's pixel type when encoded
};

TEST(EncodedSink, DecodesBackWithTheClipsProperties) {
  const EncodeCase cases[] = {
      {"out.mp4", "YV12"}, {"out.mkv", "RGB32"}, {"out.mov", "YUY2"}, {"rgb24.mp4", "RGB24"}};
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.file);
    auto env = MediaEnv();
    PClip scene = Convert(*env, new SceneClip(160, 120, 40), c.type);
    const std::string path = TempPath(c.file);
    auto sink = host::NewEncodedSink(path, host::EncodeOptions{18, "ultrafast", 0, "", ""});
    Render(scene, *sink, env.get());
    // The sink is destroyed before the file is opened again and before the folder is searched for
    // leftovers, so both see its final state.
    sink.reset();
    PClip back = Source(*env, path);
    const VideoInfo& vi = back->GetVideoInfo();
    EXPECT_EQ(vi.num_frames, 40);
    EXPECT_EQ(vi.width, 160);
    EXPECT_EQ(vi.height, 120);
    EXPECT_EQ(vi.fps_numerator, 25u);
    EXPECT_EQ(vi.fps_denominator, 1u);
    EXPECT_EQ(vi.audio_samples_per_second, 48000);
    EXPECT_EQ(vi.nchannels, 2);
    EXPECT_EQ(vi.num_audio_samples, 40 * 1920);
    EXPECT_FALSE(TemporaryLeft(path));
    // The picture survived: compare a middle frame's luma with the original's.
    const PClip y1 = Convert(*env, back, "YV12"), y0 = Convert(*env, scene, "YV12");
    // Both clips are brought to YV12 first, so one limit serves all four input types. Encoding
    // loses detail, hence a mean difference and not equal bytes.
    EXPECT_LT(MeanAbsDiff(test::PlaneBytes(y1->GetFrame(20, env.get()), PLANAR_Y),
                          test::PlaneBytes(y0->GetFrame(20, env.get()), PLANAR_Y)),
              3.0);
  }
}

TEST(EncodedSink, KeepsAnOddFrameRateAndARange) {
  auto env = MediaEnv();
  VideoInfo vi = test::MakeVideoInfo(CS_YV12, 64, 48, 20);
  vi.SetFPS(30000, 1001);
  std::vector<PVideoFrame> frames;
  for (int n = 0; n < 20; ++n) {
    // Each frame has its own flat level, 8 apart from the next, so the level tells which frame of
    // the input was written.
    frames.push_back(
        test::NewFilledFrame(env.get(), vi, [n](int, int, int) { return uint8_t(20 + n * 8); }));
  }
  const PClip clip = test::NewFramesClip(vi, frames);
  const std::string path = TempPath("ntsc.mp4");
  auto sink = host::NewEncodedSink(path, host::EncodeOptions{});
  // Frames 5 to 14 are 10 frames, and the output counts them from 0. Its first frame must
  // therefore show input frame 5, whose level is 20 + 5 * 8 = 60; a sink that kept the input's
  // numbering would have the wrong length or start.
  Render(clip, *sink, env.get(), 5, 14);
  PClip back = Source(*env, path);
  EXPECT_EQ(back->GetVideoInfo().num_frames, 10);
  EXPECT_EQ(back->GetVideoInfo().fps_numerator, 30000u);
  EXPECT_EQ(back->GetVideoInfo().fps_denominator, 1001u);
  EXPECT_FALSE(back->GetVideoInfo().HasAudio());
  EXPECT_NEAR(back->GetFrame(0, env.get())->GetReadPtr(PLANAR_Y)[100], 20 + 5 * 8, 2);
}

TEST(EncodedSink, UnfinishedOutputLeavesNoFile) {
  auto env = MediaEnv();
  PClip scene = new SceneClip(64, 48, 10);
  const std::string path = TempPath("unfinished.mp4");
  {
    // The calls are made by hand because Render would finish the output. The sink goes out of
    // scope after 5 of its 10 frames, and its destructor is what has to clear up.
    auto sink = host::NewEncodedSink(path, host::EncodeOptions{});
    sink->Begin(scene->GetVideoInfo(), 0, 9);
    for (int n = 0; n < 5; ++n) sink->WriteFrame(n, scene->GetFrame(n, env.get()));
  }
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(TemporaryLeft(path));
}

TEST(EncodedSink, ProblemsAreIoErrors) {
  auto env = MediaEnv();
  PClip scene = new SceneClip(64, 48, 4);
  const struct {
    const char* name;
    std::string path;
    host::EncodeOptions options;
  } cases[] = {
      {"bad preset", TempPath("preset.mp4"), host::EncodeOptions{20, "warp-speed", 0, "", ""}},
      {"missing directory", TempPath("no/such/dir/x.mp4"), host::EncodeOptions{}},
      {"unknown container", TempPath("x.qqq"), host::EncodeOptions{}},
  };
  for (const auto& c : cases) {
    // Creating the sink stands outside EXPECT_THROW on purpose: these problems have to be reported
    // once rendering starts, not by the constructor function.
    auto sink = host::NewEncodedSink(c.path, c.options);
    EXPECT_THROW(Render(scene, *sink, env.get()), IoError) << c.name;
  }
  PClip odd = Convert(*env, RgbPicture(env.get(), 33, 16), "RGB32");
  auto sink = host::NewEncodedSink(TempPath("odd.mp4"), host::EncodeOptions{});
  // 4:2:0 video cannot have an odd width such as 33, and the sink has to say so in Begin, before
  // any frame is rendered.
  EXPECT_THROW(sink->Begin(odd->GetVideoInfo(), 0, 0), IoError);
}

// A codec that cannot be used is the library's CodecError, which says which of the two it is
// and names no command-line option (the command adds its own).
TEST(EncodedSink, ACodecThatCannotBeUsedSaysWhichOne) {
  auto env = MediaEnv();
  PClip scene = new SceneClip(64, 48, 4);
  const struct {
    const char* file;
    host::EncodeOptions options;
    // Tells which of the two codecs the error must blame, as reported by CodecError::video().
    bool video;
    const char* message;
  } cases[] = {
      {"h264.webm", host::EncodeOptions{20, "ultrafast", 0, "libx264", ""}, true,
       "WebM cannot hold h264 video"},
      {"none.mp4", host::EncodeOptions{20, "ultrafast", 0, "no-such-encoder", ""}, true,
       "this FFmpeg has no video encoder 'no-such-encoder'"},
      {"x264.mp4", host::EncodeOptions{20, "ultrafast", 0, "", "libx264"}, false,
       "this FFmpeg has no audio encoder 'libx264'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto sink = host::NewEncodedSink(TempPath(c.file), c.options);
    try {
      Render(scene, *sink, env.get());
      ADD_FAILURE() << "no error";
    } catch (const host::CodecError& e) {
      EXPECT_EQ(e.video(), c.video);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("--"), std::string::npos) << e.what();
    }
  }
}

// ---- Pictures -----------------------------------------------------------------------------

// An RGB32 clip whose frame n is grey level 10 + 4n, except for a red band along the top
// (4 rows, so that it keeps its colour through 4:2:0 chroma).
PClip FlatFrames(IScriptEnvironment* env, int width, int height, int frames) {
  const VideoInfo rgb = test::MakeVideoInfo(CS_BGR32, width, height, frames);
  std::vector<PVideoFrame> list;
  for (int n = 0; n < frames; ++n) {
    list.push_back(test::NewFilledFrame(env, rgb, [=](int, int row, int byte) -> uint8_t {
      const int k = byte % 4;
      // RGB rows are stored bottom-up, so the last four are the top of the picture. Bytes 2 and 3
      // of a pixel are red and alpha, which makes the band opaque red.
      if (row >= height - 4) return k == 2 || k == 3 ? 255 : 0;  // the top, stored last
      // The level must fit a byte, which allows clips of up to 62 frames; frame 49, the highest
      // any test uses, has 206.
      return k == 3 ? 255 : uint8_t(10 + 4 * n);
    }));
  }
  return test::NewFramesClip(rgb, list);
}

TEST(PngSink, WritesEachFrameOfTheRange) {
  for (const test::PixelType& t : test::kPixelTypes) {
    for (const int threads : {0, 4}) {
      SCOPED_TRACE(testing::Message() << t.name << ", threads " << threads);
      auto env = MediaEnv();
      // The thread count is part of the folder's name, so that files written by the run without
      // threads cannot make the threaded run pass.
      const std::string dir = TempPath(std::string("png_") + t.name + std::to_string(threads));
      mkdir(dir.c_str(), 0755);
      const PClip clip = Convert(*env, FlatFrames(env.get(), 48, 32, 8), t.name);
      ASSERT_EQ(clip->GetVideoInfo().pixel_type, t.pixel_type);
      auto sink = host::NewPngSink(dir + "/f%03d.png");
      // Only the range is written, named by frame number.
      Render(clip, *sink, env.get(), 2, 5, threads);
      // The frames just outside the range on either side are checked, where an error of one would
      // show.
      EXPECT_FALSE(Exists(dir + "/f001.png"));
      EXPECT_FALSE(Exists(dir + "/f006.png"));
      for (int n = 2; n <= 5; ++n) {
        char name[64];
        std::snprintf(name, sizeof name, "/f%03d.png", n);
        const Picture pic = DecodePicture(dir + name);
        ASSERT_EQ(pic.width, 48) << name;
        ASSERT_EQ(pic.height, 32) << name;
        // Red along the top, the frame's grey below; the tolerance covers YUV's rounding.
        EXPECT_NEAR(pic.At(20, 0)[0], 255, 6);
        // Index 2 is blue. A sink that took B, G, R for R, G, B would put 255 here and 0 in red.
        EXPECT_NEAR(pic.At(20, 0)[2], 0, 6);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(pic.At(20, 20)[k], 10 + 4 * n, 3) << name;
      }
    }
  }
}

TEST(PngSink, PatternsNeedOneNumber) {
  // Refused are patterns with no number, with two, with a string, with an unfinished number and
  // with a hexadecimal one. The accepted pattern below shows that %% is plain text and does not
  // count as a number.
  for (const char* bad : {"frames.png", "%d-%d.png", "%s.png", "%05.png", "%x%%.png"}) {
    EXPECT_THROW(host::NewPngSink(bad), host::UsageError) << bad;
  }
  EXPECT_NO_THROW(host::NewPngSink("100%%-%04d.png"));
  auto env = MediaEnv();
  auto sink = host::NewPngSink(TempPath("missing-dir/%d.png"));
  // The pattern is valid, so the sink can be created; the missing folder becomes an error only
  // when the frame is written.
  EXPECT_THROW(Render(FlatFrames(env.get(), 8, 8, 1), *sink, env.get()), IoError);
}

// The sinks' messages name no command-line option: a program that uses them may have none.
TEST(Sinks, MessagesNameNoOption) {
  const VideoInfo rgb = test::MakeVideoInfo(CS_BGR32, 8, 8, 1);
  const VideoInfo none = test::MakeVideoInfo(CS_BGR32, 0, 0, 0);
  const struct {
    const char* what;
    std::function<void()> fail;
  } kCases[] = {
      {"PNG pattern without a number", [] { host::NewPngSink("frames.png"); }},
      {"PNG pattern with two", [] { host::NewPngSink("%d-%d.png"); }},
      {"PNG of no video", [&] { host::NewPngSink("%d.png")->Begin(none, 0, 0); }},
      {"sheet of every 0th frame", [] { host::NewSheetSink("s.png", 0); }},
      {"sheet of no video", [&] { host::NewSheetSink("s.png", 1)->Begin(none, 0, 0); }},
      {"YUV4MPEG2 of RGB", [&] { host::NewY4mSink(TempPath("rgb.y4m"))->Begin(rgb, 0, 0); }},
  };
  for (const auto& c : kCases) {
    try {
      c.fail();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const host::Error& e) {
      EXPECT_EQ(std::string(e.what()).find("--"), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

// The sheet's layout: thumbnails 160 pixels wide (or the frame's width if smaller), 8-pixel
// margins and gaps, a 16-pixel label strip under each, ceil(sqrt(count)) columns up to 10.
struct SheetLayout {
  int columns, rows, thumb_w, thumb_h, width, height;
};
SheetLayout Layout(int count, int width, int height) {
  SheetLayout l{};
  l.columns = 1;
  while (l.columns * l.columns < count && l.columns < 10) ++l.columns;
  // Rounds up, so that a last row that is not full still counts. Five thumbnails give 3 columns
  // and 2 rows.
  l.rows = (count + l.columns - 1) / l.columns;
  l.thumb_w = std::min(width, 160);
  l.thumb_h = int(std::lround(double(height) * l.thumb_w / width));
  // For five thumbnails of 320x240 frames, each 160x120, the width is 16 + 3 * 160 + 2 * 8 = 512
  // and the height is 16 + 2 * (120 + 16) + 8 = 296.
  l.width = 16 + l.columns * l.thumb_w + (l.columns - 1) * 8;
  l.height = 16 + l.rows * (l.thumb_h + 16) + (l.rows - 1) * 8;
  return l;
}

TEST(SheetSink, GridOfEveryNthFrameWithLabels) {
  const struct {
    int frames, every, width, height;
  } cases[] = {{50, 10, 320, 240}, {24, 1, 200, 100}, {7, 20, 64, 48}, {40, 3, 96, 96}};
  // The cases give 5, 24, 1 and 14 thumbnails: a scaled frame with a last row that is not full, a
  // larger grid, a step longer than the clip, and frames small enough to keep their size.
  for (const auto& c : cases) {
    for (const int threads : {0, 4}) {
      SCOPED_TRACE(std::to_string(c.frames) + " frames, every " + std::to_string(c.every) +
                   ", threads " + std::to_string(threads));
      auto env = MediaEnv();
      PClip clip = FlatFrames(env.get(), c.width, c.height, c.frames);
      const std::string path = TempPath("sheet.png");
      // Each run writes to the same path, so the old sheet is removed first; otherwise a sink that
      // wrote nothing could pass with the previous run's file.
      std::remove(path.c_str());
      auto sink = host::NewSheetSink(path, c.every);
      Render(Convert(*env, clip, "YV12"), *sink, env.get(), 0, -1, threads);
      // Frame 0 is always shown, and then every c.every-th one: 40 frames with a step of 3 give 39
      // / 3 + 1 = 14.
      const int count = (c.frames - 1) / c.every + 1;
      const SheetLayout l = Layout(count, c.width, c.height);
      const Picture pic = DecodePicture(path);
      ASSERT_EQ(pic.width, l.width);
      ASSERT_EQ(pic.height, l.height);
      for (int i = 0; i < count; ++i) {
        const int x = 8 + (i % l.columns) * (l.thumb_w + 8);
        // One row takes the thumbnail, its 16-pixel label strip and an 8-pixel gap. With three
        // columns of 160x120, thumbnail 4 is in column 1 of row 1 and starts at x = 176, y = 152.
        const int y = 8 + (i / l.columns) * (l.thumb_h + 16 + 8);
        const int n = i * c.every;
        // The thumbnail's middle shows frame n's grey.
        EXPECT_NEAR(pic.At(x + l.thumb_w / 2, y + l.thumb_h / 2)[1], 10 + 4 * n, 3) << "cell " << i;
        // The label strip holds some ink.
        int ink = 0;
        for (int yy = y + l.thumb_h; yy < y + l.thumb_h + 16; ++yy) {
          // Adds 1 for each pixel with a red value above 200, which counts the bright pixels of
          // the text.
          for (int xx = x; xx < x + l.thumb_w; ++xx) ink += pic.At(xx, yy)[0] > 200;
        }
        EXPECT_GT(ink, 10) << "cell " << i;
      }
    }
  }
}

// Labels differ between frame numbers: the digits are drawn, not a fixed mark.
TEST(SheetSink, LabelsShowTheFrameNumber) {
  auto env = MediaEnv();
  PClip clip = FlatFrames(env.get(), 64, 48, 12);
  const std::string path = TempPath("labels.png");
  auto sink = host::NewSheetSink(path, 1);
  Render(clip, *sink, env.get());
  const SheetLayout l = Layout(12, 64, 48);
  const Picture pic = DecodePicture(path);
  ASSERT_EQ(pic.width, l.width);
  // Turns the label strip under thumbnail i into one bit per pixel, so that two labels can be
  // compared as a whole. The strips all have the same size, so a difference can only come from
  // what is drawn in them.
  auto label = [&](int i) {
    std::vector<bool> bits;
    const int x = 8 + (i % l.columns) * (l.thumb_w + 8);
    const int y = 8 + (i / l.columns) * (l.thumb_h + 24) + l.thumb_h;
    for (int yy = y; yy < y + 16; ++yy) {
      for (int xx = x; xx < x + l.thumb_w; ++xx) bits.push_back(pic.At(xx, yy)[0] > 200);
    }
    return bits;
  };
  for (int i = 0; i < 12; ++i) {
    // Compares all 66 pairs and not just neighbours, so a label that showed only the last digit
    // would fail: frames 0 and 10 would look alike.
    for (int j = i + 1; j < 12; ++j) EXPECT_NE(label(i), label(j)) << i << " vs " << j;
  }
}

}  // namespace
}  // namespace qv

#endif  // QV_HAVE_FFMPEG
