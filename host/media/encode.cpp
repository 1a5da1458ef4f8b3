// The encoded-file sink: video and audio encoded with FFmpeg's encoders (the container's
// defaults, containers.h, or those asked for) and muxed by libavformat into the container the
// file name's extension names, written through the command's one output writer (an
// AVIOContext over an OutputFile).
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/core/errors.h"
#include "host/core/limits.h"
#include "host/media/containers.h"
#include "host/media/ffmpeg.h"
#include "host/media/media.h"
#include "host/output/output_file.h"

namespace qv::host {
namespace {

using media::CodecPtr;
using media::FramePtr;
using media::PacketPtr;

// The muxer and its I/O context, which writes to our file and owns nothing of it.
struct OutputDeleter {
  void operator()(AVFormatContext* oc) const {
    // The context is null when setup failed before OpenFile; then only the muxer itself is freed.
    if (oc->pb) {
      // The buffer is freed through the context rather than by a kept pointer, because libavformat
      // may have replaced the one it was given. Nothing is flushed here, so bytes still buffered
      // are dropped unless Finish flushed them first.
      av_freep(&oc->pb->buffer);
      avio_context_free(&oc->pb);
    }
    avformat_free_context(oc);
  }
};

// An encoder by its own name ("libx264") or its codec's ("h264"), of the given kind, or null.
const AVCodec* FindEncoder(const std::string& name, AVMediaType type) {
  // The exact encoder name wins. A codec name such as "h264" that is no encoder's name goes
  // through its descriptor to FFmpeg's default encoder for that codec.
  const AVCodec* c = avcodec_find_encoder_by_name(name.c_str());
  if (!c) {
    if (const AVCodecDescriptor* d = avcodec_descriptor_get_by_name(name.c_str())) {
      c = avcodec_find_encoder(d->id);
    }
  }
  // An encoder of the other kind counts as not found, so "aac" asked for as video gives null.
  return c && c->type == type ? c : nullptr;
}

// Speed settings of libvpx for the x264 preset names.
void SetVpxSpeed(AVDictionary** opts, const std::string& preset) {
  // Names in none of the three groups, "medium" and an empty preset among them, get the "good"
  // deadline with cpu-used 3. "veryfast" gives "realtime" with 8, and "slow" gives "good" with 1.
  const bool realtime = preset == "ultrafast" || preset == "superfast" || preset == "veryfast";
  const bool fast = preset == "faster" || preset == "fast";
  const bool slow = preset == "slow" || preset == "slower" || preset == "veryslow";
  av_dict_set(opts, "deadline", realtime ? "realtime" : "good", 0);
  av_dict_set(opts, "cpu-used", realtime ? "8" : fast ? "5" : slow ? "1" : "3", 0);
  av_dict_set(opts, "row-mt", "1", 0);
}

bool Supports(const AVCodec* codec, AVPixelFormat format) {
  // An encoder that publishes no list is taken to accept the format. OpenVideo relies on this: it
  // reads pix_fmts[0] only after a false result, when the list is known to exist.
  if (!codec->pix_fmts) return true;
  for (const AVPixelFormat* p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p) {
    if (*p == format) return true;
  }
  return false;
}

// The clip's own rate if the encoder takes it, else 48000 if listed, else the first rate listed.
// With a list of 96000, 48000, 44100 and 50000 wanted, best becomes 96000, then 48000, and 44100
// no longer replaces it. The resampler makes up the difference.
int PickSampleRate(const AVCodec* codec, int wanted) {
  if (!codec->supported_samplerates) return wanted;
  int best = 0;
  for (const int* r = codec->supported_samplerates; *r; ++r) {
    if (*r == wanted) return wanted;
    if (*r == 48000 || best == 0) best = *r;
  }
  return best;
}

// Planar float is preferred wherever it is listed, and assumed when there is no list; otherwise
// the encoder's first format is used, such as 16-bit for a 16-bit PCM encoder.
AVSampleFormat PickSampleFormat(const AVCodec* codec) {
  if (!codec->sample_fmts) return AV_SAMPLE_FMT_FLTP;
  for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
    if (*f == AV_SAMPLE_FMT_FLTP) return *f;
  }
  return codec->sample_fmts[0];
}

// A code point as FFmpeg's enum of it, or `unknown` outside it.
template <typename Enum>
Enum KnownOr(int value, Enum unknown, Enum end) {
  return value >= 0 && value < int(end) ? Enum(value) : unknown;
}

class EncodedSink final : public PreparingSink {
 public:
  EncodedSink(std::string path, EncodeOptions options, bool replace)
      : path_(std::move(path)), options_(std::move(options)), replace_(replace) {}

