// The script functions that shape clips, by kind: values (numbers, strings and the clip's
// properties), geometry (crops, borders, flips, turns, stacks, overlays), time (frame rates,
// loops, splices, fades), sound (sample formats, channels, levels) and text (Subtitle). The
// resizers and ResampleAudio use FFmpeg's libraries and live in host/media/.
#pragma once

#include "host/core/environment.h"

namespace qv::host {

// Registers all of them with env.
void RegisterFunctions(Environment& env);

void RegisterValueFunctions(Environment& env);
void RegisterGeometryFunctions(Environment& env);
void RegisterTimeFunctions(Environment& env);
void RegisterSoundFunctions(Environment& env);
void RegisterTextFunctions(Environment& env);
// The resizers through the resampler of host/functions/resize.cpp; RegisterMediaFunctions
// replaces four of them with libswscale's.
void RegisterResizeFunctions(Environment& env);

}  // namespace qv::host
