// The one set of limits every source and the allocator hold to: the size of a frame and the
// number of audio channels; and the cores the whole command may use. Within them, every byte count of a frame or of a sample fits the
// interface's int, and every product of them is computed in 64 bits.
#pragma once

#include <cstdint>
#include <string>

struct VideoInfo;
class IScriptEnvironment;

namespace qv::host {

// Each side of a frame at most kMaxFrameSide, its picture at most kMaxFrameBytes, so that
// every offset, pitch and size of a frame, padding included, fits an int.
constexpr int kMaxFrameSide = 32768;
constexpr int64_t kMaxFrameBytes = int64_t(1) << 30;

// The bytes of a width x height picture of pixel_type, without padding, in 64 bits; -1 for a
// pixel type without a size.
int64_t PictureBytes(int pixel_type, int64_t width, int64_t height);
// Whether a picture of that size fits the limit (width and height positive).
bool FrameSizeFits(int pixel_type, int64_t width, int64_t height);
// What is wrong with a frame of that size, naming the size and the limit it passes, or empty
// when no side passes kMaxFrameSide and its picture not kMaxFrameBytes (sides of 0 or less
// are the caller's to refuse): "frame too large (W×H): a side is at most 32768 pixels" or
// "frame too large (W×H): its N bytes are more than a frame holds (1073741824)".
std::string FrameTooLarge(int pixel_type, int64_t width, int64_t height);
// Raises "FUNCTION: " and FrameTooLarge's message for a frame past the limit; the one check of
// a frame's size that sources and functions make at creation.
void CheckFrameSize(IScriptEnvironment* env, const char* function, int pixel_type, int64_t width,
                    int64_t height);

// Audio has 1 to kMaxChannels channels.
constexpr int kMaxChannels = 64;
// "channels must be from 1 to 64, not N", or empty when channels is in range.
std::string ChannelsProblem(int64_t channels);

// Every sample position and byte count of a clip's sound fits 64 bits: the sound its frames
// hold (AudioSamplesFromFrames of its length) and its num_audio_samples, in bytes. Returns
// "the sound of ... is more than 64-bit counts hold" for a clip past that, else empty.
std::string SoundLengthProblem(const VideoInfo& vi);

// A clip holds at most kMaxClipFrames frames (the interface's frame numbers are ints).
constexpr int64_t kMaxClipFrames = 0x7FFFFFFF;
// "N frames are more than a clip holds (2147483647)", or empty when frames is from 0 to
// kMaxClipFrames.
std::string FrameCountProblem(int64_t frames);

// What is wrong with the counts of a clip a function made, or empty: its frame size (when it
// has video), its frame count, its channels (when it has sound) and the length of its sound
// (SoundLengthProblem).
std::string ClipCountsProblem(const VideoInfo& vi);

// The cores the whole command may use at once (--threads): its frame workers, the threads its
// decoders, encoders and photo workers take, and the slices of its conversions. 0, the
// default, leaves them every core of the machine, each as it likes.
void SetCoreLimit(int cores);
// The limit set, or 0 for none.
int CoreLimit();
// The cores there are to use: the limit, or the machine's cores when there is none.
int UsableCores();

}  // namespace qv::host
