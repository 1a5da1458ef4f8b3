// FFmpegSource: any file FFmpeg can open, as a clip with video and audio (or sound alone).
//
// Opening builds the index (index.h): every packet read once. A frame is then found by the
// video decoder (decoder.h), through a cache of recently decoded pictures (cache.h); audio
// comes from memory when the track is short enough to keep (decoded whole when it is first
// asked for, if the index counted it from the packets), otherwise from the audio decoder.
// Video is decoded by a pool of decoders, one for each read position; audio behind one lock;
// conversion of the decoded picture to the clip's pixel type happens outside both.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/core/errors.h"
#include "host/core/formats.h"
#include "host/core/input_open.h"
#include "host/core/limits.h"
#include "host/core/params.h"
#include "host/core/properties.h"
#include "host/core/warning.h"
#include "host/media/cache.h"
#include "host/media/decoder.h"
#include "host/media/ffmpeg.h"
#include "host/media/index.h"
#include "host/media/media.h"
#include "host/media/rotate.h"
#include "host/media/scalers.h"
#include "host/media/tonemap.h"

namespace qv::host {
namespace {

using media::FailFile;
using media::FramePtr;
using media::InputPtr;

constexpr size_t kDecoderBytes = 512u << 20;  // the decoders' own pictures, about

std::atomic<size_t> g_resident_audio_limit{512u << 20};

// The pixel format closest to a decoded format that holds a picture of that size.
const PixelFormat& ClosestPixelFormat(AVPixelFormat format, int width, int height) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  PixelId id = PixelId::kYv12;
  if (d && (d->flags & AV_PIX_FMT_FLAG_RGB)) {
    id = (format == AV_PIX_FMT_BGR24 || format == AV_PIX_FMT_RGB24) ? PixelId::kRgb24
                                                                    : PixelId::kRgb32;
  } else if (d && d->nb_components >= 3 && d->log2_chroma_h == 0 && d->log2_chroma_w <= 1) {
    id = PixelId::kYuy2;  // 4:2:2 and 4:4:4 keep their full vertical chroma in YUY2
  } else if (d && d->flags & AV_PIX_FMT_FLAG_PAL) {
    id = PixelId::kRgb32;
  }
  if (!FitsSize(FormatOf(id), width, height)) {
    id = FitsSize(FormatOf(PixelId::kYuy2), width, height) && id != PixelId::kRgb32
             ? PixelId::kYuy2
             : PixelId::kRgb32;
  }
  return FormatOf(id);
}

// The video stream to serve: the best one that is no cover picture attached to the sound (an
// MP3's or M4A's album art), or -1.
int VideoStream(AVFormatContext* input) {
  const int best = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (best < 0 || !(input->streams[best]->disposition & AV_DISPOSITION_ATTACHED_PIC)) return best;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* st = input->streams[i];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        !(st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      return int(i);
    }
  }
  return -1;
}

// A WAVE file whose data chunk declares more bytes than follow it was cut short (one written
// as it streamed declares 0 or all ones, and runs to the end of the file). Looks at the chunks
// in the file's first 64 KiB.
void CheckWaveLength(const std::string& path, int64_t file_size) {
  std::vector<uint8_t> head(64 << 10);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return;
  head.resize(std::fread(head.data(), 1, head.size(), f));
  std::fclose(f);
  auto le32 = [&](size_t at) {
    return uint32_t(head[at]) | uint32_t(head[at + 1]) << 8 | uint32_t(head[at + 2]) << 16 |
           uint32_t(head[at + 3]) << 24;
  };
  if (head.size() < 12 || std::memcmp(head.data(), "RIFF", 4) != 0 ||
      std::memcmp(head.data() + 8, "WAVE", 4) != 0) {
    return;
  }
  for (size_t at = 12; at + 8 <= head.size();) {
    const uint32_t size = le32(at + 4);
    if (std::memcmp(head.data() + at, "data", 4) == 0) {
      const int64_t there = file_size - int64_t(at + 8);
      if (size != 0 && size != 0xFFFFFFFFu && int64_t(size) > there) {
        FailFile(path, "is cut short: its header gives " + std::to_string(size) +
                           " bytes of sound, and " + std::to_string(there) + " are there");
      }
      return;
    }
    at += 8 + size_t(size) + (size & 1);
  }
}

