#include "host/core/info.h"

#include <cmath>
#include <cstdio>

#include "host/core/formats.h"

namespace qv::host {

std::string InfoText(const PClip& clip) {
  return InfoText(clip->GetVideoInfo(), PropertiesOf(clip));
}

std::string InfoText(const VideoInfo& vi, const ClipProperties& props) {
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
  if (vi.HasVideo() && vi.fps_numerator > 0) {
    const double seconds = double(vi.num_frames) * vi.fps_denominator / vi.fps_numerator;
    const long long ms = std::llround(seconds * 1000);
    line("duration: %02lld:%02lld:%02lld.%03lld (%.3f s)\n", ms / 3600000, ms / 60000 % 60,
         ms / 1000 % 60, ms % 1000, seconds);
  }
  const PixelFormat* pf = PixelFormatOf(vi.pixel_type);
  line("pixel_type: %s\n", vi.HasVideo() && pf ? pf->name : "none");
  if (vi.HasVideo()) {
    line("sar: %d:%d%s\n", props.sar_num, props.sar_den,
         props.sar_known ? "" : " (not given: square)");
    line("field_order: %s\n", vi.IsTFF()          ? "top field first"
                              : vi.IsBFF()        ? "bottom field first"
                              : vi.IsFieldBased() ? "field-based"
                                                  : "progressive");
  }
  for (const auto& [name, value] : props.info) text += name + ": " + value + "\n";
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
