// Audio samples of any sample type as doubles, for the functions that mix or scale sound.
#pragma once

#include <cstdint>
#include <string>

#include "avisynth.h"

namespace qv::host {

// Reads values channel samples (count * channels) as doubles: integers scaled by 2^(bits-1)
// (8-bit centred on 128), floats as they are.
void LoadSamples(int sample_type, const void* src, int64_t values, double* out);
// Writes them back, integers rounded and clipped to their range, floats as they are.
void StoreSamples(int sample_type, const double* in, int64_t values, void* dst);
// A clip's sound as messages name it: "44100 Hz, 2 channels, 16bit" ("1 channel" for mono).
std::string SoundText(const VideoInfo& vi);

}  // namespace qv::host
