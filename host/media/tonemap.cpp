/*
 * Makes SDR pictures out of HDR ones by running each through a libavfilter graph taken from a
 * pool. Map fills in missing colour tags on its own reference to the picture, Take finds or builds
 * a graph, and the picture is pushed in at the source and pulled out at the sink. A graph then
 * goes back through Give, or is destroyed through Drop after a failure. The pool's idle list and
 * graph count are guarded by one mutex, and threads that find no room wait on its condition
 * variable. libavfilter's own functions are reached through a table that Filters loads.
 */
#include "host/media/tonemap.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <type_traits>

#include "host/core/errors.h"
#include "host/core/limits.h"

namespace qv::host::media {

namespace {
// These names go unchanged into the filter chain's text, so each must be one the tonemap filter
// knows.
constexpr const char* kOperators[] = {"hable", "mobius", "reinhard", "clip"};

// A graph's memory per pixel, about: the 4:2:0 picture it is given (10 bits in 16), pictures
// of three 32-bit float planes in its filters' pools (linear light, BT.709 primaries,
// tone-mapped), zimg's buffers and the 8-bit result. Measured at 1080p: 65 to 93 MiB a graph.
constexpr int64_t kGraphBytesPerPixel = 48;

int64_t GraphBytes(const AVFrame* f) {
  return int64_t(f->width) * f->height * kGraphBytesPerPixel;
}

// libavfilter, loaded when a source first tone-maps: it and the thirty libraries it brings
// (speech synthesis, linear algebra, Vulkan) took a fifth of the media module's load, which
// a script of SDR clips and photos never needs.
struct FilterLibrary {
  decltype(&avfilter_graph_alloc) graph_alloc;
  decltype(&avfilter_graph_free) graph_free;
  decltype(&avfilter_graph_create_filter) create_filter;
  decltype(&avfilter_get_by_name) get_by_name;
  decltype(&avfilter_inout_alloc) inout_alloc;
  decltype(&avfilter_inout_free) inout_free;
  decltype(&avfilter_graph_parse_ptr) parse_ptr;
  decltype(&avfilter_graph_config) config;
  decltype(&av_buffersrc_add_frame_flags) add_frame;
  decltype(&av_buffersink_get_frame) get_frame;
};

// Loads it once; throws IoError when it is not there.
const FilterLibrary& Filters() {
  // Concurrent first callers wait for one load. If the load throws, the static stays unset and the
  // next call tries again.
  static const FilterLibrary library = [] {
    // The major version comes from the headers compiled against, so the signatures taken by
    // decltype match the library loaded.
    const std::string name = "libavfilter.so." + std::to_string(LIBAVFILTER_VERSION_MAJOR);
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    const char* why = handle ? nullptr : dlerror();
    // Keeps only the first cause in `why`. A null handle must not reach dlsym, which would search
    // the global symbols instead of failing.
    auto find = [&](auto& pointer, const char* symbol) {
      void* found = handle ? dlsym(handle, symbol) : nullptr;
      if (!found && !why) why = "a function is missing";
      pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(found);
    };
    FilterLibrary f{};
    find(f.graph_alloc, "avfilter_graph_alloc");
    find(f.graph_free, "avfilter_graph_free");
    find(f.create_filter, "avfilter_graph_create_filter");
    find(f.get_by_name, "avfilter_get_by_name");
    find(f.inout_alloc, "avfilter_inout_alloc");
    find(f.inout_free, "avfilter_inout_free");
    find(f.parse_ptr, "avfilter_graph_parse_ptr");
    find(f.config, "avfilter_graph_config");
    find(f.add_frame, "av_buffersrc_add_frame_flags");
    find(f.get_frame, "av_buffersink_get_frame");
    if (why) {
      throw IoError("FFmpegSource: cannot load " + name + " to tone-map HDR video (" + why +
                    "): pass tonemap=\"none\" to keep the stored values");
    }
    return f;
  }();
  return library;
}
}  // namespace

bool KnownToneMap(const std::string& name) {
  for (const char* op : kOperators) {
    if (name == op) return true;
  }
  return false;
}

// With a limit of 4 GiB the share is 512 MiB; a 1080p graph counts 99,532,800 bytes, so 5 fit, or
// 4 on 4 cores. At least one is allowed even when it exceeds the share, since otherwise no picture
// could be mapped. A limit of zero or less leaves only the cores to bound it.
size_t ToneMapGraphs(int64_t pixels, int64_t frame_limit, int cores) {
  const size_t most = size_t(std::max(1, cores));
  if (frame_limit <= 0) return most;
  const int64_t fit = frame_limit / 8 / std::max<int64_t>(1, pixels * kGraphBytesPerPixel);
  return std::clamp<size_t>(size_t(std::max<int64_t>(fit, 1)), 1, most);
}

struct ToneMapper::Graph {
  // Also runs on a graph Make left half built. Freeing the graph frees its filters, so source and
  // sink are not freed separately.
  ~Graph() {
    if (graph) Filters().graph_free(&graph);
    if (bytes) CountFrameMemory(-bytes);
  }
  bool Fits(const AVFrame* f) const {
    return f->width == width && f->height == height && f->format == format;
  }
  AVFilterGraph* graph = nullptr;
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;
  int width = 0, height = 0, format = -1;
  int64_t bytes = 0;  // counted toward the frames' limit
};

ToneMapper::ToneMapper(const std::string& op, const ClipColour& stream) : op_(op), stream_(stream) {
  // Loading here reports a missing library at construction. It comes before the registration
  // because the destructor, which unregisters, does not run when a constructor throws.
  Filters();
  AddFrameReclaimer(this);
}

ToneMapper::~ToneMapper() {
  RemoveFrameReclaimer(this);
}

void ToneMapper::Drop(std::unique_ptr<Graph> graph) {
  // Freed before the count drops, so that a woken thread does not build its graph while this one
  // still holds memory.
  graph.reset();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --graphs_;
  }
  given_.notify_one();
}

