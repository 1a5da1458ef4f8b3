// Fuzzes the file sources on arbitrary bytes: the input's first bytes choose RawSource,
// Y4MSource, WavSource, FFmpegSource or ImageSource (with their arguments), what
// happens to the file once the clip is open (nothing, cut short, emptied, removed), and which
// frames, audio ranges and parities are asked for; the rest is the file. Opening must end in a
// clip or an error with a readable message; serving a file left alone must not fail, and
// serving a changed one may fail only with such an error; never a crash, a sanitizer report,
// a guard-byte hit or a leak.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/builtins/builtins.h"
#include "host/core/environment.h"
#include "host/core/errors.h"
#include "host/core/frame.h"
#include "testing/fuzz_support.h"
#ifdef QV_HAVE_FFMPEG
extern "C" {
#include <libavutil/log.h>
}
#include "host/media/media.h"
#endif

namespace {

using qv::fuzz::Fail;
using qv::host::Arg;

enum class Change { kNone, kCut, kEmpty, kRemove };

// The directory of this process's input files, made once.
const std::string& WorkDir() {
  static const std::string dir = [] {
    char templ[] = "/tmp/qv-fuzz-files-XXXXXX";
    const char* made = mkdtemp(templ);
    if (!made) Fail("cannot make a temporary directory");
    return std::string(made);
  }();
  return dir;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) Fail("cannot write " + path);
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
    Fail("cannot write " + path);
  std::fclose(f);
}

// The message of a failure a source may raise; anything else is a fault.
template <typename Fn>
bool Fails(Fn fn, std::string* message) {
  try {
    fn();
    return false;
  } catch (const AvisynthError& e) {
    qv::fuzz::CheckMessage("source", e.msg, false);
    *message = e.msg;
  } catch (const qv::host::IoError& e) {
    qv::fuzz::CheckMessage("source", e.what(), false);
    *message = e.what();
  }
  return true;
}

void Serve(FuzzedDataProvider& in, const PClip& clip, qv::host::Environment& env, bool may_fail,
           const std::string& function) {
  const VideoInfo vi = clip->GetVideoInfo();
  std::string why;
  auto check = [&](bool failed, const std::string& what) {
    if (failed && !may_fail) Fail(function + " failed on an unchanged file: " + what + ": " + why);
  };
  const int frames = vi.HasVideo() && vi.num_frames > 0 ? in.ConsumeIntegralInRange(1, 4) : 0;
  for (int i = 0; i < frames; ++i) {
    const int last = vi.num_frames - 1;
    const int n = in.PickValueInArray({0, last, last / 2, in.ConsumeIntegralInRange(0, last)});
    check(Fails(
              [&] {
                PVideoFrame f = clip->GetFrame(n, &env);
                if (!f) Fail(function + " gave no frame " + std::to_string(n));
                qv::test::FrameBytes(vi, f);
              },
              &why),
          "frame " + std::to_string(n));
  }
  const int audio = vi.HasAudio() ? in.ConsumeIntegralInRange(1, 3) : 0;
  for (int i = 0; i < audio; ++i) {
    const int64_t total = vi.num_audio_samples;
    const int64_t count = in.ConsumeIntegralInRange<int64_t>(0, 4096);
    const int64_t start =
        in.PickValueInArray<int64_t>({0, -count / 2, total - count / 2, total,
                                      in.ConsumeIntegralInRange<int64_t>(-10, total + 10)});
    const size_t bytes = size_t(vi.BytesFromAudioSamples(count));
    std::unique_ptr<uint8_t[]> buf(new uint8_t[bytes]);
    check(Fails([&] { clip->GetAudio(buf.get(), start, count, &env); }, &why),
          "audio " + std::to_string(start) + "+" + std::to_string(count));
  }
  clip->GetParity(in.ConsumeIntegralInRange(0, 100));
}

