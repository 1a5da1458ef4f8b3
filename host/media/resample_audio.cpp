// ResampleAudio(clip, new_rate) and SSRC(clip, new_rate) through libswresample, SSRC at its
// best settings (the SoX resampler at its very high precision). The sound is resampled as one
// stream while it is read in order (as a render reads it), so that it matches `ffmpeg -af
// aresample`; a read elsewhere starts the resampler again a little before it, at an input
// sample that falls on an output sample.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <numeric>
#include <vector>

#include "host/core/formats.h"
#include "host/core/params.h"
#include "host/media/ffmpeg.h"
#include "host/media/media.h"

namespace qv::host {
namespace {

// How a resampler function works: its name for messages, and whether at the best settings.
struct Quality {
  const char* name;
  bool best;
};

constexpr Quality kResampleAudio{"ResampleAudio", false};
constexpr Quality kSsrc{"SSRC", true};

class ResampleAudio final : public GenericVideoFilter {
 public:
  ResampleAudio(PClip clip, int rate, const Quality& quality)
      : GenericVideoFilter(std::move(clip)), quality_(quality) {
    const VideoInfo& in = child->GetVideoInfo();
    in_rate_ = in.audio_samples_per_second;
    vi.audio_samples_per_second = rate;
    const int64_t g = std::gcd(int64_t(in_rate_), int64_t(rate));
    in_step_ = in_rate_ / g;
    out_step_ = rate / g;
    vi.num_audio_samples = (in.num_audio_samples * rate + in_rate_ / 2) / in_rate_;
    // 24-bit samples go through swresample as 32-bit ones.
    switch (in.sample_type) {
      case SAMPLE_INT8: format_ = AV_SAMPLE_FMT_U8; break;
      case SAMPLE_INT16: format_ = AV_SAMPLE_FMT_S16; break;
      case SAMPLE_FLOAT: format_ = AV_SAMPLE_FMT_FLT; break;
      default: format_ = AV_SAMPLE_FMT_S32; break;
    }
    bytes_ = av_get_bytes_per_sample(format_) * in.nchannels;
  }

  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override {
    ServeAudio(vi, buf, start, count, [&](void* out, int64_t s, int64_t c) {
      // Held for the whole read, because a second reader would move the stream's position between
      // Skip and Produce.
      std::lock_guard<std::mutex> lock(mutex_);
      // Going back, or more than four seconds ahead, starts again. A shorter jump forward is
      // resampled and thrown away, which keeps the stream unbroken.
      if (!swr_ || s < out_pos_ || s > out_pos_ + 4 * vi.audio_samples_per_second) Restart(s, env);
      Skip(s - out_pos_, env);
      std::vector<uint8_t> wide(size_t(c * bytes_));
      Produce(wide.data(), c, env);
      Store(wide.data(), c, out);
    });
  }

 private:
  void Restart(int64_t s, IScriptEnvironment* env) {
    // A second of input before s, at an input sample that lands on an output sample.
    const int64_t want =
        std::max<int64_t>(0, s * in_rate_ / vi.audio_samples_per_second - in_rate_);
    in_pos_ = want / in_step_ * in_step_;
    out_pos_ = in_pos_ / in_step_ * out_step_;
    flushed_ = false;
    pending_.clear();
    AVChannelLayout layout;
    av_channel_layout_default(&layout, vi.nchannels);
    SwrContext* raw = nullptr;
    const int err = swr_alloc_set_opts2(&raw, &layout, format_, vi.audio_samples_per_second,
                                        &layout, format_, in_rate_, 0, nullptr);
    av_channel_layout_uninit(&layout);
    // As `ffmpeg -af aresample=RATE:resampler=soxr:precision=28` sets them; 8 and 16-bit
    // samples in floats (internal_sample_fmt=fltp), which the SoX resampler gives back without
    // the dither it adds to 16-bit output, so that they do not depend on how they are read.
    const bool best = err >= 0 && quality_.best;
    const bool narrow = format_ == AV_SAMPLE_FMT_U8 || format_ == AV_SAMPLE_FMT_S16;
    if (best && (av_opt_set_int(raw, "resampler", SWR_ENGINE_SOXR, 0) < 0 ||
                 av_opt_set_double(raw, "precision", kBestPrecision, 0) < 0 ||
                 (narrow &&
                  av_opt_set_sample_fmt(raw, "internal_sample_fmt", AV_SAMPLE_FMT_FLTP, 0) < 0))) {
      swr_free(&raw);
      env->ThrowError("%s: this libswresample has no SoX resampler", quality_.name);
    }
    if (err < 0 || swr_init(raw) < 0) {
      swr_free(&raw);
      env->ThrowError("%s: libswresample cannot resample %d Hz to %d Hz", quality_.name, in_rate_,
                      vi.audio_samples_per_second);
    }
    swr_.reset(raw);
  }