bool ToneMapper::ReleaseFrames() {
  std::vector<std::unique_ptr<Graph>> freed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapped out under the lock but destroyed on return, after the lock is gone. Graphs in use
    // are not in idle_ and are left alone.
    freed.swap(idle_);
    graphs_ -= freed.size();
  }
  if (!freed.empty()) given_.notify_all();
  return !freed.empty();
}

std::unique_ptr<ToneMapper::Graph> ToneMapper::Take(const AVFrame* picture) {
  const size_t most =
      ToneMapGraphs(int64_t(picture->width) * picture->height, FrameMemoryLimit(), UsableCores());
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    for (size_t i = 0; i < idle_.size(); ++i) {
      if (idle_[i]->Fits(picture)) {
        std::unique_ptr<Graph> g = std::move(idle_[i]);
        idle_.erase(idle_.begin() + ptrdiff_t(i));
        return g;
      }
    }
    if (graphs_ < most) break;
    if (!idle_.empty()) {  // a graph for pictures of another size makes way
      idle_.erase(idle_.begin());
      --graphs_;
      break;
    }
    // After waking, the search starts over: another thread may already have taken the graph or the
    // free place.
    given_.wait(lock);
  }
  // The place is claimed before unlocking, so two threads cannot both take the last one while Make
  // runs without the lock.
  ++graphs_;
  lock.unlock();
  try {
    return Make(picture);
  } catch (...) {
    // Gives the claimed place back; otherwise each failure would shrink the pool for good and
    // waiters could sleep forever.
    lock.lock();
    --graphs_;
    lock.unlock();
    given_.notify_one();
    throw;
  }
}

std::unique_ptr<ToneMapper::Graph> ToneMapper::Make(const AVFrame* picture) {
  // The Graph owns what is made from here on, so any throw below frees it and takes its bytes off
  // the count.
  auto g = std::make_unique<Graph>();
  g->width = picture->width;
  g->height = picture->height;
  g->format = picture->format;
  g->bytes = GraphBytes(picture);
  CountFrameMemory(g->bytes);
  const FilterLibrary& filters = Filters();
  g->graph = filters.graph_alloc();
  if (!g->graph) throw std::bad_alloc();
  g->graph->nb_threads = 1;  // the render maps several pictures at once, one a thread
  char source_options[256];
  std::snprintf(source_options, sizeof source_options,
                "video_size=%dx%d:pix_fmt=%d:time_base=1/25:pixel_aspect=1/1", picture->width,
                picture->height, picture->format);
  int err = filters.create_filter(&g->source, filters.get_by_name("buffer"), "in", source_options,
                                  nullptr, g->graph);
  if (err >= 0) {
    err = filters.create_filter(&g->sink, filters.get_by_name("buffersink"), "out", nullptr,
                                nullptr, g->graph);
  }
  if (err < 0) throw PictureError("cannot make the tone-mapping filters: " + ErrorText(err));
  // Primaries are converted and tones mapped in linear light on float RGB, and only then is the
  // BT.709 curve applied. The chain does not name the input's colour: zscale reads it from the
  // frame, which is why Map fills it in.
  const std::string chain =
      "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=" + op_ +
      ":desat=0,zscale=t=bt709:m=bt709:r=tv,format=yuv420p";
  AVFilterInOut* outputs = filters.inout_alloc();
  AVFilterInOut* inputs = filters.inout_alloc();
  if (!outputs || !inputs) {
    filters.inout_free(&outputs);
    filters.inout_free(&inputs);
    throw std::bad_alloc();
  }
  // The names are seen from outside the chain: the source's output "in" feeds its start, and the
  // sink's input "out" takes its end. They are duplicated because inout_free frees them.
  outputs->name = av_strdup("in");
  outputs->filter_ctx = g->source;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = g->sink;
  err = filters.parse_ptr(g->graph, chain.c_str(), &inputs, &outputs, nullptr);
  filters.inout_free(&outputs);
  filters.inout_free(&inputs);
  if (err >= 0) err = filters.config(g->graph, nullptr);
  if (err < 0) {
    throw PictureError("cannot tone-map (" + chain + "): " + ErrorText(err) +
                       "; pass tonemap=\"none\" to keep the stored values");
  }
  return g;
}

void ToneMapper::Give(std::unique_ptr<Graph> graph) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(graph));
  }
  // One wake is enough: a waiter whose picture does not fit this graph can evict it and build its
  // own.
  given_.notify_one();
}

FramePtr ToneMapper::Map(const AVFrame* picture) {
  // A clone shares the pixels but has its own properties, so the tags set below do not alter the
  // caller's picture.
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
  FramePtr out;
  int err = 0;
  // Every way out must pass through Give or Drop. Letting the pointer go would free the graph but
  // leave graphs_ too high.
  try {
    out = NewFrame();
    const FilterLibrary& filters = Filters();
    // With no flags the source takes over the clone's reference and leaves `in` empty; the
    // caller's picture keeps its own.
    err = filters.add_frame(g->source, in.get(), 0);
    if (err >= 0) err = filters.get_frame(g->sink, out.get());
  } catch (...) {
    Drop(std::move(g));
    throw;
  }
  if (err < 0) {
    Drop(std::move(g));  // it may hold a picture half through
    throw PictureError("tone mapping failed: " + ErrorText(err));
  }
  Give(std::move(g));
  return out;
}

}  // namespace qv::host::media
