/*
 * Builds one string in a fixed order: video figures, duration, format and colour, the extra
 * name/value pairs of the properties, then audio. The clip overload only collects the VideoInfo
 * and properties and passes them to the other, which does all the formatting. Numbers go through a
 * printf-like helper, while text of open length is appended directly.
 */
#include "host/core/info.h"

#include <cstdint>
#include <cstdio>

#include "host/core/formats.h"

namespace qv::host {

std::string InfoText(const PClip& clip) {
  return InfoText(clip->GetVideoInfo(), PropertiesOf(clip));
}

std::string InfoText(const VideoInfo& vi, const ClipProperties& props) {
  std::string text;
  // Output past 159 characters is cut off by the buffer, so notes and info values are added to
  // text without it.
  auto line = [&text](const char* format, auto... values) {
    char buf[160];
    std::snprintf(buf, sizeof buf, format, values...);
    text += buf;
  };
  line("width: %d\n", vi.width);
  line("height: %d\n", vi.height);
  line("frames: %d\n", vi.num_frames);
  line("fps: %u/%u\n", vi.fps_numerator, vi.fps_denominator);
  // count units of den/num seconds each (frames at a frame rate, samples at a sample rate).
  auto duration = [&line](int64_t count, uint64_t den, uint64_t num) {
    const double seconds = double(count) * double(den) / double(num);
    // Milliseconds, rounded half up, in 128 bits: up to 2^31 frames of 2^32 seconds each.
    __extension__ typedef __int128 Wide;
    // Widening count first keeps the whole product in 128 bits; num must not be 0, which the
    // callers check. 100 frames at 30000/1001 give 200230000 / 60000 = 3337 ms.
    const Wide ms = (Wide(count) * den * 2000 + num) / (Wide(2) * num);
    // A within of 0 means no wrap, so hours can pass 24; 3337 ms prints as 00:00:03.337.
    auto part = [ms](int64_t unit, int64_t within) {
      const Wide units = ms / unit;
      return static_cast<long long>(within ? units % within : units);
    };
    line("duration: %02lld:%02lld:%02lld.%03lld (%.3f s)\n", part(3600000, 0), part(60000, 60),
         part(1000, 60), part(1, 1000), seconds);
  };
  // With video present its length alone counts, and a zero frame rate leaves the duration line
  // out.
  if (vi.HasVideo() && vi.fps_numerator > 0) {
    duration(vi.num_frames, vi.fps_denominator, vi.fps_numerator);
  } else if (!vi.HasVideo() && vi.HasAudio() && vi.audio_samples_per_second > 0) {
    duration(vi.num_audio_samples, 1, uint64_t(vi.audio_samples_per_second));  // sound alone
  }
  const PixelFormat* pf = PixelFormatOf(vi.pixel_type);
  line("pixel_type: %s\n", vi.HasVideo() && pf ? pf->name : "none");
  if (vi.HasVideo()) {
    line("sar: %d:%d%s\n", props.sar_num, props.sar_den,
         props.sar_known ? "" : " (not given: square)");
    // Parity is tested first, so a field-based clip with a known field order shows that order.
    line("field_order: %s\n", vi.IsTFF()          ? "top field first"
                              : vi.IsBFF()        ? "bottom field first"
                              : vi.IsFieldBased() ? "field-based"
                                                  : "progressive");
    const ClipColour& c = props.colour;
    text += "matrix: " + MatrixName(c.matrix) + "\n";
    text += std::string("range: ") + (c.full_range ? "full" : "limited") + "\n";
    text += "primaries: " + PrimariesName(c.primaries) + "\n";
    text += "transfer: " + TransferName(c.transfer) + "\n";
    if (!vi.IsRGB()) text += "chroma_location: " + ChromaLocationName(c.chroma_location) + "\n";
    if (!c.note.empty()) text += "colour: " + c.note + "\n";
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