// The frame rate a stream declares (its real rate when the average agrees), or a guess.
AVRational FrameRateOf(AVFormatContext* input, AVStream* st) {
  AVRational rate = st->avg_frame_rate;
  const AVRational real = st->r_frame_rate;
  if (real.num > 0 && real.den > 0) {
    const double a = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
    const double r = av_q2d(real);
    if (a == 0 || std::abs(a - r) <= r * 0.01) rate = real;
  }
  if (rate.num <= 0 || rate.den <= 0) {
    const AVRational guess = av_guess_frame_rate(input, st, nullptr);
    rate = guess.num > 0 && guess.den > 0 ? guess : AVRational{25, 1};
  }
  av_reduce(&rate.num, &rate.den, rate.num, rate.den, 1 << 30);
  return rate;
}

std::string RateText(AVRational r) {
  char text[64];
  if (r.den == 1) {
    std::snprintf(text, sizeof text, "%d", r.num);
  } else {
    std::snprintf(text, sizeof text, "%d/%d (%.3f)", r.num, r.den, av_q2d(r));
  }
  return text;
}

// Says once per file that its timestamps are not steady, and which rate to ask for; that its
// sound drifts from its frames only when it has sound served.
void WarnVariableRate(const std::string& path, const media::MediaIndex& ix, AVRational real,
                      bool sound) {
  static std::mutex mutex;
  static std::vector<std::string> warned;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (std::find(warned.begin(), warned.end(), path) != warned.end()) return;
    warned.push_back(path);
  }
  const double fastest = 1 / (double(ix.shortest_interval) * av_q2d(ix.video_tb));
  const double slowest = 1 / (double(ix.longest_interval) * av_q2d(ix.video_tb));
  AVRational suggest = real;
  if (suggest.num <= 0 || suggest.den <= 0 || av_q2d(suggest) < fastest * 0.99 ||
      av_q2d(suggest) > 1000) {
    suggest = AVRational{int(std::lround(fastest)), 1};
  }
  char rates[96];
  std::snprintf(rates, sizeof rates, "%.3g to %.3g frames a second", slowest, fastest);
  Warn("FFmpegSource: '" + path + "' has a variable frame rate (" + rates +
       "), so its frames are served one after another" +
       (sound ? " and its sound drifts from them" : "") +
       ": pass fpsnum=" + std::to_string(suggest.num) + ", fpsden=" + std::to_string(suggest.den) +
       " for a constant rate by timestamps");
}

class FFmpegSource final : public IClip, public PropertiesClip {
 public:
  struct Options {
    std::string pixel_type;
    bool audio = true;
    bool rotate = true;
    int fpsnum = 0, fpsden = 1;
    int channels = 0;               // 0: the file's own
    std::string tonemap = "hable";  // of HDR pictures, or "none"
  };

  FFmpegSource(const std::string& path, const Options& options, IScriptEnvironment* env)
      : path_(path) {
    const std::string& pixel_type = options.pixel_type;
    const bool audio = options.audio;
    media::Init();
    struct stat st {};
    std::string problem;
    const int fd = OpenRegularFile(path, &st, &problem);
    if (fd < 0) {
      if (S_ISDIR(st.st_mode)) FailFile(path, "is a directory, not a media file");
      if (st.st_mode != 0) FailFile(path, "is " + NotRegularFileProblem(st));
      FailFile(path, "cannot be opened: " + problem + LookedFor(path));
    }
    close(fd);
    if (st.st_size == 0) FailFile(path, "is empty");

    InputPtr input = media::OpenInput(path, env);
    const int video = VideoStream(input.get());
    if (video < 0) {
      OpenSoundOnly(input.get(), int64_t(st.st_size), options, env);
      return;
    }
    int sound = -1;
    if (audio) {
      sound = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, video, nullptr, 0);
      if (sound < 0) sound = -1;
    }
    index_ = media::BuildIndex(path, input.get(), video, sound, options.channels);