  void SetProperties(const ClipProperties& p) override {
    if (p.sar_known) sar_ = AVRational{p.sar_num, p.sar_den};
    colour_ = p.colour;
  }

  ~EncodedSink() override {
    media::CountEncoderCores(-encoder_cores_);
    StopSound();      // a render that did not finish: the sound is not written either
    output_.reset();  // before the file, which removes its temporary file unless committed
    file_.reset();
  }

  void Begin(const VideoInfo& vi, int first, int /*last*/) override {
    media::Init();
    vi_ = vi;
    first_ = first;
    if (!vi.HasVideo()) Fail("the clip has no video to encode");
    const Container* container = ContainerOf(path_);
    AVFormatContext* raw = nullptr;
    int err = avformat_alloc_output_context2(&raw, nullptr, container ? container->muxer : nullptr,
                                             path_.c_str());
    if (err < 0 || !raw) Fail("no container format goes by this file name");
    output_.reset(raw);
    const std::string vcodec = !options_.vcodec.empty() ? options_.vcodec
                               : container              ? container->video
                                                        : "libx264";
    const std::string acodec = !options_.acodec.empty() ? options_.acodec
                               : container              ? container->audio
                                                        : "aac";
    const AVCodec* video = Encoder(vcodec, AVMEDIA_TYPE_VIDEO);
    const AVCodec* audio = vi.HasAudio() ? Encoder(acodec, AVMEDIA_TYPE_AUDIO) : nullptr;
    if (vi.width % 2 || vi.height % 2) {
      Fail(std::string(video->name) + " needs an even width and height; the clip is " +
           std::to_string(vi.width) + "x" + std::to_string(vi.height));
    }

    OpenVideo(video);
    if (audio) OpenAudio(audio);

    OpenFile();
    err = avformat_write_header(output_.get(), nullptr);
    if (err < 0) Fail("cannot be written (" + media::ErrorText(err) + ")");
    // On one core the writer encodes the sound itself.
    if (audio_ && UsableCores() > 1) sound_thread_ = std::thread([this] { EncodeSound(); });
  }

  // The frame is converted to the encoder's pixel format on the thread that rendered it, into
  // buffers[0]; the writer lends that buffer to the encoder (see Lend).
  int PreparedBuffers() const override { return 1; }
  void Prepare(int, const PVideoFrame& frame, std::vector<uint8_t>* buffers) const override {
    thread_local FramePtr shell;
    if (!shell) shell = media::NewFrame();
    PlanesIn(&buffers[0], true, shell.get());
    try {
      media::ConvertHostFrame(*scaler_, vi_, frame, shell.get());
    } catch (const media::PictureError& e) {
      throw IoError("'" + path_ + "': " + e.what());
    }
  }

  void WritePrepared(int n, const PVideoFrame&, std::vector<uint8_t>* buffers) override {
    if (!picture_) picture_ = media::NewFrame();
    AVFrame* picture = picture_.get();
    av_frame_unref(picture);
    PlanesIn(&buffers[0], false, picture);
    picture->pts = n - first_;
    if (vi_.IsFieldBased() || vi_.IsTFF() || vi_.IsBFF()) {
      picture->interlaced_frame = 1;
      picture->top_field_first = vi_.IsTFF() ? 1 : 0;
    }
    if (video_->flags & AV_CODEC_FLAG_QSCALE) picture->quality = video_->global_quality;
    Lend(&buffers[0], picture);
  }

  // Meaningful only after Begin, which opens the audio encoder when the clip has audio.
  bool WantsAudio() const override { return audio_ != nullptr; }

