// Decoded pictures by frame number, the most recently used kept, up to a fixed number.
#pragma once

#include <list>
#include <map>
#include <mutex>

#include "host/media/ffmpeg.h"

namespace qv::host::media {

class FrameCache {
 public:
  // Holds at most `limit` pictures (at least one).
  explicit FrameCache(size_t limit) : limit_(limit < 1 ? 1 : limit) {}
  ~FrameCache();
  FrameCache(const FrameCache&) = delete;
  FrameCache& operator=(const FrameCache&) = delete;

  // Keeps a reference to frame n's picture (a picture already held is kept as it is).
  void Put(int n, const AVFrame* f);
  // A new reference to frame n's picture, or null.
  FramePtr Get(int n);
  // The held picture nearest to n (a damaged picture shows its neighbour), or null.
  FramePtr Nearest(int n);

  size_t limit() const { return limit_; }

 private:
  FramePtr CloneLocked(std::map<int, AVFrame*>::iterator it);

  std::mutex mutex_;
  size_t limit_;
  std::map<int, AVFrame*> frames_;
  std::list<int> lru_;  // least recently used first
};

}  // namespace qv::host::media
