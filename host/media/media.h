// Real media through FFmpeg's libraries: a source, pixel-type conversions, encoded output
// and pictures. Built when the libraries are present (QV_HAVE_FFMPEG).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/core/environment.h"
#include "host/output/sink.h"

namespace qv::host {

// Registers FFmpegSource and ConvertToRGB24/RGB32/YUY2/YV12/I420.
void RegisterMediaFunctions(Environment& env);
// Sends PointResize, BilinearResize, BicubicResize and LanczosResize through libswscale
// instead of the host's own resampler (part of RegisterMediaFunctions).
void RegisterSwsResizers(Environment& env);
// Registers ResampleAudio (part of RegisterMediaFunctions).
void RegisterAudioResampler(Environment& env);

struct EncodeOptions {
  int crf = 20;
  std::string preset = "medium";
  int keyint = 0;              // frames between key frames at most; 0 leaves it to the encoder
  std::string vcodec, acodec;  // FFmpeg encoder or codec names; empty: the container's own
};

// An encoded file in the container its extension names (containers.h): the container's
// codecs or those asked for; audio when the clip has audio.
// Every file sink writes through OutputFile; with replace false an existing file is never
// replaced.
std::unique_ptr<Sink> NewEncodedSink(const std::string& path, const EncodeOptions& options,
                                     bool replace = true);
// Pictures of single frames of one clip (vi, of this colour), from any number of threads at
// once: PNG bytes exactly as the --png output writes them, and JPEG for a quick look. Throws
// IoError for a clip without video or a pixel type FFmpeg cannot convert, media::PictureError
// when converting or encoding fails.
class FramePictures {
 public:
  FramePictures(const VideoInfo& vi, const ClipColour& colour);
  ~FramePictures();
  FramePictures(const FramePictures&) = delete;
  FramePictures& operator=(const FramePictures&) = delete;

  std::vector<uint8_t> Png(const PVideoFrame& frame) const;
  // quality is the encoder's scale: 2 (best) to 31 (smallest). A width below the frame's makes
  // the picture of a 4:2:0 frame that much smaller (a picture to be shown at that size), its
  // height in proportion.
  std::vector<uint8_t> Jpeg(const PVideoFrame& frame, int quality = 3, int width = 0) const;
  const VideoInfo& vi() const { return vi_; }

 private:
  struct Scalers;
  VideoInfo vi_;
  ClipColour colour_;
  std::unique_ptr<Scalers> scalers_;
};

// One PNG per frame; pattern is a printf pattern with one integer conversion ("%05d.png").
std::unique_ptr<Sink> NewPngSink(const std::string& pattern, bool replace = true);
// The file name the PNG pattern gives frame n; a pattern that is not one throws UsageError.
std::string PngName(const std::string& pattern, int n);
// One contact sheet of every Nth frame of the range, each small frame labelled.
std::unique_ptr<Sink> NewSheetSink(const std::string& path, int every, bool replace = true);

}  // namespace qv::host