    AVStream* vs = input->streams[video];
    const AVCodecParameters* par = vs->codecpar;
    vi_.width = par->width;
    vi_.height = par->height;
    if (vi_.width <= 0 || vi_.height <= 0) {
      FailFile(path, "has a video stream without a picture size");
    }
    stored_ = media::DisplayOrientation(vs);
    if (options.rotate) orientation_ = stored_;
    if (orientation_.SwapsSides()) std::swap(vi_.width, vi_.height);
    AVRational sar = av_guess_sample_aspect_ratio(input.get(), vs, nullptr);
    if (sar.num > 0 && sar.den > 0) {
      if (orientation_.SwapsSides()) std::swap(sar.num, sar.den);
      av_reduce(&sar.num, &sar.den, sar.num, sar.den, 1 << 30);
      properties_.sar_num = sar.num;
      properties_.sar_den = sar.den;
      properties_.sar_known = true;
    }
    vi_.num_frames = index_.frames();
    AVRational rate = FrameRateOf(input.get(), vs);
    if (options.fpsnum > 0) {
      rate = AVRational{options.fpsnum, options.fpsden};
      av_reduce(&rate.num, &rate.den, rate.num, rate.den, 1 << 30);
      ServeConstantRate(rate);
    } else if (!index_.constant_rate) {
      WarnVariableRate(path, index_, vs->r_frame_rate, sound >= 0);
    }
    vi_.SetFPS(unsigned(rate.num), unsigned(rate.den));
    Describe(input.get(), vs, sound, options);
    if (par->field_order == AV_FIELD_TT || par->field_order == AV_FIELD_TB) vi_.image_type = IT_TFF;
    if (par->field_order == AV_FIELD_BB || par->field_order == AV_FIELD_BT) vi_.image_type = IT_BFF;

    const AVPixelFormat format = AVPixelFormat(par->format);
    const PixelFormat* pixels = pixel_type.empty()
                                    ? &ClosestPixelFormat(format, vi_.width, vi_.height)
                                    : FindPixelFormat(pixel_type);
    if (!pixels) {
      env->ThrowError(
          "FFmpegSource: unknown pixel_type \"%s\" (use RGB24, RGB32, YUY2, YV12 "
          "or I420)",
          pixel_type.c_str());
    }
    if (!FitsSize(*pixels, vi_.width, vi_.height)) {
      env->ThrowError(
          "FFmpegSource: '%s' is %dx%d, which %s cannot hold (it needs an even %s): open it "
          "without pixel_type, %s, and then ConvertTo%s",
          path.c_str(), vi_.width, vi_.height, pixel_type.c_str(), EvenSides(*pixels),
          EvenSizeFix(*pixels, vi_.width, vi_.height).c_str(), pixels->name);
    }
    vi_.pixel_type = pixels->pixel_type;
    const std::string too_large = FrameTooLarge(vi_.pixel_type, vi_.width, vi_.height);
    if (!too_large.empty()) FailFile(path, "holds a " + too_large);
    if (vi_.width <= 0 || vi_.height <= 0) FailFile(path, "holds frames of no size");
    SetColour(par, options.tonemap);
    // Decoded pictures as the decoder gives them (4:2:0 mostly): enough of them that frames
    // decoded on the way for requests that wait on one read position stay until asked for,
    // within what the caches of all sources may hold together.
    const size_t frame_bytes = size_t(par->width) * size_t(par->height) * 3 / 2 + 1;
    cache_ = std::make_unique<media::FrameCache>(
        std::clamp<size_t>(size_t(media::CacheStoreBytes()) / frame_bytes, 4, 128));
    // One decoder for each read position, as many as fit a fixed share of memory; the decoders
    // of all sources are opened and closed within one budget.
    video_ = std::make_unique<media::DecoderPool>(
        path_, index_, video, std::move(input),
        std::clamp<size_t>(kDecoderBytes / (frame_bytes * 12), 2, 8), int64_t(frame_bytes));

