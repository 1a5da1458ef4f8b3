// FFmpegSource and the encoded sink beside the ffmpeg command doing the same work, in one run:
//   Decode/FFmpegSource      every frame and its audio through FFmpegSource
//   Decode/ffmpeg_null       ffmpeg -i FILE -f null - on the same file
//   Encode/EncodedSink       a clip encoded to MP4 (libx264, crf 20, medium) through the sink
//   Encode/y4m_pipe_ffmpeg   the same clip written as YUV4MPEG2 into ffmpeg, same settings
//   Decode1080/FFmpegSource/threads:T, Decode1080/ffmpeg_null/threads:T
//                            10 s of 1080p H.264 decoded on T threads (0: the decoder's
//                            choice) by FFmpegSource and by ffmpeg -threads T -f null -
//   Reuse/one_source, Reuse/separate_sources
//                            the command rendering five tiles of one 1080p file, from five
//                            places of it, with one FFmpegSource variable and with five
//   Random/FFmpegSource_100_random, Random/FFmpegSource_100_sequential
//                            100 frames of a 5-minute 1080p file in random order, and 100 in
//                            order, through an open FFmpegSource (fps counters)
//   Photos/album_start/frames:F
//                            12 camera photos (4000x3000 JPEG) opened by ImageSource as an
//                            album's script opens them, then the first frame of the first F
//                            of them (0: none, the script's evaluation alone; 4: the first
//                            page's; 12: every photo's); the clips go at the end of each run
//   Hdr1080/quadrivista, Hdr1080/ffmpeg_chain
//                            4 s of 1080p PQ HEVC (10-bit, BT.2020) rendered by the command
//                            at its default thread count (tone-mapped to SDR BT.709), and by
//                            ffmpeg -vf with the zscale and tonemap chain it matches
// Generated 1080p files are kept in /tmp/qv_media_bench_files for the next run.
// Compare each pair's wall times: the ratio is what counts, not the machine's absolute speed.
#ifdef QV_HAVE_FFMPEG

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/core/environment.h"
#include "host/core/frame.h"
#include "host/media/ffmpeg.h"
#include "host/media/media.h"

extern char** environ;

namespace {

using qv::host::Environment;

constexpr int kWidth = 1280, kHeight = 720, kFrames = 150;

std::string WorkDir() {
  static const std::string dir = [] {
    std::string d = "/tmp/qv_media_bench_" + std::to_string(getpid());
    mkdir(d.c_str(), 0755);
    // Kept on the heap: the handler runs after static strings are destroyed.
    static const std::string* const removed_at_exit = new std::string(d);
    std::atexit([] { std::filesystem::remove_all(*removed_at_exit); });
    return d;
  }();
  return dir;
}

// A moving picture with a tone: enough detail for the encoder to have work to do.
class BenchClip final : public IClip {
 public:
  explicit BenchClip(IScriptEnvironment* env, bool audio) {
    vi_.width = kWidth;
    vi_.height = kHeight;
    vi_.SetFPS(25, 1);
    vi_.num_frames = kFrames;
    vi_.pixel_type = CS_YV12;
    if (audio) {
      vi_.audio_samples_per_second = 48000;
      vi_.nchannels = 2;
      vi_.sample_type = SAMPLE_INT16;
      vi_.num_audio_samples = vi_.AudioSamplesFromFrames(kFrames);
    }
    for (int n = 0; n < kFrames; ++n) {
      PVideoFrame f = env->NewVideoFrame(vi_);
      for (int y = 0; y < kHeight; ++y) {
        BYTE* row = f->GetWritePtr(PLANAR_Y) + y * f->GetPitch(PLANAR_Y);
        for (int x = 0; x < kWidth; ++x) {
          row[x] = BYTE(128 + 60 * std::sin((x + 5 * n) / 31.0) * std::cos((y - 3 * n) / 27.0) +
                        ((x * 7 + y * 13) & 15));
        }
      }
      for (int plane : {PLANAR_U, PLANAR_V}) {
        for (int y = 0; y < kHeight / 2; ++y) {
          BYTE* row = f->GetWritePtr(plane) + y * f->GetPitch(plane);
          for (int x = 0; x < kWidth / 2; ++x) row[x] = BYTE(128 + ((x + y + n) % 64) - 32);
        }
      }
      frames_.push_back(f);
    }
  }
  PVideoFrame GetFrame(int n, IScriptEnvironment*) override { return frames_[n]; }
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment*) override {
    int16_t* out = static_cast<int16_t*>(buf);
    for (int64_t i = 0; i < count; ++i) {
      const double v = 8000 * std::sin(2 * 3.14159265358979 * 440 * double(start + i) / 48000);
      out[2 * i] = out[2 * i + 1] = int16_t(v);
    }
  }
  bool GetParity(int) override { return false; }
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }

 private:
  VideoInfo vi_;
  std::vector<PVideoFrame> frames_;
};

