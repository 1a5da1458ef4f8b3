// Fuzzes the script language: arbitrary text is parsed and run with the host's built-ins and
// the plugin's filters; when the result is a clip, a few of its frames, some audio and a
// parity are requested. Every failure must be a ScriptError (or, while serving, an
// AvisynthError) with a readable message; never a crash, a sanitizer report, a guard-byte hit
// or a leak. Functions that touch files (LoadPlugin and the file sources, which the file
// source fuzzer covers) are replaced by ones that refuse, and picture sizes are kept small so
// that one input cannot take gigabytes.
#include <strings.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "host/builtins/builtins.h"
#include "host/core/environment.h"
#include "host/core/frame.h"
#include "host/core/signature.h"
#include "host/script/script.h"
#include "testing/fuzz_support.h"
#ifdef QV_HAVE_FFMPEG
#include "host/media/media.h"
#endif

AVS_EXPORT const char* AvisynthPluginInit2(IScriptEnvironment* env);

namespace {

using qv::fuzz::Fail;

AVSValue Refuse(AVSValue, void* name, IScriptEnvironment* env) {
  env->ThrowError("%s: not available while fuzzing", static_cast<const char*>(name));
  return AVSValue();  // not reached; gcc does not see that a virtual call does not return
}

// A registered function with its picture-size arguments bounded.
struct Bounded {
  IScriptEnvironment::ApplyFunc apply;
  void* user_data;
  std::string name;
  std::vector<int> sizes;  // indexes of its width, height and length arguments
};

AVSValue CallBounded(AVSValue args, void* user_data, IScriptEnvironment* env) {
  const auto* b = static_cast<const Bounded*>(user_data);
  for (int i : b->sizes) {
    if (args[i].IsInt() && (args[i].AsInt() > 256 || args[i].AsInt() < -256))
      env->ThrowError("%s: sizes are kept small while fuzzing", b->name.c_str());
  }
  return b->apply(args, b->user_data, env);
}

std::vector<std::unique_ptr<Bounded>>& BoundedTable() {
  static std::vector<std::unique_ptr<Bounded>> table;
  return table;
}

void Prepare(qv::host::Environment& env) {
  qv::host::RegisterBuiltins(env);
#ifdef QV_HAVE_FFMPEG
  qv::host::RegisterMediaFunctions(env);
#endif
  AvisynthPluginInit2(&env);
  static const char* const kRefused[] = {"LoadPlugin", "RawSource", "Y4MSource", "WavSource",
                                         "FFmpegSource"};
  const std::vector<qv::host::Function> functions = env.Functions();
  BoundedTable().clear();  // the previous input's environment is gone
  for (const qv::host::Function& f : functions) {
    bool refused = false;
    for (const char* r : kRefused) refused |= strcasecmp(f.name.c_str(), r) == 0;
    if (refused) {
      env.AddFunction(f.name.c_str(), f.params.c_str(), Refuse, env.SaveString(f.name.c_str()));
      continue;
    }
    std::vector<qv::host::ParamItem> items;
    std::string error;
    if (!qv::host::ParseSignature(f.params, &items, &error)) continue;
    std::vector<int> sizes;
    // The resizers and AddBorders take their sizes by position: every int of theirs.
    static const char* const kSized[] = {"PointResize",   "BilinearResize", "BicubicResize",
                                         "LanczosResize", "Spline16Resize", "Spline36Resize",
                                         "AddBorders"};
    bool sized = false;
    for (const char* r : kSized) sized |= strcasecmp(f.name.c_str(), r) == 0;
    for (size_t i = 0; i < items.size(); ++i) {
      const std::string& n = items[i].name;
      if (n == "width" || n == "height" || (sized && items[i].type == 'i')) sizes.push_back(int(i));
    }
    if (sizes.empty()) continue;
    auto b = std::make_unique<Bounded>();
    b->apply = f.apply;
    b->user_data = f.user_data;
    b->name = f.name;
    b->sizes = sizes;
    env.AddFunction(f.name.c_str(), f.params.c_str(), CallBounded, b.get());
    BoundedTable().push_back(std::move(b));
  }
}

void Serve(const PClip& clip, qv::host::Environment& env) {
  const VideoInfo vi = clip->GetVideoInfo();
  if (vi.HasVideo() && vi.num_frames > 0) {
    for (int n : {0, vi.num_frames / 2, vi.num_frames - 1}) {
      PVideoFrame f = clip->GetFrame(n, &env);
      if (!f) Fail("no frame " + std::to_string(n));
      qv::test::FrameBytes(vi, f);
    }
  }
  if (vi.HasAudio() && vi.BytesPerAudioSample() > 0) {
    for (int64_t start : {int64_t(0), vi.num_audio_samples - 100}) {
      const int64_t count = 300;
      std::unique_ptr<uint8_t[]> buf(new uint8_t[size_t(vi.BytesFromAudioSamples(count))]);
      clip->GetAudio(buf.get(), start, count, &env);
    }
  }
  clip->GetParity(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    qv::host::EnvironmentOptions options;
    options.guard_frames = true;
    qv::host::Environment env(options);
    Prepare(env);
    PClip clip;
    try {
      const AVSValue result = qv::host::ParseScript(text, "fuzz.avs").Run(env);
      if (result.IsClip()) clip = result.AsClip();
      if (std::getenv("QV_FUZZ_TRACE"))
        std::fprintf(stderr, "result: %s\n", clip ? "a clip" : "no clip");
    } catch (const qv::host::ScriptError& e) {
      if (std::getenv("QV_FUZZ_TRACE"))
        std::fprintf(stderr, "line %d: %s\n", e.line(), e.message().c_str());
      qv::fuzz::CheckMessage("script", e.message().c_str(), false);
      if (e.line() < 1) Fail("script error without a line: " + e.message());
    }
    if (clip) {
      try {
        Serve(clip, env);
      } catch (const AvisynthError& e) {
        qv::fuzz::CheckMessage("serving", e.msg, false);
      }
    }
  } catch (const std::exception& e) {
    Fail(std::string("unexpected exception: ") + e.what());
  }
  if (qv::host::LiveFrameBufferCount() != 0)
    Fail(std::to_string(qv::host::LiveFrameBufferCount()) + " frame buffers still alive");
  return 0;
}
