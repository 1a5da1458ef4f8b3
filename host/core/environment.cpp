#include "host/core/environment.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/core/checked_clip.h"
#include "host/core/colour.h"
#include "host/core/errors.h"
#include "host/core/formats.h"
#include "host/core/frame.h"
#include "host/core/frame_cache.h"
#include "host/core/input_open.h"
#include "host/core/limits.h"
#include "host/core/near_names.h"
#include "host/core/signature.h"

namespace qv::host {

bool DefaultGuardFrames() {
  if (const char* v = std::getenv("QV_GUARD_FRAMES")) return v[0] != '\0' && v[0] != '0';
#ifdef QV_GUARDED_FRAMES
  return true;
#else
  return false;
#endif
}

Environment::Environment(EnvironmentOptions options) : options_(options) {}

Environment::~Environment() = default;

char* Environment::SaveString(const char* s, int length) {
  std::lock_guard<std::mutex> lock(strings_mutex_);
  if (!s) s = "";
  strings_.emplace_back(length < 0 ? std::string(s) : std::string(s, size_t(length)));
  return strings_.back().data();
}

void Environment::KeepString(std::unique_ptr<std::string> s) {
  std::lock_guard<std::mutex> lock(strings_mutex_);
  kept_strings_.push_back(std::move(s));
}

void Environment::ThrowError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), size_t(n) + 1, format, args);
  va_end(args);
  throw AvisynthError(SaveString(text.c_str()));
}

void Environment::AddFunction(const char* name, const char* params, ApplyFunc apply,
                              void* user_data) {
  Function f;
  f.name = name ? name : "";
  f.params = params ? params : "";
  f.apply = apply;
  f.user_data = user_data;
  f.plugin = loading_plugin_;
  functions_.push_back(std::move(f));
}

