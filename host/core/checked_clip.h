// A strict wrapper around every clip a plugin function returns: each frame it hands out is
// checked against its VideoInfo, and frames allocated while it serves a request are tagged
// with its name and the frame number, so a guard-byte report names the filter. Its colour is
// the one given (the first clip argument's: a plugin's filters paint over their first clip).
#pragma once

#include <string>

#include "avisynth.h"
#include "host/core/colour.h"

namespace qv::host {

PClip NewCheckedClip(PClip inner, const std::string& name, IScriptEnvironment* env,
                     const ClipColour& colour = {});

}  // namespace qv::host
