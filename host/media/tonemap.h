// HDR pictures (PQ or HLG transfer) made SDR BT.709 through libavfilter's zscale and tonemap,
// as the ffmpeg chain zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,
// tonemap=OPERATOR:desat=0,zscale=t=bt709:m=bt709:r=tv,format=yuv420p makes them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/core/colour.h"
#include "host/core/frame.h"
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
// of `stream`'s. A graph holds pictures of 32-bit floats (about 48 bytes a pixel: 95 MiB at
// 1080p, 380 MiB at 4K), so their memory counts toward the frames' limit, idle graphs are let
// go of when frames need room, and the graphs of a stream together take at most an eighth of
// the limit (and no more than the cores): a thread that would pass it waits for a graph.
class ToneMapper final : private FrameReclaimer {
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
  std::unique_ptr<Graph> Make(const AVFrame* picture);
  void Give(std::unique_ptr<Graph> graph);
  void Drop(std::unique_ptr<Graph> graph);  // a graph not to be used again
  bool ReleaseFrames() override;

  std::string op_;
  ClipColour stream_;
  std::mutex mutex_;
  std::condition_variable given_;
  std::vector<std::unique_ptr<Graph>> idle_;
  size_t graphs_ = 0;  // made and not yet freed, idle or in use
};

// How many tone-mapping graphs of pictures of `pixels` one stream may hold at once.
size_t ToneMapGraphs(int64_t pixels, int64_t frame_limit, int cores);

}  // namespace qv::host::media