  // Makes output until pending_ holds count samples (or the input is done), then hands them.
  void Produce(uint8_t* out, int64_t count, IScriptEnvironment* env) {
    const VideoInfo& in = child->GetVideoInfo();
    constexpr int kChunk = 4096;
    std::vector<uint8_t> raw(size_t(kChunk) * in.BytesPerAudioSample()),
        wide(size_t(kChunk) * bytes_);
    while (int64_t(pending_.size()) < count * bytes_ && !flushed_) {
      const int64_t n = std::min<int64_t>(kChunk, in.num_audio_samples - in_pos_);
      const uint8_t* input = nullptr;
      if (n > 0) {
        child->GetAudio(raw.data(), in_pos_, n, env);
        Widen(raw.data(), n, wide.data());
        input = wide.data();
        in_pos_ += n;
      } else {
        flushed_ = true;  // drain what the filter holds
      }
      const int room = swr_get_out_samples(swr_.get(), int(std::max<int64_t>(n, 0))) + 16;
      std::vector<uint8_t> got(size_t(room) * bytes_);
      uint8_t* outs[] = {got.data()};
      const uint8_t* ins[] = {input};
      const int made =
          swr_convert(swr_.get(), outs, room, input ? ins : nullptr, int(std::max<int64_t>(n, 0)));
      if (made < 0) env->ThrowError("%s: libswresample failed", quality_.name);
      pending_.insert(pending_.end(), got.begin(), got.begin() + int64_t(made) * bytes_);
    }
    const int64_t have = std::min<int64_t>(count * bytes_, int64_t(pending_.size()));
    if (have > 0) std::memcpy(out, pending_.data(), size_t(have));
    std::memset(out + have, format_ == AV_SAMPLE_FMT_U8 ? 0x80 : 0, size_t(count * bytes_ - have));
    pending_.erase(pending_.begin(), pending_.begin() + have);
    out_pos_ += count;
  }

  void Skip(int64_t n, IScriptEnvironment* env) {
    std::vector<uint8_t> sink;
    while (n > 0) {
      // Works in pieces so that a long skip needs a buffer of at most 65536 samples.
      const int64_t k = std::min<int64_t>(n, 65536);
      sink.resize(size_t(k * bytes_));
      Produce(sink.data(), k, env);
      n -= k;
    }
  }

  // 24-bit input as 32-bit; the other types as they are.
  void Widen(const uint8_t* raw, int64_t n, uint8_t* out) const {
    const VideoInfo& in = child->GetVideoInfo();
    if (in.sample_type != SAMPLE_INT24) {
      std::memcpy(out, raw, size_t(n * bytes_));
      return;
    }
    for (int64_t i = 0; i < n * in.nchannels; ++i) {
      // The three bytes become the upper ones of a little-endian 32-bit sample, keeping its scale:
      // 0x123456 becomes 0x12345600.
      out[i * 4] = 0;
      std::memcpy(out + i * 4 + 1, raw + i * 3, 3);
    }
  }
  void Store(const uint8_t* wide, int64_t n, void* dst) const {
    if (vi.sample_type != SAMPLE_INT24) {
      std::memcpy(dst, wide, size_t(n * bytes_));
      return;
    }
    auto* out = static_cast<uint8_t*>(dst);
    // Takes back the upper three bytes; the lowest is dropped without rounding.
    for (int64_t i = 0; i < n * vi.nchannels; ++i) std::memcpy(out + i * 3, wide + i * 4 + 1, 3);
  }

  // The SoX resampler's very high quality, in bits.
  static constexpr double kBestPrecision = 28;

  const Quality& quality_;
  int in_rate_;
  int64_t in_step_, out_step_;
  AVSampleFormat format_;
  int bytes_;
  std::mutex mutex_;
  media::ResamplerPtr swr_;
  int64_t in_pos_ = 0, out_pos_ = 0;
  bool flushed_ = false;
  std::vector<uint8_t> pending_;
};

constexpr Params kResampleParams{"ci", "clip rate"};

AVSValue CreateResampleAudio(AVSValue args, void* user_data, IScriptEnvironment* env) {
  const Quality& quality = *static_cast<const Quality*>(user_data);
  const Args<kResampleParams> a(args);
  PClip clip = a.Get<kResampleParams["clip"]>().AsClip();
  const VideoInfo& vi = clip->GetVideoInfo();
  if (!vi.HasAudio()) env->ThrowError("%s: the clip has no sound", quality.name);
  const int rate = a.Get<kResampleParams["rate"]>().AsInt();
  if (rate < 1000 || rate > 768000) {
    env->ThrowError("%s: the new rate must be from 1000 to 768000 Hz, got %d", quality.name, rate);
  }
  if (rate == vi.audio_samples_per_second) return clip;
  return new ResampleAudio(clip, rate, quality);
}

}  // namespace

void RegisterAudioResampler(Environment& env) {
  env.AddFunction("ResampleAudio", kResampleParams.signature(), CreateResampleAudio,
                  const_cast<Quality*>(&kResampleAudio));
  env.AddFunction("SSRC", kResampleParams.signature(), CreateResampleAudio,
                  const_cast<Quality*>(&kSsrc));
}

}  // namespace qv::host
