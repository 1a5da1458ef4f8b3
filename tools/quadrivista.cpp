// quadrivista: runs a frame-server script and writes its video, audio or properties.
//
//   quadrivista [OPTIONS] SCRIPT        (SCRIPT "-" reads the script from standard input)
//
// Exit status: 0 done, 1 script or filter error, 2 wrong command line, 3 a file could not be
// read or written.
#include <malloc.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include <thread>
#include <vector>

#include "host/sources/builtins.h"
#include "host/core/environment.h"
#include "host/core/errors.h"
#include "host/core/formats.h"
#include "host/output/sink.h"
#include "host/output/outputs.h"
#include "host/render/render.h"
#include "host/script/script.h"
#ifdef QV_HAVE_FFMPEG
#include "host/media/media.h"
#endif

#ifndef QV_VERSION
#define QV_VERSION "0.1.0"
#endif

namespace {

using qv::host::IoError;
using qv::host::UsageError;

enum Exit { kOk = 0, kScriptError = 1, kUsage = 2, kIo = 3 };

const char kHelp[] =
    "Usage: quadrivista [OPTIONS] SCRIPT\n"
    "Runs a frame-server script (SCRIPT, or - for standard input) and writes its clip.\n"
    "\n"
    "Output:\n"
    "  -o, --output PATH     write the frames to PATH (- is standard output)\n"
    "      --format FORMAT   y4m or raw (default: from the extension, .y4m is YUV4MPEG2,\n"
    "                        anything else raw; standard output is y4m)\n"
#ifdef QV_HAVE_FFMPEG
    "                        .mp4, .mkv and .mov are encoded (H.264, and AAC audio)\n"
#endif
    "      --audio PATH      write the audio as a WAVE file in the clip's sample format\n"
    "      --audio-chunk N   request audio N samples at a time (default 65536)\n"
#ifdef QV_HAVE_FFMPEG
    "      --crf N           quality of encoded output, lower is better (default 20)\n"
    "      --preset NAME     encoder speed preset (default medium)\n"
    "      --png PATTERN     one PNG per frame, PATTERN with one %d (\"frame%05d.png\")\n"
    "      --sheet FILE      a contact sheet of every Nth frame\n"
    "      --every N         frames between the pictures of the sheet (default 25)\n"
#endif
    "  Without an output the frames are requested and dropped, for timing.\n"
    "\n"
    "Range and rendering:\n"
    "      --start N         first frame (default 0)\n"
    "      --end N           last frame, included (default the clip's last)\n"
    "      --threads N       frames requested at once (default: the number of cores)\n"
    "      --progress        show progress on stderr (default when stderr is a terminal)\n"
    "      --no-progress     do not show progress\n"
    "\n"
    "Information:\n"
    "      --info            print the clip's properties and exit\n"
    "      --parity          print the field parity of each frame of the range and exit\n"
    "      --functions       list the functions the plugins register and exit\n"
    "      --plugin PATH     load this plugin (may repeat; default: the Quadrivista\n"
    "                        library beside this program)\n"
    "      --version         print the version and exit\n"
    "  -h, --help            print this help and exit\n"
    "\n"
    "Exit status: 0 done, 1 script or filter error, 2 wrong command line, 3 a file could not\n"
    "be read or written.\n";

struct Options {
  std::string script;
  bool have_script = false;
  std::string output;
  std::string format;
  std::string audio;
  int64_t audio_chunk = 65536;
  std::optional<int> start, end;
  bool info = false, parity = false, functions = false, version = false, help = false;
  int threads = 0;
  std::optional<bool> progress;
  std::vector<std::string> plugins;
  int crf = 20;
  std::string preset = "medium";
  std::string png, sheet;
  int every = 25;
};

long long ParseNumber(const std::string& option, const std::string& text, long long lo,
                      long long hi) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE) {
    throw UsageError(option + " needs a whole number, not '" + text + "'");
  }
  if (v < lo || v > hi) {
    throw UsageError(option + " must be between " + std::to_string(lo) + " and " +
                     std::to_string(hi) + ", not " + text);
  }
  return v;
}

