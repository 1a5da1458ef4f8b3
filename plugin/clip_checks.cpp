/*
 * Refuses pairs of clips that a filter could not combine picture by picture or sample by sample.
 * Both functions report through env->ThrowError, which throws, so nothing after a failed test runs
 * and a normal return means that the pair passed. Later tests rely on this, looking at base alone
 * once the two clips are known to agree.
 */
#include "plugin/clip_checks.h"

namespace qv {

Layout CheckClipPair(const char* name, const VideoInfo& base, const VideoInfo& other,
                     bool equal_lengths, IScriptEnvironment* env) {
  if (base.pixel_type != other.pixel_type)
    env->ThrowError("%s:Clips have differing pixel_types", name);
  if (equal_lengths && base.num_frames != other.num_frames)
    env->ThrowError("%s:Clips have unequal lengths", name);
  Layout layout = Layout::Planar;
  // LayoutOf supplies the real value here; the initial Planar is never returned for a refused
  // format, because ThrowError leaves first.
  if (!LayoutOf(base.pixel_type, &layout))
    env->ThrowError("%s: This color format is not supported here", name);
  if (base.height != other.height || base.width != other.width)
    env->ThrowError("%s: The heights/widths of clips are unequal", name);
  // The sizes are equal by now, so testing base covers both clips.
  if (base.height % 4 != 0 || base.width % 4 != 0)
    env->ThrowError("%s: Height/width of frame are not multiple of 4", name);
  return layout;
}

void CheckAudioPair(const char* name, const VideoInfo& base, const VideoInfo& other,
                    bool refuse_int24, IScriptEnvironment* env) {
  if (!base.HasAudio() || !other.HasAudio()) return;
  if (base.nchannels != other.nchannels)
    env->ThrowError("%s: The number of audio channels in clips are not same", name);
  if (base.audio_samples_per_second != other.audio_samples_per_second) {
    env->ThrowError(
        "%s: The audio of the two clips have different samplerates! Use SSRC()/ResampleAudio()",
        name);
  }
  if (base.sample_type != other.sample_type)
    env->ThrowError("%s: The audio samples of clips are in different formats.", name);
  // A bit test on base is enough, since the sample types already match.
  if (refuse_int24 && (base.sample_type & SAMPLE_INT24) != 0)
    env->ThrowError("%s: 24 bit audio format is not acceptable", name);
}

}  // namespace qv
