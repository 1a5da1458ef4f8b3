#include "host/core/frame.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "host/core/formats.h"

namespace qv::host {
namespace {

constexpr BYTE kGuard = 0xA5;
constexpr int kMaxAlign = 256;        // larger alignments asked for are lowered to it
constexpr int kGuardBytes = 64;       // before and after every plane
constexpr BYTE kFreshContent = 0x3C;  // what a new guarded frame holds, so results never
                                      // depend on what the allocator left behind

std::atomic<long> g_live_buffers{0};
std::atomic<int64_t> g_limit{DefaultFrameMemoryLimit()};
// Bytes of every buffer allocated and not freed, pooled or not, and of what CountFrameMemory
// counts.
std::atomic<int64_t> g_held{0};
std::atomic<int64_t> g_pooled{0};  // of which freed and kept for reuse

std::mutex g_reclaimers_mutex;
std::vector<std::pair<FrameReclaimer*, FrameReclaimer::Stage>>& Reclaimers() {
  // Lives to the end of the process.
  static auto* list = new std::vector<std::pair<FrameReclaimer*, FrameReclaimer::Stage>>;
  return *list;
}
std::atomic<GuardFailureHandler> g_guard_handler{nullptr};
thread_local const char* t_context = nullptr;

int64_t AlignUp(int64_t value, int64_t align) {
  return (value + align - 1) / align * align;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_POOL_FRAMES 0  // the sanitizers must see every buffer freed and never reused
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_POOL_FRAMES 0
#endif
#endif
#ifndef QV_POOL_FRAMES
#define QV_POOL_FRAMES 1
#endif

// Freed frame memory kept for the next frame of the same size: a render asks for frames of a
// few sizes over and over, and fresh large allocations would each cost their page faults.
// The pool keeps a list for each thread (a shard): a buffer goes back to the shard of the
// thread that took it, whichever thread frees it, and a thread takes the buffer it was given
// back last. Each thread thus cycles through as few buffers as the frames it holds at once
// let it, and writes memory that is still in its own caches; a buffer another thread wrote
// is taken only when the thread's own shard has none of the size.
class BufferPool {
 public:
  static BufferPool& Get() {
    static BufferPool* pool = new BufferPool;  // lives to the end of the process
    return *pool;
  }
  // The shard of the calling thread.
  static int Home() {
    static std::atomic<unsigned> next{0};
    thread_local const int home = int(next.fetch_add(1, std::memory_order_relaxed) % kShards);
    return home;
  }
  // A buffer of `bytes`: a pooled one, or a new one if the memory limit allows it; null when
  // it does not even after the pool and the caches have let go of their frames. *home is set
  // to the shard it is to go back to.
  BYTE* Take(size_t bytes, int* home) {
    *home = Home();
    if (QV_POOL_FRAMES && pooled_count_.load(std::memory_order_relaxed) > 0) {
      // The buffer given back last to this thread's shard is the likeliest still in its cache;
      // failing that, the one given back first to another's is the likeliest out of theirs.
      if (BYTE* data = TakeFrom(shards_[*home], bytes, true)) return data;
      for (int k = 1; k < kShards; ++k) {
        if (BYTE* data = TakeFrom(shards_[(*home + k) % kShards], bytes, false)) return data;
      }
    }
    if (!Reserve(bytes) && !Reclaim(bytes)) return nullptr;
    BYTE* data = Map(bytes);
    if (!data) g_held.fetch_sub(int64_t(bytes));
    return data;
  }
  // Asks the reclaimers (see FrameReclaimer) in rounds until `bytes` are reserved; false when
  // nothing more is let go of. A frame that two of them hold (a source's and the filter's after
  // it) is let go of by the first only once the second has: hence rounds until none lets go.
  bool Reclaim(size_t bytes) {
    Trim();
    if (Reserve(bytes)) return true;
    std::lock_guard<std::mutex> lock(g_reclaimers_mutex);
    for (int round = 0; round < kMaxRounds; ++round) {
      bool any = false;
      for (const FrameReclaimer::Stage stage : {FrameReclaimer::kCheap, FrameReclaimer::kDear}) {
        for (const auto& [r, s] : Reclaimers()) {
          if (s == stage) any = r->ReleaseFrames() || any;
        }
        Trim();  // what they let go of went to the pool
        if (Reserve(bytes)) return true;
      }
      if (!any) break;
    }
    return false;
  }
  // Frees every pooled buffer.
  void Trim() {
    std::vector<Entry> freed;
    for (Shard& shard : shards_) {
      std::lock_guard<std::mutex> lock(shard.mutex);
      for (const Entry& e : shard.free) {
        Unpool(e.bytes);
        freed.push_back(e);
      }
      shard.free.clear();
      shard.count.store(0, std::memory_order_relaxed);
    }
    for (const Entry& e : freed) Free(e.data, e.bytes);
  }
  void Give(BYTE* data, size_t bytes, int home) {
    if (QV_POOL_FRAMES) {
      // The bounds are checked and counted at once, so that threads giving back together
      // cannot pass them.
      size_t pooled = pooled_bytes_.load(std::memory_order_relaxed);
      while (pooled + bytes <= kMaxPooledBytes &&
             !pooled_bytes_.compare_exchange_weak(pooled, pooled + bytes)) {
      }
      if (pooled + bytes <= kMaxPooledBytes) {
        if (pooled_count_.fetch_add(1) < kMaxPooledBuffers) {
          Shard& shard = shards_[home];
          std::lock_guard<std::mutex> lock(shard.mutex);
          shard.free.push_back({data, bytes});
          shard.count.store(shard.free.size(), std::memory_order_relaxed);
          g_pooled.fetch_add(int64_t(bytes));
          return;
        }
        pooled_count_.fetch_sub(1);
        pooled_bytes_.fetch_sub(bytes);
      }
    }
    Free(data, bytes);
  }

 private:
  static constexpr int kShards = 64;
  // Rounds of reclaiming for one frame at most (other threads may fill caches meanwhile).
  static constexpr int kMaxRounds = 1000;
  struct Entry {
    BYTE* data;
    size_t bytes;
  };
  struct alignas(64) Shard {
    std::mutex mutex;
    std::vector<Entry> free;       // in the order given back
    std::atomic<size_t> count{0};  // free.size(), read without the lock
  };

  // A buffer of `bytes` from shard, the last given back (newest) or the first, or null.
  BYTE* TakeFrom(Shard& shard, size_t bytes, bool newest) {
    if (shard.count.load(std::memory_order_relaxed) == 0) return nullptr;
    std::lock_guard<std::mutex> lock(shard.mutex);
    const size_t size = shard.free.size();
    for (size_t k = 0; k < size; ++k) {
      const size_t i = newest ? size - 1 - k : k;
      if (shard.free[i].bytes == bytes) {
        BYTE* data = shard.free[i].data;
        shard.free.erase(shard.free.begin() + long(i));
        shard.count.store(shard.free.size(), std::memory_order_relaxed);
        Unpool(bytes);
        return data;
      }
    }
    return nullptr;
  }
  void Unpool(size_t bytes) {
    pooled_count_.fetch_sub(1);
    pooled_bytes_.fetch_sub(bytes);
    g_pooled.fetch_sub(int64_t(bytes));
  }
  static bool Reserve(size_t bytes) {
    const int64_t limit = g_limit.load(std::memory_order_relaxed);
    const int64_t held = g_held.fetch_add(int64_t(bytes)) + int64_t(bytes);
    if (limit <= 0 || held <= limit) return true;
    g_held.fetch_sub(int64_t(bytes));
    return false;
  }
  // A buffer of 2 MiB or more (a 1080p frame) is mapped by itself, 2 MiB aligned, and asked to be
  // backed by huge pages: one page fault instead of 512 for each 2 MiB, and fewer TLB misses
  // when a filter walks a frame's columns. Smaller buffers come from the heap.
  static bool Mapped(size_t bytes) { return QV_POOL_FRAMES && bytes >= kHugePage; }
  static BYTE* Map(size_t bytes) {
    if (!Mapped(bytes)) return static_cast<BYTE*>(std::aligned_alloc(64, bytes));
    const size_t length = MappedLength(bytes);
    void* area = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return nullptr;
    // Keep the 2 MiB aligned part of the area.
    const auto start = reinterpret_cast<uintptr_t>(area);
    const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    if (aligned > start) munmap(area, aligned - start);
    const uintptr_t end = start + length + kHugePage;
    if (end > aligned + length)
      munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<BYTE*>(aligned);
  }
  static size_t MappedLength(size_t bytes) {
    const size_t page = size_t(sysconf(_SC_PAGE_SIZE));
    return (bytes + page - 1) / page * page;
  }
  static void Free(BYTE* data, size_t bytes) {
    if (Mapped(bytes)) {
      munmap(data, MappedLength(bytes));
    } else {
      std::free(data);
    }
    g_held.fetch_sub(int64_t(bytes));
  }

  static constexpr size_t kHugePage = size_t(2) << 20;
  // Enough for the frames in flight of many threads at 4K, so that a long render recycles its
  // buffers instead of mapping new ones; the memory limit trims the pool when frames need room.
  static constexpr size_t kMaxPooledBytes = size_t(1) << 30;
  static constexpr size_t kMaxPooledBuffers = 256;
  Shard shards_[kShards];
  std::atomic<size_t> pooled_bytes_{0};  // in all the shards
  std::atomic<size_t> pooled_count_{0};
};

struct PlaneSpan {
  const char* name;
  int offset, pitch, row_size, height;
};

class HostFrameBuffer final : public VideoFrameBuffer {
 public:
  HostFrameBuffer(BYTE* data, int size, size_t capacity, int home, bool guards,
                  std::vector<PlaneSpan> planes)
      : VideoFrameBuffer(data, size),
        capacity_(capacity),
        home_(home),
        guards_(guards),
        planes_(std::move(planes)) {
    g_live_buffers.fetch_add(1, std::memory_order_relaxed);
    if (const char* c = t_context) context_ = c;
  }
  ~HostFrameBuffer() override {
    if (guards_) Check();
    BufferPool::Get().Give(GetWritePtr(), capacity_, home_);
    g_live_buffers.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  void Check() {
    const BYTE* base = GetReadPtr();
    for (const PlaneSpan& p : planes_) {
      auto fail = [&](const char* where, long at) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "frame guard bytes overwritten: plane %s, %s, byte %ld%s%s", p.name, where,
                      at, context_.empty() ? "" : ", frame made for ", context_.c_str());
        GuardFailureHandler h = g_guard_handler.load();
        if (h) {
          h(text);
        } else {
          std::fprintf(stderr, "quadrivista: %s\n", text);
          std::abort();
        }
      };
      for (int i = 1; i <= kGuardBytes; ++i) {
        if (base[p.offset - i] != kGuard) return fail("before the plane", -i);
      }
      const long end = long(p.offset) + long(p.pitch) * p.height;
      for (int i = 0; i < kGuardBytes; ++i) {
        if (base[end + i] != kGuard) return fail("after the plane", i);
      }
      for (int y = 0; y < p.height; ++y) {
        const BYTE* row = base + p.offset + long(p.pitch) * y;
        for (int x = p.row_size; x < p.pitch; ++x) {
          if (row[x] != kGuard) return fail("in the row padding", long(p.pitch) * y + x);
        }
      }
    }
  }

  size_t capacity_;
  int home_;  // the pool's shard the buffer goes back to
  bool guards_;
  std::vector<PlaneSpan> planes_;
  std::string context_;
};

double Mib(int64_t bytes) {
  return double(bytes) / double(1 << 20);
}

[[noreturn]] void ThrowOutOfFrameMemory(const VideoInfo& vi, size_t bytes) {
  const int64_t limit = g_limit.load();
  char text[384];
  if (limit > 0 && g_held.load() + int64_t(bytes) > limit) {
    std::snprintf(text, sizeof text,
                  "out of memory: a %dx%d frame of %.1f MiB would take the frames past their "
                  "limit of %.0f MiB (%.0f MiB held by frames in use): give them more "
                  "with --memory %.0f or more",
                  vi.width, vi.height, Mib(int64_t(bytes)), Mib(limit), Mib(FrameMemoryInUse()),
                  std::ceil(Mib(FrameMemoryInUse() + int64_t(bytes)) * 1.5));
  } else {
    std::snprintf(text, sizeof text, "out of memory: no room for a %dx%d frame of %.1f MiB",
                  vi.width, vi.height, Mib(int64_t(bytes)));
  }
  throw FrameMemoryError(text);
}

}  // namespace

int64_t DefaultFrameMemoryLimit() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return 0;
  return int64_t(pages) * page / 4;
}

