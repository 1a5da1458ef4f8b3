// The clip's properties as the --info output prints them, one "name: value" a line.
#pragma once

#include <string>

#include "avisynth.h"

namespace qv::host {

std::string InfoText(const VideoInfo& vi);

}  // namespace qv::host
