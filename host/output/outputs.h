// The command's own outputs: YUV4MPEG2 and raw frames, WAVE audio, and the file they go to.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "avisynth.h"
#include "host/output/sink.h"

namespace qv::host {

// A file being written. "-" is standard output. A regular file is written under a temporary
// name beside it and renamed to its own name only by Commit, so a render that fails or is
// interrupted never leaves a file that looks complete. Write failures (a full disk, a closed
// pipe) throw IoError naming the file.
class OutputFile {
 public:
  explicit OutputFile(const std::string& path);
  ~OutputFile();  // without Commit: the temporary file is removed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Bytes to write, copied: they may be reused as soon as Write returns.
  void Write(const void* data, size_t size);
  // Rows of row_bytes bytes, pitch bytes apart from first (pitch may be negative). Long rows
  // are not copied but written from where they are by the next Send, so they must stay
  // unchanged until then.
  void WriteRows(const uint8_t* first, long pitch, size_t row_bytes, int rows);
  // Writes everything given so far, in order, gathered into as few system calls as the
  // system takes (a whole frame at once).
  void Send();
  // Sends what is left, closes, and gives the file its name.
  void Commit();
  const std::string& path() const { return path_; }

 private:
  // A piece to write: bytes in place, or (data null) bytes of the buffer from `offset`.
  struct Piece {
    const uint8_t* data;
    size_t offset;
    size_t size;
  };
  void Add(const uint8_t* data, size_t offset, size_t size);
  std::string path_;
  std::string temp_;  // empty unless writing under a temporary name
  int fd_ = -1;
  int slot_ = -1;  // in the interrupt cleanup table
  bool committed_ = false;
  std::vector<uint8_t> buffer_;
  std::vector<Piece> pieces_;
  std::vector<iovec> vectors_;
};

// On SIGINT, SIGTERM and SIGHUP, removes the temporary files of outputs not yet committed, then
// dies of the signal. Also ignores SIGPIPE, so a closed pipe shows as a write error.
void InstallOutputSignalHandlers();

// YUV4MPEG2: YV12 and I420 as 4:2:0 (C420mpeg2), YUY2 unpacked to 4:2:2 planar (C422). Begin
// throws UsageError for an RGB clip.
std::unique_ptr<Sink> NewY4mSink(const std::string& path);

// Raw frames one after another, each in display order (top row first), rows unpadded: RGB24
// B G R, RGB32 B G R A, YUY2 Y0 U Y1 V, YV12 and I420 the Y plane, then U, then V.
std::unique_ptr<Sink> NewRawSink(const std::string& path);

// Hands every call to each of sinks in turn.
std::unique_ptr<Sink> NewTeeSink(std::vector<std::unique_ptr<Sink>> sinks);

// A RIFF WAVE file of count samples in vi's sample format (8-bit unsigned, 16/24/32-bit signed
// PCM, 32-bit float), channels interleaved; WAVE_FORMAT_EXTENSIBLE for more than two channels or
// more than 16 bits.
class WaveWriter {
 public:
  WaveWriter(const std::string& path, const VideoInfo& vi, int64_t count);
  // Samples in order; count of them in all.
  void Write(const void* data, int64_t samples);
  void Finish();

 private:
  OutputFile file_;
  VideoInfo vi_;
  int64_t count_;
  int64_t written_ = 0;
};

// The header bytes of a WAVE file of count samples of vi's audio.
std::vector<uint8_t> WaveHeader(const VideoInfo& vi, int64_t count);

}  // namespace qv::host