  // The sound is encoded on a thread of its own (an AAC encoder takes about a twentieth of a
  // second for each second of stereo, which the writer would otherwise spend between
  // pictures), unless the command has one core: the samples of each frame are queued for it, a few frames ahead at most, so
  // that the muxer interleaves the two streams as it would have.
  void WriteAudio(const void* data, int64_t /*start*/, int64_t count) override {
    if (!audio_ || count <= 0) return;
    if (!sound_thread_.joinable()) {
      EncodeSamples(static_cast<const uint8_t*>(data), count);
      return;
    }
    const size_t bytes = size_t(count) * size_t(vi_.BytesPerAudioSample());
    std::unique_lock<std::mutex> lock(sound_mutex_);
    sound_changed_.wait(lock, [&] { return sound_queue_.size() < kSoundAhead || sound_error_; });
    if (sound_error_) std::rethrow_exception(sound_error_);
    std::vector<uint8_t> chunk;
    if (!sound_spare_.empty()) {
      chunk = std::move(sound_spare_.back());
      sound_spare_.pop_back();
    }
    lock.unlock();
    const auto* in = static_cast<const uint8_t*>(data);
    chunk.assign(in, in + bytes);
    lock.lock();
    sound_queue_.push_back(std::move(chunk));
    lock.unlock();
    sound_changed_.notify_all();
  }

  void Finish() override {
    if (!output_) Fail("was never started");
    if (sound_thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(sound_mutex_);
        sound_done_ = true;
      }
      sound_changed_.notify_all();
      sound_thread_.join();
      if (sound_error_) std::rethrow_exception(sound_error_);
    } else if (audio_) {
      EncodeSoundTail();
    }
    Send(video_.get(), video_stream_, nullptr);
    const int err = av_write_trailer(output_.get());
    if (err < 0) Fail("cannot be finished (" + media::ErrorText(err) + ")");
    avio_flush(output_->pb);
    if (output_->pb->error < 0) {
      Fail("cannot be finished (" + media::ErrorText(output_->pb->error) + ")");
    }
    output_.reset();
    file_->Commit();
  }

 private:
  // Points picture (a frame that owns no buffer) at planes of the encoder's pixel format and
  // the clip's size in buffer, aligned for the vector routines; `size` first makes the buffer
  // large enough.
  void PlanesIn(std::vector<uint8_t>* buffer, bool size, AVFrame* picture) const {
    constexpr int kAlign = 64;
    const AVPixelFormat format = format_;
    if (size) {
      const int bytes = av_image_get_buffer_size(format, vi_.width, vi_.height, kAlign);
      if (bytes < 0) throw std::bad_alloc();
      // The extra 64 bytes leave room to move the start up to an aligned address.
      buffer->resize(size_t(bytes) + kAlign);
    }
    // Moves the start by 1 to 64 bytes: an address 16 past a boundary moves by 48, and one already
    // aligned moves by a full 64, which the extra space still covers.
    uint8_t* base =
        buffer->data() + (kAlign - reinterpret_cast<uintptr_t>(buffer->data()) % kAlign);
    picture->format = format;
    picture->width = vi_.width;
    picture->height = vi_.height;
    av_image_fill_arrays(picture->data, picture->linesize, base, format, vi_.width, vi_.height,
                         kAlign);
  }

  // Sends the picture, whose planes are in *buffer, to the encoder without copying it: the
  // picture holds a reference to the buffer's bytes, which leave *buffer (the render loop's) for
  // as long as the encoder holds one. An encoder that copies what it keeps as it takes it
  // (libx264, libx265, libvpx) has let go by the time Send returns, and the bytes go back to
  // *buffer for the next frame; one that keeps the picture (a frame-threaded encoder) keeps
  // them, and they are freed when it lets go.
  void Lend(std::vector<uint8_t>* buffer, AVFrame* picture) {
    auto held = std::make_unique<std::vector<uint8_t>>(std::move(*buffer));
    buffer->clear();
    AVBufferRef* ref = av_buffer_create(
        held->data(), int(held->size()),
        [](void* opaque, uint8_t*) { delete static_cast<std::vector<uint8_t>*>(opaque); },
        held.get(), 0);
    if (!ref) {
      *buffer = std::move(*held);
      throw std::bad_alloc();
    }
    std::vector<uint8_t>* bytes = held.release();  // the reference owns it now
    picture->buf[0] = ref;
    AVBufferRef* mine = av_buffer_ref(ref);
    if (!mine) {
      av_frame_unref(picture);
      throw std::bad_alloc();
    }
    try {
      Send(video_.get(), video_stream_, picture);
    } catch (...) {
      av_frame_unref(picture);
      av_buffer_unref(&mine);
      throw;
    }
    av_frame_unref(picture);
    if (av_buffer_get_ref_count(mine) == 1) *buffer = std::move(*bytes);  // the encoder let go
    av_buffer_unref(&mine);
  }

