#include "host/media/decoder.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "host/core/frame.h"
#include "host/core/limits.h"

namespace qv::host::media {
namespace {

constexpr int kAudioPreroll = 4;     // blocks decoded and dropped before the wanted one
constexpr int kForwardFrames = 32;   // decode on rather than seek when this close ahead
constexpr int kMaxSeekAttempts = 4;  // earlier key frames tried before starting over
// Within a core limit a decoder whose threads are not its share of the cores (decoders came or
// went since it was opened) is opened again with its share when a frame this few packets
// after a key frame is asked for: the frames decoded again are few.
constexpr int kCheapReopen = 4;

}  // namespace

void Reader::Open(const std::string& path, int stream_index, int threads) {
  Adopt(path, OpenInput(path), stream_index, threads);
}

void Reader::Adopt(const std::string& path, InputPtr opened, int stream_index, int threads) {
  input = std::move(opened);
  stream = stream_index;
  if (stream >= int(input->nb_streams)) FailFile(path, "changed while it was open");
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    input->streams[i]->discard = int(i) == stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  }
  codec = OpenDecoder(path, input->streams[stream], threads);
  draining = finished = false;
}

bool Reader::Seek(int64_t ts) {
  const int err = av_seek_frame(input.get(), stream, ts, AVSEEK_FLAG_BACKWARD);
  avcodec_flush_buffers(codec.get());
  draining = finished = false;
  return err >= 0;
}

// ---- Video -------------------------------------------------------------------------------

VideoDecoder::VideoDecoder(const std::string& path, const MediaIndex& index, int stream,
                           InputPtr opened, int threads)
    : path_(path), ix_(index), threads_(threads) {
  if (opened) {
    reader_.Adopt(path, std::move(opened), stream, threads);
  } else {
    reader_.Open(path, stream, threads);
  }
}

bool VideoDecoder::Reaches(int n) const {
  return positioned_ && !reader_.finished && n > last_frame_ &&
         (ix_.key_of_frame[n] <= fed_packet_ || n - last_frame_ <= kForwardFrames);
}

// Positions the reader so that decoding forward from it yields frame n. attempt 0 uses n's
// own key frame, later attempts earlier ones; once that is the first packet, the file is
// opened anew (some demuxers, image2 among them, cannot seek back to their start). True
// when it was.
bool VideoDecoder::Seek(int n, int attempt) {
  int key = ix_.KeyFor(n, attempt);
  if (!ix_.order_by_time || attempt >= kMaxSeekAttempts) key = 0;
  bool ok = false;
  if (key > 0 || attempt == 0) {
    // By the key frame's presentation time: demuxers that index by decoding time land on it
    // from there as well, and MP4's, which goes by presentation time, would land a key frame
    // early from its decoding time.
    const VideoPacket& p = ix_.packets[key];
    const int64_t ts = p.pts != AV_NOPTS_VALUE ? p.pts : p.dts;
    ok = ts != AV_NOPTS_VALUE && reader_.Seek(ts);
    if (!ok && key == 0) {
      ok = av_seek_frame(reader_.input.get(), -1, 0, AVSEEK_FLAG_BYTE) >= 0;
      avcodec_flush_buffers(reader_.codec.get());
      reader_.draining = reader_.finished = false;
    }
  }
  if (!ok) {  // start again from the top
    reader_.Open(path_, reader_.stream, threads_);
    key = 0;
  }
  accept_from_pts_ = ix_.order_by_time ? ix_.packets[key].pts : AV_NOPTS_VALUE;
  fed_packet_ = -1;
  last_frame_ = -1;
  ordinal_ = 0;
  positioned_ = true;
  return !ok;
}

void VideoDecoder::NotePacket(const AVPacket* pkt) {
  if (ix_.order_by_time && pkt->pts != AV_NOPTS_VALUE) {
    const int f = ix_.FrameOfTimestamp(pkt->pts);
    if (f >= 0) fed_packet_ = std::max(fed_packet_, ix_.decode_of_frame[f]);
  } else if (!ix_.order_by_time) {
    ++fed_packet_;
  }
}

