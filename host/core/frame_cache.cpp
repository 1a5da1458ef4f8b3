#include "host/core/frame_cache.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "host/core/frame.h"
#include "host/core/properties.h"

namespace qv::host {
namespace {

// A clip's finished frames kept at most: enough for a frame and its neighbours, bounded in
// bytes so that a long chain of large frames does not hold too much memory (one at least).
constexpr int kKeptFrames = 4;
constexpr int64_t kKeptBytes = int64_t(24) << 20;
// Frames a consumer's CACHE_RANGE may have kept at most.
constexpr int kMaxRange = 32;
// Frames let go of after one call at most (freed after the lock).
constexpr int kDropped = 8;

// Frames taken out of a cache under its lock, freed after it.
struct Dropped {
  PVideoFrame frames[kDropped];
  int count = 0;
  bool Full() const { return count == kDropped; }
  void Add(PVideoFrame* f) { frames[count++] = std::move(*f); }
};

// The thread's number, which a frame it had a cache hold names.
int ThreadTag() {
  static std::atomic<int> next{0};
  thread_local const int tag = next.fetch_add(1, std::memory_order_relaxed);
  return tag;
}

// A frame number's place in a cache, unless free: being made while `making`; finished when it
// holds a frame; remembered (a frame let go of after its one request) when it has none.
struct Entry {
  bool free = true;
  int n = 0;
  bool making = false;
  // The frame was made here alone and is the cache's; else it is borrowed (another holds it:
  // a child's frame passed on, a still), and held only until the thread that had it made next
  // allocates a frame or makes one writable.
  bool kept = false;
  int maker = -1;   // ThreadTag() of the thread that made it
  int waiters = 0;  // threads waiting for it to be made
  int asks = 0;
  uint64_t used = 0;
  PVideoFrame frame;
};

// The cache's frames, in an object of its own: a frame names it as its keeper, and may be
// made writable after the clip is gone.
class Cache final : public FrameKeeper {
 public:
  explicit Cache(int keep) : keep_(keep) {}

  // Frame n if it is held, or once the thread making it has made it; else null, and the caller
  // is to make it and give it to Done (or call Failed) with *entry.
  PVideoFrame Find(int n, Entry** entry) {
    Dropped dropped;
    std::unique_lock<std::mutex> lock(mutex_);
    CollectDone(true, n, &dropped);
    for (;;) {
      Entry* found = nullptr;
      for (Entry& e : entries_) {
        if (!e.free && e.n == n) {
          found = &e;
          break;
        }
      }
      if (!found) break;
      Entry& e = *found;
      if (e.frame) {
        e.used = ++clock_;
        ++e.asks;
        return e.frame;
      }
      if (!e.making) {  // let go of after its one request, and asked for again: kept this time
        ++made_again_;
        e.making = true;
        e.asks = 2;
        *entry = &e;
        return PVideoFrame();
      }
      ++e.waiters;
      done_.wait(lock, [&] { return !e.making; });
      --e.waiters;
      if (!e.free && e.n == n && e.frame) {
        ++e.asks;
        return e.frame;
      }
      // It failed, or was let go of at once: look again, and make it if nobody is.
    }
    Entry* slot = nullptr;
    Entry* oldest = nullptr;  // the least recently used remembered entry
    for (Entry& e : entries_) {
      if (e.making || e.waiters > 0 || e.frame) continue;
      if (e.free) {
        slot = &e;
        break;
      }
      if (!oldest || e.used < oldest->used) oldest = &e;
    }
    if (!slot && oldest && entries_.size() >= size_t(2 * keep_)) slot = oldest;
    if (!slot) slot = &entries_.emplace_back();  // a deque's elements stay where they are
    slot->free = false;
    slot->n = n;
    slot->making = true;
    slot->asks = 1;
    slot->used = ++clock_;
    *entry = slot;
    return PVideoFrame();
  }

