// The script functions that shape clips, by kind: whole clips (Trim, AudioDub, the parity
// functions), values (numbers, strings and the clip's properties), geometry (crops, borders,
// flips, turns, stacks), overlay (Overlay and its modes), time (frame rates, loops, splices,
// fades), sound (sample formats, channels, levels), text (Subtitle) and the resizers. What
// needs FFmpeg's libraries lives in host/media/: ResampleAudio (resample_audio.cpp) and the
// libswscale path of four resizers (resize.cpp).
#pragma once

#include "host/core/environment.h"

namespace qv::host {

// Registers all of them with env.
void RegisterFunctions(Environment& env);

// AudioDub, Trim, AssumeTFF, AssumeBFF and AssumeFieldBased (clips.cpp).
void RegisterClipFunctions(Environment& env);

void RegisterValueFunctions(Environment& env);
void RegisterGeometryFunctions(Environment& env);
void RegisterOverlayFunctions(Environment& env);
void RegisterTimeFunctions(Environment& env);
void RegisterSoundFunctions(Environment& env);
void RegisterTextFunctions(Environment& env);
// Invert, Greyscale, Levels, Tweak, ColorYUV, RGBAdjust (colour.cpp).
void RegisterColourFunctions(Environment& env);
// Animate and ApplyRange (animate.cpp).
void RegisterAnimateFunctions(Environment& env);
// Transition and its kinds (transition.cpp).
void RegisterTransitionFunctions(Environment& env);
// Blur and Sharpen (focus.cpp).
void RegisterFocusFunctions(Environment& env);
// ShowFrameNumber, ShowTime, ShowSMPTE, Info (show.cpp).
void RegisterShowFunctions(Environment& env);
// The six resizers; RegisterMediaFunctions sends four kernels through libswscale.
void RegisterResizeFunctions(Environment& env);

}  // namespace qv::host
