// The scaler pools a source keeps to turn its decoded pictures into the clip's frames.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "host/media/ffmpeg.h"

namespace qv::host::media {

// One ScalerPool for each kind of decoded picture (format, size, matrix and range) met so far,
// each converting into frames of one clip: YUV frames at the picture's own matrix (BT.601 for
// RGB pictures), limited range, as clips are; RGB frames from YUV pictures by their matrix.
// A picture that does not say its matrix is taken to be of `matrix` (a code point). Safe to call
// from several threads at once.
class PictureScalers {
 public:
  explicit PictureScalers(int matrix = SWS_CS_ITU601) : matrix_(matrix) {}
  // The pool for pictures like `picture`, made on first use; vi is the clip's, the same on
  // every call.
  ScalerPool& For(const AVFrame* picture, const VideoInfo& vi);
  void SetMatrix(int matrix) { matrix_ = matrix; }
  // Frees every pool (a photo's, once its frame is made: a large picture's scalers hold buffers
  // for each of their slices' threads). None may be in use.
  void Clear();

 private:
  int matrix_;  // set before the first picture
  std::mutex mutex_;
  std::vector<std::unique_ptr<ScalerPool>> pools_;
};

}  // namespace qv::host::media
