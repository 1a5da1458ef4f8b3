// Every function a script has without LoadPlugin: LoadPlugin itself, the sources and the
// functions. The top of the host's rooms: it may use any of them, and none uses it.
#pragma once

#include "host/core/environment.h"

namespace qv::host {

// Registers the built-in functions with env (they are not part of any plugin).
void RegisterBuiltins(Environment& env);

}  // namespace qv::host
