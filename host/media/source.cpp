// FFmpegSource: any file FFmpeg can open, as a clip with video and audio.
//
// Opening reads every packet once. Video packets give the frame index: frame n is the packet
// with the n-th smallest presentation time. Audio packets are decoded once, so that each
// decoded block's first sample number, and the track's exact length, are known. A frame is
// then found by seeking to the key frame at or before it and decoding forward, matching the
// decoder's output to the index by timestamp; audio the same way, a few blocks early so
// that the decoder has settled. Decoding sits behind one lock per stream; conversion of the
// decoded picture to the clip's pixel type happens outside it.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/core/errors.h"
#include "host/media/media.h"
#include "host/media/ffmpeg.h"

namespace qv::host {
namespace {

using media::CodecPtr;
using media::FramePtr;
using media::InputPtr;
using media::PacketPtr;

constexpr int kAudioPreroll = 4;     // blocks decoded and dropped before the wanted one
constexpr int kForwardFrames = 32;   // decode on rather than seek when this close ahead
constexpr int kMaxSeekAttempts = 4;  // earlier key frames tried before starting over
constexpr size_t kCacheBytes = 256u << 20;

std::atomic<size_t> g_resident_audio_limit{512u << 20};

[[noreturn]] void Fail(const std::string& path, const std::string& why) {
  throw IoError("FFmpegSource: '" + path + "' " + why);
}

// The container a file's first bytes look like, or null.
const AVInputFormat* Probe(const std::string& path) {
  std::vector<uint8_t> head(4096 + AVPROBE_PADDING_SIZE, 0);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  const size_t got = std::fread(head.data(), 1, 4096, f);
  std::fclose(f);
  AVProbeData probe{};
  probe.filename = path.c_str();
  probe.buf = head.data();
  probe.buf_size = int(got);
  int score = 0;
  const AVInputFormat* format = av_probe_input_format2(&probe, 1, &score);
  return score >= AVPROBE_SCORE_EXTENSION ? format : nullptr;
}

InputPtr OpenInput(const std::string& path) {
  AVFormatContext* raw = nullptr;
  const int err = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
  if (err < 0) {
    if (const AVInputFormat* looks = Probe(path)) {
      Fail(path, std::string("looks like ") + looks->long_name +
                     " but cannot be read: it is cut short or damaged (" + media::ErrorText(err) +
                     ")");
    }
    Fail(path, "is not a media file FFmpeg can read (" + media::ErrorText(err) + ")");
  }
  InputPtr input(raw);
  const int info = avformat_find_stream_info(raw, nullptr);
  if (info < 0) Fail(path, "cannot be read (" + media::ErrorText(info) + ")");
  return input;
}

// ThreadSanitizer cannot see the synchronisation inside FFmpeg's (uninstrumented) decoder
// threads and reports their buffer handling as races: decode on one thread there.
#if defined(__SANITIZE_THREAD__)
constexpr bool kDecoderThreads = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kDecoderThreads = false;
#else
constexpr bool kDecoderThreads = true;
#endif
#else
constexpr bool kDecoderThreads = true;
#endif

CodecPtr OpenDecoder(const std::string& path, const AVStream* st, bool threads) {
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) {
    Fail(path, std::string("uses a codec this FFmpeg cannot decode (") +
                   avcodec_get_name(st->codecpar->codec_id) + ")");
  }
  CodecPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) throw std::bad_alloc();
  int err = avcodec_parameters_to_context(ctx.get(), st->codecpar);
  if (err >= 0) {
    ctx->pkt_timebase = st->time_base;
    if (threads && kDecoderThreads) {
      ctx->thread_count = 0;
      ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    }
    err = avcodec_open2(ctx.get(), codec, nullptr);
  }
  if (err < 0) Fail(path, "cannot be decoded (" + media::ErrorText(err) + ")");
  return ctx;
}

// The pixel type closest to a decoded format that holds a picture of that size.
int ClosestPixelType(AVPixelFormat format, int width, int height) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  int type = CS_YV12;
  if (d && (d->flags & AV_PIX_FMT_FLAG_RGB)) {
    type = (format == AV_PIX_FMT_BGR24 || format == AV_PIX_FMT_RGB24) ? CS_BGR24 : CS_BGR32;
  } else if (d && d->nb_components >= 3 && d->log2_chroma_h == 0 && d->log2_chroma_w <= 1) {
    type = CS_YUY2;  // 4:2:2 and 4:4:4 keep their full vertical chroma in YUY2
  } else if (d && d->flags & AV_PIX_FMT_FLAG_PAL) {
    type = CS_BGR32;
  }
  if (!media::SizeFits(type, width, height)) {
    type = media::SizeFits(CS_YUY2, width, height) && type != CS_BGR32 ? CS_YUY2 : CS_BGR32;
  }
  return type;
}