  // A failure of our file inside a libavformat call is reported as itself.
  [[noreturn]] void Fail(const std::string& why) {
    std::unique_lock<std::mutex> lock(io_mutex_);
    if (!io_error_.empty()) throw IoError(io_error_);
    lock.unlock();
    throw IoError("'" + path_ + "': " + why);
  }

  // The file the muxer writes: an OutputFile, through an I/O context of our own (the one
  // place that opens it).
  void OpenFile() {
    file_ = std::make_unique<OutputFile>(path_, replace_);
    constexpr int kBufferSize = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    if (!buffer) throw std::bad_alloc();
    // The context is write-only. Without a seek callback the muxer has to treat the output as a
    // stream it cannot go back in.
    output_->pb = avio_alloc_context(buffer, kBufferSize, 1, this, nullptr, &WritePacket,
                                     file_->Seekable() ? &SeekFile : nullptr);
    if (!output_->pb) {
      // The deleter reaches the buffer only through the context, so it must be freed here when
      // there is none.
      av_free(buffer);
      throw std::bad_alloc();
    }
    output_->pb->seekable = file_->Seekable() ? AVIO_SEEKABLE_NORMAL : 0;
    // Tells libavformat that the I/O context is the caller's to close and free.
    output_->flags |= AVFMT_FLAG_CUSTOM_IO;
  }

  static int WritePacket(void* opaque, uint8_t* data, int size) {
    auto* self = static_cast<EncodedSink*>(opaque);
    try {
      self->file_->Write(data, size_t(size));
      return size;
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(self->io_mutex_);
      self->io_error_ = e.what();
      return AVERROR(EIO);
    }
  }

  static int64_t SeekFile(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<EncodedSink*>(opaque);
    try {
      whence &= ~AVSEEK_FORCE;
      if (whence == AVSEEK_SIZE) return self->file_->Size();
      return self->file_->Seek(offset, whence);
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(self->io_mutex_);
      self->io_error_ = e.what();
      return AVERROR(EIO);
    }
  }

  // The encoder asked for, which the container must be able to hold: a CodecError otherwise.
  const AVCodec* Encoder(const std::string& name, AVMediaType type) {
    const bool video = type == AVMEDIA_TYPE_VIDEO;
    const char* kind = video ? "video" : "audio";
    const AVCodec* codec = FindEncoder(name, type);
    if (!codec) {
      throw CodecError("'" + path_ + "': this FFmpeg has no " + kind + " encoder '" + name + "'",
                       video);
    }
    // Only a definite no, 0, is refused. A negative answer means the muxer cannot tell, and then
    // writing the header decides.
    if (avformat_query_codec(output_->oformat, codec->id, FF_COMPLIANCE_NORMAL) == 0) {
      throw CodecError("'" + path_ + "': " + output_->oformat->long_name + " cannot hold " +
                           avcodec_get_name(codec->id) + " " + kind,
                       video);
    }
    return codec;
  }

