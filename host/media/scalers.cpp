/*
 * Hands out the scaler pool that fits a decoded picture, searching those already made and adding
 * one under the lock when none matches.
 */
#include "host/media/scalers.h"

namespace qv::host::media {

void PictureScalers::Clear() {
  // Locals are destroyed in reverse order, so the list must be declared before the guard.
  std::vector<std::unique_ptr<ScalerPool>> freed;  // freed after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  freed.swap(pools_);
}

ScalerPool& PictureScalers::For(const AVFrame* picture, const VideoInfo& vi) {
  const AVPixelFormat format = AVPixelFormat(picture->format);
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  const bool rgb = d && (d->flags & AV_PIX_FMT_FLAG_RGB);
  const Colour src = rgb ? Colour{} : ColourOf(picture, matrix_);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& p : pools_) {
    if (p->Matches(format, picture->width, picture->height, src)) return *p;
  }
  Colour dst;  // limited range
  dst.matrix = src.matrix;
  // Pools are held by pointer, so references returned earlier stay valid when the vector grows.
  pools_.push_back(std::make_unique<ScalerPool>(format, picture->width, picture->height, src,
                                                AvPixelFormatOf(vi.pixel_type), vi.width, vi.height,
                                                dst, kConvertFlags));
  return *pools_.back();
}

}  // namespace qv::host::media