int SampleTypeOf(AVSampleFormat format, AVSampleFormat* packed) {
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_S16: *packed = AV_SAMPLE_FMT_S16; return SAMPLE_INT16;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S64: *packed = AV_SAMPLE_FMT_S32; return SAMPLE_INT32;
    default: *packed = AV_SAMPLE_FMT_FLT; return SAMPLE_FLOAT;
  }
}

int64_t TimestampOf(const AVFrame* f) {
  return f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
}

// Turns decoded audio blocks into the clip's interleaved samples.
class AudioConverter {
 public:
  void Setup(AVSampleFormat out, int channels) {
    out_ = out;
    channels_ = channels;
    bytes_ = av_get_bytes_per_sample(out) * channels;
  }
  int BytesPerSample() const { return bytes_; }

  // Appends f's samples to *to. False when the block cannot be converted.
  bool Append(const AVFrame* f, std::vector<uint8_t>* to) {
    if (f->ch_layout.nb_channels != channels_) return false;
    if (!swr_ || format_ != f->format || rate_ != f->sample_rate) {
      SwrContext* raw = nullptr;
      AVChannelLayout out_layout{}, in_layout{};
      av_channel_layout_default(&out_layout, channels_);
      av_channel_layout_copy(&in_layout, &f->ch_layout);
      const int err = swr_alloc_set_opts2(&raw, &out_layout, out_, f->sample_rate, &in_layout,
                                          AVSampleFormat(f->format), f->sample_rate, 0, nullptr);
      av_channel_layout_uninit(&out_layout);
      av_channel_layout_uninit(&in_layout);
      if (err < 0 || swr_init(raw) < 0) {
        swr_free(&raw);
        return false;
      }
      swr_.reset(raw);
      format_ = f->format;
      rate_ = f->sample_rate;
    }
    const size_t at = to->size();
    to->resize(at + size_t(f->nb_samples) * bytes_);
    uint8_t* out = to->data() + at;
    const int got = swr_convert(swr_.get(), &out, f->nb_samples,
                                const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    const int n = std::max(got, 0);
    std::memset(out + size_t(n) * bytes_, 0, size_t(f->nb_samples - n) * bytes_);
    return true;
  }

 private:
  media::ResamplerPtr swr_;
  int format_ = -1, rate_ = 0, channels_ = 0, bytes_ = 0;
  AVSampleFormat out_ = AV_SAMPLE_FMT_S16;
};

// The duration a stream declares for itself (in its time base), or 0.
int64_t DeclaredDuration(const AVStream* st) {
  if (st->duration > 0 && st->duration != AV_NOPTS_VALUE) return st->duration;
  const AVDictionaryEntry* tag = av_dict_get(st->metadata, "DURATION", nullptr, 0);
  if (!tag) return 0;
  int h = 0, m = 0;
  double sec = 0;
  if (std::sscanf(tag->value, "%d:%d:%lf", &h, &m, &sec) != 3) return 0;
  const double seconds = h * 3600.0 + m * 60.0 + sec;
  return int64_t(seconds / av_q2d(st->time_base));
}

// One demuxer and decoder for one stream, with the position bookkeeping for seeking.
struct Reader {
  InputPtr input;
  CodecPtr codec;
  int stream = -1;
  PacketPtr packet = media::NewPacket();
  FramePtr frame = media::NewFrame();
  bool draining = false;  // the demuxer is at its end; the decoder is being emptied
  bool finished = false;  // nothing more will come out until the next seek