  void OpenVideo(const AVCodec* codec) {
    video_.reset(avcodec_alloc_context3(codec));
    if (!video_) throw std::bad_alloc();
    AVCodecContext* c = video_.get();
    c->width = vi_.width;
    c->height = vi_.height;
    c->pix_fmt = Supports(codec, AV_PIX_FMT_YUV420P) ? AV_PIX_FMT_YUV420P : codec->pix_fmts[0];
    c->time_base = AVRational{int(vi_.fps_denominator), int(vi_.fps_numerator)};
    c->framerate = AVRational{int(vi_.fps_numerator), int(vi_.fps_denominator)};
    c->sample_aspect_ratio = sar_;
    if (vi_.IsFieldBased() || vi_.IsTFF() || vi_.IsBFF()) {
      c->field_order = vi_.IsTFF() ? AV_FIELD_TT : AV_FIELD_BB;
      c->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
    }
    // The frames' colour, so that players read them back right; RGB is converted here with
    // BT.601 in limited range.
    ClipColour tags = colour_ ? *colour_ : ConventionalColour(vi_);
    if (vi_.IsRGB()) tags = YuvColour(colour::kSmpte170m, false);
    c->color_range = tags.full_range ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    c->colorspace = KnownOr(tags.matrix, AVCOL_SPC_UNSPECIFIED, AVCOL_SPC_NB);
    c->color_primaries = KnownOr(tags.primaries, AVCOL_PRI_UNSPECIFIED, AVCOL_PRI_NB);
    c->color_trc = KnownOr(tags.transfer, AVCOL_TRC_UNSPECIFIED, AVCOL_TRC_NB);
    if (!vi_.IsRGB()) c->chroma_sample_location = AVChromaLocation(tags.chroma_location);
    c->thread_count = CoreLimit();  // 0: as many as the encoder likes
    if (options_.keyint > 0) c->gop_size = options_.keyint;
    if (output_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* opts = nullptr;
    if (c->priv_data && av_opt_find(c->priv_data, "crf", nullptr, 0, 0)) {
      av_dict_set_int(&opts, "crf", options_.crf, 0);
      c->bit_rate = 0;  // constant quality (libvpx needs it said)
    } else {            // a fixed quantiser, about as good
      c->flags |= AV_CODEC_FLAG_QSCALE;
      c->global_quality = FF_QP2LAMBDA * std::clamp(options_.crf / 5, 2, 31);
    }
    if (c->priv_data && av_opt_find(c->priv_data, "preset", nullptr, 0, 0) &&
        !options_.preset.empty()) {
      av_dict_set(&opts, "preset", options_.preset.c_str(), 0);
    }
    if (std::strcmp(codec->name, "libx264") == 0 && c->field_order != AV_FIELD_UNKNOWN) {
      av_dict_set(&opts, "x264-params", c->field_order == AV_FIELD_TT ? "tff=1" : "bff=1", 0);
    }
    if (codec->id == AV_CODEC_ID_VP9 || codec->id == AV_CODEC_ID_VP8) {
      SetVpxSpeed(&opts, options_.preset);
    }
    const int err = avcodec_open2(c, codec, &opts);
    av_dict_free(&opts);
    if (err < 0) {
      Fail(std::string("cannot start the ") + codec->name + " encoder with crf " +
           std::to_string(options_.crf) + " and preset '" + options_.preset + "' (" +
           media::ErrorText(err) + ")");
    }
    encoder_cores_ = CoreLimit();  // all of them: the decoders decode on the frame workers
    media::CountEncoderCores(encoder_cores_);
    AVStream* st = avformat_new_stream(output_.get(), nullptr);
    if (!st) throw std::bad_alloc();
    avcodec_parameters_from_context(st->codecpar, c);
    st->time_base = c->time_base;
    st->avg_frame_rate = c->framerate;
    st->sample_aspect_ratio = c->sample_aspect_ratio;
    video_stream_ = st;
    format_ = c->pix_fmt;
    const media::Colour colour = media::SwsColour(tags);  // YUV frames keep their samples
    scaler_ = std::make_unique<media::ScalerPool>(media::AvPixelFormatOf(vi_.pixel_type), vi_.width,
                                                  vi_.height, colour, c->pix_fmt, vi_.width,
                                                  vi_.height, colour, media::kConvertFlags);
  }

  void OpenAudio(const AVCodec* codec) {
    const AVSampleFormat clip_format = media::AvSampleFormatOf(vi_.sample_type);
    if (clip_format == AV_SAMPLE_FMT_NONE) Fail("the clip's audio sample type is unknown");
    audio_.reset(avcodec_alloc_context3(codec));
    if (!audio_) throw std::bad_alloc();
    AVCodecContext* c = audio_.get();
    c->sample_fmt = PickSampleFormat(codec);
    c->sample_rate = PickSampleRate(codec, vi_.audio_samples_per_second);
    av_channel_layout_default(&c->ch_layout, vi_.nchannels);
    c->bit_rate = 64000 * std::min(vi_.nchannels, 6);
    c->time_base = AVRational{1, c->sample_rate};
    if (output_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int err = avcodec_open2(c, codec, nullptr);
    if (err < 0) {
      Fail(std::string("cannot start the ") + codec->name + " encoder (" + media::ErrorText(err) +
           ")");
    }
    encoder_cores_ = CoreLimit();  // all of them: the decoders decode on the frame workers
    media::CountEncoderCores(encoder_cores_);
    AVStream* st = avformat_new_stream(output_.get(), nullptr);
    if (!st) throw std::bad_alloc();
    avcodec_parameters_from_context(st->codecpar, c);
    st->time_base = c->time_base;
    audio_stream_ = st;

    SwrContext* raw = nullptr;
    AVChannelLayout in_layout{};
    av_channel_layout_default(&in_layout, vi_.nchannels);
    err = swr_alloc_set_opts2(&raw, &c->ch_layout, c->sample_fmt, c->sample_rate, &in_layout,
                              clip_format, vi_.audio_samples_per_second, 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    if (err < 0 || swr_init(raw) < 0) {
      swr_free(&raw);
      Fail(std::string("cannot convert the clip's audio for ") + codec->name);
    }
    resampler_.reset(raw);
    fifo_.reset(av_audio_fifo_alloc(c->sample_fmt, c->ch_layout.nb_channels, 4096));
    if (!fifo_) throw std::bad_alloc();
    frame_size_ = c->frame_size > 0 ? c->frame_size : 1024;
  }

  // The sound's thread: encodes the queued samples until Finish, then what the encoder holds.
  void EncodeSound() {
    try {
      for (;;) {
        std::vector<uint8_t> chunk;
        {
          std::unique_lock<std::mutex> lock(sound_mutex_);
          sound_changed_.wait(lock,
                              [&] { return !sound_queue_.empty() || sound_done_ || sound_stop_; });
          if (sound_stop_) return;
          if (sound_queue_.empty()) break;  // done
          chunk = std::move(sound_queue_.front());
          sound_queue_.pop_front();
        }
        sound_changed_.notify_all();
        EncodeSamples(chunk.data(), int64_t(chunk.size()) / vi_.BytesPerAudioSample());
        std::lock_guard<std::mutex> lock(sound_mutex_);
        sound_spare_.push_back(std::move(chunk));
      }
      EncodeSoundTail();
    } catch (...) {
      std::lock_guard<std::mutex> lock(sound_mutex_);
      sound_error_ = std::current_exception();
    }
    sound_changed_.notify_all();
  }

  // What the resampler and the encoder still hold, once the last samples are in.
  void EncodeSoundTail() {
    Resample(nullptr, 0);
    EncodeAudio(true);
    Send(audio_.get(), audio_stream_, nullptr);
  }

  void EncodeSamples(const uint8_t* in, int64_t count) {
    if (vi_.sample_type == SAMPLE_INT24) {  // widen to 32 bits for the resampler
      widened_.resize(size_t(count) * vi_.nchannels);
      for (size_t i = 0; i < widened_.size(); ++i) {
        const uint8_t* s = in + i * 3;
        widened_[i] = int32_t(uint32_t(s[0]) << 8 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 24);
      }
      in = reinterpret_cast<const uint8_t*>(widened_.data());
    }
    Resample(&in, int(count));
    EncodeAudio(false);
  }

  void StopSound() {
    if (!sound_thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(sound_mutex_);
      sound_stop_ = true;
    }
    sound_changed_.notify_all();
    sound_thread_.join();
  }

  // Converts count interleaved clip samples (or, with null, what the resampler still holds)
  // into the encoder's format and queues them.
  void Resample(const uint8_t** in, int count) {
    AVCodecContext* c = audio_.get();
    // An upper bound that includes what the resampler holds back from earlier calls, so the
    // conversion below cannot run out of room.
    const int room = swr_get_out_samples(resampler_.get(), count);
    if (room <= 0) return;
    uint8_t** planes = nullptr;
    if (av_samples_alloc_array_and_samples(&planes, nullptr, c->ch_layout.nb_channels, room,
                                           c->sample_fmt, 0) < 0) {
      throw std::bad_alloc();
    }
    const int got = swr_convert(resampler_.get(), planes, room, in, count);
    if (got > 0) av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(planes), got);
    // The samples of all channels are one allocation behind planes[0], and the pointer array is
    // another. Both are released before the error check, so a throw leaks neither.
    av_freep(&planes[0]);
    av_freep(&planes);
    if (got < 0) Fail("cannot convert the clip's audio (" + media::ErrorText(got) + ")");
  }

  void EncodeAudio(bool last) {
    AVCodecContext* c = audio_.get();
    for (;;) {
      const int queued = av_audio_fifo_size(fifo_.get());
      // Encoders with a fixed frame size want full frames until the end, so a remainder waits for
      // more audio. With 2500 samples queued and frames of 1024, two go out and 452 stay until the
      // last call.
      if (queued == 0 || (queued < frame_size_ && !last)) return;
      const int n = std::min(queued, frame_size_);
      FramePtr f = media::NewFrame();
      f->format = c->sample_fmt;
      f->sample_rate = c->sample_rate;
      av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
      const bool small_ok = (c->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
      // An encoder that cannot take a short last frame gets a full one: 452 samples followed by
      // 572 of silence.
      f->nb_samples = small_ok ? n : frame_size_;
      if (av_frame_get_buffer(f.get(), 0) < 0) throw std::bad_alloc();
      // Must come before the read, which overwrites only the first n samples.
      av_samples_set_silence(f->extended_data, 0, f->nb_samples, c->ch_layout.nb_channels,
                             c->sample_fmt);
      av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(f->extended_data), n);
      f->pts = audio_pts_;
      // Counts real samples at the encoder's rate, without the padding.
      audio_pts_ += n;
      Send(c, audio_stream_, f.get());
    }
  }

  // Sends a frame (or null to flush) and writes every packet that comes out.
  void Send(AVCodecContext* c, AVStream* st, const AVFrame* f) {
    int err = avcodec_send_frame(c, f);
    if (err < 0 && err != AVERROR_EOF) Fail("encoding failed (" + media::ErrorText(err) + ")");
    PacketPtr pkt = media::NewPacket();
    for (;;) {
      err = avcodec_receive_packet(c, pkt.get());
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return;
      if (err < 0) Fail("encoding failed (" + media::ErrorText(err) + ")");
      av_packet_rescale_ts(pkt.get(), c->time_base, st->time_base);
      pkt->stream_index = st->index;
      std::lock_guard<std::mutex> lock(mux_mutex_);  // the sound's thread writes too
      err = av_interleaved_write_frame(output_.get(), pkt.get());
      if (err < 0) Fail("cannot be written (" + media::ErrorText(err) + ")");
    }
  }

  std::string path_;
  EncodeOptions options_;
  bool replace_;
  VideoInfo vi_;
  int first_ = 0;
  std::unique_ptr<OutputFile> file_;
  std::string io_error_;
  AVRational sar_{1, 1};
  std::optional<ClipColour> colour_;
  std::unique_ptr<AVFormatContext, OutputDeleter> output_;
  CodecPtr video_, audio_;
  AVStream* video_stream_ = nullptr;
  AVPixelFormat format_ = AV_PIX_FMT_NONE;  // the encoder's, read by Prepare
  int encoder_cores_ = 0;                    // within a core limit, what its threads take
  FramePtr picture_;  // the frame handed to the encoder, lent the prepared buffer
  AVStream* audio_stream_ = nullptr;
  std::unique_ptr<media::ScalerPool> scaler_;
  media::ResamplerPtr resampler_;
  media::FifoPtr fifo_;
  int frame_size_ = 1024;
  int64_t audio_pts_ = 0;
  std::vector<int32_t> widened_;  // the sound's thread's

  static constexpr size_t kSoundAhead = 8;  // frames' samples queued for the sound's thread
  std::thread sound_thread_;
  std::mutex sound_mutex_;
  std::condition_variable sound_changed_;
  std::deque<std::vector<uint8_t>> sound_queue_;  // under sound_mutex_, as the rest
  std::vector<std::vector<uint8_t>> sound_spare_;
  bool sound_done_ = false, sound_stop_ = false;
  std::exception_ptr sound_error_;
  std::mutex mux_mutex_;  // around the muxer's writes
  std::mutex io_mutex_;   // around io_error_
};

}  // namespace

// Nothing is opened or checked here; a bad name, codec or size is reported by Begin.
std::unique_ptr<Sink> NewEncodedSink(const std::string& path, const EncodeOptions& options,
                                     bool replace) {
  return std::make_unique<EncodedSink>(path, options, replace);
}

}  // namespace qv::host
