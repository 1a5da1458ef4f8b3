// The host's own script functions: sources, audio and timing helpers, LoadPlugin.
#pragma once

#include "host/core/environment.h"

namespace qv::host {

// Registers the built-in functions with env (they are not part of any plugin).
void RegisterBuiltins(Environment& env);

}  // namespace qv::host
