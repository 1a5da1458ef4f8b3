// The clip's properties as the --info output prints them, one "name: value" a line.
#pragma once

#include <string>

#include "avisynth.h"
#include "host/core/properties.h"

namespace qv::host {

std::string InfoText(const VideoInfo& vi, const ClipProperties& properties = {});
// The same for a clip, with what the host knows of it besides its VideoInfo.
std::string InfoText(const PClip& clip);

}  // namespace qv::host
