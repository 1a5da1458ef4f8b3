/*
 * Puts the host's own functions into an environment and carries out LoadPlugin, which hands each
 * path on to the Environment it was registered with.
 */
#include "host/builtins/builtins.h"

#include "host/core/params.h"
#include "host/functions/functions.h"
#include "host/sources/sources.h"

namespace qv::host {
namespace {

constexpr Params kLoadPlugin{"s+", "paths"};

// LoadPlugin(path, ...): loads each library; returns the last one's description.
AVSValue CreateLoadPlugin(AVSValue args, void* user_data, IScriptEnvironment*) {
  auto* env = static_cast<Environment*>(user_data);
  const AVSValue& paths = Args<kLoadPlugin>(args).Get<kLoadPlugin["paths"]>();
  const char* description = "";
  for (int i = 0; i < paths.ArraySize(); ++i) {
    const int index = env->LoadPlugin(paths[i].AsString(""));
    // SaveString keeps the text in env, since the AVSValue returned holds only a pointer to it.
    description = env->SaveString(env->Plugins()[size_t(index)].description.c_str());
  }
  return AVSValue(description);
}

}  // namespace

void RegisterBuiltins(Environment& env) {
  // The function gets env back as user_data, so env must outlive its registration.
  env.AddFunction("LoadPlugin", kLoadPlugin.signature(), CreateLoadPlugin, &env);
  RegisterSyntheticSources(env);
  RegisterFileSources(env);
  RegisterFunctions(env);
}

}  // namespace qv::host
