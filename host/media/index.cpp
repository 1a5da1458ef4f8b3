#include "host/media/index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "host/core/environment.h"
#include "host/core/errors.h"
#include "host/core/input_open.h"
#include "host/media/decoder.h"

namespace qv::host::media {
namespace {

// The container a file's first bytes look like, or null.
const AVInputFormat* Probe(const std::string& path) {
  std::vector<uint8_t> head(4096 + AVPROBE_PADDING_SIZE, 0);
  struct stat st;
  std::string problem;
  const int fd = OpenRegularFile(path, &st, &problem);
  if (fd < 0) return nullptr;
  const ssize_t read = pread(fd, head.data(), 4096, 0);
  close(fd);
  const size_t got = read > 0 ? size_t(read) : 0;
  AVProbeData probe{};
  probe.filename = path.c_str();
  probe.buf = head.data();
  probe.buf_size = int(got);
  int score = 0;
  const AVInputFormat* format = av_probe_input_format2(&probe, 1, &score);
  return score >= AVPROBE_SCORE_EXTENSION ? format : nullptr;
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

// The sample type a decoded format is delivered in: 8 and 16-bit integers as 16 bits, 32 and
// 64-bit integers as 32 bits, anything else as float; *packed is its FFmpeg format.
int SampleTypeOf(AVSampleFormat format, AVSampleFormat* packed) {
  int type = SAMPLE_FLOAT;
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_S16: type = SAMPLE_INT16; break;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S64: type = SAMPLE_INT32; break;
    default: break;
  }
  *packed = AvSampleFormatOf(type);
  return type;
}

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

void BuildFrameOrder(MediaIndex* ix) {
  std::vector<VideoPacket>& packets = ix->packets;
  const size_t total = packets.size();
  bool have_pts = true, have_dts = true;
  std::vector<int> by_time;  // the shown packets, by the time they are shown
  for (size_t d = 0; d < total; ++d) {
    const VideoPacket& p = packets[d];
    if (!p.shown) continue;
    have_pts = have_pts && p.pts != AV_NOPTS_VALUE;
    have_dts = have_dts && p.dts != AV_NOPTS_VALUE;
    by_time.push_back(int(d));
  }
  if (!have_pts && have_dts) {
    for (VideoPacket& p : packets) p.pts = p.dts;
    have_pts = true;
  }
  ix->order_by_time = have_pts;
  const std::vector<int> in_decode_order = by_time;
  if (ix->order_by_time) {
    std::stable_sort(by_time.begin(), by_time.end(),
                     [&](int a, int b) { return packets[a].pts < packets[b].pts; });
    for (size_t i = 1; i < by_time.size(); ++i) {
      if (packets[by_time[i]].pts == packets[by_time[i - 1]].pts) ix->order_by_time = false;
    }
  }
  if (!ix->order_by_time) by_time = in_decode_order;
  const size_t n = by_time.size();
  ix->frame_pts.resize(n);
  ix->key_of_frame.resize(n);
  ix->decode_of_frame.resize(n);
  ix->frame_of_packet.assign(total, -1);
  for (size_t f = 0; f < n; ++f) {
    const int d = by_time[f];
    ix->decode_of_frame[f] = d;
    ix->frame_of_packet[d] = int(f);
    ix->frame_pts[f] = packets[d].pts;
  }
  // The key frame to start from for frame f: the last key packet, in decode order, at or
  // before f's packet and shown no later than f (a key packet that is decoded but not shown
  // counts: a cut file starts from one).
  ix->keys.clear();
  for (size_t d = 0; d < total; ++d) {
    if (packets[d].key) ix->keys.push_back(int(d));
  }
  for (size_t f = 0; f < n; ++f) {
    const int d = ix->decode_of_frame[f];
    auto it = std::upper_bound(ix->keys.begin(), ix->keys.end(), d);
    int key = 0;
    while (it != ix->keys.begin()) {
      --it;
      const VideoPacket& k = packets[*it];
      if (!ix->order_by_time || k.pts == AV_NOPTS_VALUE || k.pts <= ix->frame_pts[f]) {
        key = *it;
        break;
      }
    }
    ix->key_of_frame[f] = key;
  }
}

// Steady timestamps: the intervals between frames are one interval (within two ticks or
// 1 %), but for a few odd ones (a cut that ends on a frame whose neighbours it dropped).
void MeasureIntervals(MediaIndex* ix) {
  ix->constant_rate = true;
  const std::vector<int64_t>& pts = ix->frame_pts;
  if (!ix->order_by_time || pts.size() < 3) return;
  std::vector<int64_t> intervals;
  for (size_t f = 1; f < pts.size(); ++f) intervals.push_back(pts[f] - pts[f - 1]);
  std::vector<int64_t> sorted = intervals;
  std::sort(sorted.begin(), sorted.end());
  const int64_t typical = sorted[sorted.size() / 2];
  const int64_t slack = std::max<int64_t>(2, typical / 100);
  size_t odd = 0;
  ix->shortest_interval = ix->longest_interval = typical;
  for (const int64_t d : intervals) {
    if (std::abs(d - typical) <= slack) continue;
    ++odd;
    ix->shortest_interval = std::min(ix->shortest_interval, d);
    ix->longest_interval = std::max(ix->longest_interval, d);
  }
  ix->constant_rate = odd <= std::max<size_t>(2, intervals.size() / 100);
  if (ix->shortest_interval <= 0) ix->shortest_interval = 1;
}

void BuildAudioOrder(MediaIndex* ix) {
  ix->audio_by_time = true;
  for (size_t i = 0; i < ix->blocks.size(); ++i) {
    if (ix->blocks[i].pts == AV_NOPTS_VALUE ||
        (i > 0 && ix->blocks[i].pts <= ix->blocks[i - 1].pts)) {
      ix->audio_by_time = false;
    }
  }
}

// While the index is built, most of the video's bytes need not be read: an MP4 or MOV
// demuxer takes a packet's timestamps from the container's tables, and what it and FFmpeg's
// parser learn from the packet itself (whether it is a key frame) is in the NAL units up to
// the first slice's header, where the parser stops. So a read of a whole video sample
// straight into a packet reads those units and the head of that slice, and leaves the rest of
// the packet undone (its bytes stay as they were allocated; pages never written are never
// even mapped). Every other read, the sound's among them, is made. The input's own reading is
// put back, at the same position, when the index is done. The context's opaque stays FFmpeg's
// (other parts of it use it): the reads find this object as the one of their thread, which is
// building the index.
class SkippedVideoBytes;
thread_local SkippedVideoBytes* t_skipping = nullptr;

class SkippedVideoBytes {
 public:
  SkippedVideoBytes(AVFormatContext* input, int video, int sound) : pb_(input->pb) {
    if (!pb_ || video < 0 || !pb_->read_packet || !pb_->seek ||
        std::strncmp(input->iformat->name, "mov,", 4) != 0) {
      return;
    }
    const AVCodecParameters* par = input->streams[video]->codecpar;
    const uint8_t* extra = par->extradata;
    // The size of the NAL units' length fields, from the avcC or hvcC record.
    if (par->codec_id == AV_CODEC_ID_H264 && par->extradata_size >= 7 && extra[0] == 1) {
      length_bytes_ = (extra[4] & 3) + 1;
      hevc_ = false;
    } else if (par->codec_id == AV_CODEC_ID_HEVC && par->extradata_size >= 23 && extra[0] == 1) {
      length_bytes_ = (extra[21] & 3) + 1;
      hevc_ = true;
    } else {
      return;
    }
    if (length_bytes_ == 3) return;  // not a size the formats allow
    size_ = avio_size(pb_);
    if (size_ <= 0) return;
    Ranges(input->streams[video], &skip_);
    std::vector<std::pair<int64_t, int64_t>> keep;
    if (sound >= 0) Ranges(input->streams[sound], &keep);
    // A sample the video shares with the sound, or with another of its own (a made-up file),
    // is read.
    size_t k = 0;
    size_t out = 0;
    for (const auto& r : skip_) {
      while (k < keep.size() && keep[k].second <= r.first) ++k;
      if (k < keep.size() && keep[k].first < r.second) continue;
      if (out > 0 && r.first < skip_[out - 1].second) continue;
      skip_[out++] = r;
    }
    skip_.resize(out);
    if (skip_.empty()) return;
    read_ = pb_->read_packet;
    seek_ = pb_->seek;
    opaque_ = pb_->opaque;
    direct_ = pb_->direct;
    under_ = pb_->pos;
    outer_ = t_skipping;
    t_skipping = this;
    pb_->read_packet = Read;
    pb_->seek = Seek;
    pb_->direct = 1;  // reads go straight into the packets, a sample at a time
  }

