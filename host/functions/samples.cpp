/*
 * Converts packed audio samples to doubles and back, choosing the byte layout by sample type, and
 * words a clip's sound format for messages. Loading and storing share the same power-of-two
 * scales, so an integer sample passed through unchanged comes back exact. No state is kept; the
 * caller sizes both buffers.
 */
#include "host/functions/samples.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/core/formats.h"

namespace qv::host {

void LoadSamples(int sample_type, const void* src, int64_t values, double* out) {
  const auto* p = static_cast<const uint8_t*>(src);
  for (int64_t i = 0; i < values; ++i) {
    switch (sample_type) {
      case SAMPLE_INT8: out[i] = (int(p[i]) - 128) / 128.0; break;
      case SAMPLE_INT16: {
        int16_t s;
        // Copied bytewise, so src needs no alignment.
        std::memcpy(&s, p + i * 2, 2);
        out[i] = s / 32768.0;
        break;
      }
      case SAMPLE_INT24: {
        const uint8_t* b = p + i * 3;
        // The three bytes fill the top of the word so that the shift back down extends the sign:
        // 00 00 80 becomes -8388608, which loads as -1.0.
        const int32_t s =
            int32_t(uint32_t(b[0]) << 8 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 24) >> 8;
        out[i] = s / 8388608.0;
        break;
      }
      case SAMPLE_INT32: {
        int32_t s;
        std::memcpy(&s, p + i * 4, 4);
        out[i] = s / 2147483648.0;
        break;
      }
      default: {
        float s;
        std::memcpy(&s, p + i * 4, 4);
        out[i] = s;
        break;
      }
    }
  }
}

void StoreSamples(int sample_type, const double* in, int64_t values, void* dst) {
  auto* p = static_cast<uint8_t*>(dst);
  // Clipping comes before the callers' integer casts, which are undefined for values out of range.
  // At 16 bits, 1.0 scales to 32768 and is stored as 32767.
  auto scaled = [](double v, double scale, double lo, double hi) {
    return std::clamp(std::nearbyint(v * scale), lo, hi);
  };
  for (int64_t i = 0; i < values; ++i) {
    const double v = in[i];
    switch (sample_type) {
      case SAMPLE_INT8: p[i] = uint8_t(int(scaled(v, 128, -128, 127)) + 128); break;
      case SAMPLE_INT16: {
        const int16_t s = int16_t(scaled(v, 32768, -32768, 32767));
        std::memcpy(p + i * 2, &s, 2);
        break;
      }
      case SAMPLE_INT24: {
        const int32_t s = int32_t(scaled(v, 8388608, -8388608, 8388607));
        p[i * 3] = uint8_t(s);
        p[i * 3 + 1] = uint8_t(s >> 8);
        p[i * 3 + 2] = uint8_t(s >> 16);
        break;
      }
      case SAMPLE_INT32: {
        const int32_t s = int32_t(scaled(v, 2147483648.0, -2147483648.0, 2147483647.0));
        std::memcpy(p + i * 4, &s, 4);
        break;
      }
      // Any other type is written as a 4-byte float, unclipped.
      default: {
        const float s = float(v);
        std::memcpy(p + i * 4, &s, 4);
        break;
      }
    }
  }
}

std::string SoundText(const VideoInfo& vi) {
  const SampleFormat* f = SampleFormatOf(vi.sample_type);
  return std::to_string(vi.audio_samples_per_second) + " Hz, " + std::to_string(vi.nchannels) +
         (vi.nchannels == 1 ? " channel, " : " channels, ") + (f ? f->name : "?");
}

}  // namespace qv::host