  void Open(const std::string& path, int stream_index, bool threads) {
    input = OpenInput(path);
    stream = stream_index;
    if (stream >= int(input->nb_streams)) Fail(path, "changed while it was open");
    for (unsigned i = 0; i < input->nb_streams; ++i) {
      input->streams[i]->discard = int(i) == stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    codec = OpenDecoder(path, input->streams[stream], threads);
    draining = finished = false;
  }

  // The next decoded frame (in `frame`), or false at the end. `on_packet` sees each packet
  // before it is sent to the decoder.
  template <typename OnPacket>
  bool Next(OnPacket on_packet) {
    while (!finished) {
      const int got = avcodec_receive_frame(codec.get(), frame.get());
      if (got >= 0) return true;
      if (got == AVERROR_EOF) {
        finished = true;
        break;
      }
      if (got != AVERROR(EAGAIN)) continue;  // a damaged frame: go on with the next one
      if (draining) {
        finished = true;
        break;
      }
      const int read = av_read_frame(input.get(), packet.get());
      if (read < 0) {
        draining = true;
        avcodec_send_packet(codec.get(), nullptr);
        continue;
      }
      if (packet->stream_index == stream) {
        on_packet(packet.get());
        avcodec_send_packet(codec.get(), packet.get());
      }
      av_packet_unref(packet.get());
    }
    return false;
  }

  // Seeks the demuxer to the packet with this timestamp or one before it. False when the
  // demuxer cannot.
  bool Seek(int64_t ts) {
    const int err = av_seek_frame(input.get(), stream, ts, AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(codec.get());
    draining = finished = false;
    return err >= 0;
  }
};

struct VideoPacket {
  int64_t pts = AV_NOPTS_VALUE;
  int64_t dts = AV_NOPTS_VALUE;
  bool key = false;
};

struct AudioBlock {
  int64_t pts;
  int64_t first;  // the block's first sample number
  int64_t count;
};

class FFmpegSource final : public IClip {
 public:
  FFmpegSource(const std::string& path, const std::string& pixel_type, bool audio,
               IScriptEnvironment* env)
      : path_(path) {
    media::Init();
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
      Fail(path, std::string("cannot be opened: ") + strerror(errno));
    if (S_ISDIR(st.st_mode)) Fail(path, "is a directory, not a media file");
    if (st.st_size == 0) Fail(path, "is empty");

    InputPtr input = OpenInput(path);
    const int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0) Fail(path, "has no video stream");
    int sound = -1;
    if (audio) {
      sound = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, video, nullptr, 0);
      if (sound < 0) sound = -1;
    }
    Index(std::move(input), video, sound);

    const AVStream* vs = video_.input->streams[video];
    const AVCodecParameters* par = vs->codecpar;
    vi_.width = par->width;
    vi_.height = par->height;
    if (vi_.width <= 0 || vi_.height <= 0) Fail(path, "has a video stream without a picture size");
    vi_.num_frames = int(packets_.size());
    SetFrameRate(vs);
    if (par->field_order == AV_FIELD_TT || par->field_order == AV_FIELD_TB) vi_.image_type = IT_TFF;
    if (par->field_order == AV_FIELD_BB || par->field_order == AV_FIELD_BT) vi_.image_type = IT_BFF;

    const AVPixelFormat format = AVPixelFormat(par->format);
    if (pixel_type.empty()) {
      vi_.pixel_type = ClosestPixelType(format, vi_.width, vi_.height);
    } else {
      vi_.pixel_type = media::PixelTypeFromName(pixel_type);
      if (!vi_.pixel_type) {
        env->ThrowError(
            "FFmpegSource: unknown pixel_type \"%s\" (use RGB24, RGB32, YUY2, YV12 "
            "or I420)",
            pixel_type.c_str());
      }
      if (!media::SizeFits(vi_.pixel_type, vi_.width, vi_.height)) {
        env->ThrowError("FFmpegSource: '%s' is %dx%d, which %s cannot hold (it needs an even %s)",
                        path.c_str(), vi_.width, vi_.height, pixel_type.c_str(),
                        vi_.pixel_type == CS_YUY2 ? "width" : "width and height");
      }
    }
    const size_t frame_bytes = size_t(vi_.width) * size_t(vi_.height) * 4 + 1;
    cache_limit_ = std::clamp<size_t>(kCacheBytes / frame_bytes, 4, 64);

    if (audio_stream_ >= 0 && audio_rate_ > 0) {
      vi_.audio_samples_per_second = audio_rate_;
      vi_.nchannels = audio_channels_;
      vi_.sample_type = audio_sample_type_;
      AlignAudio();
    } else {
      audio_stream_ = -1;
      resident_.clear();
    }
  }

  ~FFmpegSource() override {
    std::lock_guard<std::mutex> lock(video_mutex_);
    for (auto& entry : cache_) av_frame_free(&entry.second);
  }

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    n = std::clamp(n, 0, vi_.num_frames - 1);
    FramePtr picture = Decoded(n, env);
    PVideoFrame out = env->NewVideoFrame(vi_);
    try {
      if (SameLayout(picture.get())) {
        media::CopyToHost(picture->data, picture->linesize, vi_, out);
      } else {
        media::ScaleToHost(PoolFor(picture.get()), picture->data, picture->linesize, vi_, out);
      }
    } catch (const std::runtime_error& e) {
      env->ThrowError("FFmpegSource: '%s' frame %d: %s", path_.c_str(), n, e.what());
    }
    return out;
  }