Options ParseCommandLine(int argc, char** argv) {
  Options o;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
      if (o.have_script) {
        throw UsageError("only one script can be given ('" + o.script + "' and '" + arg + "')");
      }
      o.script = arg;
      o.have_script = true;
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    std::string value;
    bool has_value = false;
    if (arg.compare(0, 2, "--") == 0) {
      const size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        has_value = true;
      }
    } else if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-') {  // -oPATH
      value = arg.substr(2);
      arg = arg.substr(0, 2);
      has_value = true;
    }
    auto take = [&]() -> std::string {
      if (has_value) return value;
      if (i + 1 >= argc) throw UsageError(arg + " needs a value");
      return argv[++i];
    };
    auto flag = [&] {
      if (has_value) throw UsageError(arg + " takes no value");
    };
    if (arg == "-o" || arg == "--output") {
      o.output = take();
      if (o.output.empty()) throw UsageError(arg + " needs a path");
    } else if (arg == "--format") {
      o.format = take();
      if (o.format != "y4m" && o.format != "raw") {
        throw UsageError("--format must be y4m or raw, not '" + o.format + "'");
      }
    } else if (arg == "--audio") {
      o.audio = take();
      if (o.audio.empty()) throw UsageError("--audio needs a path");
    } else if (arg == "--audio-chunk") {
      o.audio_chunk = ParseNumber(arg, take(), 1, 1 << 24);
    } else if (arg == "--start") {
      o.start = int(ParseNumber(arg, take(), 0, INT_MAX));
    } else if (arg == "--end") {
      o.end = int(ParseNumber(arg, take(), 0, INT_MAX));
    } else if (arg == "--threads") {
      o.threads = int(ParseNumber(arg, take(), 1, 1024));
    } else if (arg == "--progress") {
      flag();
      o.progress = true;
    } else if (arg == "--no-progress") {
      flag();
      o.progress = false;
    } else if (arg == "--info") {
      flag();
      o.info = true;
    } else if (arg == "--parity") {
      flag();
      o.parity = true;
    } else if (arg == "--functions") {
      flag();
      o.functions = true;
    } else if (arg == "--plugin") {
      o.plugins.push_back(take());
    } else if (arg == "--version") {
      flag();
      o.version = true;
    } else if (arg == "-h" || arg == "--help") {
      flag();
      o.help = true;
#ifdef QV_HAVE_FFMPEG
    } else if (arg == "--crf") {
      o.crf = int(ParseNumber(arg, take(), 0, 51));
    } else if (arg == "--preset") {
      o.preset = take();
    } else if (arg == "--png") {
      o.png = take();
    } else if (arg == "--sheet") {
      o.sheet = take();
    } else if (arg == "--every") {
      o.every = int(ParseNumber(arg, take(), 1, INT_MAX));
#else
    } else if (arg == "--crf" || arg == "--preset" || arg == "--png" || arg == "--sheet" ||
               arg == "--every") {
      throw UsageError(arg + " needs FFmpeg, and this build of quadrivista has no FFmpeg");
#endif
    } else {
      throw UsageError("unknown option '" + arg + "'");
    }
  }
  if (o.help || o.version || o.functions) return o;
  if (!o.have_script) throw UsageError("no script given");
  if (!o.format.empty() && o.output.empty()) throw UsageError("--format applies to -o/--output");
  if (o.output == "-" && o.audio == "-") {
    throw UsageError("-o - and --audio - cannot both write to standard output");
  }
  if (o.start && o.end && *o.start > *o.end) {
    throw UsageError("--start " + std::to_string(*o.start) + " is after --end " +
                     std::to_string(*o.end));
  }
  return o;
}

std::string SelfDirectory() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string s(path);
  const size_t slash = s.rfind('/');
  return slash == std::string::npos ? "." : s.substr(0, slash);
}

std::string CurrentDirectory() {
  std::vector<char> buf(PATH_MAX);
  while (!getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) return ".";
    buf.resize(buf.size() * 2);
  }
  return buf.data();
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
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IoError("cannot read script '" + path + "': " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw IoError("cannot read script '" + path + "': " + std::strerror(errno));
  return text.str();
}

bool EndsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
  }
  return true;
}

void PrintInfo(const VideoInfo& vi) {
  std::printf("width: %d\n", vi.width);
  std::printf("height: %d\n", vi.height);
  std::printf("frames: %d\n", vi.num_frames);
  std::printf("fps: %u/%u\n", vi.fps_numerator, vi.fps_denominator);
  const qv::host::PixelFormat* pf = qv::host::PixelFormatOf(vi.pixel_type);
  std::printf("pixel_type: %s\n", vi.HasVideo() && pf ? pf->name : "none");
  if (!vi.HasAudio()) {
    std::printf("audio: none\n");
    return;
  }
  const qv::host::SampleFormat* sf = qv::host::SampleFormatOf(vi.sample_type);
  std::printf("audio_rate: %d\n", vi.audio_samples_per_second);
  std::printf("channels: %d\n", vi.nchannels);
  std::printf("sample_type: %s\n", sf ? sf->alias : "unknown");
  std::printf("audio_samples: %lld\n", static_cast<long long>(vi.num_audio_samples));
}

