// quadrivista: runs a frame-server script and writes its video, audio or properties.
//
//   quadrivista [OPTIONS] SCRIPT        (SCRIPT "-" reads the script from standard input)
//
// Exit status: 0 done, 1 script or filter error, 2 wrong command line, 3 a file could not be
// read or written.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "host/builtins/builtins.h"
#include "host/core/cpu.h"
#include "host/core/environment.h"
#include "host/core/errors.h"
#include "host/core/frame.h"
#include "host/core/info.h"
#include "host/core/limits.h"
#include "host/core/paths.h"
#include "host/core/properties.h"
#include "host/core/signature.h"
#include "host/media/containers.h"
#include "host/output/output_file.h"
#include "host/output/outputs.h"
#include "host/output/sink.h"
#include "host/render/render.h"
#include "host/script/script.h"
#include "tools/command_line.h"
#ifdef QV_HAVE_FFMPEG
#include "host/lazy/media_module.h"
#endif

namespace {

using qv::host::IoError;
using qv::host::UsageError;
using qv::tool::Options;

constexpr int kOk = 0;  // a failure's exit status is qv::host::ExitStatus's

// The plugin next to the command (in the build folder), else where the install puts it.
std::string DefaultPlugin() {
  const std::string beside = qv::host::CommandFolder() + "/libQuadrivista.so";
  if (access(beside.c_str(), F_OK) == 0) return beside;
  return qv::host::CommandFolder() + "/" QV_PLUGIN_FROM_COMMAND "/libQuadrivista.so";
}

std::string CurrentDirectory() {
  const std::string current = qv::host::CurrentFolder();
  return current.empty() ? "." : current;
}

// A path from the command line made independent of the working directory, which the script
// runs in.
std::string Absolute(const std::string& path, const std::string& cwd) {
  if (path.empty() || path == "-" || path[0] == '/') return path;
  return cwd + "/" + path;
}

std::string ReadScript(const std::string& path) {
  if (path == "-") {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (std::cin.bad()) throw IoError("cannot read the script from standard input");
    return text;
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    throw IoError("cannot read script '" + path + "': it is a folder");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IoError("cannot read script '" + path + "': " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw IoError("cannot read script '" + path + "': " + std::strerror(errno));
  return text.str();
}

void PrintInfo(const PClip& clip) {
  std::fputs(qv::host::InfoText(clip).c_str(), stdout);
}

void PrintFunctions(qv::host::Environment& env) {
  // The FFmpeg module's functions too: listing them is what loads it.
  try {
    env.RegisterOnDemandFunctions();
  } catch (const IoError& e) {
    std::fprintf(stderr, "quadrivista: the FFmpeg module's functions are not listed: %s\n",
                 e.what());
  }
  for (size_t p = 0; p < env.Plugins().size(); ++p) {
    std::printf("%s\n", env.Plugins()[p].description.c_str());
    for (const qv::host::Function& f : env.Functions()) {
      if (f.plugin == int(p)) std::printf("%s %s\n", f.name.c_str(), f.params.c_str());
    }
  }
  // The host's own, with their signatures as docs/functions.md writes them.
  std::printf("\nBuilt in\n");
  for (const qv::host::Function& f : env.Functions()) {
    if (f.plugin < 0) {
      std::printf("%s %s  %s\n", f.name.c_str(), f.params.c_str(),
                  qv::host::ReadableSignature(f.name, f.params).c_str());
    }
  }
  for (const char* language : {"Import s+  Import(string...)", "Defined .  Defined(value)",
                               "Default ..  Default(value, value)"}) {
    std::printf("%s\n", language);
  }
}

// Standard output must take everything printed, or the command fails like any other write.
void FlushStdout() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    throw IoError(std::string("cannot write to standard output: ") + std::strerror(errno));
  }
}

void PrintParity(const PClip& clip, int first, int last) {
  for (int n = first; n <= last; ++n) std::printf("%d %s\n", n, clip->GetParity(n) ? "tff" : "bff");
}

// ---- From the options to a plan of outputs ----------------------------------------------------

using qv::host::FrameFormat;

// The format of -o (null: encoded): --format, else the extension (standard output is y4m). An
// extension the command does not know is a command-line error, not a raw file of that name.
const FrameFormat* FormatOf(const Options& o) {
  if (!o.format.empty()) return qv::host::FrameFormatNamed(o.format);
  if (o.output == "-") return &qv::host::StandardOutputFormat();
  if (const FrameFormat* own = qv::host::FrameFormatOfPath(o.output)) return own;
  if (qv::host::ContainerOf(o.output)) return nullptr;
  struct stat st {};
  if (stat(o.output.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
    return &qv::host::DeviceFormat();  // a device or a named pipe takes the frames as they are
  }
  throw UsageError("'" + o.output + "': the command writes " + qv::host::FrameFormatExtensions() +
                   ", and encodes " + qv::host::ContainerExtensions() +
                   "; name the file so, or give --format " + qv::host::DeviceFormat().name +
                   " for raw frames");
}

struct FrameRange {
  int first = 0, last = -1;
  bool given = false;  // --start or --end: the audio follows the frames
};

FrameRange RangeOf(const Options& o, const VideoInfo& vi) {
  const int frames = vi.HasVideo() ? vi.num_frames : 0;
  FrameRange r{o.start.value_or(0), o.end.value_or(frames - 1), o.start || o.end};
  if (r.given && (r.first >= frames || r.last >= frames)) {
    throw UsageError("the range " + std::to_string(r.first) + " to " + std::to_string(r.last) +
                     " is outside the clip's frames 0 to " + std::to_string(frames - 1));
  }
  return r;
}

// Everything the command will write, with absolute paths, decided and checked before anything
// is written.
struct Plan {
  FrameRange range;
  std::string output;                   // empty: no -o
  const FrameFormat* format = nullptr;  // of -o; null: encoded
  int crf = 20;                         // of encoded video
  std::string preset, vcodec, acodec;
  std::string png, sheet;
  int every = 25;     // frames between the pictures of the sheet
  std::string audio;  // empty: no audio file
  int64_t audio_chunk = 65536;
  int64_t audio_start = 0, audio_count = 0;
  bool replace = false;  // -y: existing output files are replaced
  qv::host::RenderOptions render;
};

void CheckOutputs(const Options& o, const VideoInfo& vi) {
  const bool wants_video = !o.output.empty() || !o.png.empty() || !o.sheet.empty();
  if (wants_video && !vi.HasVideo()) {
    throw UsageError(vi.HasAudio() ? "the clip has no video to write, only sound: write it with "
                                     "--audio FILE.wav (or AudioDub it under a picture)"
                                   : "the clip has no video to write");
  }
  if (!o.output.empty()) {
    const FrameFormat* own = FormatOf(o);
    if (const char* refusal = own ? own->refusal(vi) : nullptr) throw UsageError(refusal);
  }
  if (!o.audio.empty() && !vi.HasAudio()) {
    throw UsageError("--audio: the clip has no audio");
  }
  if ((!o.vcodec.empty() || !o.acodec.empty()) && (o.output.empty() || FormatOf(o) != nullptr)) {
    throw UsageError("--vcodec and --acodec apply to encoded output (-o with " +
                     qv::host::ContainerExtensions() + ")");
  }
#ifndef QV_HAVE_FFMPEG
  if (!o.output.empty() && FormatOf(o) == nullptr) {
    throw UsageError("'" + o.output +
                     "' asks for encoded video, and this build of quadrivista has no FFmpeg: "
                     "write .y4m and encode it with ffmpeg");
  }
#endif
}

Plan MakePlan(const Options& o, const VideoInfo& vi, const FrameRange& range,
              const std::string& cwd) {
  CheckOutputs(o, vi);
  Plan p;
  p.range = range;
  p.output = Absolute(o.output, cwd);
  if (!o.output.empty()) p.format = FormatOf(o);
  p.crf = o.crf;
  p.preset = o.preset;
  p.vcodec = o.vcodec;
  p.acodec = o.acodec;
  p.png = Absolute(o.png, cwd);
  p.sheet = Absolute(o.sheet, cwd);
  p.every = o.every;
  p.audio = Absolute(o.audio, cwd);
  p.audio_chunk = o.audio_chunk;
  p.replace = o.overwrite;
  p.audio_count = vi.num_audio_samples;
  if (range.given) {
    p.audio_start = vi.AudioSamplesFromFrames(range.first);
    p.audio_count = vi.AudioSamplesFromFrames(int64_t(range.last) + 1) - p.audio_start;
  }
  if (p.audio_count < 0) p.audio_count = 0;
  p.render.first = range.first;
  p.render.last = range.last;
  p.render.threads = qv::host::UsableCores();
  p.render.progress = o.progress.value_or(isatty(STDERR_FILENO) == 1);
  return p;
}

// Every file the plan writes, checked before anything is rendered: each can be written, none
// is a file the script reads, no two are the same file, and none that exists is replaced
// without -y.
void CheckOutputFiles(const Options& o, const Plan& p, const qv::host::Environment& env) {
  struct Output {
    const char* option;
    std::string given;  // as on the command line, for messages
    qv::host::OutputTarget target;
  };
  std::vector<Output> outputs;
  auto add = [&](const char* option, const std::string& given, const std::string& path) {
    if (!path.empty()) outputs.push_back({option, given, qv::host::InspectOutput(path)});
  };
  add("-o", o.output, p.output);
  add("--audio", o.audio, p.audio);
  add("--sheet", o.sheet, p.sheet);
#ifdef QV_HAVE_FFMPEG
  if (!p.png.empty()) {
    try {
      for (int n = p.range.first; n <= p.range.last; ++n) {
        add("--png", qv::host::Media().png_name(o.png, n), qv::host::Media().png_name(p.png, n));
      }
    } catch (const UsageError& e) {  // the pattern's fault: name the option
      throw UsageError(std::string("--png ") + e.what());
    }
  }
#endif
  const std::vector<qv::host::InputFile> inputs = env.InputFiles();
  auto same_file = [](const qv::host::OutputTarget& a, dev_t dev, ino_t ino) {
    return a.has_identity && a.dev == dev && a.ino == ino;
  };
  auto in_place = [](const qv::host::OutputTarget& t) {
    return t.kind == qv::host::OutputTarget::Kind::kInPlace;
  };
  std::map<std::string, const Output*> by_file;
  for (const Output& out : outputs) {
    const qv::host::OutputTarget& t = out.target;
    if (!t.problem.empty()) throw IoError("cannot write '" + out.given + "': " + t.problem);
    for (const qv::host::InputFile& in : inputs) {
      if (same_file(t, in.dev, in.ino)) {
        throw UsageError(std::string(out.option) + " '" + out.given +
                         "' is a file the script reads; an input is never overwritten");
      }
    }
    // Two outputs into one file would leave only the last; a device or pipe may take both.
    if (!in_place(t) && !t.file.empty()) {
      auto [at, added] = by_file.emplace(t.file, &out);
      if (added && t.has_identity) {  // a hard link is the same file under another name
        const std::string id = std::to_string(t.dev) + ":" + std::to_string(t.ino);
        std::tie(at, added) = by_file.emplace(id, &out);
      }
      if (!added) {
        throw UsageError(std::string(at->second->option) + " '" + at->second->given + "' and " +
                         out.option + " '" + out.given +
                         "' are the same file; each output needs its own");
      }
    }
    if (t.kind == qv::host::OutputTarget::Kind::kRegular && !o.overwrite) {
      throw UsageError(out.given + (o.no_overwrite ? " exists (not overwritten: -n)"
                                                   : " exists (use -y to overwrite)"));
    }
  }
}

// ---- Running the plan -------------------------------------------------------------------------

std::unique_ptr<qv::host::Sink> OpenVideo(const Plan& p) {
  std::vector<std::unique_ptr<qv::host::Sink>> sinks;
  if (!p.output.empty()) {
    if (p.format) {
      sinks.push_back(p.format->open(p.output, p.replace));
    } else {
#ifdef QV_HAVE_FFMPEG
      qv::host::EncodeOptions e;
      e.crf = p.crf;
      e.preset = p.preset;
      e.vcodec = p.vcodec;
      e.acodec = p.acodec;
      sinks.push_back(qv::host::Media().new_encoded_sink(p.output, e, p.replace));
#endif
    }
  }
#ifdef QV_HAVE_FFMPEG
  if (!p.png.empty()) {
    try {
      sinks.push_back(qv::host::Media().new_png_sink(p.png, p.replace));
    } catch (const UsageError& e) {  // the pattern's fault: name the option
      throw UsageError(std::string("--png ") + e.what());
    }
  }
  if (!p.sheet.empty())
    sinks.push_back(qv::host::Media().new_sheet_sink(p.sheet, p.every, p.replace));
#endif
  if (sinks.empty()) return nullptr;
  return qv::host::NewTeeSink(std::move(sinks));
}

// A contact sheet written alone needs only every Nth frame: the others are one blank frame,
// made once, that the sheet passes over, and the script is not asked for them.
class SheetFramesOnly final : public GenericVideoFilter {
 public:
  SheetFramesOnly(const PClip& clip, int first, int every, IScriptEnvironment* env)
      : GenericVideoFilter(clip), first_(first), every_(every), blank_(env->NewVideoFrame(vi)) {}
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    return (n - first_) % every_ == 0 ? child->GetFrame(n, env) : blank_;
  }

 private:
  const int first_, every_;
  const PVideoFrame blank_;
};

void WriteAudio(const PClip& clip, qv::host::Environment& env, const Plan& p,
                qv::host::WaveWriter* wave) {
  qv::host::RenderAudio(clip, &env, p.audio_start, p.audio_count, p.audio_chunk,
                        [&](const void* data, int64_t, int64_t n) { wave->Write(data, n); });
  wave->Finish();
}

void RunPlan(const PClip& clip, qv::host::Environment& env, const VideoInfo& vi, const Plan& p) {
  // Every file appears when all are written, or none does.
  qv::host::OutputBatch batch;
  // The audio file is opened first, so a problem with it shows before the render.
  std::unique_ptr<qv::host::WaveWriter> wave;
  if (!p.audio.empty()) {
    wave = std::make_unique<qv::host::WaveWriter>(p.audio, vi, p.audio_count, p.replace);
  }
  std::unique_ptr<qv::host::Sink> sink = OpenVideo(p);
  if (sink) sink->SetProperties(qv::host::PropertiesOf(clip));
  qv::host::RenderStats stats;
  try {
    const bool sheet_alone = !p.sheet.empty() && p.output.empty() && p.png.empty();
    const PClip rendered =
        sheet_alone ? new SheetFramesOnly(clip, p.render.first, p.every, &env) : clip;
    stats = qv::host::Render(rendered, &env, sink.get(), p.render);
  } catch (const qv::host::CodecError& e) {  // the codec option's fault: name the option
    throw UsageError(std::string(e.what()) + " (choose another with " +
                     (e.video() ? "--vcodec" : "--acodec") + ")");
  }
  sink.reset();
  if (wave) WriteAudio(clip, env, p, wave.get());
  batch.Publish();
  // Only once everything is written: the summary must not announce output that then fails.
  std::fprintf(stderr, "%s\n", qv::host::SummaryLine(stats).c_str());
}

// ---- The steps before the plan ----------------------------------------------------------------

void LoadPlugins(qv::host::Environment& env, const Options& o) {
  qv::host::RegisterBuiltins(env);
#ifdef QV_HAVE_FFMPEG
  qv::host::RegisterMediaOnDemand(env);  // FFmpeg is loaded when the script first needs it
#endif
  std::vector<std::string> plugins = o.plugins;
  if (plugins.empty()) plugins.push_back(DefaultPlugin());
  for (const std::string& p : plugins) {
    try {
      env.LoadPlugin(p);
    } catch (const AvisynthError& e) {
      throw IoError(e.msg ? e.msg : "cannot load plugin '" + p + "'");
    }
  }
}

// A script's relative paths are relative to the script, as a frame server has it.
void EnterScriptDirectory(const std::string& script) {
  if (script == "-") return;
  const std::string dir = std::filesystem::path(script).parent_path().string();
  if (dir.empty()) return;
  if (chdir(dir.c_str()) != 0) {
    throw IoError("cannot enter the script's directory '" + dir + "': " + std::strerror(errno));
  }
}

PClip RunScript(qv::host::Environment& env, const std::string& script) {
  const std::string text = ReadScript(script);
  if (script != "-") env.NoteInputFile(script);
  const std::string name = script == "-" ? "<stdin>" : script;
  EnterScriptDirectory(script);
  int result_line = 0;
  const AVSValue result = qv::host::ParseScript(text, name).Run(env, {}, &result_line);
  if (!result.IsClip()) {
    const char* what =
        result.Defined() ? "the script's result is not a clip" : "the script returns no clip";
    throw qv::host::ScriptError(name, result_line, what);
  }
  return result.AsClip();
}

// Options, then the clip, then the plan of outputs, then the render.
int RunIn(qv::host::Environment& env, const Options& o) {
  LoadPlugins(env, o);
  if (o.functions) {
    PrintFunctions(env);
    FlushStdout();
    return kOk;
  }
  const std::string cwd = CurrentDirectory();
  const PClip clip = RunScript(env, o.script);
  const VideoInfo vi = clip->GetVideoInfo();
  if (o.info) {
    PrintInfo(clip);
    FlushStdout();
    return kOk;
  }
  const FrameRange range = RangeOf(o, vi);
  if (o.parity) {
    PrintParity(clip, range.first, range.last);
    FlushStdout();
    return kOk;
  }
  const Plan plan = MakePlan(o, vi, range, cwd);
  CheckOutputFiles(o, plan, env);
  RunPlan(clip, env, vi, plan);
  return kOk;
}

#ifdef QV_HAVE_SERVE
// --serve: the script's page, the script run again in a new environment at each change of its
// file, until the command is interrupted. It runs in the script's directory, under the name of
// the file there.
int Serve(const Options& o) {
  if (!qv::host::Media().is_single_address || !qv::host::Media().is_single_address(o.address)) {
    throw UsageError(
        "--address must be one numeric address of this machine, such as 127.0.0.1 "
        "or 192.168.1.20, not '" +
        o.address + "'");
  }
  EnterScriptDirectory(o.script);
  const std::string name = std::filesystem::path(o.script).filename().string();
  qv::host::serve::ServeOptions so;
  so.script = name;
  so.address = o.address;
  so.allow_hosts = o.allow_hosts;
  so.port = o.port;
  so.threads = qv::host::UsableCores();
  so.report = [name](const std::string& line) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), line.c_str());
  };
  const auto serve = qv::host::Media().serve;
  if (!serve) throw UsageError("this build of quadrivista has no --serve");
  serve(
      [&o, name](qv::host::Environment& env) {
        LoadPlugins(env, o);
        return RunScript(env, name);
      },
      so,
      [&o](const std::string& url) {
        std::printf("Previewing %s at %s (Ctrl-C stops)\n", o.script.c_str(), url.c_str());
        FlushStdout();
      });
  return kOk;
}
#endif