FramePtr VideoDecoder::Decode(int n, FrameCache& cache, std::atomic<uint64_t>* decoded,
                              int keep_from, const std::function<bool()>* ahead) {
  const bool on = Reaches(n);
  int attempt = on ? -1 : 0;
  bool from_top = !on && Seek(n, 0);
  for (;;) {
    while (reader_.Next([&](const AVPacket* pkt) { NotePacket(pkt); })) {
      AVFrame* f = reader_.frame.get();
      decoded->fetch_add(1, std::memory_order_relaxed);
      int number;
      if (ix_.order_by_time) {
        const int64_t ts = TimestampOf(f);
        number = ts != AV_NOPTS_VALUE && ts >= accept_from_pts_ ? ix_.FrameOfTimestamp(ts) : -1;
      } else {
        number = ordinal_++;
      }
      FramePtr wanted;
      if (number >= 0 && number < ix_.frames()) {
        if (number >= keep_from) cache.Put(number, f, number == n && !ahead);
        last_frame_ = number;
        if (number == n) {
          wanted.reset(av_frame_clone(f));
          if (!wanted) throw std::bad_alloc();
        }
      }
      av_frame_unref(f);
      if (wanted) return wanted;
      if (number > n) break;
      if (ahead && !(*ahead)()) return nullptr;  // stays where it is, to decode on from there
    }
    // n did not come out: the seek landed after it, or its picture cannot be decoded.
    if (attempt >= kMaxSeekAttempts || from_top) break;
    ++attempt;
    from_top = Seek(n, attempt);
  }
  positioned_ = false;
  return nullptr;
}

namespace {
std::atomic<int> g_decoder_threads{0};
std::atomic<int> g_encoder_cores{0};
}  // namespace

void CountEncoderCores(int cores) {
  g_encoder_cores.fetch_add(cores);
}

int DecoderThreads() {
  const int threads = g_decoder_threads.load();
  // Within a core limit a decoder takes at most the cores there are (1: the caller's thread).
  return threads == 0 && CoreLimit() > 0 ? CoreLimit() : threads;
}
void SetDecoderThreads(int threads) {
  g_decoder_threads.store(threads);
}

// ---- Several read positions ------------------------------------------------------------

namespace {
int AutoThreads() {
  // What FFmpeg takes for 0: a thread for each core and one more, at most 16.
  return std::min(16, UsableCores() + 1);
}
}  // namespace

// The budget every pool's decoders share, and the pools it reaches. Its lock is taken before a
// pool's; a pool never takes it while holding its own.
struct DecoderBudget final : FrameReclaimer {
  // Pictures a decoder holds besides those of its threads (references, delay).
  static constexpr int kHeldPictures = 8;
  // Pictures brought out by all decoders after which an idle one no longer counts as in use
  // (one in use is asked for again well before), and after which it is closed in any case (a
  // file whose frames are no longer asked for holds no decoder).
  static constexpr uint64_t kRecent = 16;
  static constexpr uint64_t kIdle = 128;
  // Every this many pictures, the idle decoders are looked for.
  static constexpr uint64_t kLookEvery = 4;

  DecoderBudget() { AddFrameReclaimer(this, kDear); }
  static DecoderBudget& Get() {
    static auto* budget = new DecoderBudget;  // lives to the end of the process
    return *budget;
  }

  // Within a core limit the decoders share the cores the encoders leave, the threads of the
  // frame workers aside: a decoder of one thread decodes on the worker that asks for a frame,
  // whose core is the render's, and takes nothing of it. Without a limit they share two
  // decoders' threads as FFmpeg would give one by itself.
  static bool Limited() { return CoreLimit() > 0; }
  static int Threads() {
    return Limited() ? std::max(0, CoreLimit() - g_encoder_cores.load()) : 2 * AutoThreads();
  }
  // The threads of a decoder of `threads` as the budget counts them.
  static int Counted(int threads) { return Limited() && threads <= 1 ? 0 : threads; }
  // Within a core limit, an equal share of `threads` among `decoders` decoders, of what the
  // others leave: a share of less than two threads is the asking worker's own (1).
  static int ShareOf(int threads, int decoders, int left) {
    int share = std::min(threads / std::max(decoders, 1), left);
    return share >= 2 ? share : 1;
  }
  // 512 MiB, or a quarter of the frames' memory limit when that is smaller (at least 32 MiB).
  static int64_t Bytes() {
    const int64_t most = int64_t(512) << 20;
    const int64_t limit = FrameMemoryLimit();
    return limit > 0 ? std::clamp(limit / 4, int64_t(32) << 20, most) : most;
  }
  // A decoder's memory, about: two pictures for each thread and a few more.
  static int64_t Cost(int threads, int64_t picture_bytes) {
    return picture_bytes * (2 * int64_t(threads) + kHeldPictures);
  }
  // Whether an idle decoder has gone unused while the decoders of all files together brought out
  // `pictures` pictures.
  bool IdleFor(const DecoderPool::Slot& s, uint64_t pictures) const {
    return !s.busy && s.decoder && s.used + pictures < clock.load();
  }