void PrintFunctions(const qv::host::Environment& env) {
  for (size_t p = 0; p < env.Plugins().size(); ++p) {
    std::printf("%s\n", env.Plugins()[p].description.c_str());
    for (const qv::host::Function& f : env.Functions()) {
      if (f.plugin == int(p)) std::printf("%s %s\n", f.name.c_str(), f.params.c_str());
    }
  }
}

// Standard output must take everything printed, or the command fails like any other write.
void FlushStdout() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    throw IoError(std::string("cannot write to standard output: ") + std::strerror(errno));
  }
}

std::unique_ptr<qv::host::Sink> VideoSink(const Options& o, const std::string& cwd) {
  std::vector<std::unique_ptr<qv::host::Sink>> sinks;
  if (!o.output.empty()) {
    const std::string path = Absolute(o.output, cwd);
    std::string format = o.format;
    const bool encoded =
        EndsWith(o.output, ".mp4") || EndsWith(o.output, ".mkv") || EndsWith(o.output, ".mov");
    if (format.empty() && encoded) {
#ifdef QV_HAVE_FFMPEG
      qv::host::EncodeOptions e;
      e.crf = o.crf;
      e.preset = o.preset;
      sinks.push_back(qv::host::NewEncodedSink(path, e));
#else
      throw UsageError("'" + o.output +
                       "' asks for encoded video, and this build of quadrivista has no FFmpeg: "
                       "write .y4m and encode it with ffmpeg");
#endif
    } else {
      if (format.empty()) format = (o.output == "-" || EndsWith(o.output, ".y4m")) ? "y4m" : "raw";
      sinks.push_back(format == "y4m" ? qv::host::NewY4mSink(path) : qv::host::NewRawSink(path));
    }
  }
#ifdef QV_HAVE_FFMPEG
  if (!o.png.empty()) sinks.push_back(qv::host::NewPngSink(Absolute(o.png, cwd)));
  if (!o.sheet.empty()) sinks.push_back(qv::host::NewSheetSink(Absolute(o.sheet, cwd), o.every));
#endif
  if (sinks.empty()) return nullptr;
  return qv::host::NewTeeSink(std::move(sinks));
}

bool WritesY4m(const Options& o) {
  if (o.output.empty()) return false;
  if (!o.format.empty()) return o.format == "y4m";
  return o.output == "-" || EndsWith(o.output, ".y4m");
}

// An error raised through the environment, its message copied out before the environment
// that holds it is gone.
class FilterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

int RunIn(qv::host::Environment& env, const Options& o);

int Run(const Options& o) {
  qv::host::Environment env;
  try {
    return RunIn(env, o);
  } catch (const AvisynthError& e) {
    throw FilterError(e.msg ? e.msg : "error");
  }
}

