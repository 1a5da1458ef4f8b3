/*
 * Fills one Environment with the host's script functions by handing it to each group's registrar
 * in turn; the resize one, for example, calls AddFunction once per kernel.
 */
#include "host/functions/functions.h"

namespace qv::host {

void RegisterFunctions(Environment& env) {
  RegisterClipFunctions(env);
  RegisterValueFunctions(env);
  RegisterGeometryFunctions(env);
  RegisterOverlayFunctions(env);
  RegisterTimeFunctions(env);
  RegisterSoundFunctions(env);
  RegisterResizeFunctions(env);
  RegisterTextFunctions(env);
  RegisterColourFunctions(env);
  RegisterAnimateFunctions(env);
  RegisterTransitionFunctions(env);
  RegisterFocusFunctions(env);
  RegisterShowFunctions(env);
}

}  // namespace qv::host