  // Closes the decoders idle for kIdle pictures.
  void CloseIdle() {
    std::vector<std::unique_ptr<VideoDecoder>> closed;  // closed after the locks
    {
      std::lock_guard<std::mutex> lock(mutex);
      CloseLocked([&](const DecoderPool::Slot& s) { return IdleFor(s, kIdle); }, &closed);
    }
    Close(&closed);
  }

  // The threads a new decoder that would like `want` is to have: an equal share of the threads
  // with the decoders in use, within the bytes left (at least one thread). Decoders no longer in
  // use are closed, least recently used first, while the new one does not fit beside them: a
  // decoder opened again decodes from a key frame, which in a phone's clip may be far back.
  int MakeRoom(int want, int64_t picture_bytes) {
    std::vector<std::unique_ptr<VideoDecoder>> closed;  // closed after the locks
    int threads = want;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (;;) {
        int in_use = 0, used_threads = 0;
        int64_t used_bytes = 0;
        DecoderPool* owner = nullptr;
        const DecoderPool::Slot* oldest = nullptr;
        for (DecoderPool* p : pools) {
          std::lock_guard<std::mutex> pool_lock(p->mutex_);
          for (const auto& s : p->slots_) {
            used_threads += Counted(s->threads);
            used_bytes += s->bytes;
            if (!s->decoder) continue;
            if (!IdleFor(*s, kRecent)) {
              ++in_use;
            } else if (!oldest || s->used < oldest->used) {
              oldest = s.get();
              owner = p;
            }
          }
        }
        threads = Limited() ? std::min(want, ShareOf(Threads(), in_use + 1, Threads()))
                            : std::clamp(Threads() / (in_use + 1), std::min(2, want), want);
        while (threads > 1 && used_bytes + Cost(threads, picture_bytes) > Bytes()) --threads;
        const bool fits = used_threads + Counted(threads) <= Threads() &&
                          used_bytes + Cost(threads, picture_bytes) <= Bytes();
        if (fits || !oldest) {
          // Nothing left to close: within a core limit the decoder has what the others leave.
          if (!fits && Limited()) {
            threads = std::min(threads, ShareOf(threads, 1, Threads() - used_threads));
          }
          break;
        }
        std::lock_guard<std::mutex> pool_lock(owner->mutex_);
        owner->CloseLocked(oldest, &closed);
      }
    }
    Close(&closed);
    return threads;
  }

  // Within a core limit: the threads `slot` (busy, of `pool`) would have if it were opened
  // now, beside the other decoders in use.
  int ShareNow(const DecoderPool* pool, const DecoderPool::Slot* slot) {
    std::lock_guard<std::mutex> lock(mutex);
    int in_use = 1, others = 0;
    for (DecoderPool* p : pools) {
      std::lock_guard<std::mutex> pool_lock(p->mutex_);
      for (const auto& s : p->slots_) {
        if (p == pool && s.get() == slot) continue;
        others += Counted(s->threads);
        if (s->decoder && !IdleFor(*s, kRecent)) ++in_use;
      }
    }
    return ShareOf(Threads(), in_use, Threads() - others);
  }

  // When frame memory runs short: the idle decoder used least recently (the allocator asks
  // again while it is short).
  bool ReleaseFrames() override {
    std::vector<std::unique_ptr<VideoDecoder>> closed;  // closed after the locks
    {
      std::lock_guard<std::mutex> lock(mutex);
      DecoderPool* owner = nullptr;
      const DecoderPool::Slot* oldest = nullptr;
      for (DecoderPool* p : pools) {
        std::lock_guard<std::mutex> pool_lock(p->mutex_);
        for (const auto& s : p->slots_) {
          if (!s->busy && s->decoder && (!oldest || s->used < oldest->used)) {
            oldest = s.get();
            owner = p;
          }
        }
      }
      if (oldest) {
        std::lock_guard<std::mutex> pool_lock(owner->mutex_);
        owner->CloseLocked(oldest, &closed);
      }
    }
    const bool any = !closed.empty();
    Close(&closed);
    return any;
  }

  // Closes the decoders of every pool that `which` picks (idle ones), under the lock.
  template <class Which>
  void CloseLocked(Which which, std::vector<std::unique_ptr<VideoDecoder>>* closed) {
    for (DecoderPool* p : pools) {
      std::lock_guard<std::mutex> pool_lock(p->mutex_);
      for (size_t i = p->slots_.size(); i-- > 0;) {
        const DecoderPool::Slot* s = p->slots_[i].get();
        if (which(*s)) p->CloseLocked(s, closed);
      }
    }
  }

  // Closes decoders, and gives what their threads freed back to the system: the heap of each of
  // their threads keeps it otherwise, and a render that opens many decoders in turn would grow.
  static void Close(std::vector<std::unique_ptr<VideoDecoder>>* closed) {
    if (closed->empty()) return;
    closed->clear();
    malloc_trim(0);
  }

  std::mutex mutex;
  std::vector<DecoderPool*> pools;
  std::atomic<uint64_t> clock{0};
};