  ~SkippedVideoBytes() {
    if (!read_) return;
    pb_->read_packet = read_;
    pb_->seek = seek_;
    pb_->direct = direct_;
    t_skipping = outer_;
    if (under_ != pb_->pos) seek_(opaque_, pb_->pos, SEEK_SET);
  }

  SkippedVideoBytes(const SkippedVideoBytes&) = delete;
  SkippedVideoBytes& operator=(const SkippedVideoBytes&) = delete;

 private:
  // The head of a slice that is read: its header, whatever it holds, is shorter.
  static constexpr int64_t kSliceHead = 4096;
  // Bytes of units before the first slice past which the whole sample is read.
  static constexpr int64_t kMaxLeading = 256 << 10;

  // The byte ranges of a stream's samples, by where they start.
  static void Ranges(AVStream* st, std::vector<std::pair<int64_t, int64_t>>* ranges) {
    const int n = avformat_index_get_entries_count(st);
    ranges->reserve(size_t(std::max(n, 0)));
    for (int i = 0; i < n; ++i) {
      const AVIndexEntry* e = avformat_index_get_entry(st, i);
      if (e && e->size > 0 && e->pos >= 0) ranges->emplace_back(e->pos, e->pos + e->size);
    }
    std::sort(ranges->begin(), ranges->end());
  }

  // Whether [pos, pos + size) is one whole video sample read into a packet.
  bool WholeSample(const uint8_t* buf, int64_t pos, int size) const {
    // Into the context's own buffer: read, so that what it keeps is the file's.
    if (buf >= pb_->buffer && buf < pb_->buffer + pb_->buffer_size) return false;
    if (size <= 0 || pos < 0 || pos + size > size_) return false;
    auto it = std::lower_bound(skip_.begin(), skip_.end(), std::make_pair(pos, int64_t(0)));
    return it != skip_.end() && it->first == pos && it->second == pos + size;
  }

  // Reads [from, to) of the file into buf (which holds the file from `pos`). False on an error.
  bool ReadReal(uint8_t* buf, int64_t pos, int64_t from, int64_t to) {
    if (under_ != from) {
      under_ = -1;
      if (seek_(opaque_, from, SEEK_SET) < 0) return false;
      under_ = from;
    }
    while (from < to) {
      const int got = read_(opaque_, buf + (from - pos), int(to - from));
      if (got <= 0) {
        under_ = -1;
        return false;
      }
      from += got;
      under_ = from;
    }
    return true;
  }