static bool SameName(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

bool Environment::Known(const char* name) {
  for (int round = 0; round < 2; ++round) {
    for (const Function& f : functions_) {
      if (SameName(f.name, name)) return true;
    }
    if (!missing_hook_) return false;
    RegisterOnDemandFunctions();
  }
  return false;
}

void Environment::RegisterOnDemandFunctions() {
  if (!missing_hook_) return;
  const auto hook = std::move(missing_hook_);
  missing_hook_ = nullptr;
  hook(*this);
}

bool Environment::FunctionExists(const char* name) {
  return Known(name);
}

AVSValue Environment::Invoke(const char* name, const AVSValue args, const char* const* arg_names) {
  std::vector<Arg> list;
  const int n = args.ArraySize();
  for (int i = 0; i < n; ++i) {
    Arg a;
    a.value = args[i];
    if (arg_names && arg_names[i]) a.name = arg_names[i];
    list.push_back(std::move(a));
  }
  return Call(name ? name : "", list);
}

namespace {

// The functions of that name, newest first: a later registration overrides an earlier one.
std::vector<const Function*> Candidates(const std::vector<Function>& functions,
                                        const std::string& name) {
  std::vector<const Function*> found;
  for (auto it = functions.rbegin(); it != functions.rend(); ++it) {
    if (SameName(it->name, name.c_str())) found.push_back(&*it);
  }
  return found;
}

}  // namespace

bool Environment::Binds(const std::string& name, const std::vector<Arg>& args, std::string* why) {
  Known(name.c_str());
  const auto found = Candidates(functions_, name);
  if (found.empty()) {
    if (why) *why = "There is no function named '" + name + "'";
    return false;
  }
  std::string first_error;
  for (const Function* f : found) {
    BoundArgs bound;
    std::string error;
    if (BindArguments(f->name, f->params, args, &bound, &error)) return true;
    if (first_error.empty()) first_error = error;
  }
  if (why) *why = first_error;
  return false;
}

namespace {

// A chain longer than this could not be served on a thread's stack: it is refused when made.
constexpr int kMaxGraphDepth = 10000;

template <typename Visit>
void ForEachClip(const AVSValue& v, const Visit& visit) {
  if (v.IsArray()) {
    for (int i = 0; i < v.ArraySize(); ++i) ForEachClip(v[i], visit);
  } else if (v.IsClip()) {
    visit(v.AsClip().get());
  }
}

}  // namespace

int Environment::DepthOfArguments(const std::vector<Arg>& args) {
  std::lock_guard<std::mutex> lock(depths_mutex_);
  int depth = 0;
  for (const Arg& a : args) {
    ForEachClip(a.value, [&](const IClip* c) {
      const auto it = depths_.find(c);
      if (it != depths_.end()) depth = std::max(depth, it->second);
    });
  }
  return depth;
}

// Whether clip is one of the clips among args (a call that hands back one of its clips).
static bool IsArgument(const PClip& clip, const std::vector<Arg>& args) {
  bool same = false;
  for (const Arg& a : args) ForEachClip(a.value, [&](const IClip* c) { same |= c == clip.get(); });
  return same;
}

void Environment::NoteDepth(const std::string& name, const PClip& clip,
                            const std::vector<Arg>& args, int depth) {
  if (IsArgument(clip, args)) return;  // it adds no filter
  if (depth > kMaxGraphDepth) {
    ThrowError(
        "the filter graph is too deep: %s would be %d filters down a chain, more than a "
        "thread's stack holds (at most %d); make the chain shorter",
        name.c_str(), depth, kMaxGraphDepth);
  }
  std::lock_guard<std::mutex> lock(depths_mutex_);
  depths_[clip.get()] = depth;
}

AVSValue Environment::Call(const std::string& name, const std::vector<Arg>& args) {
  Known(name.c_str());
  const auto found = Candidates(functions_, name);
  if (found.empty()) {
    std::vector<std::string> names;
    for (const Function& f : functions_) names.push_back(f.name);
    ThrowError("There is no function named '%s'%s", name.c_str(), DidYouMean(name, names).c_str());
  }
  std::string first_error;
  for (const Function* f : found) {
    BoundArgs bound;
    std::string error;
    if (!BindArguments(f->name, f->params, args, &bound, &error)) {
      if (first_error.empty()) first_error = error;
      continue;
    }
    // The call may add functions (LoadPlugin) and so move the table: keep what is needed.
    const Function called = *f;
    const int depth = DepthOfArguments(args);
    AVSValue result = called.apply(bound.Value(), called.user_data, this);
    if (!result.IsClip()) return result;
    const std::string counts = ClipCountsProblem(result.AsClip()->GetVideoInfo());
    if (!counts.empty()) ThrowError("%s: %s", called.name.c_str(), counts.c_str());
    // Clips made by plugins are served through a checking wrapper, in the colour of their first
    // clip; clips of other colours given with it are warned of.
    if (called.plugin >= 0) {
      std::vector<PClip> clips;
      for (const Arg& a : args)
        ForEachClip(a.value, [&](const IClip* c) { clips.emplace_back(const_cast<IClip*>(c)); });
      for (size_t i = 1; i < clips.size(); ++i) {
        WarnMixedColour(called.name.c_str(), clips[0], "clip 1", clips[i],
                        ("clip " + std::to_string(i + 1)).c_str());
      }
      const ClipColour colour =
          clips.empty() ? ConventionalColour(result.AsClip()->GetVideoInfo()) : ColourOf(clips[0]);
      result = AVSValue(NewCheckedClip(result.AsClip(), called.name, this, colour));
    }
    // A new clip is served through a cache of its recent frames, so that a frame that two
    // consumers ask for is made once.
    if (!IsArgument(result.AsClip(), args) && WantsFrameCache(result.AsClip())) {
      result = AVSValue(NewFrameCache(result.AsClip()));
    }
    NoteDepth(called.name, result.AsClip(), args, depth + 1);
    return result;
  }
  ThrowError("%s", first_error.c_str());
}

PVideoFrame Environment::NewVideoFrame(const VideoInfo& vi, int align) {
  LetGoOfDoneFrames();  // so that a frame just done with gives its buffer to this one
  FrameOptions options;
  options.guards = options_.guard_frames;
  try {
    return AllocateFrame(vi, align, options);
  } catch (const FrameMemoryError& e) {  // to the script or the frame that asked, as errors go
    ThrowError("%s", e.what());
  } catch (const FrameSizeError& e) {
    ThrowError("%s", e.what());
  }
}

bool Environment::MakeWritable(PVideoFrame* pvf) {
  if (!pvf || !*pvf) return false;
  const PVideoFrame& frame = *pvf;
  if (frame->IsWritable()) return false;
  LetGoOfDoneFrames();  // the frame caches may hold it for this thread alone
  if (frame->IsWritable()) return false;
  // A source's frame that only its cache holds besides: the cache lets go, nothing is copied.
  if (TakeFromKeeper(frame)) return false;
  // A still picture that its source draws again more cheaply than it is copied.
  if (PVideoFrame redrawn = RedrawByKeeper(frame, this)) {
    *pvf = redrawn;
    return true;
  }
  const VideoInfo* info = FrameInfo(frame.get());
  VideoInfo vi;
  if (info) {
    vi = *info;
  } else {  // a frame of unknown origin: a layout with the same planes and row sizes
    const int row = frame->GetRowSize();
    vi.height = frame->GetHeight();
    if (frame->GetPitch(PLANAR_U) != 0 || row % 2 != 0) {
      vi.pixel_type = CS_YV12;  // one byte a pixel; a packed frame's U and V stay empty
      vi.width = row;
    } else {
      vi.pixel_type = row % 4 == 0 ? CS_BGR32 : row % 3 == 0 ? CS_BGR24 : CS_YUY2;
      vi.width = row / (row % 4 == 0 ? 4 : row % 3 == 0 ? 3 : 2);
    }
  }
  PVideoFrame copy = NewVideoFrame(vi, 16);
  const PixelFormat* format = PixelFormatOf(vi.pixel_type);
  const int planes[] = {PLANAR_Y, PLANAR_U, PLANAR_V};
  for (int i = 0; i < (format ? format->planes : 1); ++i) {
    const int plane = planes[i];
    BitBlt(copy->GetWritePtr(plane), copy->GetPitch(plane), frame->GetReadPtr(plane),
           frame->GetPitch(plane), frame->GetRowSize(plane), frame->GetHeight(plane));
  }
  *pvf = copy;
  return true;
}

void Environment::BitBlt(BYTE* dstp, int dst_pitch, const BYTE* srcp, int src_pitch, int row_size,
                         int height) {
  if (!dstp || !srcp || row_size <= 0 || height <= 0) return;
  if (dst_pitch == src_pitch && src_pitch == row_size) {
    std::memcpy(dstp, srcp, size_t(row_size) * size_t(height));
    return;
  }
  for (int y = 0; y < height; ++y) {
    std::memcpy(dstp + long(dst_pitch) * y, srcp + long(src_pitch) * y, size_t(row_size));
  }
}

namespace {

// Why the file at path cannot be loaded as a library, found without loading it; empty when
// nothing is wrong that the loader would not report itself. The loader maps the file, so a
// file cut short would fault (SIGBUS) when touched past its end, and a FIFO would never open.
std::string PluginFileProblem(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  struct stat st;
  std::string problem;
  Elf64_Ehdr eh;
  if (fstat(fd, &st) != 0) {
    problem = std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    problem = "it is a folder";
  } else if (!S_ISREG(st.st_mode)) {
    problem = "it is " + NotRegularFileProblem(st);
  } else if (pread(fd, &eh, sizeof eh, 0) != ssize_t(sizeof eh)) {
    problem = "it is too short to be a library (" + std::to_string(st.st_size) + " bytes)";
  } else if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64) {
    const uint64_t size = uint64_t(st.st_size);
    auto within = [size](uint64_t offset, uint64_t bytes) {
      return offset <= size && bytes <= size - offset;
    };
    const uint64_t table = uint64_t(eh.e_phnum) * eh.e_phentsize;
    bool whole = eh.e_phentsize == sizeof(Elf64_Phdr) && within(eh.e_phoff, table) &&
                 within(eh.e_shoff, uint64_t(eh.e_shnum) * eh.e_shentsize);
    for (int i = 0; whole && i < eh.e_phnum; ++i) {
      Elf64_Phdr ph;
      if (pread(fd, &ph, sizeof ph, off_t(eh.e_phoff + uint64_t(i) * sizeof ph)) !=
          ssize_t(sizeof ph)) {
        whole = false;
      } else if (ph.p_type == PT_LOAD && !within(ph.p_offset, ph.p_filesz)) {
        whole = false;
      }
    }
    if (!whole) {
      problem = "the file is cut short (" + std::to_string(st.st_size) +
                " bytes, less than its headers say)";
    }
  }
  close(fd);
  return problem;
}

}  // namespace