    OpenSound();
  }

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    if (!vi_.HasVideo()) return PVideoFrame();
    n = std::clamp(n, 0, vi_.num_frames - 1);
    FramePtr picture = Decoded(slots_.empty() ? n : slots_[size_t(n)]);
    PVideoFrame out;
    try {
      if (tonemap_) picture = tonemap_->Map(picture.get());
      if (!orientation_.Upright()) picture = media::Oriented(picture.get(), orientation_);
      if (SameLayout(picture.get())) {
        out = env->NewVideoFrame(vi_);
        media::CopyToHost(picture->data, picture->linesize, vi_, out);
      } else {
        out = media::ScaleToNewFrame(scalers_.For(picture.get(), vi_), picture->data,
                                     picture->linesize, vi_, env);
      }
    } catch (const media::PictureError& e) {
      FailFile(path_, "frame " + std::to_string(n) + ": " + e.what());
    }
    return out;
  }

  bool GetParity(int) override { return vi_.IsTFF(); }

  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment*) override {
    const int bps = vi_.BytesPerAudioSample();
    if (count <= 0 || bps == 0) return;
    uint8_t* out = static_cast<uint8_t*>(buf);
    std::memset(out, 0, size_t(count) * bps);
    // From here on positions count the track's decoded samples.
    const int64_t pos = std::max<int64_t>(std::max<int64_t>(start, 0) + audio_lead_, 0);
    const int64_t end = std::min(start + count, vi_.num_audio_samples) + audio_lead_;
    start += audio_lead_;
    if (index_.resident_audio) {
      // A track counted from its packets is decoded when its samples are first asked for.
      std::call_once(resident_once_, [&] { media::DecodeResidentSound(path_, &index_); });
      if (pos < end) {
        std::memcpy(out + (pos - start) * bps, index_.resident.data() + pos * bps,
                    size_t(end - pos) * bps);
      }
      return;
    }
    std::lock_guard<std::mutex> lock(audio_mutex_);
    audio_->Read(out, start, pos, end);
  }

  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }
  ClipProperties Properties() override { return properties_; }

 private:
  // A file with sound and no picture (music, a voice memo): a clip of its sound alone, every
  // sample the decoder gives from the first.
  void OpenSoundOnly(AVFormatContext* input, int64_t file_size, const Options& options,
                     IScriptEnvironment* env) {
    const int sound = av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (sound < 0) FailFile(path_, "has neither a video nor a sound stream");
    if (!options.audio) {
      env->ThrowError(
          "FFmpegSource: '%s' has sound and no video, so audio=false leaves nothing of it: "
          "leave audio=false out",
          path_.c_str());
    }
    if (std::strcmp(input->iformat->name, "wav") == 0) CheckWaveLength(path_, file_size);
    index_ = media::BuildIndex(path_, input, -1, sound, options.channels);
    Describe(input, nullptr, sound, options);
    OpenSound();
  }

  // The clip's sound from the index: its format, where it starts, and a decoder when the
  // track is too long to keep.
  void OpenSound() {
    if (index_.audio_stream >= 0 && index_.audio_rate > 0 &&
        !ChannelsProblem(index_.audio_channels).empty()) {
      FailFile(path_, "has sound whose " + ChannelsProblem(index_.audio_channels));
    }
    if (index_.audio_stream >= 0 && index_.audio_rate > 0) {
      vi_.audio_samples_per_second = index_.audio_rate;
      vi_.nchannels = index_.audio_channels;
      vi_.sample_type = index_.audio_sample_type;
      AlignAudio();
      if (!index_.resident_audio) {
        audio_ = std::make_unique<media::AudioDecoder>(path_, index_, vi_.BytesPerAudioSample());
      }
    } else {
      index_.audio_stream = -1;
      index_.resident.clear();
    }
  }

  // Frames at a constant rate by their timestamps, as FFmpeg's fps filter makes them: output
  // frame k shows the last frame whose time, rounded to the new rate, is not after k; the
  // clip lasts until the last frame ends.
  void ServeConstantRate(AVRational rate) {
    if (!index_.order_by_time) return;  // no timestamps to go by: the frames as they are
    const AVRational out_tb{rate.den, rate.num};
    auto slot = [&](int64_t pts) {
      return av_rescale_q_rnd(pts, index_.video_tb, out_tb,
                              AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    };
    const std::vector<int64_t>& pts = index_.frame_pts;
    const int64_t first = slot(pts.front());
    int64_t end = index_.video_end != AV_NOPTS_VALUE ? slot(index_.video_end) : first;
    end = std::max(end, slot(pts.back()) + 1);
    const int64_t count = std::min<int64_t>(end - first, INT32_MAX / 2);
    slots_.resize(size_t(count));
    size_t j = 0;
    for (int64_t k = 0; k < count; ++k) {
      while (j + 1 < pts.size() && slot(pts[j + 1]) <= first + k) ++j;
      slots_[size_t(k)] = int(j);
    }
    vi_.num_frames = int(count);
    start_time_ = double(first) * av_q2d(out_tb);
  }

  void Describe(AVFormatContext* input, const AVStream* vs, int sound, const Options& options) {
    auto add = [&](const char* name, const std::string& value) {
      properties_.info.emplace_back(name, value);
    };
    add("container", std::string(input->iformat->name) + " (" +
                         (input->iformat->long_name ? input->iformat->long_name : "") + ")");
    if (vs) add("video_codec", avcodec_get_name(vs->codecpar->codec_id));
    if (sound >= 0 && index_.audio_stream >= 0) {
      add("audio_codec", avcodec_get_name(input->streams[sound]->codecpar->codec_id));
      if (index_.audio_channels != index_.file_channels) {
        add("audio_channels", index_.file_layout + ", mixed to " +
                                  std::to_string(index_.audio_channels) +
                                  " (channels=" + std::to_string(index_.audio_channels) + ")");
      }
    }
    if (!vs) {  // sound alone: no frames to time or turn
      for (unsigned i = 0; i < input->nb_streams; ++i) {
        if (input->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC) {
          add("cover_picture", "left out (a still picture attached to the sound)");
          break;
        }
      }
      return;
    }
    std::string timing = index_.constant_rate ? "constant" : "variable";
    if (!index_.constant_rate) {
      const double fastest = 1 / (double(index_.shortest_interval) * av_q2d(index_.video_tb));
      const double slowest = 1 / (double(index_.longest_interval) * av_q2d(index_.video_tb));
      char text[96];
      std::snprintf(text, sizeof text, " (%.3g to %.3g frames a second)", slowest, fastest);
      timing += text;
    }
    if (options.fpsnum > 0) {
      timing += ", served at " + RateText(AVRational{options.fpsnum, options.fpsden}) +
                " frames a second by timestamp";
    }
    add("timestamps", timing);
    if (!stored_.Upright()) {
      add("rotation",
          std::string(media::Describe(stored_)) +
              (orientation_.Upright() ? ", kept as stored (rotate=false)" : ", applied"));
    }
  }

  // Lines the audio up with the video by their start times: a track that starts before the
  // first frame loses its lead, one that starts after it gets silence in front. An encoder's
  // padding after the track's declared end is dropped.
  void AlignAudio() {
    const std::vector<media::AudioBlock>& blocks = index_.blocks;
    int64_t total = blocks.back().first + blocks.back().count;
    const int rate = index_.audio_rate;
    if (index_.audio_declared > 0) {
      const int64_t declared =
          av_rescale_q(index_.audio_declared, index_.audio_tb, AVRational{1, rate});
      int64_t largest = 0;
      for (const media::AudioBlock& b : blocks) largest = std::max(largest, b.count);
      if (declared < total && total - declared <= 2 * largest) total = declared;
    }
    audio_lead_ = 0;
    if (!index_.frame_pts.empty() && index_.order_by_time && index_.audio_by_time &&
        blocks[0].pts != AV_NOPTS_VALUE) {
      const double video_start =
          slots_.empty() ? double(index_.frame_pts[0]) * av_q2d(index_.video_tb) : start_time_;
      const double audio_start = double(blocks[0].pts) * av_q2d(index_.audio_tb);
      const double lead = video_start - audio_start;
      if (std::abs(lead) < 60) audio_lead_ = std::llround(lead * rate);
    }
    vi_.num_audio_samples = std::max<int64_t>(total - audio_lead_, 0);
  }

  // The colour of the clip's frames from the stream's: YUV frames keep the pictures' matrix in
  // limited range, RGB frames are made by it.
  void SetColour(const AVCodecParameters* par, const std::string& tonemap) {
    ClipColour stream = media::StreamColour(par);
    if (media::IsHdrTransfer(stream.transfer)) {
      const std::string from = std::string(stream.transfer == colour::kTransferPq ? "PQ" : "HLG") +
                               " (" + MatrixName(stream.matrix) + ", " +
                               PrimariesName(stream.primaries) + " primaries)";
      if (tonemap != "none") {
        tonemap_ = std::make_unique<media::ToneMapper>(tonemap, stream);
        const std::string note = "HDR " + from + " tone-mapped to SDR BT.709 by " + tonemap;
        stream = YuvColour(colour::kBt709, false);
        stream.tagged = true;
        stream.note = note;
      } else {
        stream.note = "HDR " + from + ", kept as stored (tonemap=\"none\")";
      }
    }
    scalers_.SetMatrix(stream.matrix);
    ClipColour c = stream;
    if (vi_.IsRGB()) {
      c = RgbColour(stream);
    } else if (stream.matrix == colour::kRgb) {  // RGB pictures become BT.601 frames
      c = YuvColour(colour::kSmpte170m, false);
    } else if (stream.full_range) {
      c.full_range = false;
      c.note = "stored in full range, served in limited range";
    }
    if (!stream.note.empty()) c.note = stream.note + (c.note.empty() ? "" : "; " + c.note);
    properties_.colour = c;
  }

  // A file error when the picture cannot be decoded and no neighbour can stand in for it.
  FramePtr Decoded(int n) {
    const std::function<bool()>* ahead = media::ReadAheadScope::Current();
    if (FramePtr got = ahead ? video_->Ahead(n, *cache_, *ahead) : video_->Frame(n, *cache_)) {
      return got;
    }
    // A damaged picture: show its nearest neighbour.
    if (FramePtr near = cache_->Nearest(n)) return near;
    FailFile(path_, "frame " + std::to_string(n) + " cannot be decoded: the file is damaged");
  }

  // Whether a decoded picture is stored as the clip's frames are, so that it is only copied.
  bool SameLayout(const AVFrame* f) const {
    return f->format == media::AvPixelFormatOf(vi_.pixel_type) && f->width == vi_.width &&
           f->height == vi_.height && (vi_.IsRGB() || f->color_range != AVCOL_RANGE_JPEG);
  }

  std::string path_;
  VideoInfo vi_;
  ClipProperties properties_;
  media::Orientation stored_, orientation_;  // as the file says; as served
  std::vector<int> slots_;  // at a constant rate: the file's frame of each clip frame
  double start_time_ = 0;   // at a constant rate: the first frame's time, in seconds
  media::MediaIndex index_;
  int64_t audio_lead_ = 0;  // track samples before the clip's first sample (< 0: silence)

  std::unique_ptr<media::FrameCache> cache_;
  std::unique_ptr<media::DecoderPool> video_;

  media::PictureScalers scalers_;
  std::unique_ptr<media::ToneMapper> tonemap_;  // for HDR pictures, unless asked not to

  std::once_flag resident_once_;  // index_.resident is filled, before it is read
  std::mutex audio_mutex_;
  std::unique_ptr<media::AudioDecoder> audio_;  // under audio_mutex_
};

}  // namespace