  // Reads a whole video sample's leading units and the head of its first slice. False when
  // the sample is to be read whole.
  bool ReadHead(uint8_t* buf, int64_t pos, int size) {
    int64_t have = 0;
    auto ensure = [&](int64_t upto) {
      upto = std::min<int64_t>(upto, size);
      if (upto <= have) return true;
      upto = std::min<int64_t>(std::max(upto, have + kSliceHead), size);
      if (!ReadReal(buf, pos, pos + have, pos + upto)) return false;
      have = upto;
      return true;
    };
    int64_t at = 0;
    while (at + length_bytes_ < size && at <= kMaxLeading) {
      if (!ensure(at + length_bytes_ + 1)) return false;
      int64_t length = 0;
      for (int i = 0; i < length_bytes_; ++i) length = length << 8 | buf[at + i];
      const int header = buf[at + length_bytes_];
      const int type = hevc_ ? (header >> 1) & 0x3f : header & 0x1f;
      const bool slice = hevc_ ? type <= 31 : (type >= 1 && type <= 5);
      if (length <= 0 || at + length_bytes_ + length > size) return false;
      if (slice) return ensure(at + length_bytes_ + std::min(length, kSliceHead));
      at += length_bytes_ + length;
    }
    return false;
  }

  static int Read(void* opaque, uint8_t* buf, int size) {
    SkippedVideoBytes* self = t_skipping;
    if (!self || opaque != self->opaque_) return AVERROR(EIO);
    const int64_t pos = self->pb_->pos;
    if (self->WholeSample(buf, pos, size)) {
      if (self->ReadHead(buf, pos, size)) return size;
      return self->ReadReal(buf, pos, pos, pos + size) ? size : AVERROR(EIO);
    }
    if (self->under_ != pos) {
      self->under_ = -1;
      const int64_t at = self->seek_(self->opaque_, pos, SEEK_SET);
      if (at < 0) return int(at);
    }
    const int got = self->read_(self->opaque_, buf, size);
    self->under_ = got >= 0 ? pos + got : -1;
    return got;
  }

  static int64_t Seek(void* opaque, int64_t offset, int whence) {
    SkippedVideoBytes* self = t_skipping;
    if (!self || opaque != self->opaque_) return AVERROR(EIO);
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE: return self->size_;
      case SEEK_SET: return offset;  // the next real read goes there first
      case SEEK_CUR: return self->pb_->pos + offset;
      case SEEK_END: return self->size_ + offset;
      default: return AVERROR(EINVAL);
    }
  }

  AVIOContext* pb_;
  int (*read_)(void*, uint8_t*, int) = nullptr;
  int64_t (*seek_)(void*, int64_t, int) = nullptr;
  void* opaque_ = nullptr;
  SkippedVideoBytes* outer_ = nullptr;
  int direct_ = 0;
  int length_bytes_ = 4;
  bool hevc_ = false;
  int64_t size_ = -1;
  int64_t under_ = -1;  // where the input's own reading is in the file (-1: not known)
  std::vector<std::pair<int64_t, int64_t>> skip_;  // the video samples, [start, end)
};

// The sound of a file with video is decoded on a thread of its own while the packets are
// read: the reader hands each sound packet over through a short queue, and the decoding
// (most of the index's work once the pictures' bytes are left unread) takes no time of its
// own. A file of sound alone is decoded as it is read.
class SoundDecoding {
 public:
  // decode(packet) sends a packet to the decoder and takes what comes out; decode(nullptr)
  // empties the decoder at the end.
  SoundDecoding(std::function<void(const AVPacket*)> decode, bool own_thread)
      : decode_(std::move(decode)) {
    if (own_thread) thread_ = std::thread([this] { Run(); });
  }

  ~SoundDecoding() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  SoundDecoding(const SoundDecoding&) = delete;
  SoundDecoding& operator=(const SoundDecoding&) = delete;

  // Takes the packet's data (the packet is left empty).
  void Send(AVPacket* pkt) {
    if (!thread_.joinable()) {
      decode_(pkt);
      av_packet_unref(pkt);
      return;
    }
    PacketPtr mine = NewPacket();
    av_packet_move_ref(mine.get(), pkt);
    batch_.push_back(std::move(mine));
    if (batch_.size() >= kBatch) Hand(false);
  }

  // Decodes what is left and empties the decoder; rethrows what the decoding threw.
  void Finish() {
    if (!thread_.joinable()) {
      decode_(nullptr);
      return;
    }
    Hand(true);
    thread_.join();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  using Batch = std::vector<PacketPtr>;
  static constexpr size_t kBatch = 32, kBatches = 4;  // packets a hand-over, hand-overs queued

  void Hand(bool last) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return queue_.size() < kBatches || failed_; });
      if (!failed_) queue_.push_back(std::move(batch_));
      done_ = last;
    }
    batch_.clear();
    changed_.notify_all();
  }

  void Run() {
    try {
      for (;;) {
        Batch batch;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          changed_.wait(lock, [&] { return !queue_.empty() || done_ || stop_; });
          if (stop_) return;
          if (queue_.empty()) break;  // done
          batch = std::move(queue_.front());
          queue_.pop_front();
        }
        changed_.notify_all();
        for (const PacketPtr& pkt : batch) decode_(pkt.get());
      }
      decode_(nullptr);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      error_ = std::current_exception();
      failed_ = true;
      queue_.clear();
    }
    changed_.notify_all();
  }

  std::function<void(const AVPacket*)> decode_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Batch batch_;                     // the reader's, not yet handed over
  std::deque<Batch> queue_;         // under mutex_
  bool done_ = false, stop_ = false, failed_ = false;  // under mutex_
  std::exception_ptr error_;        // set before failed_, read after the thread ends
  std::thread thread_;
};