void SetFrameMemoryLimit(int64_t bytes) {
  g_limit.store(std::max<int64_t>(bytes, 0));
}
int64_t FrameMemoryLimit() {
  return g_limit.load();
}
int64_t FrameMemoryInUse() {
  return g_held.load() - g_pooled.load();
}
void CountFrameMemory(int64_t bytes) {
  g_held.fetch_add(bytes);
}

void AddFrameReclaimer(FrameReclaimer* reclaimer, FrameReclaimer::Stage stage) {
  std::lock_guard<std::mutex> lock(g_reclaimers_mutex);
  Reclaimers().emplace_back(reclaimer, stage);
}
void RemoveFrameReclaimer(FrameReclaimer* reclaimer) {
  std::lock_guard<std::mutex> lock(g_reclaimers_mutex);
  auto& list = Reclaimers();
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const auto& entry) { return entry.first == reclaimer; }),
             list.end());
}

PVideoFrame AllocateFrame(const VideoInfo& vi, int align, const FrameOptions& options) {
  // A filter may ask for an empty frame (a side of 0) as scratch; nothing else past the limit.
  const bool empty = (vi.width == 0 || vi.height == 0) && vi.width >= 0 && vi.height >= 0 &&
                     vi.width <= kMaxFrameSide && vi.height <= kMaxFrameSide;
  if (!empty && !FrameSizeFits(vi.pixel_type, vi.width, vi.height)) {
    const std::string too_large = FrameTooLarge(vi.pixel_type, vi.width, vi.height);
    throw FrameSizeError(!too_large.empty() ? too_large
                                            : "frame of " + std::to_string(vi.width) + "×" +
                                                  std::to_string(vi.height) + " has no size");
  }
  if (align < 16) align = 16;
  if (align > kMaxAlign) align = kMaxAlign;
  if (align & (align - 1)) align = 16;
  // Every size in 64 bits; within the limit above, each fits an int.
  // An empty frame of an unknown pixel type is one plane of one byte a pixel. Within the limit
  // above every size fits an int.
  const PixelFormat* format = PixelFormatOf(vi.pixel_type);
  PlaneList<PlaneShape> shapes;
  if (format) {
    shapes = PlanesOf(*format, vi.width, vi.height);
  } else {
    shapes.count = 1;
    shapes.items[0] = {PLANAR_Y, 1, 1, 1, vi.width, vi.height, vi.width};
  }
  const bool planar = shapes.size() > 1;
  const int64_t row_size = shapes[0].row_size;
  const int64_t height = shapes[0].height;
  // Always leave padding after each row, so that code confusing pitch and row size shows.
  const int64_t pitch = AlignUp(row_size, align) + align;
  const int64_t row_size_uv = planar ? shapes[1].row_size : 0;
  const int64_t height_uv = planar ? shapes[1].height : 0;
  const int64_t pitch_uv = planar ? AlignUp(row_size_uv, align) + align : 0;

  const int64_t guard = AlignUp(kGuardBytes, align);
  std::vector<PlaneSpan> planes;
  int64_t cursor = guard;
  auto place = [&](const char* name, int64_t p, int64_t rs, int64_t h) {
    const int64_t offset = cursor;
    planes.push_back({name, int(offset), int(p), int(rs), int(h)});
    cursor = AlignUp(offset + p * h + guard, align);
    return int(offset);
  };
  const int offset_y = place("Y", pitch, row_size, height);
  int offset_u = 0, offset_v = 0;
  if (planar) {
    if (!format->v_first) {
      offset_u = place("U", pitch_uv, row_size_uv, height_uv);
      offset_v = place("V", pitch_uv, row_size_uv, height_uv);
    } else {
      offset_v = place("V", pitch_uv, row_size_uv, height_uv);
      offset_u = place("U", pitch_uv, row_size_uv, height_uv);
    }
  }
  if (!planar) planes[0].name = "packed";
  const int64_t size = cursor;
  // Within the limit each plane's padding is at most 2 * kMaxAlign per row.
  static_assert(
      kMaxFrameBytes + 3 * int64_t(kMaxFrameSide) * 2 * kMaxAlign + 8 * kMaxAlign < INT32_MAX,
      "padded frames must fit an int");
  const size_t bytes = size_t(AlignUp(size, 64));
  int home = 0;
  BYTE* data = BufferPool::Get().Take(bytes, &home);
  if (!data) ThrowOutOfFrameMemory(vi, bytes);
  if (options.guards) {
    std::memset(data, kGuard, bytes);
    for (const PlaneSpan& p : planes) {
      for (int y = 0; y < p.height; ++y) {
        std::memset(data + p.offset + long(p.pitch) * y, kFreshContent, size_t(p.row_size));
      }
    }
  }
  auto* vfb = new HostFrameBuffer(data, int(size), bytes, home, options.guards, std::move(planes));
  return new HostFrame(vfb, vi, offset_y, int(pitch), int(row_size), int(height), offset_u,
                       offset_v, int(pitch_uv));
}