DecoderPool::DecoderPool(const std::string& path, const MediaIndex& index, int stream,
                         InputPtr opened, size_t limit, int64_t picture_bytes)
    : path_(path),
      ix_(index),
      stream_(stream),
      limit_(std::max<size_t>(limit, 1)),
      picture_bytes_(picture_bytes),
      opened_(std::move(opened)) {
  DecoderBudget& budget = DecoderBudget::Get();
  std::lock_guard<std::mutex> lock(budget.mutex);
  budget.pools.push_back(this);
}

DecoderPool::~DecoderPool() {
  {
    DecoderBudget& budget = DecoderBudget::Get();
    std::lock_guard<std::mutex> lock(budget.mutex);
    budget.pools.erase(std::find(budget.pools.begin(), budget.pools.end(), this));
  }
  for (const auto& s : slots_) CountFrameMemory(-s->bytes);
}

void DecoderPool::CloseLocked(const Slot* slot,
                              std::vector<std::unique_ptr<VideoDecoder>>* closed) {
  auto it =
      std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s.get() == slot; });
  if (it == slots_.end() || (*it)->busy) return;
  CountFrameMemory(-(*it)->bytes);
  closed->push_back(std::move((*it)->decoder));
  slots_.erase(it);
}

size_t DecoderPool::Decoders() {
  std::lock_guard<std::mutex> lock(mutex_);
  return slots_.size();
}

int64_t DecoderPool::SumOverPools(
    const std::function<int64_t(const std::vector<std::unique_ptr<Slot>>&)>& count) {
  DecoderBudget& budget = DecoderBudget::Get();
  std::lock_guard<std::mutex> lock(budget.mutex);
  int64_t sum = 0;
  for (DecoderPool* p : budget.pools) {
    std::lock_guard<std::mutex> pool_lock(p->mutex_);
    sum += count(p->slots_);
  }
  return sum;
}

size_t DecoderPool::OpenDecoders() {
  return size_t(SumOverPools([](const auto& slots) {
    return std::count_if(slots.begin(), slots.end(),
                         [](const auto& s) { return s->decoder != nullptr; });
  }));
}

size_t DecoderPool::FilesDecoding() {
  return size_t(SumOverPools([](const auto& slots) {
    return int64_t(std::any_of(slots.begin(), slots.end(),
                               [](const auto& s) { return s->decoder != nullptr; }));
  }));
}

int DecoderPool::OpenThreads() {
  return int(SumOverPools([](const auto& slots) {
    int64_t threads = 0;
    for (const auto& s : slots) threads += s->threads;
    return threads;
  }));
}