// The samples a sound track's packets decode to, counted from the packets alone where the
// container and the codec say them exactly: PCM, AAC-LC, MP3 and MP2, AC-3 and Opus, in MP4 and
// MOV, Matroska and WebM, Ogg, MP3, WAVE and AC-3 files. Each packet's count comes from its
// codec's framing (and a PCM packet's size); the decoder's trimming is done as FFmpeg's
// decoders do it: the start skipped (an encoder's priming, an edit list's or a cut's lead, an
// Opus stream's pre-skip) and the end dropped as the packets' skip-samples data says, and the
// packets a cut marks as decoded only count towards the skip. The blocks made are the ones
// decoding gives (their timestamps as the decoder moves a trimmed block's). Anything else
// (a damaged packet, a packet without a timestamp, a codec whose packets do not say) leaves
// the count to the decoding.
class SampleCounter {
 public:
  // Whether the stream's packets can be counted.
  static bool Countable(const AVFormatContext* input, const AVStream* st) {
    static const char* const kContainers[] = {
        "mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "ogg", "mp3", "wav", "ac3", "eac3"};
    bool container = false;
    for (const char* name : kContainers) container |= std::strcmp(input->iformat->name, name) == 0;
    const AVCodecParameters* par = st->codecpar;
    if (!container || par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0 ||
        par->format == AV_SAMPLE_FMT_NONE || st->time_base.num <= 0 || st->time_base.den <= 0) {
      return false;
    }
    const AVCodecID id = par->codec_id;
    if (id == AV_CODEC_ID_AAC) return par->profile == FF_PROFILE_AAC_LOW && par->frame_size == 1024;
    if (id == AV_CODEC_ID_OPUS) return OpusPreSkip(par) >= 0 && par->sample_rate == 48000;
    if (id == AV_CODEC_ID_MP3 || id == AV_CODEC_ID_MP2 || id == AV_CODEC_ID_AC3) return true;
    const AVCodecDescriptor* d = avcodec_descriptor_get(id);
    return d && std::strncmp(d->name, "pcm_", 4) == 0 && av_get_bits_per_sample(id) > 0;
  }

  explicit SampleCounter(const AVStream* st)
      : par_(st->codecpar), tb_(st->time_base), skip_(std::max(OpusPreSkip(par_), 0)) {}

  // Adds the blocks a packet decodes to; false when the packet does not say how many samples
  // it holds.
  bool Add(const AVPacket* pkt, std::vector<AudioBlock>* blocks) {
    if (pkt->flags & AV_PKT_FLAG_CORRUPT) return false;
    if (pkt->pts == AV_NOPTS_VALUE || pkt->dts != pkt->pts) return false;
    const int64_t samples = SamplesOf(pkt);
    if (samples <= 0) return false;
    int64_t discard = 0;
    size_t size = 0;
    if (const uint8_t* side = av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &size);
        side && size >= 10) {
      skip_ = std::max<int64_t>(int32_t(ReadLe32(side)), 0);
      discard = ReadLe32(side + 4);
    }
    if (pkt->flags & AV_PKT_FLAG_DISCARD) {  // decoded for what follows, and dropped
      skip_ = std::max<int64_t>(skip_ - samples, 0);
      return true;
    }
    int64_t count = samples, pts = pkt->pts;
    if (skip_ > 0) {
      if (count <= skip_) {
        skip_ -= count;
        return true;
      }
      pts += av_rescale_q(skip_, AVRational{1, par_->sample_rate}, tb_);
      count -= skip_;
      skip_ = 0;
    }
    if (discard > 0 && discard <= count) count -= discard;
    if (count == 0) return true;
    const int64_t first = blocks->empty() ? 0 : blocks->back().first + blocks->back().count;
    blocks->push_back({pts, first, count});
    return true;
  }

 private:
  static uint32_t ReadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }

  // An Opus stream's pre-skip, which its decoder drops from the start, from its header; -1
  // for a stream of another codec or without the header.
  static int OpusPreSkip(const AVCodecParameters* par) {
    if (par->codec_id != AV_CODEC_ID_OPUS || par->extradata_size < 19 ||
        std::memcmp(par->extradata, "OpusHead", 8) != 0) {
      return -1;
    }
    return par->extradata[10] | par->extradata[11] << 8;
  }

  // An Opus packet's samples (at 48 kHz), from its first frame's table of contents.
  static int64_t OpusSamples(const AVPacket* pkt) {
    if (pkt->size < 1) return 0;
    const int toc = pkt->data[0], config = toc >> 3;
    static const int kSilk[] = {480, 960, 1920, 2880}, kHybrid[] = {480, 960},
                     kCelt[] = {120, 240, 480, 960};
    const int per_frame = config < 12   ? kSilk[config % 4]
                          : config < 16 ? kHybrid[config % 2]
                                        : kCelt[config % 4];
    int frames = 1;
    switch (toc & 3) {
      case 0: frames = 1; break;
      case 1:
      case 2: frames = 2; break;
      default:
        if (pkt->size < 2) return 0;
        frames = pkt->data[1] & 0x3f;
        break;
    }
    const int64_t samples = int64_t(per_frame) * frames;
    return samples <= 5760 ? samples : 0;  // at most 120 ms a packet
  }

  int64_t SamplesOf(const AVPacket* pkt) const {
    if (par_->codec_id == AV_CODEC_ID_OPUS) return OpusSamples(pkt);
    const int n = av_get_audio_frame_duration2(const_cast<AVCodecParameters*>(par_), pkt->size);
    if (n <= 0) return 0;
    // A PCM packet holds whole samples of every channel.
    const int bits = av_get_bits_per_sample(par_->codec_id);
    if (bits > 0 && int64_t(pkt->size) * 8 % (int64_t(bits) * par_->ch_layout.nb_channels) != 0) {
      return 0;
    }
    return n;
  }

  const AVCodecParameters* par_;
  AVRational tb_;
  int64_t skip_;  // samples the decoder still drops from the start
};