void Report(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "quadrivista: %s\n", message.c_str());
}

// Shows a failure and returns the exit status it leads to.
int ReportFailure(const std::exception_ptr& error) {
  const qv::host::Failure f = qv::host::FailureOf(error);
  if (f.located) {  // SCRIPT:LINE: message
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", f.message.c_str());
  } else {
    Report(f.message);
  }
  return qv::host::ExitStatus(f.category);
}

int Run(const Options& o) {
  if (o.memory_mb > 0) qv::host::SetFrameMemoryLimit(o.memory_mb << 20);
  qv::host::SetCoreLimit(o.threads);  // 0: every core
#ifdef QV_HAVE_SERVE
  if (o.serve) return Serve(o);
#endif
  qv::host::Environment env;
  try {
    return RunIn(env, o);
  } catch (...) {
    // Here, while the environment that may hold the message still exists.
    return ReportFailure(std::current_exception());
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  try {
    o = qv::tool::ParseCommandLine(argc, argv);
  } catch (const UsageError& e) {
    Report(e.what());
    std::fprintf(stderr, "Try 'quadrivista --help' for more information.\n");
    return qv::host::ExitStatus(e.category());
  }
  if (o.help) {
    std::fputs(qv::tool::HelpText().c_str(), stdout);
    return std::fflush(stdout) == 0 ? kOk : qv::host::ExitStatus(qv::host::ErrorCategory::kIo);
  }
  if (o.version) {
    std::printf("quadrivista %s%s\n", QV_VERSION,
#ifdef QV_HAVE_FFMPEG
                " (with FFmpeg)"
#else
                ""
#endif
    );
    std::printf("vector routines: %s\n", qv::host::CpuLevelName(qv::host::CpuLevelHere()));
    return std::fflush(stdout) == 0 ? kOk : qv::host::ExitStatus(qv::host::ErrorCategory::kIo);
  }
  qv::host::InstallOutputSignalHandlers();
  // Frames are large and short-lived: keep freed ones in the heap for the next frame rather
  // than mapping and unmapping (and page-faulting) every one of them.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  try {
    return Run(o);
  } catch (...) {
    return ReportFailure(std::current_exception());
  }
}