void DecoderPool::ParkIdle() {
  DecoderBudget& budget = DecoderBudget::Get();
  std::vector<std::unique_ptr<VideoDecoder>> closed;  // closed after the locks
  {
    std::lock_guard<std::mutex> lock(budget.mutex);
    budget.CloseLocked([](const Slot& s) { return !s.busy && s.decoder; }, &closed);
  }
  DecoderBudget::Close(&closed);
}

DecoderPool::Slot* DecoderPool::Choose(int n, std::unique_lock<std::mutex>& lock, bool* fresh) {
  for (;;) {
    // The decoder nearest before n that gets there by decoding on: an idle one, or a busy
    // one decoding towards or past n (then wait for it rather than take another's place).
    Slot* best = nullptr;
    int64_t best_gap = INT64_MAX;
    for (auto& s : slots_) {
      int64_t gap;
      if (s->busy) {
        if (s->from < n && n <= s->target) {
          gap = 0;
        } else if (s->target >= 0 && s->target < n && n - s->target <= kForwardFrames) {
          gap = n - s->target;
        } else {
          continue;
        }
      } else {
        if (!s->decoder->Reaches(n)) continue;
        gap = n - s->decoder->Position();
      }
      if (gap < best_gap || (gap == best_gap && best->busy && !s->busy)) {
        best = s.get();
        best_gap = gap;
      }
    }
    if (best && !best->busy) return best;
    if (!best) {
      if (slots_.size() < limit_) {
        slots_.push_back(std::make_unique<Slot>());
        slots_.back()->busy = true;  // until its decoder is open
        *fresh = true;
        return slots_.back().get();
      }
      for (auto& s : slots_) {
        if (!s->busy && (!best || s->used < best->used)) best = s.get();
      }
      if (best) return best;
    }
    idle_.wait(lock);
  }
}

FramePtr DecoderPool::Frame(int n, FrameCache& cache) {
  // The way the frames asked for go: on after a jump, as one mostly goes on from there.
  const int before = last_asked_.exchange(n, std::memory_order_relaxed);
  if (before != n) {
    const bool step = before >= 0 && std::abs(n - before) <= kForwardFrames;
    direction_.store(step && n < before ? -1 : 1, std::memory_order_relaxed);
  }
  return Obtain(n, cache, INT_MIN, nullptr);
}

FramePtr DecoderPool::Ahead(int n, FrameCache& cache, const std::function<bool()>& go_on) {
  // The frame made ahead itself is made whatever comes: a viewer is shown it.
  static const std::function<bool()> kWhole = [] { return true; };
  FramePtr got = Obtain(n, cache, INT_MIN, &kWhole);
  const int from = last_asked_.load(std::memory_order_relaxed);
  if (from < 0 || !got) return got;
  // What this file's cache holds, or its share of what all caches hold when the pictures of
  // other files in use would not leave it that much (an album's tiles read ahead together).
  size_t room = cache.limit();
  if (picture_bytes_ > 0) {
    const size_t share =
        size_t(CacheStoreBytes() / picture_bytes_) / std::max<size_t>(1, FilesDecoding());
    room = std::clamp<size_t>(share, 1, room);
  }
  const int on = std::max<int>(1, int(room / 5));
  if (direction_.load(std::memory_order_relaxed) > 0) {
    // A decoder that is there decodes on, a frame's decode for each; none seeks for it.
    auto reached = [&](int k) {
      std::lock_guard<std::mutex> lock(mutex_);
      return std::any_of(slots_.begin(), slots_.end(), [&](const auto& s) {
        return s->busy ? s->target >= 0 && s->target < k && k - s->target <= kForwardFrames
                       : s->decoder && s->decoder->Reaches(k);
      });
    };
    const int last = std::min(ix_.frames() - 1, n + on);
    for (int k = n + 1; k <= last && go_on(); ++k) {
      if (cache.Holds(k)) continue;
      if (!reached(k)) break;
      Obtain(k, cache, n + 1, &go_on);
    }
    return got;
  }
  // Back: the frames before the first one missing, from their key frame, while those held still
  // last the viewer a while; in place of those it has left behind (a few kept, should it turn).
  for (int k = n - 1; k >= std::max(0, n - on); --k) {
    if (cache.Holds(k)) continue;
    const int keep = std::max<int>(1, int(room / 2));
    if (!go_on()) break;
    cache.LetGoOfAfter(std::max(n, from) + on);
    Obtain(k, cache, k - keep + 1, &go_on);
    break;
  }
  return got;
}