int RunIn(qv::host::Environment& env, const Options& o) {
  qv::host::RegisterBuiltins(env);
#ifdef QV_HAVE_FFMPEG
  qv::host::RegisterMediaFunctions(env);
#endif
  std::vector<std::string> plugins = o.plugins;
  if (plugins.empty()) plugins.push_back(SelfDirectory() + "/libQuadrivista.so");
  for (const std::string& p : plugins) {
    try {
      env.LoadPlugin(p);
    } catch (const AvisynthError& e) {
      throw IoError(e.msg ? e.msg : "cannot load plugin '" + p + "'");
    }
  }
  if (o.functions) {
    PrintFunctions(env);
    FlushStdout();
    return kOk;
  }

  const std::string cwd = CurrentDirectory();
  const std::string text = ReadScript(o.script);
  const std::string name = o.script == "-" ? "<stdin>" : o.script;
  // A script's relative paths are relative to the script, as a frame server has it.
  if (o.script != "-") {
    const size_t slash = o.script.rfind('/');
    if (slash != std::string::npos) {
      const std::string dir = slash == 0 ? "/" : o.script.substr(0, slash);
      if (chdir(dir.c_str()) != 0) {
        throw IoError("cannot enter the script's directory '" + dir + "': " + std::strerror(errno));
      }
    }
  }

  int result_line = 0;
  PClip clip;
  {
    const AVSValue result = qv::host::ParseScript(text, name).Run(env, {}, &result_line);
    if (!result.IsClip()) {
      const char* what =
          result.Defined() ? "the script's result is not a clip" : "the script returns no clip";
      throw qv::host::ScriptError(name, result_line, what);
    }
    clip = result.AsClip();
  }
  const VideoInfo vi = clip->GetVideoInfo();

  if (o.info) {
    PrintInfo(vi);
    FlushStdout();
    return kOk;
  }

  const int frames = vi.HasVideo() ? vi.num_frames : 0;
  const int first = o.start.value_or(0);
  const int last = o.end.value_or(frames - 1);
  if ((o.start || o.end) && (first >= frames || last >= frames)) {
    throw UsageError("the range " + std::to_string(first) + " to " + std::to_string(last) +
                     " is outside the clip's frames 0 to " + std::to_string(frames - 1));
  }

  if (o.parity) {
    for (int n = first; n <= last; ++n)
      std::printf("%d %s\n", n, clip->GetParity(n) ? "tff" : "bff");
    FlushStdout();
    return kOk;
  }

  // Check what can be checked before anything is written.
  const bool wants_video = !o.output.empty() || !o.png.empty() || !o.sheet.empty();
  if (wants_video && !vi.HasVideo()) throw UsageError("the clip has no video to write");
  if (WritesY4m(o) && vi.IsRGB()) {
    throw UsageError(
        "YUV4MPEG2 holds YUV pictures, and the clip is RGB: write it with "
        "--format raw (or convert it to YV12 or YUY2 in the script)");
  }
  if (!o.audio.empty() && !vi.HasAudio()) {
    throw UsageError("--audio: the clip has no audio");
  }

  qv::host::RenderOptions ro;
  ro.first = first;
  ro.last = last;
  ro.threads = o.threads > 0 ? o.threads : int(std::max(1u, std::thread::hardware_concurrency()));
  ro.progress = o.progress.value_or(isatty(STDERR_FILENO) == 1);
  std::unique_ptr<qv::host::Sink> sink = VideoSink(o, cwd);
  const qv::host::RenderStats stats = qv::host::Render(clip, &env, sink.get(), ro);
  sink.reset();

  if (!o.audio.empty()) {
    int64_t a0 = 0, count = vi.num_audio_samples;
    if (o.start || o.end) {
      a0 = vi.AudioSamplesFromFrames(first);
      count = vi.AudioSamplesFromFrames(int64_t(last) + 1) - a0;
    }
    if (count < 0) count = 0;
    qv::host::WaveWriter wave(Absolute(o.audio, cwd), vi, count);
    qv::host::RenderAudio(clip, &env, a0, count, o.audio_chunk,
                          [&](const void* data, int64_t, int64_t n) { wave.Write(data, n); });
    wave.Finish();
  }
  // Only once everything is written: the summary must not announce output that then fails.
  std::fprintf(stderr, "%s\n", qv::host::SummaryLine(stats).c_str());
  return kOk;
}

void Report(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "quadrivista: %s\n", message.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  try {
    o = ParseCommandLine(argc, argv);
  } catch (const UsageError& e) {
    Report(e.what());
    std::fprintf(stderr, "Try 'quadrivista --help' for more information.\n");
    return kUsage;
  }
  if (o.help) {
    std::fputs(kHelp, stdout);
    return std::fflush(stdout) == 0 ? kOk : kIo;
  }
  if (o.version) {
    std::printf("quadrivista %s%s\n", QV_VERSION,
#ifdef QV_HAVE_FFMPEG
                " (with FFmpeg)"
#else
                ""
#endif
    );
    return std::fflush(stdout) == 0 ? kOk : kIo;
  }
  qv::host::InstallOutputSignalHandlers();
  // Frames are large and short-lived: keep freed ones in the heap for the next frame rather
  // than mapping and unmapping (and page-faulting) every one of them.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  try {
    return Run(o);
  } catch (const qv::host::ScriptError& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", e.what());
    return e.kind() == qv::host::ScriptError::Kind::kIo ? kIo : kScriptError;
  } catch (const qv::host::FrameError& e) {
    Report(e.what());
    return e.is_io() ? kIo : kScriptError;
  } catch (const UsageError& e) {
    Report(e.what());
    return kUsage;
  } catch (const IoError& e) {
    Report(e.what());
    return kIo;
  } catch (const FilterError& e) {
    Report(e.what());
    return kScriptError;
  } catch (const std::bad_alloc&) {
    Report("out of memory");
    return kScriptError;
  } catch (const std::exception& e) {
    Report(e.what());
    return kScriptError;
  }
}