// A decoded sound track's blocks, one a decoded frame (the first of which gives the clip's sound
// format), and its samples while the track is short enough to keep.
class DecodedSound {
 public:
  DecodedSound(MediaIndex* ix, const AVStream* as, int channels)
      : ix_(ix), as_(as), channels_(channels) {}

  void Take(const AVFrame* frame) {
    MediaIndex& ix = *ix_;
    if (ix.blocks.empty()) {  // the first block decides the clip's audio format
      SetFormat(&ix, frame->sample_rate, frame->ch_layout, AVSampleFormat(frame->format),
                channels_);
      converter_.Setup(ix.packed_format, ix.audio_channels, ix.file_channels);
      // Room for the track as long as it says it is, so that it is not copied as it grows.
      const int64_t says = av_rescale_q(DeclaredDuration(as_), as_->time_base,
                                        AVRational{1, std::max(ix.audio_rate, 1)});
      const size_t bytes =
          size_t(std::max<int64_t>(says + ix.audio_rate, 0)) * size_t(converter_.BytesPerSample());
      if (bytes <= ResidentAudioLimit()) ix.resident.reserve(bytes);
    }
    if (ix.resident_audio && ix.resident.size() > ResidentAudioLimit()) {
      ix.resident_audio = false;  // too long to keep: decode it again when asked
      std::vector<uint8_t>().swap(ix.resident);
    }
    if (ix.resident_audio && !converter_.Append(frame, &ix.resident)) {
      ix.resident.resize(ix.resident.size() +
                         size_t(frame->nb_samples) * converter_.BytesPerSample());
    }
    ix.blocks.push_back({TimestampOf(frame), next_, frame->nb_samples});
    next_ += frame->nb_samples;
  }

  // The clip's sound format, from the track's decoded one.
  static void SetFormat(MediaIndex* ix, int rate, const AVChannelLayout& layout,
                        AVSampleFormat format, int channels) {
    ix->audio_rate = rate;
    ix->file_channels = layout.nb_channels;
    ix->audio_channels = channels > 0 ? channels : ix->file_channels;
    char text[128] = "";
    av_channel_layout_describe(&layout, text, sizeof text);
    ix->file_layout = text;
    ix->audio_sample_type = SampleTypeOf(format, &ix->packed_format);
  }

 private:
  MediaIndex* ix_;
  const AVStream* as_;
  int channels_;
  AudioConverter converter_;
  int64_t next_ = 0;
};

// The sound of an index whose blocks were counted: its format as the stream gives it, and its
// samples, when they are kept, decoded when first asked for.
void CountedSound(const AVStream* as, int channels, MediaIndex* ix) {
  const AVCodecParameters* par = as->codecpar;
  DecodedSound::SetFormat(ix, par->sample_rate, par->ch_layout, AVSampleFormat(par->format),
                          channels);
  const int64_t total = ix->blocks.empty() ? 0 : ix->blocks.back().first + ix->blocks.back().count;
  const size_t bytes = size_t(total) * size_t(av_get_bytes_per_sample(ix->packed_format)) *
                       size_t(ix->audio_channels);
  // As a decoded track is kept: while what it holds before its last block fits.
  const size_t last = ix->blocks.empty() ? 0
                                         : size_t(ix->blocks.back().count) *
                                               size_t(av_get_bytes_per_sample(ix->packed_format)) *
                                               size_t(ix->audio_channels);
  ix->resident_audio = ix->blocks.size() <= 1 || bytes - last <= ResidentAudioLimit();
  ix->resident_pending = ix->resident_audio;
}

// Decodes a track whose packets could not all be counted, reading the file again.
void DecodeSoundAgain(const std::string& path, int sound, int channels, MediaIndex* ix) {
  Reader reader;
  reader.Open(path, sound, 1);
  DecodedSound decoded(ix, reader.input->streams[sound], channels);
  while (reader.Next([](const AVPacket*) {})) {
    decoded.Take(reader.frame.get());
    av_frame_unref(reader.frame.get());
  }
}

}  // namespace

void FailFile(const std::string& path, const std::string& why) {
  throw IoError("FFmpegSource: '" + path + "' " + why);
}

namespace {

using IoOpen = int (*)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);

// FFmpeg's own way of opening what a demuxer asks for.
IoOpen DefaultIoOpen() {
  static const IoOpen open = [] {
    AVFormatContext* c = avformat_alloc_context();
    if (!c) throw std::bad_alloc();
    const IoOpen f = c->io_open;
    avformat_free_context(c);
    return f;
  }();
  return open;
}

