// Placeholder until the pop-up filters land.
#include "plugin/registration.h"

namespace qv {
AVSValue Create_PopUp(AVSValue, void*, IScriptEnvironment* env) {
  env->ThrowError("PopUp: not built yet");
}
AVSValue Create_AlbumPop(AVSValue, void*, IScriptEnvironment* env) {
  env->ThrowError("AlbumPop: not built yet");
}
}  // namespace qv