void Render(IClip& clip, qv::host::Sink& sink, IScriptEnvironment* env) {
  const VideoInfo& vi = clip.GetVideoInfo();
  sink.Begin(vi, 0, vi.num_frames - 1);
  std::vector<uint8_t> audio;
  for (int n = 0; n < vi.num_frames; ++n) {
    sink.WriteFrame(n, clip.GetFrame(n, env));
    if (sink.WantsAudio()) {
      const int64_t s0 = vi.AudioSamplesFromFrames(n), s1 = vi.AudioSamplesFromFrames(n + 1);
      audio.resize(size_t(vi.BytesFromAudioSamples(s1 - s0)));
      clip.GetAudio(audio.data(), s0, s1 - s0, env);
      sink.WriteAudio(audio.data(), s0, s1 - s0);
    }
  }
  sink.Finish();
}

// The file both decoders read: 6 seconds of 1280x720 H.264 with AAC audio.
const std::string& DecodeFile() {
  static const std::string path = [] {
    Environment env;
    PClip clip = new BenchClip(&env, true);
    const std::string p = WorkDir() + "/decode.mp4";
    auto sink = qv::host::NewEncodedSink(p, qv::host::EncodeOptions{20, "veryfast", 0, "", ""});
    Render(*clip, *sink, &env);
    return p;
  }();
  return path;
}

// Runs a program with fixed arguments; its stdin is a pipe when feed is given.
int Run(const std::vector<std::string>& args, const std::function<void(int fd)>& feed = nullptr) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int fds[2] = {-1, -1};
  if (feed) {
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
  }
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) throw std::runtime_error(std::string("cannot run ") + argv[0]);
  if (feed) {
    close(fds[0]);
    feed(fds[1]);
    close(fds[1]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n <= 0) throw std::runtime_error("write to ffmpeg failed");
    p += n;
    size -= size_t(n);
  }
}

