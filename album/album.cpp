// Placeholder until the album filters land.
#include "plugin/registration.h"

namespace qv {
AVSValue Create_Album(AVSValue, void*, IScriptEnvironment* env) {
  env->ThrowError("Album: not built yet");
}
AVSValue Create_MAlbum(AVSValue, void*, IScriptEnvironment* env) {
  env->ThrowError("MAlbum: not built yet");
}
}  // namespace qv
