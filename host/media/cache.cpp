#include "host/media/cache.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "host/core/frame.h"

namespace qv::host::media {

// Every cache's pictures in two lists, those not handed out yet and those handed out, least
// recently used first, under one lock. It lets go of the older half when frame memory runs
// short.
struct CacheStore final : FrameReclaimer {
  CacheStore() { AddFrameReclaimer(this); }

  std::mutex mutex;
  std::list<FrameCache::Entry*> fresh, asked;
  int64_t bytes = 0, asked_bytes = 0;

  std::list<FrameCache::Entry*>& ListOf(const FrameCache::Entry* e) {
    return e->asked ? asked : fresh;
  }
  // The least recently used of the pictures to go first.
  FrameCache::Entry* Oldest() {
    if (!asked.empty()) return asked.front();
    return fresh.empty() ? nullptr : fresh.front();
  }
  // Lets go of pictures until `more` bytes fit within `bound` and the pictures handed out within
  // their share.
  void MakeRoomLocked(int64_t more, int64_t bound, std::vector<AVFrame*>* freed) {
    while (!asked.empty() && asked_bytes > bound / 8) {
      RemoveLocked(asked.front(), freed);
    }
    while (bytes + more > bound) {
      FrameCache::Entry* e = Oldest();
      if (!e) break;
      RemoveLocked(e, freed);
    }
  }
  void MarkAskedLocked(FrameCache::Entry* e) {
    ListOf(e).erase(e->all);
    if (e->owner->keeps_asked_) {
      if (e->asked) asked_bytes -= e->bytes;
      e->asked = false;
      e->all = fresh.insert(fresh.end(), e);
      return;
    }
    if (!e->asked) asked_bytes += e->bytes;
    e->asked = true;
    e->all = asked.insert(asked.end(), e);
  }

  static CacheStore& Get() {
    static auto* store = new CacheStore;  // lives to the end of the process
    return *store;
  }

  // Takes the entry out of both lists and its owner; its picture goes into `freed`.
  void RemoveLocked(FrameCache::Entry* e, std::vector<AVFrame*>* freed) {
    FrameCache* owner = e->owner;
    ListOf(e).erase(e->all);
    owner->lru_.erase(e->own);
    bytes -= e->bytes;
    if (e->asked) {
      asked_bytes -= e->bytes;
      constexpr size_t kRemembered = 64;
      if (owner->forgotten_.size() < kRemembered) {
        owner->forgotten_.push_back(e->n);
      } else {
        owner->forgotten_[owner->next_forgotten_++ % kRemembered] = e->n;
      }
    }
    CountFrameMemory(-e->bytes);
    freed->push_back(e->frame);
    owner->frames_.erase(e->n);
  }

  static void Free(std::vector<AVFrame*>* freed) {
    for (AVFrame*& f : *freed) av_frame_free(&f);
  }