int Environment::LoadPlugin(const std::string& given) {
  // A path, relative to the current folder when it has no folder: never a name that the
  // loader would look up on its search path.
  const std::string path = given.find('/') == std::string::npos ? "./" + given : given;
  const std::string problem = PluginFileProblem(path);
  if (!problem.empty()) {
    ThrowError("LoadPlugin: unable to load \"%s\": %s%s", given.c_str(), problem.c_str(),
               LookedFor(path).c_str());
  }
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    ThrowError("LoadPlugin: unable to load \"%s\": %s", given.c_str(), why ? why : "unknown error");
  }
  auto init = reinterpret_cast<AvisynthPluginInit2Func>(dlsym(handle, "AvisynthPluginInit2"));
  if (!init) {
    init = reinterpret_cast<AvisynthPluginInit2Func>(dlsym(handle, "_AvisynthPluginInit2@4"));
  }
  if (!init) {
    dlclose(handle);
    ThrowError("LoadPlugin: \"%s\" is not a plugin: it has no AvisynthPluginInit2", given.c_str());
  }
  // The library stays loaded for the life of the process: clips made by it may outlive this
  // environment's bookkeeping, and their code must stay mapped until the last one is gone.
  NoteInputFile(path);
  Plugin p;
  p.path = given;
  p.handle = handle;
  plugins_.push_back(p);
  const int index = int(plugins_.size()) - 1;
  loading_plugin_ = index;
  try {
    const char* description = init(this);
    plugins_[size_t(index)].description = description ? description : "";
  } catch (...) {
    loading_plugin_ = -1;
    throw;
  }
  loading_plugin_ = -1;
  return index;
}

void Environment::NoteInputFile(const std::string& path, int fd) {
  struct stat st;
  if ((fd >= 0 ? fstat(fd, &st) : stat(path.c_str(), &st)) != 0) return;
  std::lock_guard<std::mutex> lock(inputs_mutex_);
  for (const InputFile& f : inputs_) {
    if (f.dev == st.st_dev && f.ino == st.st_ino) return;
  }
  inputs_.push_back(InputFile{path, st.st_dev, st.st_ino});
}

void NoteInputFile(IScriptEnvironment* env, const std::string& path, int fd) {
  if (auto* host = dynamic_cast<Environment*>(env)) host->NoteInputFile(path, fd);
}

std::vector<InputFile> Environment::InputFiles() const {
  std::lock_guard<std::mutex> lock(inputs_mutex_);
  return inputs_;
}

long Environment::LiveFrameBuffers() {
  return LiveFrameBufferCount();
}

}  // namespace qv::host
