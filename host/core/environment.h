// The host's script environment: frames, errors, the function table with its argument
// binding, and plugin loading.
#pragma once

#include <sys/types.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "avisynth.h"

namespace qv::host {

// One argument of a call as a script writes it: a value, and a name for `name=value`
// arguments (empty for positional ones).
struct Arg {
  AVSValue value;
  std::string name;
};

struct Function {
  std::string name;
  std::string params;
  IScriptEnvironment::ApplyFunc apply = nullptr;
  void* user_data = nullptr;
  int plugin = -1;  // index into Plugins(), or -1 for a built-in
};

// A file the script reads (the script itself, a source's file, a plugin): outputs may not name
// it. dev and ino say which file it is whatever path names it.
struct InputFile {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};

struct Plugin {
  std::string path;
  std::string description;
  void* handle = nullptr;
};

// Whether frames carry guard bytes unless a caller says otherwise: QV_GUARD_FRAMES=1 or 0 in
// the process environment decides; without it, the build's QV_GUARDED_FRAMES setting.
bool DefaultGuardFrames();

struct EnvironmentOptions {
  // Guard bytes before and after every plane and in each row's padding, checked when a frame
  // buffer is freed: a write outside a frame stops the run, naming the frame's plane.
  bool guard_frames = DefaultGuardFrames();
};

class Environment final : public IScriptEnvironment {
 public:
  explicit Environment(EnvironmentOptions options = {});
  ~Environment() override;

  // IScriptEnvironment
  long GetCPUFlags() override { return 0; }
  char* SaveString(const char* s, int length = -1) override;
  AVS_NORETURN void ThrowError(const char* format, ...) override AVS_PRINTF(2, 3);
  void AddFunction(const char* name, const char* params, ApplyFunc apply, void* user_data) override;
  bool FunctionExists(const char* name) override;
  AVSValue Invoke(const char* name, const AVSValue args,
                  const char* const* arg_names = nullptr) override;
  PVideoFrame NewVideoFrame(const VideoInfo& vi, int align = 16) override;
  bool MakeWritable(PVideoFrame* pvf) override;
  void BitBlt(BYTE* dstp, int dst_pitch, const BYTE* srcp, int src_pitch, int row_size,
              int height) override;

  // Calls a function by name (case-insensitive) with arguments as a script writes them,
  // bound to its signature. Throws AvisynthError with a clear message when no function of
  // that name exists or the arguments do not fit.
  AVSValue Call(const std::string& name, const std::vector<Arg>& args);
  // Whether args bind to the function's signature, without calling it.
  bool Binds(const std::string& name, const std::vector<Arg>& args, std::string* why = nullptr);

  // Keeps a string for as long as the environment lives (the pointer to its characters stays
  // valid): a string handed to a function, which may hold on to it.
  void KeepString(std::unique_ptr<std::string> s);

  // Loads a plugin library and calls its AvisynthPluginInit2 once. Returns its index into
  // Plugins(). Throws AvisynthError when the file is missing or is not a plugin.
  int LoadPlugin(const std::string& path);

  // Notes that the script reads the file at path (open as fd when fd >= 0, which says which
  // file it is even if the path changes). Every source that reads a file calls this.
  void NoteInputFile(const std::string& path, int fd = -1);
  std::vector<InputFile> InputFiles() const;
  // Called once, the first time a name is looked up that no function has, before the lookup
  // fails; it may register more functions (those of a module loaded on first use).
  void SetMissingFunctionHook(std::function<void(Environment&)> hook) {
    missing_hook_ = std::move(hook);
  }
  // Runs the missing-function hook now, if it has not run: every function there is is then
  // registered (to list them all).
  void RegisterOnDemandFunctions();

  const std::vector<Function>& Functions() const { return functions_; }
  const std::vector<Plugin>& Plugins() const { return plugins_; }
  const EnvironmentOptions& Options() const { return options_; }

  // Frames allocated and not yet freed, for leak tests.
  static long LiveFrameBuffers();

 private:
  // Whether a function of that name is registered, after the missing-function hook if need be.
  bool Known(const char* name);
  // The deepest chain among the clips of a call's arguments; records (or refuses) the chain
  // of the clip it made.
  int DepthOfArguments(const std::vector<Arg>& args);
  void NoteDepth(const std::string& name, const PClip& clip, const std::vector<Arg>& args,
                 int depth);

  EnvironmentOptions options_;
  std::vector<Function> functions_;
  std::vector<Plugin> plugins_;
  int loading_plugin_ = -1;
  mutable std::mutex inputs_mutex_;
  std::vector<InputFile> inputs_;
  std::function<void(Environment&)> missing_hook_;
  std::mutex strings_mutex_;
  std::deque<std::string> strings_;
  std::vector<std::unique_ptr<std::string>> kept_strings_;
  // How many filters down its deepest chain each clip a call made is (a frame request goes
  // down the chain one call per filter, on one thread's stack).
  std::mutex depths_mutex_;
  std::unordered_map<const IClip*, int> depths_;
};

// Environment::NoteInputFile through the interface a source is handed (nothing for an
// environment that is not the host's).
void NoteInputFile(IScriptEnvironment* env, const std::string& path, int fd = -1);

}  // namespace qv::host