void RunOne(FuzzedDataProvider& in) {
  qv::host::EnvironmentOptions options;
  options.guard_frames = true;
  qv::host::Environment env(options);
  qv::host::RegisterBuiltins(env);
#ifdef QV_HAVE_FFMPEG
  qv::host::RegisterMediaFunctions(env);
  const int sources = 5;
#else
  const int sources = 3;
#endif
  const int which = in.ConsumeIntegralInRange(0, sources - 1);
  static const char* const kFunctions[] = {"RawSource", "Y4MSource", "WavSource", "FFmpegSource",
                                           "ImageSource"};
  static const char* const kExtensions[] = {".raw", ".y4m", ".wav", ".bin", ".img"};
  const char* const function = kFunctions[which];
  const char* const extension = kExtensions[which];
  const std::string path = WorkDir() + "/input" + extension;
  std::vector<Arg> args{{env.SaveString(path.c_str()), ""}};
  if (which == 0) {
    args.push_back({in.ConsumeIntegralInRange(-1, 40), "width"});
    args.push_back({in.ConsumeIntegralInRange(-1, 40), "height"});
    args.push_back(
        {in.PickValueInArray({"YV12", "I420", "YUY2", "RGB24", "RGB32", "Y8", ""}), "pixel_type"});
    if (in.ConsumeBool())
      args.push_back({float(in.PickValueInArray({25.0, 29.97, 0.0, -1.0, 1e10})), "fps"});
  } else if (which == 3) {
    if (in.ConsumeBool())
      args.push_back({in.PickValueInArray({"YV12", "RGB32", "YUY2", "nope"}), "pixel_type"});
    if (in.ConsumeBool()) args.push_back({in.ConsumeBool(), "audio"});
    if (in.ConsumeBool()) args.push_back({in.ConsumeBool(), "rotate"});
    if (in.ConsumeBool()) args.push_back({in.PickValueInArray({1, 25, 30000, 0}), "fpsnum"});
  } else if (which == 4) {
    args.push_back({in.ConsumeIntegralInRange(0, 3), "end"});
    if (in.ConsumeBool())
      args.push_back(
          {in.PickValueInArray({"RGB32", "RGB24", "YV12", "YUY2", "I420"}), "pixel_type"});
    if (in.ConsumeBool()) args.push_back({in.ConsumeBool(), "rotate"});
  }
  const Change change = in.PickValueInArray(
      {Change::kNone, Change::kNone, Change::kCut, Change::kEmpty, Change::kRemove});
  const size_t cut = in.ConsumeIntegral<uint16_t>();
  const int serve_seed_bytes = 32;
  const std::vector<uint8_t> plan = in.ConsumeBytes<uint8_t>(serve_seed_bytes);
  const std::string content = in.ConsumeRemainingBytesAsString();
  WriteFile(path, content);

  PClip clip;
  std::string why;
  Fails([&] { clip = env.Call(function, args).AsClip(); }, &why);
  if (std::getenv("QV_FUZZ_TRACE")) {
    std::fprintf(stderr, "%s on %zu bytes: %s\n", function, content.size(),
                 clip ? "opened" : why.c_str());
  }
  if (clip) {
    switch (change) {
      case Change::kNone: break;
      case Change::kCut:
        if (truncate(path.c_str(), off_t(content.empty() ? 0 : cut % content.size())) != 0)
          Fail("cannot cut " + path);
        break;
      case Change::kEmpty: WriteFile(path, ""); break;
      case Change::kRemove: unlink(path.c_str()); break;
    }
    FuzzedDataProvider serve(plan.data(), plan.size());
    // FFmpeg may find a damaged packet only when it decodes it, and a photo's picture is
    // decoded after its headers are read.
    Serve(serve, clip, env, change != Change::kNone || which >= 3, function);
  }
  clip = nullptr;
  unlink(path.c_str());
  if (qv::host::LiveFrameBufferCount() != 0)
    Fail(std::to_string(qv::host::LiveFrameBufferCount()) + " frame buffers still alive");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
#ifdef QV_HAVE_FFMPEG
  av_log_set_level(AV_LOG_QUIET);
#endif
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::fuzz::RunInput<FuzzedDataProvider>(data, size, RunOne);
}
