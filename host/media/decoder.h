// Decoding at a position: a demuxer and decoder for one stream (Reader), the video decoder
// that brings out frame n by seeking to its key frame and decoding forward, matching the
// decoder's output to the index by timestamp, and the audio decoder that does the same for
// blocks of samples, a few blocks early so that the decoder has settled.
#pragma once

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/media/cache.h"
#include "host/media/index.h"

namespace qv::host::media {

// One demuxer and decoder for one stream.
struct Reader {
  InputPtr input;
  CodecPtr codec;
  int stream = -1;
  PacketPtr packet = NewPacket();
  FramePtr frame = NewFrame();
  bool draining = false;  // the demuxer is at its end; the decoder is being emptied
  bool finished = false;  // nothing more will come out until the next seek

  // Opens the file anew for this stream.
  void Open(const std::string& path, int stream_index, int threads);
  // Takes an input that is already open.
  void Adopt(const std::string& path, InputPtr opened, int stream_index, int threads);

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
  bool Seek(int64_t ts);
};

// Video frames from one read position. Not thread-safe: one caller at a time.
class VideoDecoder {
 public:
  // `opened` may be the input the index was built from (or null to open the file anew);
  // threads as OpenDecoder takes them.
  VideoDecoder(const std::string& path, const MediaIndex& index, int stream, InputPtr opened,
               int threads);

  // Whether frame n is reached by decoding on from where this decoder is.
  bool Reaches(int n) const;
  // The last frame this decoder brought out, or -1.
  int Position() const { return positioned_ ? last_frame_ : -1; }

  // Frame n's picture, decoding (and seeking if it must); the frames decoded on the way from
  // keep_from on go into the cache, n as handed out unless it is only made ahead of a request,
  // and every one is counted in *decoded. Null when n cannot be decoded, or when made ahead and
  // (*ahead)() says to stop before it came out.
  FramePtr Decode(int n, FrameCache& cache, std::atomic<uint64_t>* decoded, int keep_from = INT_MIN,
                  const std::function<bool()>* ahead = nullptr);

 private:
  bool Seek(int n, int attempt);
  void NotePacket(const AVPacket* pkt);

  const std::string& path_;
  const MediaIndex& ix_;
  const int threads_;
  Reader reader_;
  bool positioned_ = false;
  int64_t accept_from_pts_ = AV_NOPTS_VALUE;
  int fed_packet_ = -1, last_frame_ = -1, ordinal_ = 0;
};

// Video decoders of one file, one for each independent read position (a file used by several
// filters at different places), up to a limit: a request goes to the decoder that reaches it
// by decoding on, waits for one about to, or takes a new decoder, or else the one used least
// recently. Thread-safe; decoders work at once on different positions.
//
// The decoders of every pool share one budget: a decoder is opened when a frame is first asked
// for, and an idle one (of any file, least recently used first) is closed when a new one would
// take the decoders' threads or pictures past the budget, or when frame memory runs short; the
// next request reopens it and seeks, as after any jump. A file whose frames are not asked for
// thus holds no decoder, and many files cost what the few in use cost.
class DecoderPool {
 public:
  // `picture_bytes`: the bytes of one decoded picture, which the decoders' memory is reckoned
  // in.
  DecoderPool(const std::string& path, const MediaIndex& index, int stream, InputPtr opened,
              size_t limit, int64_t picture_bytes = 0);
  ~DecoderPool();

  // Frame n's picture, from the cache or decoded (what is decoded on the way goes into the
  // cache). Null when n cannot be decoded.
  FramePtr Frame(int n, FrameCache& cache);
  // Frame n's picture for a frame made ahead of a viewer (under a ReadAheadScope), and then the
  // frames beyond it, in the direction Frame's frames were last asked for, into the cache: on, a
  // fifth of what the cache holds; back, once fewer than that are held before n, half of what it
  // holds, decoded from their key frame in one pass. What the cache holds is counted within this
  // file's share of all caches' bound, beside the other files decoding. Stops when go_on() says.
  FramePtr Ahead(int n, FrameCache& cache, const std::function<bool()>& go_on);

