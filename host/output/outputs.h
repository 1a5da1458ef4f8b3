// The command's own outputs: YUV4MPEG2 and raw frames, WAVE audio, and the file they go to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "avisynth.h"
#include "host/output/output_file.h"
#include "host/output/sink.h"

namespace qv::host {

// YUV4MPEG2: YV12 and I420 as 4:2:0 (C420mpeg2), YUY2 unpacked to 4:2:2 planar (C422). Begin
// throws UsageError for an RGB clip.
std::unique_ptr<Sink> NewY4mSink(const std::string& path, bool replace = true);

// Raw frames one after another, each in display order (top row first), rows unpadded: RGB24
// B G R, RGB32 B G R A, YUY2 Y0 U Y1 V, YV12 and I420 the Y plane, then U, then V.
std::unique_ptr<Sink> NewRawSink(const std::string& path, bool replace = true);

// The frame formats the command writes itself, one row each (outputs.cpp). A new format is its
// sink and its row: --format, the choice by extension, --help and the messages that list the
// formats all come from the table.
struct FrameFormat {
  const char* name;           // --format's value
  const char* extensions[2];  // file names ending so are written in it (null: no more)
  const char* help;           // what --help says of it: ".y4m is YUV4MPEG2"
  bool standard_output;       // the format of -o - (one row)
  bool devices;               // the format of a device or a named pipe (one row)
  // Why a clip of vi cannot be written in the format (for the command line), or null.
  const char* (*refusal)(const VideoInfo& vi);
  std::unique_ptr<Sink> (*open)(const std::string& path, bool replace);
};

// The format --format names, or null.
const FrameFormat* FrameFormatNamed(const std::string& name);
// The format a file name's extension (in any case) chooses, or null.
const FrameFormat* FrameFormatOfPath(const std::string& path);
// The format of standard output, and the one of devices and named pipes.
const FrameFormat& StandardOutputFormat();
const FrameFormat& DeviceFormat();
// "y4m or raw", ".y4m, .yuv and .raw", and --format's help.
std::string FrameFormatNames();
std::string FrameFormatExtensions();
std::string FrameFormatHelp();

// Hands every call to each of sinks in turn.
std::unique_ptr<Sink> NewTeeSink(std::vector<std::unique_ptr<Sink>> sinks);

// A WAVE file (RIFF, or RF64 past 4 GiB) of count samples in vi's sample format (8-bit unsigned,
// 16/24/32-bit signed PCM, 32-bit float), channels interleaved; WAVE_FORMAT_EXTENSIBLE for more
// than two channels or more than 16 bits.
class WaveWriter {
 public:
  WaveWriter(const std::string& path, const VideoInfo& vi, int64_t count, bool replace = true);
  // Samples in order; count of them in all.
  void Write(const void* data, int64_t samples);
  void Finish();

 private:
  OutputFile file_;
  VideoInfo vi_;
  int64_t count_;
  int64_t written_ = 0;
};

// The header bytes of a WAVE file of count samples of vi's audio: RIFF, or RF64 (with its ds64
// chunk of 64-bit sizes) when the file passes 4 GiB.
std::vector<uint8_t> WaveHeader(const VideoInfo& vi, int64_t count);
// The same, RF64 or not as asked.
std::vector<uint8_t> WaveHeader(const VideoInfo& vi, int64_t count, bool rf64);
bool WaveNeedsRf64(const VideoInfo& vi, int64_t count);

}  // namespace qv::host
