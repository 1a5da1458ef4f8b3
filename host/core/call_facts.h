// What the host knows of the clips a plugin's filter is given, for the messages about that
// call: the values line under a refusal, and the warning when their frame rates differ.
#pragma once

#include <string>
#include <vector>

#include "avisynth.h"
#include "host/core/environment.h"

namespace qv::host {

struct CallClip {
  std::string name;  // the argument's name ("base", "albumclip"), or "clip 2"
  VideoInfo vi;
};

// The function a call of `name` with args goes to: the newest of that name whose signature
// takes them; null when none does.
const Function* BoundFunction(const Environment& env, const std::string& name,
                              const std::vector<Arg>& args);

// "1920x1080 YV12, 250 frames at 25 fps, 48000 Hz 2ch 16bit" (", no sound" without sound).
std::string ClipFacts(const VideoInfo& vi);

// The frame rate as a reader takes it in: "25 fps", "29.97 fps".
std::string RateText(const VideoInfo& vi);

// The clips among the arguments of a call of f, bound to its signature, in order, with the
// names their users know them by; empty when the arguments do not bind.
std::vector<CallClip> ClipsOfCall(const Function& f, const std::vector<Arg>& args);

// "  base: 1920x1080 YV12, ...; albumclip: ..." ("" without clips).
std::string ValuesLine(const std::vector<CallClip>& clips);

// One warning naming the rates when the clips with video run at different frame rates, else
// "": "Album: albumclip runs at 30 fps and base at 25 fps: ...".
std::string RateWarning(const std::string& function, const std::vector<CallClip>& clips);

}  // namespace qv::host