// Why the last open on this thread was refused, for the message of the file that failed.
thread_local std::string t_refused;

int Refuse(const std::string& why, int err) {
  t_refused = why;
  return err;
}

constexpr char kConcatHeader[] = "ffconcat version 1.0";
constexpr int kMaxListDepth = 8;
constexpr off_t kMaxListBytes = off_t(16) << 20;

int CheckFile(const std::string& path, int fd, IScriptEnvironment* env, int depth);

// The files a concat list (open as fd) names, checked and noted as the demuxer will open them:
// its "file" lines, each name read with FFmpeg's own tokenizer and taken relative to the
// list's folder; a list inside a list too. The demuxer opens them itself, not through the
// context's io_open, so they are found here. 0, or an AVERROR with the reason kept.
int CheckConcatList(const std::string& path, int fd, const struct stat& st, IScriptEnvironment* env,
                    int depth) {
  if (depth > kMaxListDepth) return Refuse("names lists within lists too deep", AVERROR(ELOOP));
  if (st.st_size > kMaxListBytes) return Refuse("is a list too long", AVERROR(EFBIG));
  std::string text(size_t(st.st_size), '\0');
  if (pread(fd, text.data(), text.size(), 0) != ssize_t(text.size())) {
    return Refuse("cannot be read", AVERROR(EIO));
  }
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const char* cursor = line.c_str();
    cursor += std::strspn(cursor, " \t\r");
    const size_t keyword = std::strcspn(cursor, " \t\r");
    if (keyword != 4 || std::strncmp(cursor, "file", 4) != 0) continue;
    cursor += keyword;
    cursor += std::strspn(cursor, " \t\r");
    char* token = av_get_token(&cursor, " \t\r\n");
    if (!token) throw std::bad_alloc();
    std::string name = token;
    av_free(token);
    const char* protocol = avio_find_protocol_name(name.c_str());
    if (!protocol || std::strcmp(protocol, "file") != 0) {
      return Refuse("names '" + name + "', which is not a file", AVERROR(EPERM));
    }
    if (name.compare(0, 5, "file:") == 0) name.erase(0, 5);
    if (name.empty()) continue;
    if (name[0] != '/') name = (std::filesystem::path(path).parent_path() / name).string();
    struct stat listed {};
    std::string problem;
    const int listed_fd = OpenRegularFile(name, &listed, &problem);
    if (listed_fd < 0) return Refuse("names '" + name + "': " + problem, AVERROR(EINVAL));
    const int err = CheckFile(name, listed_fd, env, depth + 1);
    close(listed_fd);
    if (err < 0) return err;
  }
  return 0;
}

// Notes the regular file open as fd as an input, and checks what it names if it is a list.
int CheckFile(const std::string& path, int fd, IScriptEnvironment* env, int depth) {
  if (env) NoteInputFile(env, path, fd);
  char head[sizeof kConcatHeader - 1];
  struct stat st {};
  if (pread(fd, head, sizeof head, 0) == ssize_t(sizeof head) &&
      std::memcmp(head, kConcatHeader, sizeof head) == 0 && fstat(fd, &st) == 0) {
    return CheckConcatList(path, fd, st, env, depth);
  }
  return 0;
}

// Every file a demuxer opens through the context, the one named and those a playlist in it
// names (HLS, DASH): a regular file through the file protocol, nothing else (a playlist naming
// a URL, a FIFO or a device is refused, not waited on), noted as an input of the script whose
// environment is the context's opaque (nested contexts share it). The file is opened again
// through /proc as the one that was checked, whatever its path names by then.
int OpenListedFile(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                   AVDictionary** options) {
  const char* protocol = avio_find_protocol_name(url);
  if (!protocol || std::strcmp(protocol, "file") != 0 || (flags & AVIO_FLAG_WRITE)) {
    return Refuse(std::string("names '") + url + "', which is not a file", AVERROR(EPERM));
  }
  const std::string path = std::strncmp(url, "file:", 5) == 0 ? url + 5 : url;
  struct stat st {};
  std::string problem;
  const int fd = OpenRegularFile(path, &st, &problem);
  if (fd < 0) {
    return Refuse("names '" + path + "': " + problem,
                  st.st_mode != 0 ? AVERROR(EINVAL) : AVERROR(ENOENT));
  }
  int err = CheckFile(path, fd, static_cast<IScriptEnvironment*>(s->opaque), 0);
  if (err >= 0) {
    const std::string same = "file:/proc/self/fd/" + std::to_string(fd);
    err = DefaultIoOpen()(s, pb, same.c_str(), flags, options);
  }
  close(fd);
  return err;
}

}  // namespace

InputPtr OpenInput(const std::string& path, IScriptEnvironment* env) {
  // Through the file protocol whatever the name looks like ("take:1.mp4" is no protocol,
  // "pipe:0" no standard input), and a name with % in it is no picture sequence.
  const std::string url = "file:" + path;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "pattern_type", "none", 0);
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) throw std::bad_alloc();
  DefaultIoOpen();
  raw->io_open = OpenListedFile;
  raw->opaque = env;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  t_refused.clear();
  const int err = avformat_open_input(&raw, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (err < 0 && !t_refused.empty()) FailFile(path, t_refused);
  if (err < 0) {
    if (const AVInputFormat* looks = Probe(path)) {
      FailFile(path, std::string("looks like ") + looks->long_name +
                         " but cannot be read: it is cut short or damaged (" + ErrorText(err) +
                         ")");
    }
    FailFile(path, "is not a media file FFmpeg can read (" + ErrorText(err) + ")");
  }
  InputPtr input(raw);
  t_refused.clear();
  const int info = avformat_find_stream_info(raw, nullptr);
  if (info < 0 && !t_refused.empty()) FailFile(path, t_refused);
  if (info < 0) FailFile(path, "cannot be read (" + ErrorText(info) + ")");
  return input;
}

