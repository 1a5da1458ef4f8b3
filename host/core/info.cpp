#include "host/core/info.h"

#include <cstdio>

#include "host/core/formats.h"

namespace qv::host {

std::string InfoText(const VideoInfo& vi) {
  std::string text;
  auto line = [&text](const char* format, auto... values) {
    char buf[160];
    std::snprintf(buf, sizeof buf, format, values...);
    text += buf;
  };
  line("width: %d\n", vi.width);
  line("height: %d\n", vi.height);
  line("frames: %d\n", vi.num_frames);
  line("fps: %u/%u\n", vi.fps_numerator, vi.fps_denominator);
  const PixelFormat* pf = PixelFormatOf(vi.pixel_type);
  line("pixel_type: %s\n", vi.HasVideo() && pf ? pf->name : "none");
  if (!vi.HasAudio()) {
    text += "audio: none\n";
    return text;
  }
  const SampleFormat* sf = SampleFormatOf(vi.sample_type);
  line("audio_rate: %d\n", vi.audio_samples_per_second);
  line("channels: %d\n", vi.nchannels);
  line("sample_type: %s\n", sf ? sf->alias : "unknown");
  line("audio_samples: %lld\n", static_cast<long long>(vi.num_audio_samples));
  return text;
}

}  // namespace qv::host
