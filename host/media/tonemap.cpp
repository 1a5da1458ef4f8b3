#include "host/media/tonemap.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

#include <cstdio>

namespace qv::host::media {

namespace {
constexpr const char* kOperators[] = {"hable", "mobius", "reinhard", "clip"};
}  // namespace

bool KnownToneMap(const std::string& name) {
  for (const char* op : kOperators) {
    if (name == op) return true;
  }
  return false;
}

struct ToneMapper::Graph {
  ~Graph() { avfilter_graph_free(&graph); }
  bool Fits(const AVFrame* f) const {
    return f->width == width && f->height == height && f->format == format;
  }
  AVFilterGraph* graph = nullptr;
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;
  int width = 0, height = 0, format = -1;
};

ToneMapper::ToneMapper(const std::string& op, const ClipColour& stream)
    : op_(op), stream_(stream) {}

ToneMapper::~ToneMapper() = default;

std::unique_ptr<ToneMapper::Graph> ToneMapper::Take(const AVFrame* picture) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < idle_.size(); ++i) {
      if (idle_[i]->Fits(picture)) {
        std::unique_ptr<Graph> g = std::move(idle_[i]);
        idle_.erase(idle_.begin() + ptrdiff_t(i));
        return g;
      }
    }
  }
  auto g = std::make_unique<Graph>();
  g->width = picture->width;
  g->height = picture->height;
  g->format = picture->format;
  g->graph = avfilter_graph_alloc();
  if (!g->graph) throw std::bad_alloc();
  g->graph->nb_threads = 1;  // the render maps several pictures at once, one a thread
  char args[256];
  std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/25:pixel_aspect=1/1",
                picture->width, picture->height, picture->format);
  int err = avfilter_graph_create_filter(&g->source, avfilter_get_by_name("buffer"), "in", args,
                                         nullptr, g->graph);
  if (err >= 0) {
    err = avfilter_graph_create_filter(&g->sink, avfilter_get_by_name("buffersink"), "out", nullptr,
                                       nullptr, g->graph);
  }
  if (err < 0) throw PictureError("cannot make the tone-mapping filters: " + ErrorText(err));
  const std::string chain =
      "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=" + op_ +
      ":desat=0,zscale=t=bt709:m=bt709:r=tv,format=yuv420p";
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  if (!outputs || !inputs) {
    avfilter_inout_free(&outputs);
    avfilter_inout_free(&inputs);
    throw std::bad_alloc();
  }
  outputs->name = av_strdup("in");
  outputs->filter_ctx = g->source;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = g->sink;
  err = avfilter_graph_parse_ptr(g->graph, chain.c_str(), &inputs, &outputs, nullptr);
  avfilter_inout_free(&outputs);
  avfilter_inout_free(&inputs);
  if (err >= 0) err = avfilter_graph_config(g->graph, nullptr);
  if (err < 0) {
    throw PictureError("cannot tone-map (" + chain + "): " + ErrorText(err) +
                       "; pass tonemap=\"none\" to keep the stored values");
  }
  return g;
}

void ToneMapper::Give(std::unique_ptr<Graph> graph) {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.push_back(std::move(graph));
}

FramePtr ToneMapper::Map(const AVFrame* picture) {
  FramePtr in(av_frame_clone(picture));
  if (!in) throw std::bad_alloc();
  // The stream's colour where the picture does not say its own.
  if (in->color_trc == AVCOL_TRC_UNSPECIFIED)
    in->color_trc = AVColorTransferCharacteristic(stream_.transfer);
  if (in->color_primaries == AVCOL_PRI_UNSPECIFIED) {
    in->color_primaries = AVColorPrimaries(stream_.primaries);
  }
  if (in->colorspace == AVCOL_SPC_UNSPECIFIED) in->colorspace = AVColorSpace(stream_.matrix);
  if (in->color_range == AVCOL_RANGE_UNSPECIFIED) {
    in->color_range = stream_.full_range ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  }
  in->pts = 0;
  std::unique_ptr<Graph> g = Take(picture);
  FramePtr out = NewFrame();
  int err = av_buffersrc_add_frame_flags(g->source, in.get(), 0);
  if (err >= 0) err = av_buffersink_get_frame(g->sink, out.get());
  if (err < 0) throw PictureError("tone mapping failed: " + ErrorText(err));
  Give(std::move(g));
  return out;
}

}  // namespace qv::host::media
