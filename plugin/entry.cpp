// The plugin's one entry point.
#include "avisynth.h"
#include "plugin/registration.h"

// AviSynth looks this function up by name when it loads the plugin, so the name is fixed.
AVS_EXPORT const char* AvisynthPluginInit2(IScriptEnvironment* env) {
  for (const qv::Registration& r : qv::kRegistrations) {
    env->AddFunction(r.name, r.signature, r.create, nullptr);
  }
  return qv::kDescription;
}