void DecodeFFmpegSource(benchmark::State& state) {
  const std::string path = DecodeFile();
  Environment env;
  qv::host::RegisterMediaFunctions(env);
  for (auto _ : state) {
    PClip src = env.Call("FFmpegSource", {{AVSValue(path.c_str()), ""}}).AsClip();
    const VideoInfo& vi = src->GetVideoInfo();
    std::vector<uint8_t> audio;
    for (int n = 0; n < vi.num_frames; ++n) {
      PVideoFrame f = src->GetFrame(n, &env);
      benchmark::DoNotOptimize(f->GetReadPtr());
      const int64_t s0 = vi.AudioSamplesFromFrames(n), s1 = vi.AudioSamplesFromFrames(n + 1);
      audio.resize(size_t(vi.BytesFromAudioSamples(s1 - s0)));
      src->GetAudio(audio.data(), s0, s1 - s0, &env);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void DecodeFfmpegNull(benchmark::State& state) {
  const std::string path = DecodeFile();
  for (auto _ : state) {
    if (Run({"ffmpeg", "-v", "quiet", "-nostdin", "-i", path, "-f", "null", "-"}) != 0) {
      state.SkipWithError("ffmpeg failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void EncodeSink(benchmark::State& state) {
  Environment env;
  PClip clip = new BenchClip(&env, false);
  const std::string out = WorkDir() + "/sink.mp4";
  for (auto _ : state) {
    auto sink = qv::host::NewEncodedSink(out, qv::host::EncodeOptions{20, "medium", 0, "", ""});
    Render(*clip, *sink, &env);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void EncodeY4mPipe(benchmark::State& state) {
  Environment env;
  PClip clip = new BenchClip(&env, false);
  const std::string out = WorkDir() + "/pipe.mp4";
  const std::vector<std::string> args = {
      "ffmpeg", "-v",   "quiet",   "-nostdin", "-y", "-f",      "yuv4mpegpipe", "-i",
      "-",      "-c:v", "libx264", "-crf",     "20", "-preset", "medium",       out};
  for (auto _ : state) {
    const int status = Run(args, [&](int fd) {
      char header[128];
      const int n = std::snprintf(header, sizeof header,
                                  "YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\n", kWidth, kHeight);
      WriteAll(fd, header, size_t(n));
      for (int f = 0; f < kFrames; ++f) {
        PVideoFrame frame = clip->GetFrame(f, &env);
        WriteAll(fd, "FRAME\n", 6);
        for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
          for (int y = 0; y < frame->GetHeight(plane); ++y) {
            WriteAll(fd, frame->GetReadPtr(plane) + y * frame->GetPitch(plane),
                     size_t(frame->GetRowSize(plane)));
          }
        }
      }
    });
    if (status != 0) {
      state.SkipWithError("ffmpeg failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

// Twelve 4000x3000 JPEGs as a camera writes them (yuvj420p), each with its own hue.
const std::vector<std::string>& Photos() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> p;
    for (int i = 0; i < 12; ++i) {
      p.push_back(WorkDir() + "/photo" + std::to_string(i) + ".jpg");
      if (Run({"ffmpeg", "-v", "quiet", "-nostdin", "-y", "-f", "lavfi", "-i",
               "testsrc2=size=4000x3000", "-vf", "hue=h=" + std::to_string(i * 30), "-frames:v",
               "1", "-q:v", "2", p.back()}) != 0) {
        throw std::runtime_error("ffmpeg failed to make " + p.back());
      }
    }
    return p;
  }();
  return paths;
}

void AlbumStart(benchmark::State& state) {
  const std::vector<std::string>& photos = Photos();
  const size_t frames = size_t(state.range(0));
  Environment env;
  qv::host::RegisterMediaFunctions(env);
  for (auto _ : state) {
    std::vector<PClip> clips;
    for (const std::string& path : photos) {
      clips.push_back(
          env.Call("ImageSource", {{AVSValue(path.c_str()), ""}, {AVSValue(74), "end"}}).AsClip());
    }
    for (size_t i = 0; i < frames && i < clips.size(); ++i) {
      benchmark::DoNotOptimize(clips[i]->GetFrame(0, &env)->GetReadPtr());
    }
  }
}

BENCHMARK(DecodeFFmpegSource)
    ->Name("Decode/FFmpegSource")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(DecodeFfmpegNull)
    ->Name("Decode/ffmpeg_null")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(EncodeSink)
    ->Name("Encode/EncodedSink")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(EncodeY4mPipe)
    ->Name("Encode/y4m_pipe_ffmpeg")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

// ---- 1080p: sequential decode, a reused source, random access ---------------------------------

// A generated file kept between runs (made with the ffmpeg command, as users make theirs).
std::string KeptFile(const std::string& name, const std::vector<std::string>& args) {
  const std::string dir = "/tmp/qv_media_bench_files";
  mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/" + name;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;
  std::vector<std::string> all{"ffmpeg", "-v", "error", "-nostdin", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(path + ".part.mp4");
  if (Run(all) != 0) throw std::runtime_error("ffmpeg could not make " + path);
  std::rename((path + ".part.mp4").c_str(), path.c_str());
  return path;
}

// 10 s of 1080p at 30 fps, a key frame every 2 s, as a phone or camera makes it.
const std::string& File1080() {
  static const std::string path = KeptFile(
      "seq1080.mp4", {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=10", "-c:v",
                      "libx264", "-preset", "veryfast", "-g", "60", "-pix_fmt", "yuv420p"});
  return path;
}

// 5 minutes of 1080p at 25 fps, small and quick to make.
const std::string& Long1080() {
  static const std::string path =
      KeptFile("long1080.mp4", {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=300",
                                "-c:v", "libx264", "-preset", "ultrafast", "-crf", "35", "-g", "50",
                                "-pix_fmt", "yuv420p"});
  return path;
}

void Decode1080Source(benchmark::State& state) {
  const std::string path = File1080();
  Environment env;
  qv::host::RegisterMediaFunctions(env);
  qv::host::media::SetDecoderThreads(int(state.range(0)));
  for (auto _ : state) {
    PClip src = env.Call("FFmpegSource", {{AVSValue(path.c_str()), ""}, {AVSValue(false), "audio"}})
                    .AsClip();
    const int frames = src->GetVideoInfo().num_frames;
    for (int n = 0; n < frames; ++n) benchmark::DoNotOptimize(src->GetFrame(n, &env)->GetReadPtr());
  }
  qv::host::media::SetDecoderThreads(0);
  state.SetItemsProcessed(state.iterations() * 300);
}

void Decode1080Ffmpeg(benchmark::State& state) {
  const std::string path = File1080();
  const std::string threads = std::to_string(state.range(0));
  for (auto _ : state) {
    if (Run({"ffmpeg", "-v", "quiet", "-nostdin", "-threads", threads, "-i", path, "-f", "null",
             "-"}) != 0) {
      state.SkipWithError("ffmpeg failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 300);
}

// The command beside this benchmark (build/bench/../quadrivista).
std::string Command() {
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, size_t(n)) : std::string("./");
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../quadrivista";
}

// Five tiles of a 1080p page, each playing the file from its own place: with one source
// variable (reused) or five sources.
std::string ReuseScript(bool reused) {
  const std::string path = File1080();
  std::string s =
      "page = BlankClip(length=120, width=1920, height=1080, pixel_type=\"YV12\", fps=30)\n";
  if (reused) s += "v = FFmpegSource(\"" + path + "\", audio=false)\n";
  s += "page";
  for (int i = 0; i < 5; ++i) {
    const std::string source = reused ? "v" : "FFmpegSource(\"" + path + "\", audio=false)";
    s += ".Album(" + source + ".Trim(" + std::to_string(i * 36) +
         ", 0), nphotos=9, position=" + std::to_string(i + 1) + ", photoframe=-1)";
  }
  const std::string script = WorkDir() + (reused ? "/reused.avs" : "/separate.avs");
  FILE* f = std::fopen(script.c_str(), "w");
  std::fputs((s + "\n").c_str(), f);
  std::fclose(f);
  return script;
}

void Reuse(benchmark::State& state) {
  const std::string script = ReuseScript(state.range(0) == 1);
  const std::string command = Command();
  for (auto _ : state) {
    if (Run({command, script, "-o", "/dev/null", "--no-progress"}) != 0) {
      state.SkipWithError("quadrivista failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 120);
}

// 4 s of 1080p PQ HEVC, as a phone records HDR.
const std::string& Hdr1080() {
  static const std::string path = KeptFile(
      "hdr1080.mp4",
      {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=4", "-vf",
       "zscale=tin=bt709:min=bt709:pin=bt709:rin=tv:t=smpte2084:r=tv:p=bt2020:m=bt2020nc:npl=100,"
       "format=yuv420p10le",
       "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error:crf=18",
       "-color_trc", "smpte2084", "-color_primaries", "bt2020", "-colorspace", "bt2020nc"});
  return path;
}

void Hdr1080Command(benchmark::State& state) {
  const std::string script = WorkDir() + "/hdr.avs";
  FILE* f = std::fopen(script.c_str(), "w");
  std::fputs(("FFmpegSource(\"" + Hdr1080() + "\", audio=false)\n").c_str(), f);
  std::fclose(f);
  const std::string command = Command();
  for (auto _ : state) {
    if (Run({command, script, "-o", "/dev/null", "--format", "raw", "--no-progress"}) != 0) {
      state.SkipWithError("quadrivista failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
}

void Hdr1080Ffmpeg(benchmark::State& state) {
  const std::string path = Hdr1080();
  for (auto _ : state) {
    if (Run({"ffmpeg", "-v", "quiet", "-nostdin", "-i", path, "-vf",
             "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=hable:desat=0,"
             "zscale=t=bt709:m=bt709:r=tv,format=yuv420p",
             "-f", "rawvideo", "-y", "/dev/null"}) != 0) {
      state.SkipWithError("ffmpeg failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
}

void RandomAccess(benchmark::State& state) {
  const bool random = state.range(0) == 1;
  const std::string path = Long1080();
  Environment env;
  qv::host::RegisterMediaFunctions(env);
  PClip src = env.Call("FFmpegSource", {{AVSValue(path.c_str()), ""}}).AsClip();
  const int frames = src->GetVideoInfo().num_frames;
  std::mt19937 pick(42);
  for (auto _ : state) {
    std::vector<int> order(100);
    const int start = int(pick() % unsigned(frames - 100));
    for (int i = 0; i < 100; ++i)
      order[size_t(i)] = random ? int(pick() % unsigned(frames)) : start + i;
    for (int n : order) benchmark::DoNotOptimize(src->GetFrame(n, &env)->GetReadPtr());
  }
  state.counters["fps"] =
      benchmark::Counter(double(state.iterations()) * 100, benchmark::Counter::kIsRate);
}

BENCHMARK(Decode1080Source)
    ->Name("Decode1080/FFmpegSource")
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(Hdr1080Command)
    ->Name("Hdr1080/quadrivista")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK(Hdr1080Ffmpeg)
    ->Name("Hdr1080/ffmpeg_chain")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK(Decode1080Ffmpeg)
    ->Name("Decode1080/ffmpeg_null")
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(Reuse)
    ->Name("Reuse/sources")
    ->ArgName("reused")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(AlbumStart)
    ->Name("Photos/album_start")
    ->ArgName("frames")
    ->Arg(0)
    ->Arg(4)
    ->Arg(12)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(RandomAccess)
    ->Name("Random/FFmpegSource_100")
    ->ArgName("random")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a failing ffmpeg shows as a write error, not a silent exit
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

#else
int main() {
  return 0;
}
#endif  // QV_HAVE_FFMPEG
