// The command's side: finding and loading the module once, and the on-demand registration.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string>

#include "host/core/errors.h"
#include "host/core/paths.h"
#include "host/lazy/media_module.h"

namespace qv::host {
namespace {

constexpr char kModuleName[] = "libquadrivista-media.so";

const MediaEntryPoints* Load(std::string* why) {
  const std::string dir = CommandFolder();
#ifdef QV_PLUGIN_FROM_COMMAND  // where an installed command finds its plugin, and this
  const std::string installed = dir + "/" + QV_PLUGIN_FROM_COMMAND + "/" + kModuleName;
#else
  const std::string installed = dir + "/../lib/quadrivista/" + kModuleName;
#endif
  const std::string candidates[] = {dir + "/" + kModuleName, installed};
  std::string tried;
  for (const std::string& path : candidates) {
    if (access(path.c_str(), F_OK) != 0) {
      tried += (tried.empty() ? "" : ", ") + path;
      continue;
    }
    // RTLD_NOW: a module that does not fit this command fails here, not halfway through.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* e = dlerror();
      *why = "cannot load " + path + ": " + (e ? e : "unknown error");
      return nullptr;
    }
    using Entry = const MediaEntryPoints* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(handle, kMediaModuleEntry));
    const MediaEntryPoints* points = entry ? entry() : nullptr;
    if (!points || points->version != kMediaModuleVersion) {
      *why = path + " is not the FFmpeg module of this version of the command";
      return nullptr;  // the handle stays open: nothing of it runs
    }
    return points;  // loaded for the life of the process
  }
  *why = "the FFmpeg module " + std::string(kModuleName) + " is missing (looked for " + tried + ")";
  return nullptr;
}

}  // namespace

const MediaEntryPoints& Media() {
  static std::once_flag once;
  static const MediaEntryPoints* points = nullptr;
  static std::string why;
  std::call_once(once, [] { points = Load(&why); });
  if (!points) throw IoError(why);
  return *points;
}

void RegisterMediaOnDemand(Environment& env) {
  env.SetMissingFunctionHook([](Environment& e) { Media().register_functions(e); });
}

}  // namespace qv::host
