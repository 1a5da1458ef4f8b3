// Media files made and read back with the `ffmpeg` command, the way users make them, and
// this host's frames in the terms `ffmpeg -f framemd5` speaks.
#pragma once

#ifdef QV_HAVE_FFMPEG

#include <memory>
#include <string>
#include <vector>

#include "avisynth.h"
#include "host/core/environment.h"
#include "host/media/decoder.h"
#include "host/media/index.h"

struct AVFrame;

namespace qv::test {

// Runs `ffmpeg -nostdin -v error -y ARGS...`; the test fails (with ffmpeg's message) when it
// does. Returns its standard output.
std::string Ffmpeg(const std::vector<std::string>& args);

// The MD5 of every video frame of the file as `ffmpeg -i PATH EXTRA... -f framemd5 -` lists
// them (pix_fmt decides the bytes: "yuv420p", "bgra", ...).
std::vector<std::string> FfmpegFrameMd5(const std::string& path, const std::string& pix_fmt,
                                        const std::vector<std::string>& extra = {});

// A host frame's MD5 over the bytes FFmpeg's rawvideo of the same format holds (planes Y, U,
// V; rows top down), so that it compares with FfmpegFrameMd5.
std::string FrameMd5(const VideoInfo& vi, const PVideoFrame& frame);
// The same of a decoded yuv420p picture.
std::string FrameMd5(const AVFrame* yuv420p);

// The file's first audio track as FFmpeg decodes it: interleaved 32-bit floats.
std::vector<float> FfmpegAudio(const std::string& path);

// A stream's start time in seconds (`ffprobe`'s start_time), "v" or "a".
double StartTime(const std::string& path, const char* stream);

// An environment with the host's and the media functions.
std::unique_ptr<host::Environment> NewMediaEnv();

// Calls a source function with a path and named arguments (name=value pairs in `named`).
PClip OpenSource(host::Environment& env, const char* function, const std::string& path,
                 const std::vector<std::pair<const char*, AVSValue>>& named = {});

// Makes `path`: 10 s of testsrc2 at 160 x 120 and 25 fps in H.264 with a key frame every 2 s
// and B-frames, as a phone writes it.
void MakeLongRecording(const std::string& path);

// A file's index and a pool of at most `decoders` decoders of its video, as a source holds them.
struct OpenedDecoders {
  host::media::MediaIndex index;
  std::unique_ptr<host::media::DecoderPool> pool;
};
OpenedDecoders OpenDecoders(const std::string& path, size_t decoders, int64_t picture_bytes = 0);

}  // namespace qv::test

#endif
