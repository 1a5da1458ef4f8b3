// HDR pictures (PQ or HLG transfer) made SDR BT.709 through libavfilter's zscale and tonemap,
// as the ffmpeg chain zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,
// tonemap=OPERATOR:desat=0,zscale=t=bt709:m=bt709:r=tv,format=yuv420p makes them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/core/colour.h"
#include "host/media/ffmpeg.h"

struct AVFilterGraph;
struct AVFilterContext;

namespace qv::host::media {

// Whether a transfer's pictures are tone-mapped by default: PQ and HLG.
inline bool IsHdrTransfer(int transfer) {
  return transfer == colour::kTransferPq || transfer == colour::kTransferHlg;
}

// The tone-mapping operators tonemap= takes besides "none".
bool KnownToneMap(const std::string& name);

// One chain for every picture of a stream; graphs are made as callers need them, so that
// several threads map pictures at once. A picture that does not say its colour is taken to be
// of `stream`'s.
class ToneMapper {
 public:
  ToneMapper(const std::string& op, const ClipColour& stream);
  ~ToneMapper();
  ToneMapper(const ToneMapper&) = delete;
  ToneMapper& operator=(const ToneMapper&) = delete;

  // The picture as 8-bit 4:2:0 BT.709 limited range. Throws PictureError when the filters
  // fail.
  FramePtr Map(const AVFrame* picture);

 private:
  struct Graph;
  std::unique_ptr<Graph> Take(const AVFrame* picture);
  void Give(std::unique_ptr<Graph> graph);

  std::string op_;
  ClipColour stream_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Graph>> idle_;
};

}  // namespace qv::host::media