  // Frame n is made (kept: by the caller alone, so the cache keeps it; else borrowed); wakes
  // those waiting.
  void Done(Entry* e, const PVideoFrame& frame, bool kept) {
    Dropped dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    e->making = false;
    e->kept = kept;
    e->maker = ThreadTag();
    if (frame) {
      e->frame = frame;
      e->used = ++clock_;
    } else {
      e->free = true;
    }
    if (frame) {
      // Past the frames kept, the least recently used goes.
      int count = 0;
      for (const Entry& x : entries_) count += x.frame ? 1 : 0;
      while (count > keep_ && !dropped.Full()) {
        Entry* lru = nullptr;
        for (Entry& x : entries_) {
          if (&x == e || !x.frame || x.waiters > 0) continue;
          if (!lru || x.used < lru->used) lru = &x;
        }
        if (!lru) break;
        Free(lru, &dropped);
        --count;
      }
    }
    done_.notify_all();
  }

  // Making frame n failed: those waiting look again.
  void Failed(Entry* e) {
    std::lock_guard<std::mutex> lock(mutex_);
    e->making = false;
    e->free = true;
    done_.notify_all();
  }

  // Lets go of the frames asked for once and held by the cache alone, and of those borrowed
  // for the calling thread; true when frames asked for once are still held by others.
  bool LetGoOfDone() {
    Dropped dropped;
    const int tag = ThreadTag();
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& e : entries_) {
      if (e.frame && !e.kept && e.maker == tag && e.waiters == 0 && !dropped.Full()) {
        Free(&e, &dropped);
      }
    }
    return CollectDone(false, 0, &dropped);
  }

  // Lets go of every finished frame; true when it held one.
  bool ReleaseAll() {
    std::deque<PVideoFrame> released;  // freed after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& e : entries_) {
      if (!e.frame || e.waiters > 0) continue;
      released.push_back(std::move(e.frame));
      e.frame = PVideoFrame();
      e.free = true;
    }
    return !released.empty();
  }

  bool LetGo(const VideoFrame* frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& e : entries_) {
      // Counted under the lock, which every new reference from the cache is taken under: two
      // are the cache's and the caller's. The caller's keeps the frame alive past the lock.
      if (e.kept && e.frame.get() == frame && e.waiters == 0 && frame->RefCount() == 2) {
        e.frame = PVideoFrame();
        e.free = true;
        return true;
      }
    }
    return false;
  }

  void Hint(int hints, int range) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hints == CACHE_NOTHING) {
      off_.store(true, std::memory_order_relaxed);
    } else if (hints == CACHE_RANGE) {
      off_.store(false, std::memory_order_relaxed);
      range_ = std::clamp(std::max(range_, range), 1, kMaxRange);
      keep_ = std::max(keep_, std::min(2 * range_ + 1, kMaxRange));
    }
  }
  bool Off() const { return off_.load(std::memory_order_relaxed); }

 private:
  // Whether frames asked for once are let go of as soon as the cache alone holds them: not
  // when a consumer asked for a range kept, nor once such a frame was asked for again (the
  // clip has two consumers, one asking after the other has done).
  bool Eager() const { return range_ == 0 && made_again_ == 0; }

  // Moves the frames asked for once and held by the cache alone (other than frame n's when
  // `except`) into dropped, remembering their numbers; true when frames asked for once are
  // still held by others. A borrowed frame that its other holders let go of goes too.
  bool CollectDone(bool except, int n, Dropped* dropped) {
    for (Entry& e : entries_) {
      if (e.frame && !e.kept && e.waiters == 0 && e.frame->RefCount() == 1 && !dropped->Full()) {
        Free(&e, dropped);
      }
    }
    if (!Eager()) return false;
    bool held = false;
    for (Entry& e : entries_) {
      if (!e.kept || !e.frame || (except && e.n == n) || e.asks != 1 || e.waiters > 0) continue;
      if (e.frame->RefCount() == 1 && e.frame->GetFrameBuffer()->RefCount() == 1 &&
          !dropped->Full()) {
        dropped->Add(&e.frame);
        e.frame = PVideoFrame();
      } else {
        held = true;
      }
    }
    return held;
  }

  // Takes e's frame into dropped and frees its place.
  static void Free(Entry* e, Dropped* dropped) {
    if (e->frame) {
      if (dropped->Full()) {
        e->frame = PVideoFrame();  // held by the one who asked: nothing is freed here
      } else {
        dropped->Add(&e->frame);
      }
    }
    e->free = true;
    e->kept = false;
  }

  std::mutex mutex_;
  std::condition_variable done_;
  std::deque<Entry> entries_;
  int keep_;       // finished frames kept at most
  int range_ = 0;  // the frames a consumer asked kept around the last asked for
  uint64_t clock_ = 0, made_again_ = 0;
  std::atomic<bool> off_{false};
};