FramePtr DecoderPool::Obtain(int n, FrameCache& cache, int keep_from,
                             const std::function<bool()>* ahead) {
  // A frame made ahead is handed out when it is asked for.
  auto held = [&] { return ahead ? cache.Look(n) : cache.Get(n); };
  std::unique_lock<std::mutex> lock(mutex_);
  if (FramePtr hit = held()) return hit;
  bool fresh = false;
  Slot* slot = Choose(n, lock, &fresh);
  if (FramePtr hit = held()) {  // made while this one waited
    if (fresh)
      slots_.erase(std::find_if(slots_.begin(), slots_.end(),
                                [&](const auto& s) { return s.get() == slot; }));
    return hit;
  }
  slot->busy = true;
  slot->ahead = ahead != nullptr;
  // Frames after `from` come out into the cache: a waiting request for one of them waits.
  slot->from = !fresh && slot->decoder->Reaches(n) ? slot->decoder->Position()
               : keep_from > INT_MIN               ? std::min(n, keep_from) - 1
                                                   : n - 1;
  slot->target = n;
  InputPtr opened = fresh ? std::move(opened_) : nullptr;
  // A decoder that works alone (the first, or one opened for a jump while the others wait)
  // decodes on as many threads as FFmpeg likes; one opened beside others at work, which share
  // the machine with it, on fewer; none on more than the cores there are. Reading ahead, which
  // stops for a request, does not count as work.
  // Within a core limit every decoder asks for all the cores and the budget gives it its share.
  const int cores = UsableCores();
  const bool alone = std::none_of(slots_.begin(), slots_.end(), [&](const auto& s) {
    return s.get() != slot && s->busy && !s->ahead;
  });
  const bool limited = DecoderBudget::Limited();
  const int threads = alone || limited ? DecoderThreads() : std::min(cores, std::max(2, cores / 4));
  const bool may_reopen = limited && !fresh && slot->threads > 0 &&
                          ix_.decode_of_frame[n] - ix_.key_of_frame[n] <= kCheapReopen;
  lock.unlock();
  FramePtr got;
  try {
    if (may_reopen) Rebalance(slot);
    if (fresh) OpenSlot(slot, std::move(opened), threads);
    got = slot->decoder->Decode(n, cache, &decoded_, keep_from, ahead);
  } catch (...) {
    lock.lock();
    if (!slot->decoder) {
      slots_.erase(std::find_if(slots_.begin(), slots_.end(),
                                [&](const auto& s) { return s.get() == slot; }));
    } else {
      slot->busy = slot->ahead = false;
      slot->used = ++DecoderBudget::Get().clock;
    }
    idle_.notify_all();
    throw;
  }
  lock.lock();
  slot->busy = slot->ahead = false;
  slot->target = -1;
  DecoderBudget& budget = DecoderBudget::Get();
  const uint64_t used = slot->used = ++budget.clock;  // the slot may go once the lock is let go
  idle_.notify_all();
  lock.unlock();
  if (used % DecoderBudget::kLookEvery == 0) budget.CloseIdle();
  return got;
}

void DecoderPool::Rebalance(Slot* slot) {
  const int share = DecoderBudget::Get().ShareNow(this, slot);
  if (slot->threads <= share && 2 * slot->threads > share) return;  // near enough
  std::unique_ptr<VideoDecoder> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::move(slot->decoder);
    CountFrameMemory(-slot->bytes);
    slot->threads = 0;
    slot->bytes = 0;
  }
  old.reset();
  OpenSlot(slot, nullptr, share);
}

void DecoderPool::OpenSlot(Slot* slot, InputPtr opened, int threads) {
  const int want = threads == 0 ? AutoThreads() : threads;
  const int given = DecoderBudget::Get().MakeRoom(want, picture_bytes_);
  auto decoder = std::make_unique<VideoDecoder>(path_, ix_, stream_, std::move(opened), given);
  opened_count_.fetch_add(1, std::memory_order_relaxed);
  const int64_t bytes = DecoderBudget::Cost(given, picture_bytes_);
  CountFrameMemory(bytes);
  std::lock_guard<std::mutex> lock(mutex_);
  slot->threads = given;
  slot->bytes = bytes;
  slot->decoder = std::move(decoder);
}

