/*
 * Keeps references to decoded frames in a map by number, with a list of the same numbers in order
 * of use. Put evicts from the list's front; Get and Nearest move a hit to its back. One mutex
 * guards both containers, which must change together.
 */
#include "host/media/cache.h"

#include <algorithm>
#include <new>

namespace qv::host::media {

FrameCache::~FrameCache() {
  for (auto& entry : frames_) av_frame_free(&entry.second);
}

void FrameCache::Put(int n, const AVFrame* f) {
  // Takes a new reference, not a pixel copy.
  AVFrame* copy = av_frame_clone(f);
  if (!copy) throw std::bad_alloc();
  std::lock_guard<std::mutex> lock(mutex_);
  if (frames_.count(n)) {
    av_frame_free(&copy);
    return;
  }
  while (frames_.size() >= limit_) {
    const int oldest = lru_.front();
    lru_.pop_front();
    av_frame_free(&frames_[oldest]);
    frames_.erase(oldest);
  }
  frames_[n] = copy;
  lru_.push_back(n);
}

// The caller must hold mutex_ and pass a valid iterator.
FramePtr FrameCache::CloneLocked(std::map<int, AVFrame*>::iterator it) {
  lru_.remove(it->first);
  lru_.push_back(it->first);
  FramePtr c(av_frame_clone(it->second));
  if (!c) throw std::bad_alloc();
  return c;
}

FramePtr FrameCache::Get(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = frames_.find(n);
  return it == frames_.end() ? nullptr : CloneLocked(it);
}

FramePtr FrameCache::Nearest(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (frames_.empty()) return nullptr;
  auto after = frames_.lower_bound(n);
  auto best = after;
  // On a tie the earlier frame wins: with 3 and 7 held, 5 gives 3.
  if (after == frames_.end() ||
      (after != frames_.begin() && n - std::prev(after)->first <= after->first - n)) {
    best = std::prev(after);
  }
  return CloneLocked(best);
}

}  // namespace qv::host::media