CodecPtr OpenDecoder(const std::string& path, const AVStream* st, int threads) {
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) {
    FailFile(path, std::string("uses a codec this FFmpeg cannot decode (") +
                       avcodec_get_name(st->codecpar->codec_id) + ")");
  }
  CodecPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) throw std::bad_alloc();
  int err = avcodec_parameters_to_context(ctx.get(), st->codecpar);
  if (err >= 0) {
    ctx->pkt_timebase = st->time_base;
    if (threads != 1 && kDecoderThreads) {
      ctx->thread_count = threads;
      ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    }
    err = avcodec_open2(ctx.get(), codec, nullptr);
  }
  if (err < 0) FailFile(path, "cannot be decoded (" + ErrorText(err) + ")");
  return ctx;
}

int64_t TimestampOf(const AVFrame* f) {
  return f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
}

void AudioConverter::Setup(AVSampleFormat out, int channels, int in_channels) {
  out_ = out;
  channels_ = channels;
  in_channels_ = in_channels;
  bytes_ = av_get_bytes_per_sample(out) * channels;
}

bool AudioConverter::Append(const AVFrame* f, std::vector<uint8_t>* to) {
  if (f->ch_layout.nb_channels != in_channels_) return false;
  if (!swr_ || format_ != f->format || rate_ != f->sample_rate) {
    SwrContext* raw = nullptr;
    AVChannelLayout out_layout{}, in_layout{};
    av_channel_layout_default(&out_layout, channels_);
    // Channels in no named order are taken in the usual one for their number, as ffmpeg
    // guesses them.
    if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_default(&in_layout, in_channels_);
    } else {
      av_channel_layout_copy(&in_layout, &f->ch_layout);
    }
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

int MediaIndex::FrameOfTimestamp(int64_t ts) const {
  auto it = std::lower_bound(frame_pts.begin(), frame_pts.end(), ts);
  if (it == frame_pts.end() || *it != ts) return -1;
  return int(it - frame_pts.begin());
}

int MediaIndex::KeyFor(int n, int attempt) const {
  const int key = key_of_frame[n];
  const auto it = std::lower_bound(keys.begin(), keys.end(), key);
  if (it == keys.end() || *it != key) return 0;
  const ptrdiff_t at = (it - keys.begin()) - attempt;
  return at <= 0 ? 0 : keys[size_t(at)];
}

int MediaIndex::BlockOf(int64_t pos) const {
  auto it = std::upper_bound(blocks.begin(), blocks.end(), pos,
                             [](int64_t p, const AudioBlock& b) { return p < b.first; });
  return it == blocks.begin() ? 0 : int(it - blocks.begin()) - 1;
}

int MediaIndex::BlockOfTimestamp(int64_t ts) const {
  auto it = std::lower_bound(blocks.begin(), blocks.end(), ts,
                             [](const AudioBlock& b, int64_t t) { return b.pts < t; });
  return it != blocks.end() && it->pts == ts ? int(it - blocks.begin()) : -1;
}

MediaIndex BuildIndex(const std::string& path, AVFormatContext* input, int video, int sound,
                      int channels, IndexReading reading, SoundCounting counting) {
  MediaIndex ix;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    input->streams[i]->discard =
        (int(i) == video || int(i) == sound) ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  }
  CodecPtr audio_codec;
  if (sound >= 0) {
    try {
      audio_codec = OpenDecoder(path, input->streams[sound], 1);
    } catch (const IoError&) {
      if (video < 0) throw;  // a sound-only file whose sound does not decode is no clip
      sound = -1;            // audio FFmpeg cannot decode: the clip has video only
    }
  }
  const int64_t declared_frames = video >= 0 ? input->streams[video]->nb_frames : 0;
  PacketPtr pkt = NewPacket();
  FramePtr frame = NewFrame();
  bool damaged = false;
  int64_t video_start = INT64_MAX, video_end = INT64_MIN;
  int64_t shown = 0;
  // The sound's samples counted from its packets where they say them; else decoded.
  std::optional<SampleCounter> counter;
  if (audio_codec && counting == SoundCounting::kFromPackets &&
      SampleCounter::Countable(input, input->streams[sound])) {
    counter.emplace(input->streams[sound]);
  }
  std::optional<DecodedSound> decoded;
  std::optional<SoundDecoding> sound_decoding;
  if (audio_codec && !counter) {
    decoded.emplace(&ix, input->streams[sound], channels);
    sound_decoding.emplace(
        [&decoded, &audio_codec, &frame](const AVPacket* p) {
          if (avcodec_send_packet(audio_codec.get(), p) < 0 && p) return;
          while (avcodec_receive_frame(audio_codec.get(), frame.get()) >= 0) {
            decoded->Take(frame.get());
            av_frame_unref(frame.get());
          }
        },
        video >= 0);
  }
  int err = 0;
  bool short_last = false;
  std::optional<SkippedVideoBytes> skipped;
  if (reading == IndexReading::kSkipVideoBytes) skipped.emplace(input, video, sound);
  while ((err = av_read_frame(input, pkt.get())) >= 0) {
    // A sound file's last packet may be short (the reader marks it damaged): a WAVE written
    // as it streamed ends where it ends, and one cut short of its declared length is found
    // by its length below.
    if (short_last) damaged = true;
    short_last = false;
    if (pkt->flags & AV_PKT_FLAG_CORRUPT) {
      if (video >= 0) {
        damaged = true;
      } else {
        short_last = true;
      }
    }
    if (video >= 0 && pkt->stream_index == video) {
      VideoPacket p;
      p.pts = pkt->pts;
      p.dts = pkt->dts;
      p.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
      // A packet the container marks as decoded but not shown (before the start of an edit
      // list: a cut file) is no frame of the clip, but may be where decoding starts.
      p.shown = !(pkt->flags & AV_PKT_FLAG_DISCARD);
      ix.packets.push_back(p);
      if (p.shown) {
        ++shown;
        if (pkt->pts != AV_NOPTS_VALUE) {
          video_start = std::min(video_start, pkt->pts);
          video_end = std::max(video_end, pkt->pts + std::max<int64_t>(pkt->duration, 0));
        }
      }
    } else if (pkt->stream_index == sound) {
      if (ix.first_audio_ts == AV_NOPTS_VALUE) {
        ix.first_audio_ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
      }
      if (counter && !counter->Add(pkt.get(), &ix.blocks)) counter.reset();  // decoded below
      if (sound_decoding) sound_decoding->Send(pkt.get());
    }
    av_packet_unref(pkt.get());
  }
  if (err != AVERROR_EOF || (input->pb && input->pb->error < 0)) damaged = true;
  skipped.reset();
  if (sound_decoding) sound_decoding->Finish();
  if (declared_frames > 0 && int64_t(ix.packets.size()) < declared_frames) damaged = true;
  // Containers that do not count their frames may still say how long the stream is.
  const AVStream* vs = video >= 0 ? input->streams[video] : nullptr;
  const int64_t declared = vs ? DeclaredDuration(vs) : 0;
  if (declared > 0 && video_end > video_start && !ix.packets.empty()) {
    // Some containers declare the stream's end time rather than its length.
    const double origin =
        input->start_time != AV_NOPTS_VALUE ? double(input->start_time) / AV_TIME_BASE : 0.0;
    const double have = std::max(double(video_end - video_start) * av_q2d(vs->time_base),
                                 double(video_end) * av_q2d(vs->time_base) - origin);
    const double want = double(declared) * av_q2d(vs->time_base);
    const double period = have / double(shown);
    if (want - have > std::max(2 * period, want * 0.02)) damaged = true;
  }
  if (damaged) FailFile(path, "is cut short or damaged (" + ErrorText(err) + ")");
  if (counter) {
    CountedSound(input->streams[sound], channels, &ix);
  } else if (audio_codec && !decoded) {  // packets that did not say their samples
    ix.blocks.clear();
    DecodeSoundAgain(path, sound, channels, &ix);
  }
  const int64_t next_sample =
      ix.blocks.empty() ? 0 : ix.blocks.back().first + ix.blocks.back().count;
  if (vs && shown == 0) FailFile(path, "has a video stream without frames");
  if (!vs && ix.blocks.empty()) FailFile(path, "has a sound stream without samples");
  if (!vs && input->duration_estimation_method == AVFMT_DURATION_FROM_STREAM) {
    // A sound file that says how long it is (an MP3's Xing header, FLAC's stream info, a
    // WAVE's data size, an MP4's track) and decodes to clearly less was cut short.
    const AVStream* as = input->streams[sound];
    const int64_t says =
        av_rescale_q(DeclaredDuration(as), as->time_base, AVRational{1, ix.audio_rate});
    int64_t largest = 0;
    for (const AudioBlock& b : ix.blocks) largest = std::max(largest, b.count);
    if (says - next_sample > std::max(2 * largest, says / 50)) {
      FailFile(path, "is cut short or damaged: it holds " + std::to_string(next_sample) +
                         " of its " + std::to_string(says) + " samples");
    }
  }
  BuildFrameOrder(&ix);
  MeasureIntervals(&ix);
  BuildAudioOrder(&ix);
  if (vs) ix.video_tb = vs->time_base;
  if (video_end > video_start) ix.video_end = video_end;
  if (sound >= 0) {
    ix.audio_tb = input->streams[sound]->time_base;
    ix.audio_declared = DeclaredDuration(input->streams[sound]);
  }
  if (!ix.blocks.empty()) ix.audio_stream = sound;
  return ix;
}

void DecodeResidentSound(const std::string& path, MediaIndex* ix) {
  if (!ix->resident_pending) return;
  Reader reader;
  reader.Open(path, ix->audio_stream, 1);
  AudioConverter converter;
  converter.Setup(ix->packed_format, ix->audio_channels, ix->file_channels);
  const int64_t total = ix->blocks.empty() ? 0 : ix->blocks.back().first + ix->blocks.back().count;
  const size_t bytes = size_t(total) * size_t(converter.BytesPerSample());
  std::vector<uint8_t> samples;
  samples.reserve(bytes);
  while (reader.Next([](const AVPacket*) {})) {
    const AVFrame* f = reader.frame.get();
    if (!converter.Append(f, &samples)) {
      samples.resize(samples.size() + size_t(f->nb_samples) * converter.BytesPerSample());
    }
    av_frame_unref(reader.frame.get());
    if (samples.size() >= bytes) break;
  }
  samples.resize(bytes);  // a packet that did not decode leaves silence at the end
  ix->resident = std::move(samples);
  ix->resident_pending = false;
}

}  // namespace qv::host::media