namespace {
thread_local const std::function<bool()>* t_read_ahead = nullptr;
}  // namespace

ReadAheadScope::ReadAheadScope(std::function<bool()> go_on) : go_on_(std::move(go_on)) {
  t_read_ahead = &go_on_;
}
ReadAheadScope::~ReadAheadScope() {
  t_read_ahead = nullptr;
}
const std::function<bool()>* ReadAheadScope::Current() {
  return t_read_ahead;
}

// ---- Audio -------------------------------------------------------------------------------

AudioDecoder::AudioDecoder(const std::string& path, const MediaIndex& index, int bytes_per_sample)
    : path_(path), ix_(index), bps_(bytes_per_sample) {
  converter_.Setup(ix_.packed_format, ix_.audio_channels, ix_.file_channels);
}

void AudioDecoder::Seek(int64_t pos) {
  if (!reader_.codec) reader_.Open(path_, ix_.audio_stream, 1);
  const int block = ix_.BlockOf(pos);
  int from = std::max(0, block - kAudioPreroll);
  bool ok = false;
  if (ix_.audio_by_time && from > 0) ok = reader_.Seek(ix_.blocks[from].pts);
  if (!ok) {
    from = 0;
    ok = ix_.first_audio_ts != AV_NOPTS_VALUE && reader_.Seek(ix_.first_audio_ts);
    if (!ok) reader_.Open(path_, ix_.audio_stream, 1);
  }
  accept_block_ = from == 0 ? 0 : block;
  ordinal_ = 0;
  positioned_ = true;
  buffer_count_ = 0;
  buffer_first_ = 0;
}

// Decodes up to the next block that belongs to the track and appends its samples to the
// buffer. False at the end.
bool AudioDecoder::DecodeBlock() {
  while (reader_.Next([](const AVPacket*) {})) {
    AVFrame* f = reader_.frame.get();
    const int index = ix_.audio_by_time ? ix_.BlockOfTimestamp(TimestampOf(f)) : ordinal_++;
    if (index < accept_block_ || index >= int(ix_.blocks.size()) ||
        f->nb_samples != ix_.blocks[index].count) {
      av_frame_unref(f);
      continue;
    }
    Append(ix_.blocks[index].first, f);
    av_frame_unref(f);
    return true;
  }
  return false;
}

void AudioDecoder::Append(int64_t first, const AVFrame* f) {
  if (first != buffer_first_ + buffer_count_ || buffer_count_ == 0) {
    buffer_first_ = first;
    buffer_count_ = 0;
    buffered_.clear();
  }
  const int64_t keep = std::max<int64_t>(int64_t(ix_.audio_rate) * 4, 1 << 16);
  if (buffer_count_ > keep) {
    const int64_t drop = buffer_count_ - keep / 2;
    buffered_.erase(buffered_.begin(), buffered_.begin() + drop * bps_);
    buffer_first_ += drop;
    buffer_count_ -= drop;
  }
  if (!converter_.Append(f, &buffered_)) {
    buffered_.resize(buffered_.size() + size_t(f->nb_samples) * bps_);  // silence
  }
  buffer_count_ += f->nb_samples;
}

void AudioDecoder::Read(uint8_t* out, int64_t start, int64_t pos, int64_t end) {
  while (pos < end) {
    const int64_t next = buffer_first_ + buffer_count_;
    if (buffer_count_ > 0 && pos >= buffer_first_ && pos < next) {
      const int64_t n = std::min(end, next) - pos;
      std::memcpy(out + (pos - start) * bps_, buffered_.data() + (pos - buffer_first_) * bps_,
                  size_t(n) * bps_);
      pos += n;
      continue;
    }
    if (!positioned_ ||
        (buffer_count_ > 0 && (pos < buffer_first_ || pos - next > int64_t(ix_.audio_rate) * 10))) {
      Seek(pos);
    }
    if (!DecodeBlock()) {  // nothing more decodes: the rest stays silent
      positioned_ = false;
      break;
    }
    // A block that did not decode leaves a gap before the one that did: silence.
    if (buffer_first_ > pos) pos = std::min(buffer_first_, end);
  }
}

}  // namespace qv::host::media