  size_t Decoders();  // how many are open
  // Pictures the decoders have brought out so far (what the file's decoding has cost).
  uint64_t Decoded() const { return decoded_.load(); }
  // Decoders opened so far, reopened ones included.
  uint64_t Opened() const { return opened_count_.load(); }

  // Every pool's open decoders and their decoding threads, in this process.
  static size_t OpenDecoders();
  // The files (pools) with a decoder open.
  static size_t FilesDecoding();
  static int OpenThreads();
  // Closes every idle decoder of every pool (as frame memory running short does).
  static void ParkIdle();

 private:
  struct Slot {
    std::unique_ptr<VideoDecoder> decoder;
    bool busy = false;
    bool ahead = false;          // busy reading ahead of a viewer, which stops for a request
    int from = -1, target = -1;  // while busy: frames after `from` up to `target` come out
    uint64_t used = 0;           // on the clock of all pools
    int threads = 0;             // the decoder's threads and pictures, as the budget counts them
    int64_t bytes = 0;
  };
  friend struct DecoderBudget;
  // What `count` makes of each pool's slots, summed over every pool, each under its lock.
  static int64_t SumOverPools(
      const std::function<int64_t(const std::vector<std::unique_ptr<Slot>>&)>& count);
  Slot* Choose(int n, std::unique_lock<std::mutex>& lock, bool* fresh);
  // Within a core limit: opens the decoder of a busy slot again with its share of the cores
  // when its threads are far from it.
  void Rebalance(Slot* slot);
  // Frame, keeping what is decoded from keep_from on, for a request or ahead of one (until
  // (*ahead)() says to stop).
  FramePtr Obtain(int n, FrameCache& cache, int keep_from, const std::function<bool()>* ahead);
  // Opens the decoder of a new slot (busy, in slots_) within the budget.
  void OpenSlot(Slot* slot, InputPtr opened, int threads);
  // Takes an idle slot's decoder into `closed` and the slot out of the pool.
  void CloseLocked(const Slot* slot, std::vector<std::unique_ptr<VideoDecoder>>* closed);

  const std::string& path_;
  const MediaIndex& ix_;
  const int stream_;
  const size_t limit_;
  const int64_t picture_bytes_;
  InputPtr opened_;  // for the first decoder
  std::atomic<uint64_t> opened_count_{0};
  std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::atomic<uint64_t> decoded_{0};
  std::atomic<int> last_asked_{-1};  // by Frame
  std::atomic<int> direction_{1};    // of the frames asked for by Frame: 1 on, -1 back
};

// While one lives on a thread, the frames that thread asks of the file sources are made ahead of
// a viewer (a preview's next frames in the direction it goes): each source reads on beyond them
// into its cache (DecoderPool::Ahead) for as long as go_on() says, false once the viewer's own
// request waits. Scopes do not nest.
class ReadAheadScope {
 public:
  explicit ReadAheadScope(std::function<bool()> go_on);
  ~ReadAheadScope();
  ReadAheadScope(const ReadAheadScope&) = delete;
  ReadAheadScope& operator=(const ReadAheadScope&) = delete;
  // The calling thread's scope's go_on, or null outside one.
  static const std::function<bool()>* Current();

 private:
  std::function<bool()> go_on_;
};

// Audio samples of the track decoded again as they are asked for (when the track is too long
// to keep in memory). Not thread-safe: one caller at a time.
class AudioDecoder {
 public:
  AudioDecoder(const std::string& path, const MediaIndex& index, int bytes_per_sample);

  // Track samples [pos, end) into out (which starts at track sample `start`); what does not
  // decode stays as it is (silence).
  void Read(uint8_t* out, int64_t start, int64_t pos, int64_t end);

 private:
  void Seek(int64_t pos);
  bool DecodeBlock();
  void Append(int64_t first, const AVFrame* f);

  const std::string& path_;
  const MediaIndex& ix_;
  const int bps_;
  Reader reader_;
  bool positioned_ = false;
  int accept_block_ = 0, ordinal_ = 0;
  AudioConverter converter_;
  std::vector<uint8_t> buffered_;
  int64_t buffer_first_ = 0, buffer_count_ = 0;
};

}  // namespace qv::host::media