namespace media {
size_t ResidentAudioLimit() {
  return g_resident_audio_limit.load();
}
void SetResidentAudioLimit(size_t bytes) {
  g_resident_audio_limit.store(bytes);
}
}  // namespace media

constexpr Params kFFmpegSource{
    "s[pixel_type]s[audio]b[rotate]b[fpsnum]i[fpsden]i[channels]i[tonemap]s",
    "path pixel_type audio rotate fpsnum fpsden channels tonemap"};

AVSValue CreateFFmpegSource(AVSValue args, void*, IScriptEnvironment* env) {
  const Args<kFFmpegSource> a(args);
  const char* path = a.Get<kFFmpegSource["path"]>().AsString();
  if (!path || !*path) env->ThrowError("FFmpegSource: needs a file name");
  NoteInputFile(env, path);
  FFmpegSource::Options options;
  options.pixel_type = a.Get<kFFmpegSource["pixel_type"]>().AsString("");
  options.audio = a.Get<kFFmpegSource["audio"]>().AsBool(true);
  options.rotate = a.Get<kFFmpegSource["rotate"]>().AsBool(true);
  const AVSValue& fpsnum = a.Get<kFFmpegSource["fpsnum"]>();
  const AVSValue& fpsden = a.Get<kFFmpegSource["fpsden"]>();
  options.fpsnum = fpsnum.AsInt(0);
  options.fpsden = fpsden.AsInt(1);
  if (fpsnum.Defined() && options.fpsnum <= 0) {
    env->ThrowError("FFmpegSource: fpsnum must be positive, not %d", options.fpsnum);
  }
  if (options.fpsden <= 0) {
    env->ThrowError("FFmpegSource: fpsden must be positive, not %d", options.fpsden);
  }
  if (fpsden.Defined() && !fpsnum.Defined()) {
    env->ThrowError("FFmpegSource: fpsden=%d needs fpsnum as well", options.fpsden);
  }
  if (a.Get<kFFmpegSource["channels"]>().Defined()) {
    options.channels = a.Get<kFFmpegSource["channels"]>().AsInt();
    const std::string problem = ChannelsProblem(options.channels);
    if (!problem.empty()) env->ThrowError("FFmpegSource: %s", problem.c_str());
  }
  options.tonemap = a.Get<kFFmpegSource["tonemap"]>().AsString("hable");
  if (options.tonemap != "none" && !media::KnownToneMap(options.tonemap)) {
    env->ThrowError(
        "FFmpegSource: tonemap \"%s\" is not one of hable, mobius, reinhard, clip or none",
        options.tonemap.c_str());
  }
  return new FFmpegSource(path, options, env);
}

void RegisterFFmpegSource(Environment& env) {
  env.AddFunction("FFmpegSource", kFFmpegSource.signature(), CreateFFmpegSource, nullptr);
}

}  // namespace qv::host
