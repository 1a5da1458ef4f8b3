// Decoded pictures by frame number. Every source's cache draws on one store for the whole
// process: its pictures count toward the frames' memory limit, and past the store's bound (or
// when frame memory runs short) the pictures used least recently, of whichever source, go.
// Pictures already handed out go first, beyond a small share of the bound: a picture decoded on
// the way to another (reading backwards, or for a request waiting on the decoder) is still to
// be asked for, while one handed out is mostly done with (a render asks for each frame once).
// A cache whose pictures are asked for again after they went keeps them as the others.
#pragma once

#include <cstdint>
#include <list>
#include <map>

#include "host/media/ffmpeg.h"

namespace qv::host::media {

class FrameCache {
 public:
  // Holds at most `limit` pictures (at least one) of its own, within the store's bound.
  explicit FrameCache(size_t limit);
  ~FrameCache();
  FrameCache(const FrameCache&) = delete;
  FrameCache& operator=(const FrameCache&) = delete;

  // Keeps a reference to frame n's picture (a picture already held is kept as it is); `asked`:
  // it is being handed out.
  void Put(int n, const AVFrame* f, bool asked = false);
  // A new reference to frame n's picture, or null.
  FramePtr Get(int n);
  // Whether frame n's picture is held, and a reference to it that is not counted as handing
  // it out (a picture made ahead of its request), or null: looking does not count as a use.
  bool Holds(int n);
  FramePtr Look(int n);
  // Lets go of the pictures after frame n (those a viewer going back has left behind).
  void LetGoOfAfter(int n);
  // The held picture nearest to n (a damaged picture shows its neighbour), or null.
  FramePtr Nearest(int n);

  size_t limit() const { return limit_; }

  struct Entry;

 private:
  friend struct CacheStore;
  FramePtr UseLocked(std::map<int, Entry>::iterator it);

  size_t limit_;
  std::map<int, Entry> frames_;  // under the store's lock
  std::list<Entry*> lru_;        // this cache's, least recently used first
  // The numbers of the last pictures let go of after they were handed out, and how often one
  // was asked for again: a source read by several filters at the same frames (a clip shown in a
  // tile and popping up) has its pictures handed out kept as long as the others.
  std::vector<int> forgotten_;
  size_t next_forgotten_ = 0;
  int regrets_ = 0;
  bool keeps_asked_ = false;
};

struct FrameCache::Entry {
  FrameCache* owner = nullptr;
  int n = 0;
  AVFrame* frame = nullptr;
  int64_t bytes = 0;
  bool asked = false;                    // handed out
  std::list<Entry*>::iterator own, all;  // in the owner's list and in the store's of its kind
};

// The bytes all caches may hold together: 256 MiB, or an eighth of the frames' memory limit
// when that is smaller (at least 8 MiB), of which an eighth for pictures handed out.
int64_t CacheStoreBytes();
// What the caches hold now, in bytes.
int64_t CacheStoreInUse();

}  // namespace qv::host::media