void SetFrameKeeper(const PVideoFrame& frame, const std::weak_ptr<FrameKeeper>& keeper) {
  auto* f = dynamic_cast<HostFrame*>(frame.get());
  if (f && f->IsWritable()) f->keeper_ = keeper;
}

bool TakeFromKeeper(const PVideoFrame& frame) {
  auto* f = dynamic_cast<const HostFrame*>(frame.get());
  if (!f || f->RefCount() != 2 || f->GetFrameBuffer()->RefCount() != 1) return false;
  const std::shared_ptr<FrameKeeper> keeper = f->Keeper();
  return keeper && keeper->LetGo(f) && f->IsWritable();
}

PVideoFrame RedrawByKeeper(const PVideoFrame& frame, IScriptEnvironment* env) {
  auto* f = dynamic_cast<const HostFrame*>(frame.get());
  const std::shared_ptr<FrameKeeper> keeper = f ? f->Keeper() : nullptr;
  return keeper ? keeper->Redraw(f, env) : PVideoFrame();
}

const VideoInfo* FrameInfo(const VideoFrame* frame) {
  auto* f = dynamic_cast<const HostFrame*>(frame);
  return f ? &f->Info() : nullptr;
}

long LiveFrameBufferCount() {
  return g_live_buffers.load();
}

void SetGuardFailureHandler(GuardFailureHandler handler) {
  g_guard_handler.store(handler);
}

void SetFrameContext(const char* context) {
  t_context = context;
}
const char* FrameContext() {
  return t_context;
}

}  // namespace qv::host