  bool GetParity(int) override { return vi_.IsTFF(); }

  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override {
    const int bps = vi_.BytesPerAudioSample();
    if (count <= 0 || bps == 0) return;
    uint8_t* out = static_cast<uint8_t*>(buf);
    std::memset(out, 0, size_t(count) * bps);
    // From here on positions count the track's decoded samples.
    int64_t pos = std::max<int64_t>(std::max<int64_t>(start, 0) + audio_lead_, 0);
    const int64_t end = std::min(start + count, vi_.num_audio_samples) + audio_lead_;
    start += audio_lead_;
    if (resident_audio_) {
      if (pos < end) {
        std::memcpy(out + (pos - start) * bps, resident_.data() + pos * bps,
                    size_t(end - pos) * bps);
      }
      return;
    }
    std::lock_guard<std::mutex> lock(audio_mutex_);
    while (pos < end) {
      const int64_t next = buffer_first_ + buffer_count_;
      if (buffer_count_ > 0 && pos >= buffer_first_ && pos < next) {
        const int64_t n = std::min(end, next) - pos;
        std::memcpy(out + (pos - start) * bps, buffered_.data() + (pos - buffer_first_) * bps,
                    size_t(n) * bps);
        pos += n;
        continue;
      }
      if (!audio_positioned_ ||
          (buffer_count_ > 0 &&
           (pos < buffer_first_ || pos - next > vi_.audio_samples_per_second * 10))) {
        SeekAudio(pos);
      }
      if (!DecodeAudioBlock()) {  // nothing more decodes: the rest stays silent
        audio_positioned_ = false;
        break;
      }
      // A block that did not decode leaves a gap before the one that did: silence.
      if (buffer_first_ > pos) pos = std::min(buffer_first_, end);
    }
  }

  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }

 private:
  // ---- Opening -------------------------------------------------------------------------

  void Index(InputPtr input, int video, int sound) {
    for (unsigned i = 0; i < input->nb_streams; ++i) {
      input->streams[i]->discard =
          (int(i) == video || int(i) == sound) ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    CodecPtr audio_codec;
    if (sound >= 0) {
      try {
        audio_codec = OpenDecoder(path_, input->streams[sound], false);
      } catch (const IoError&) {
        sound = -1;  // audio FFmpeg cannot decode: the clip has video only
      }
    }
    const int64_t declared_frames = input->streams[video]->nb_frames;
    PacketPtr pkt = media::NewPacket();
    FramePtr frame = media::NewFrame();
    bool damaged = false;
    int64_t next_sample = 0;
    int64_t video_start = INT64_MAX, video_end = INT64_MIN;
    auto take_audio = [&] {
      while (avcodec_receive_frame(audio_codec.get(), frame.get()) >= 0) {
        if (blocks_.empty()) {  // the first block decides the clip's audio format
          audio_rate_ = frame->sample_rate;
          audio_channels_ = frame->ch_layout.nb_channels;
          audio_sample_type_ = SampleTypeOf(AVSampleFormat(frame->format), &packed_format_);
          converter_.Setup(packed_format_, audio_channels_);
        }
        if (resident_audio_ && resident_.size() > media::ResidentAudioLimit()) {
          resident_audio_ = false;  // too long to keep: decode it again when asked
          std::vector<uint8_t>().swap(resident_);
        }
        if (resident_audio_ && !converter_.Append(frame.get(), &resident_)) {
          resident_.resize(resident_.size() +
                           size_t(frame->nb_samples) * converter_.BytesPerSample());
        }
        blocks_.push_back({TimestampOf(frame.get()), next_sample, frame->nb_samples});
        next_sample += frame->nb_samples;
        av_frame_unref(frame.get());
      }
    };
    int err = 0;
    while ((err = av_read_frame(input.get(), pkt.get())) >= 0) {
      if (pkt->flags & AV_PKT_FLAG_CORRUPT) damaged = true;
      if (pkt->stream_index == video) {
        VideoPacket p;
        p.pts = pkt->pts;
        p.dts = pkt->dts;
        p.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        if (!(pkt->flags & AV_PKT_FLAG_DISCARD)) {
          packets_.push_back(p);
          if (pkt->pts != AV_NOPTS_VALUE) {
            video_start = std::min(video_start, pkt->pts);
            video_end = std::max(video_end, pkt->pts + std::max<int64_t>(pkt->duration, 0));
          }
        }
      } else if (pkt->stream_index == sound) {
        if (first_audio_ts_ == AV_NOPTS_VALUE) {
          first_audio_ts_ = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
        }
        if (avcodec_send_packet(audio_codec.get(), pkt.get()) >= 0) take_audio();
      }
      av_packet_unref(pkt.get());
    }
    if (err != AVERROR_EOF || (input->pb && input->pb->error < 0)) damaged = true;
    if (declared_frames > 0 && int64_t(packets_.size()) < declared_frames) damaged = true;
    // Containers that do not count their frames may still say how long the stream is.
    const AVStream* vs = input->streams[video];
    const int64_t declared = DeclaredDuration(vs);
    if (declared > 0 && video_end > video_start && !packets_.empty()) {
      const double have = double(video_end - video_start) * av_q2d(vs->time_base);
      const double want = double(declared) * av_q2d(vs->time_base);
      const double period = have / double(packets_.size());
      if (want - have > std::max(2 * period, want * 0.02)) damaged = true;
    }
    if (damaged) Fail(path_, "is cut short or damaged (" + media::ErrorText(err) + ")");
    if (packets_.empty()) Fail(path_, "has a video stream without frames");
    if (audio_codec) {
      avcodec_send_packet(audio_codec.get(), nullptr);
      take_audio();
    }
    BuildFrameOrder();
    BuildAudioOrder();
    video_tb_ = vs->time_base;
    if (sound >= 0) {
      audio_tb_ = input->streams[sound]->time_base;
      audio_declared_ = DeclaredDuration(input->streams[sound]);
    }

    video_.input = std::move(input);
    video_.stream = video;
    for (unsigned i = 0; i < video_.input->nb_streams; ++i) {
      video_.input->streams[i]->discard = int(i) == video ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    video_.codec = OpenDecoder(path_, video_.input->streams[video], true);
    video_positioned_ = false;
    if (!blocks_.empty()) audio_stream_ = sound;
  }

  void BuildFrameOrder() {
    const size_t n = packets_.size();
    bool have_pts = true, have_dts = true;
    for (const VideoPacket& p : packets_) {
      have_pts = have_pts && p.pts != AV_NOPTS_VALUE;
      have_dts = have_dts && p.dts != AV_NOPTS_VALUE;
    }
    if (!have_pts && have_dts) {
      for (VideoPacket& p : packets_) p.pts = p.dts;
      have_pts = true;
    }
    order_by_time_ = have_pts;
    std::vector<int> by_time(n);
    for (size_t i = 0; i < n; ++i) by_time[i] = int(i);
    if (order_by_time_) {
      std::stable_sort(by_time.begin(), by_time.end(),
                       [&](int a, int b) { return packets_[a].pts < packets_[b].pts; });
      for (size_t i = 1; i < n; ++i) {
        if (packets_[by_time[i]].pts == packets_[by_time[i - 1]].pts) order_by_time_ = false;
      }
    }
    if (!order_by_time_) {
      for (size_t i = 0; i < n; ++i) by_time[i] = int(i);
    }
    frame_pts_.resize(n);
    key_of_frame_.resize(n);
    decode_of_frame_.resize(n);
    frame_of_packet_.resize(n);
    for (size_t f = 0; f < n; ++f) {
      const int d = by_time[f];
      decode_of_frame_[f] = d;
      frame_of_packet_[d] = int(f);
      frame_pts_[f] = packets_[d].pts;
    }
    // The key frame to start from for frame f: the last key packet, in decode order, at or
    // before f's packet and shown no later than f.
    std::vector<int> keys;
    for (size_t d = 0; d < n; ++d) {
      if (packets_[d].key) keys.push_back(int(d));
    }
    for (size_t f = 0; f < n; ++f) {
      const int d = decode_of_frame_[f];
      auto it = std::upper_bound(keys.begin(), keys.end(), d);
      int key = 0;
      while (it != keys.begin()) {
        --it;
        if (!order_by_time_ || packets_[*it].pts <= frame_pts_[f]) {
          key = *it;
          break;
        }
      }
      key_of_frame_[f] = key;
    }
  }

  void BuildAudioOrder() {
    audio_by_time_ = true;
    for (size_t i = 0; i < blocks_.size(); ++i) {
      if (blocks_[i].pts == AV_NOPTS_VALUE || (i > 0 && blocks_[i].pts <= blocks_[i - 1].pts)) {
        audio_by_time_ = false;
      }
    }
  }

  void SetFrameRate(const AVStream* st) {
    AVRational rate = st->avg_frame_rate;
    const AVRational real = st->r_frame_rate;
    if (real.num > 0 && real.den > 0) {
      const double a = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
      const double r = av_q2d(real);
      if (a == 0 || std::abs(a - r) <= r * 0.01) rate = real;
    }
    if (rate.num <= 0 || rate.den <= 0) {
      const AVRational guess =
          av_guess_frame_rate(video_.input.get(), const_cast<AVStream*>(st), nullptr);
      rate = guess.num > 0 && guess.den > 0 ? guess : AVRational{25, 1};
    }
    av_reduce(&rate.num, &rate.den, rate.num, rate.den, 1 << 30);
    vi_.SetFPS(unsigned(rate.num), unsigned(rate.den));
  }

  // Lines the audio up with the video by their start times: a track that starts before the
  // first frame loses its lead, one that starts after it gets silence in front. An encoder's
  // padding after the track's declared end is dropped.
  void AlignAudio() {
    int64_t total = blocks_.back().first + blocks_.back().count;
    const int rate = audio_rate_;
    if (audio_declared_ > 0) {
      const int64_t declared = av_rescale_q(audio_declared_, audio_tb_, AVRational{1, rate});
      int64_t largest = 0;
      for (const AudioBlock& b : blocks_) largest = std::max(largest, b.count);
      if (declared < total && total - declared <= 2 * largest) total = declared;
    }
    audio_lead_ = 0;
    if (order_by_time_ && audio_by_time_ && blocks_[0].pts != AV_NOPTS_VALUE) {
      const double video_start = double(frame_pts_[0]) * av_q2d(video_tb_);
      const double audio_start = double(blocks_[0].pts) * av_q2d(audio_tb_);
      const double lead = video_start - audio_start;
      if (std::abs(lead) < 60) audio_lead_ = std::llround(lead * rate);
    }
    vi_.num_audio_samples = std::max<int64_t>(total - audio_lead_, 0);
  }

  // ---- Video ---------------------------------------------------------------------------

  // The frame number a decoded picture with this timestamp is, or -1.
  int FrameOfTimestamp(int64_t ts) const {
    auto it = std::lower_bound(frame_pts_.begin(), frame_pts_.end(), ts);
    if (it == frame_pts_.end() || *it != ts) return -1;
    return int(it - frame_pts_.begin());
  }

  FramePtr Clone(const AVFrame* f) {
    FramePtr c(av_frame_clone(f));
    if (!c) throw std::bad_alloc();
    return c;
  }

  void Remember(int n, const AVFrame* f) {
    if (cache_.count(n)) return;
    while (cache_.size() >= cache_limit_) {
      const int oldest = lru_.front();
      lru_.pop_front();
      av_frame_free(&cache_[oldest]);
      cache_.erase(oldest);
    }
    cache_[n] = av_frame_clone(f);
    lru_.push_back(n);
  }

  FramePtr FromCache(int n) {
    auto it = cache_.find(n);
    if (it == cache_.end() || !it->second) return nullptr;
    lru_.remove(n);
    lru_.push_back(n);
    return Clone(it->second);
  }

  // Positions the video reader so that decoding forward from it yields frame n. attempt 0
  // uses n's own key frame, later attempts earlier ones; the last starts from the top.
  void SeekVideo(int n, int attempt) {
    int key = key_of_frame_[n];
    for (int i = 0; i < attempt && key > 0; ++i) {
      const int f = frame_of_packet_[key - 1];
      key = key_of_frame_[f];
    }
    if (!order_by_time_ || attempt >= kMaxSeekAttempts) key = 0;
    const VideoPacket& p = packets_[key];
    const int64_t ts = p.dts != AV_NOPTS_VALUE ? p.dts : p.pts;
    bool ok = ts != AV_NOPTS_VALUE && video_.Seek(ts);
    if (!ok && key == 0) {
      ok = av_seek_frame(video_.input.get(), -1, 0, AVSEEK_FLAG_BYTE) >= 0;
      avcodec_flush_buffers(video_.codec.get());
      video_.draining = video_.finished = false;
    }
    if (!ok) {  // the demuxer cannot seek at all: start again from the top
      video_.Open(path_, video_.stream, true);
      key = 0;
    }
    accept_from_pts_ = order_by_time_ ? packets_[key].pts : AV_NOPTS_VALUE;
    fed_packet_ = -1;
    last_frame_ = -1;
    ordinal_ = 0;
    video_positioned_ = true;
  }

  FramePtr Decoded(int n, IScriptEnvironment* env) {
    std::lock_guard<std::mutex> lock(video_mutex_);
    if (FramePtr hit = FromCache(n)) return hit;
    const bool ahead = video_positioned_ && !video_.finished && n > last_frame_ &&
                       (key_of_frame_[n] <= fed_packet_ || n - last_frame_ <= kForwardFrames);
    int attempt = ahead ? -1 : 0;
    if (!ahead) SeekVideo(n, 0);
    for (;;) {
      while (video_.Next([&](const AVPacket* pkt) { NotePacket(pkt); })) {
        AVFrame* f = video_.frame.get();
        int number;
        if (order_by_time_) {
          const int64_t ts = TimestampOf(f);
          number = ts != AV_NOPTS_VALUE && ts >= accept_from_pts_ ? FrameOfTimestamp(ts) : -1;
        } else {
          number = ordinal_++;
        }
        if (number >= 0 && number < vi_.num_frames) {
          Remember(number, f);
          last_frame_ = number;
        }
        av_frame_unref(f);
        if (number == n) return FromCache(n);
        if (number > n) break;
      }
      // n did not come out: the seek landed after it, or its picture cannot be decoded.
      if (attempt >= kMaxSeekAttempts) break;
      ++attempt;
      SeekVideo(n, attempt);
    }
    video_positioned_ = false;
    for (int d = 1; d < vi_.num_frames; ++d) {  // a damaged picture: show its nearest neighbour
      if (FramePtr near = FromCache(n - d)) return near;
      if (FramePtr near = FromCache(n + d)) return near;
    }
    env->ThrowError("FFmpegSource: '%s': frame %d cannot be decoded", path_.c_str(), n);
    return nullptr;
  }

  void NotePacket(const AVPacket* pkt) {
    if (order_by_time_ && pkt->pts != AV_NOPTS_VALUE) {
      const int f = FrameOfTimestamp(pkt->pts);
      if (f >= 0) fed_packet_ = std::max(fed_packet_, decode_of_frame_[f]);
    } else if (!order_by_time_) {
      ++fed_packet_;
    }
  }

  // Whether a decoded picture is stored as the clip's frames are, so that it is only copied.
  bool SameLayout(const AVFrame* f) const {
    return f->format == media::PixelFormatOf(vi_.pixel_type) && f->width == vi_.width &&
           f->height == vi_.height && (vi_.IsRGB() || f->color_range != AVCOL_RANGE_JPEG);
  }

  media::ScalerPool& PoolFor(const AVFrame* f) {
    const AVPixelFormat format = AVPixelFormat(f->format);
    media::Colour src = media::ColourOf(f);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    if (d && (d->flags & AV_PIX_FMT_FLAG_RGB)) src = media::Colour{};
    std::lock_guard<std::mutex> lock(pools_mutex_);
    for (auto& p : pools_) {
      if (p->Matches(format, f->width, f->height, src)) return *p;
    }
    // RGB output uses the file's own matrix; YUV output is limited range, as clips are.
    media::Colour dst = src;
    dst.full_range = false;
    if (d && (d->flags & AV_PIX_FMT_FLAG_RGB)) dst.matrix = SWS_CS_ITU601;
    pools_.push_back(std::make_unique<media::ScalerPool>(
        format, f->width, f->height, src, media::PixelFormatOf(vi_.pixel_type), vi_.width,
        vi_.height, dst, media::kConvertFlags));
    return *pools_.back();
  }

  // ---- Audio ---------------------------------------------------------------------------

  int BlockOf(int64_t pos) const {
    auto it = std::upper_bound(blocks_.begin(), blocks_.end(), pos,
                               [](int64_t p, const AudioBlock& b) { return p < b.first; });
    return it == blocks_.begin() ? 0 : int(it - blocks_.begin()) - 1;
  }

  void SeekAudio(int64_t pos) {
    if (!audio_.codec) audio_.Open(path_, audio_stream_, false);
    const int block = BlockOf(pos);
    int from = std::max(0, block - kAudioPreroll);
    bool ok = false;
    if (audio_by_time_ && from > 0) ok = audio_.Seek(blocks_[from].pts);
    if (!ok) {
      from = 0;
      ok = first_audio_ts_ != AV_NOPTS_VALUE && audio_.Seek(first_audio_ts_);
      if (!ok) audio_.Open(path_, audio_stream_, false);
    }
    accept_block_ = from == 0 ? 0 : block;
    audio_ordinal_ = 0;
    audio_positioned_ = true;
    buffer_count_ = 0;
    buffer_first_ = 0;
  }

  // Decodes up to the next block that belongs to the track and appends its samples to the
  // buffer. False at the end.
  bool DecodeAudioBlock() {
    while (audio_.Next([](const AVPacket*) {})) {
      AVFrame* f = audio_.frame.get();
      int index = -1;
      if (audio_by_time_) {
        const int64_t ts = TimestampOf(f);
        auto it = std::lower_bound(blocks_.begin(), blocks_.end(), ts,
                                   [](const AudioBlock& b, int64_t t) { return b.pts < t; });
        if (it != blocks_.end() && it->pts == ts) index = int(it - blocks_.begin());
      } else {
        index = audio_ordinal_++;
      }
      if (index < accept_block_ || index >= int(blocks_.size()) ||
          f->nb_samples != blocks_[index].count) {
        av_frame_unref(f);
        continue;
      }
      Append(blocks_[index].first, f);
      av_frame_unref(f);
      return true;
    }
    return false;
  }

  void Append(int64_t first, const AVFrame* f) {
    const int bps = vi_.BytesPerAudioSample();
    if (first != buffer_first_ + buffer_count_ || buffer_count_ == 0) {
      buffer_first_ = first;
      buffer_count_ = 0;
      buffered_.clear();
    }
    const int64_t keep = std::max<int64_t>(int64_t(vi_.audio_samples_per_second) * 4, 1 << 16);
    if (buffer_count_ > keep) {
      const int64_t drop = buffer_count_ - keep / 2;
      buffered_.erase(buffered_.begin(), buffered_.begin() + drop * bps);
      buffer_first_ += drop;
      buffer_count_ -= drop;
    }
    if (!converter_.Append(f, &buffered_)) {
      buffered_.resize(buffered_.size() + size_t(f->nb_samples) * bps);  // silence
    }
    buffer_count_ += f->nb_samples;
  }

  std::string path_;
  VideoInfo vi_;

  // The index.
  std::vector<VideoPacket> packets_;  // decode order
  std::vector<int64_t> frame_pts_;    // by frame number, ascending
  std::vector<int> decode_of_frame_, frame_of_packet_, key_of_frame_;
  bool order_by_time_ = true;
  std::vector<AudioBlock> blocks_;
  bool audio_by_time_ = true;
  int64_t first_audio_ts_ = AV_NOPTS_VALUE;  // the first audio packet's, to seek to the top
  AVRational video_tb_{1, 1}, audio_tb_{1, 1};
  int64_t audio_declared_ = 0;  // the audio stream's own idea of its length (its time base)
  int64_t audio_lead_ = 0;      // track samples before the clip's first sample (< 0: silence)

  // Video decoding, under video_mutex_.
  std::mutex video_mutex_;
  Reader video_;
  bool video_positioned_ = false;
  int64_t accept_from_pts_ = AV_NOPTS_VALUE;
  int fed_packet_ = -1, last_frame_ = -1, ordinal_ = 0;
  std::map<int, AVFrame*> cache_;
  std::list<int> lru_;
  size_t cache_limit_ = 16;

  std::mutex pools_mutex_;
  std::vector<std::unique_ptr<media::ScalerPool>> pools_;

  // Audio decoding, under audio_mutex_.
  std::mutex audio_mutex_;
  int audio_stream_ = -1;
  Reader audio_;
  AVSampleFormat packed_format_ = AV_SAMPLE_FMT_S16;
  int audio_rate_ = 0, audio_channels_ = 0, audio_sample_type_ = 0;
  // The whole track, decoded while indexing, when it is short enough to keep; otherwise
  // empty, and blocks are decoded again when asked for.
  bool resident_audio_ = true;
  std::vector<uint8_t> resident_;
  bool audio_positioned_ = false;
  int accept_block_ = 0, audio_ordinal_ = 0;
  AudioConverter converter_;
  std::vector<uint8_t> buffered_;
  int64_t buffer_first_ = 0, buffer_count_ = 0;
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

AVSValue CreateFFmpegSource(AVSValue args, void*, IScriptEnvironment* env) {
  const char* path = args[0].AsString();
  if (!path || !*path) env->ThrowError("FFmpegSource: needs a file name");
  return new FFmpegSource(path, args[1].AsString(""), args[2].AsBool(true), env);
}

}  // namespace qv::host