// The caches the calling thread had make frames since it last allocated one, each of which may
// let go of its frames once their one request has come: checked when the thread next allocates
// a frame or makes one writable, and kept while frames they made are held by others. At most
// kRemembered (the caches of a longer chain let go of their frames when next asked).
constexpr size_t kRemembered = 256;
struct Made {
  const Cache* cache;  // to compare, without taking a reference
  std::weak_ptr<Cache> weak;
};
std::vector<Made>& MadeHere() {
  thread_local std::vector<Made> made = [] {
    std::vector<Made> v;
    v.reserve(kRemembered);
    return v;
  }();
  return made;
}

void RememberMadeHere(const std::shared_ptr<Cache>& cache) {
  std::vector<Made>& made = MadeHere();
  for (const Made& m : made) {
    if (m.cache == cache.get() && !m.weak.expired()) return;
  }
  if (made.size() < kRemembered) made.push_back(Made{cache.get(), cache});
}

int KeptFrames(const VideoInfo& vi) {
  const int64_t frame = std::max<int64_t>(1, int64_t(vi.RowSize()) * vi.height * 2);
  return int(std::clamp<int64_t>(kKeptBytes / frame, 1, kKeptFrames));
}

class CachedClip final : public IClip, public PropertiesClip, private FrameReclaimer {
 public:
  explicit CachedClip(PClip inner)
      : inner_(std::move(inner)),
        cache_(std::make_shared<Cache>(KeptFrames(inner_->GetVideoInfo()))),
        properties_(PropertiesOf(inner_)) {
    AddFrameReclaimer(this);
  }
  ~CachedClip() override { RemoveFrameReclaimer(this); }

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    if (cache_->Off()) return inner_->GetFrame(n, env);
    Entry* entry = nullptr;
    if (PVideoFrame frame = cache_->Find(n, &entry)) return frame;
    PVideoFrame frame;
    try {
      frame = inner_->GetFrame(n, env);
    } catch (...) {
      cache_->Failed(entry);
      throw;
    }
    // A frame made here alone is kept, and names the cache as its keeper: when the one who
    // asked makes it writable, the cache lets go instead of having it copied. One held
    // elsewhere already (a child's frame passed on, a still) is borrowed.
    const bool alone = frame && frame->IsWritable();
    if (alone) SetFrameKeeper(frame, cache_);
    cache_->Done(entry, frame, alone);
    if (frame) RememberMadeHere(cache_);
    return frame;
  }
  bool GetParity(int n) override { return inner_->GetParity(n); }
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override {
    inner_->GetAudio(buf, start, count, env);
  }
  void SetCacheHints(int hints, int range) override { cache_->Hint(hints, range); }
  const VideoInfo& GetVideoInfo() override { return inner_->GetVideoInfo(); }
  // A clip's properties are settled when it is made. Kept here, a chain of filters is not
  // walked down to its source each time one is asked for (a script of n filters asked n times).
  ClipProperties Properties() override { return properties_; }

 private:
  bool ReleaseFrames() override { return cache_->ReleaseAll(); }

  PClip inner_;
  std::shared_ptr<Cache> cache_;
  const ClipProperties properties_;
};

}  // namespace

bool WantsFrameCache(const PClip& clip) {
  IClip* c = clip.get();
  return c && c->GetVideoInfo().HasVideo() && !dynamic_cast<UncachedClip*>(c) &&
         !dynamic_cast<CachedClip*>(c);
}

PClip NewFrameCache(PClip clip) {
  return new CachedClip(std::move(clip));
}

void LetGoOfDoneFrames() {
  std::vector<Made>& made = MadeHere();
  size_t still = 0;  // caches with frames held by others: asked again next time
  for (size_t i = 0; i < made.size(); ++i) {
    const std::shared_ptr<Cache> cache = made[i].weak.lock();
    if (cache && cache->LetGoOfDone()) made[still++] = made[i];
  }
  made.resize(still, Made{nullptr, {}});
}

}  // namespace qv::host
