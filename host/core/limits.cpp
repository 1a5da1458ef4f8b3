/*
 * Computes the sizes of frames and sound in 64 bits and puts into words what passes a limit. Frame
 * sizes come from PictureBytes, which stops at INT64_MAX instead of wrapping, so a huge picture
 * still compares as too large. The functions that return text share one convention, an empty
 * string for no problem, which lets ClipCountsProblem try them in turn and hand back the first
 * message. The core limit stands apart: one atomic for the whole process.
 */
#include "host/core/limits.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>

#include "avisynth.h"
#include "host/core/formats.h"

namespace qv::host {

namespace {

std::atomic<int> g_core_limit{0};

// a * b, or INT64_MAX when it does not fit.
int64_t Times(int64_t a, int64_t b) {
  int64_t product;
  return __builtin_mul_overflow(a, b, &product) ? INT64_MAX : product;
}

}  // namespace

int64_t PictureBytes(int pixel_type, int64_t width, int64_t height) {
  if (width < 0 || height < 0) return -1;
  const PixelFormat* format = PixelFormatOf(pixel_type);
  if (!format) return -1;
  const int64_t area = Times(width, height);
  // INT64_MAX stands for "does not fit" and is passed on before the chroma is worked out.
  if (area == INT64_MAX) return INT64_MAX;
  const int64_t luma = Times(area, format->bytes_per_pixel);
  // For a planar layout with both chroma shifts 1 and one byte a sample, 1920x1080 gives 2073600
  // of luma and 960 * 540 * 2 = 1036800 of chroma, 3110400 in all.
  if (format->packed() || luma == INT64_MAX) return luma;
  // Subsampled, the two chroma planes together hold no more than the luma.
  const int64_t chroma = (width >> format->chroma_log2_x) * (height >> format->chroma_log2_y) *
                         format->bytes_per_sample * 2;
  return luma > INT64_MAX - chroma ? INT64_MAX : luma + chroma;
}

bool FrameSizeFits(int pixel_type, int64_t width, int64_t height) {
  if (width <= 0 || height <= 0 || width > kMaxFrameSide || height > kMaxFrameSide) return false;
  const int64_t bytes = PictureBytes(pixel_type, width, height);
  return bytes > 0 && bytes <= kMaxFrameBytes;
}

std::string FrameTooLarge(int pixel_type, int64_t width, int64_t height) {
  const std::string size =
      "frame too large (" + std::to_string(width) + "×" + std::to_string(height) + "): ";
  if (width > kMaxFrameSide || height > kMaxFrameSide)
    return size + "a side is at most " + std::to_string(kMaxFrameSide) + " pixels";
  if (width <= 0 || height <= 0) return std::string();
  // A pixel type without a size gives -1, which counts as no problem here, while FrameSizeFits
  // refuses it.
  const int64_t bytes = PictureBytes(pixel_type, width, height);
  if (bytes <= kMaxFrameBytes) return std::string();
  return size + "its " + std::to_string(bytes) + " bytes are more than a frame holds (" +
         std::to_string(kMaxFrameBytes) + ")";
}

void CheckFrameSize(IScriptEnvironment* env, const char* function, int pixel_type, int64_t width,
                    int64_t height) {
  const std::string problem = FrameTooLarge(pixel_type, width, height);
  if (!problem.empty()) env->ThrowError("%s: %s", function, problem.c_str());
}

std::string ChannelsProblem(int64_t channels) {
  if (channels >= 1 && channels <= kMaxChannels) return std::string();
  return "channels must be from 1 to " + std::to_string(kMaxChannels) + ", not " +
         std::to_string(channels);
}

std::string SoundLengthProblem(const VideoInfo& vi) {
  if (!vi.HasAudio()) return std::string();
  // The most samples whose bytes still fit: at 4 bytes a sample, INT64_MAX / 4. The max keeps a
  // sample size of 0 from dividing by zero.
  const int64_t most = INT64_MAX / std::max(1, vi.BytesPerAudioSample());
  // At one byte a sample most is INT64_MAX itself, which no count can pass, so that value is
  // refused by name.
  auto over = [most](int64_t samples) { return samples > most || samples == INT64_MAX; };
  if (vi.HasVideo() && over(vi.AudioSamplesFromFrames(vi.num_frames))) {
    return "the sound of " + std::to_string(vi.num_frames) + " frames at " +
           std::to_string(vi.fps_numerator) + "/" + std::to_string(vi.fps_denominator) +
           " fps and " + std::to_string(vi.audio_samples_per_second) +
           " Hz is more than 64-bit counts hold";
  }
  if (over(vi.num_audio_samples)) {
    return "the sound of " + std::to_string(vi.num_audio_samples) + " samples of " +
           std::to_string(vi.BytesPerAudioSample()) + " bytes is more than 64-bit counts hold";
  }
  return std::string();
}

std::string FrameCountProblem(int64_t frames) {
  if (frames >= 0 && frames <= kMaxClipFrames) return std::string();
  return std::to_string(frames) + " frames are more than a clip holds (" +
         std::to_string(kMaxClipFrames) + ")";
}

std::string ClipCountsProblem(const VideoInfo& vi) {
  if (vi.HasVideo()) {
    std::string size = FrameTooLarge(vi.pixel_type, vi.width, vi.height);
    if (!size.empty()) return size;
  }
  // The count is an int, so only its lower end needs a test here.
  if (vi.num_frames < 0) return "the clip would have " + std::to_string(vi.num_frames) + " frames";
  if (vi.HasAudio() && vi.nchannels != 0) {  // no channels: a clip without sound
    std::string channels = ChannelsProblem(vi.nchannels);
    if (!channels.empty()) return "its sound's " + channels;
  }
  return SoundLengthProblem(vi);
}

void SetCoreLimit(int cores) {
  // A negative number is stored as 0, which means no limit.
  g_core_limit.store(std::max(cores, 0));
}
int CoreLimit() {
  // Relaxed is enough, as the number stands alone and no other data is published with it.
  return g_core_limit.load(std::memory_order_relaxed);
}
int UsableCores() {
  const int limit = CoreLimit();
  // hardware_concurrency may return 0 when the count is unknown; callers then get 1.
  return limit > 0 ? limit : int(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace qv::host