  bool ReleaseFrames() override {
    std::vector<AVFrame*> freed;
    {
      std::lock_guard<std::mutex> lock(mutex);
      const int64_t keep = bytes / 2;
      while (bytes > keep) RemoveLocked(Oldest(), &freed);
    }
    Free(&freed);
    return !freed.empty();
  }
};

int64_t CacheStoreBytes() {
  const int64_t most = int64_t(256) << 20;
  const int64_t limit = FrameMemoryLimit();
  return limit > 0 ? std::clamp(limit / 8, int64_t(8) << 20, most) : most;
}

int64_t CacheStoreInUse() {
  CacheStore& store = CacheStore::Get();
  std::lock_guard<std::mutex> lock(store.mutex);
  return store.bytes;
}

namespace {
// Pictures asked for again after they went, after which a cache keeps those it hands out.
constexpr int kRegrets = 4;

int64_t BytesOf(const AVFrame* f) {
  int64_t bytes = 0;
  for (const AVBufferRef* b : f->buf) {
    if (b) bytes += int64_t(b->size);
  }
  return std::max<int64_t>(bytes, 1);
}
}  // namespace

FrameCache::~FrameCache() {
  CacheStore& store = CacheStore::Get();
  std::vector<AVFrame*> freed;
  {
    std::lock_guard<std::mutex> lock(store.mutex);
    while (!lru_.empty()) store.RemoveLocked(lru_.front(), &freed);
  }
  CacheStore::Free(&freed);
}

void FrameCache::Put(int n, const AVFrame* f, bool asked) {
  AVFrame* copy = av_frame_clone(f);
  if (!copy) throw std::bad_alloc();
  const int64_t bytes = BytesOf(copy);
  const int64_t bound = CacheStoreBytes();
  CacheStore& store = CacheStore::Get();
  std::vector<AVFrame*> freed;
  {
    std::lock_guard<std::mutex> lock(store.mutex);
    if (frames_.count(n)) {
      freed.push_back(copy);
    } else {
      while (!lru_.empty() && lru_.size() >= limit_) store.RemoveLocked(lru_.front(), &freed);
      store.MakeRoomLocked(bytes, bound, &freed);
      Entry& e = frames_[n];
      e.owner = this;
      e.n = n;
      e.frame = copy;
      e.bytes = bytes;
      e.own = lru_.insert(lru_.end(), &e);
      e.all = store.fresh.insert(store.fresh.end(), &e);
      store.bytes += bytes;
      CountFrameMemory(bytes);
      if (asked) {
        store.MarkAskedLocked(&e);
        store.MakeRoomLocked(0, bound, &freed);
      }
    }
  }
  CacheStore::Free(&freed);
}

// The store is made with the first cache, under no lock: made later, inside a decoder pool's
// lock and the budget's, it would take the reclaimers' lock after them, while a reclaim takes
// them inside it.
FrameCache::FrameCache(size_t limit) : limit_(limit < 1 ? 1 : limit) {
  CacheStore::Get();
}

bool FrameCache::Holds(int n) {
  std::lock_guard<std::mutex> lock(CacheStore::Get().mutex);
  return frames_.count(n) != 0;
}

FramePtr FrameCache::Look(int n) {
  std::lock_guard<std::mutex> lock(CacheStore::Get().mutex);
  auto it = frames_.find(n);
  if (it == frames_.end()) return nullptr;
  FramePtr c(av_frame_clone(it->second.frame));
  if (!c) throw std::bad_alloc();
  return c;
}

void FrameCache::LetGoOfAfter(int n) {
  CacheStore& store = CacheStore::Get();
  std::vector<AVFrame*> freed;
  {
    std::lock_guard<std::mutex> lock(store.mutex);
    while (!frames_.empty() && frames_.rbegin()->first > n) {
      store.RemoveLocked(&frames_.rbegin()->second, &freed);
    }
  }
  CacheStore::Free(&freed);
}

FramePtr FrameCache::UseLocked(std::map<int, Entry>::iterator it) {
  Entry& e = it->second;
  CacheStore& store = CacheStore::Get();
  lru_.splice(lru_.end(), lru_, e.own);
  store.MarkAskedLocked(&e);
  FramePtr c(av_frame_clone(e.frame));
  if (!c) throw std::bad_alloc();
  return c;
}

FramePtr FrameCache::Get(int n) {
  std::lock_guard<std::mutex> lock(CacheStore::Get().mutex);
  auto it = frames_.find(n);
  if (it != frames_.end()) return UseLocked(it);
  auto gone = std::find(forgotten_.begin(), forgotten_.end(), n);
  if (gone != forgotten_.end()) {
    *gone = -1;
    keeps_asked_ = keeps_asked_ || ++regrets_ >= kRegrets;
  }
  return nullptr;
}

FramePtr FrameCache::Nearest(int n) {
  std::lock_guard<std::mutex> lock(CacheStore::Get().mutex);
  if (frames_.empty()) return nullptr;
  auto after = frames_.lower_bound(n);
  auto best = after;
  if (after == frames_.end() ||
      (after != frames_.begin() && n - std::prev(after)->first <= after->first - n)) {
    best = std::prev(after);
  }
  return UseLocked(best);
}

}  // namespace qv::host::media
