// Frames as this host makes them: padded rows, planes in the order of their pixel type, and
// optional guard bytes around every plane and in each row's padding.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "avisynth.h"
#include "host/core/limits.h"

namespace qv::host {

// Something that keeps references to frames it made (a source's cache of recent frames) and
// can be asked to let go of one, so that whoever else holds it holds it alone.
class FrameKeeper {
 public:
  virtual ~FrameKeeper() = default;
  // Drops the keeper's reference to frame if it holds one and the only other reference is the
  // caller's; true when it did.
  virtual bool LetGo(const VideoFrame* frame) = 0;
  // A new writable frame with frame's picture, drawn again rather than copied (a plain colour
  // written is cheaper than a frame read and written), or null when the keeper cannot.
  virtual PVideoFrame Redraw(const VideoFrame* /*frame*/, IScriptEnvironment* /*env*/) {
    return PVideoFrame();
  }
};

// A frame of the host's own making; it remembers the VideoInfo it was made for, and the
// keeper that holds it, if any.
class HostFrame final : public VideoFrame {
 public:
  HostFrame(VideoFrameBuffer* vfb, const VideoInfo& vi, int offset, int pitch, int row_size,
            int height, int offset_u, int offset_v, int pitch_uv)
      : VideoFrame(vfb, offset, pitch, row_size, height, offset_u, offset_v, pitch_uv), vi_(vi) {}
  const VideoInfo& Info() const { return vi_; }
  std::shared_ptr<FrameKeeper> Keeper() const { return keeper_.lock(); }

 private:
  friend void SetFrameKeeper(const PVideoFrame& frame, const std::weak_ptr<FrameKeeper>& keeper);
  VideoInfo vi_;
  std::weak_ptr<FrameKeeper> keeper_;  // set while the frame is held by its maker alone
};

// Names the keeper of a host frame that its maker holds alone (nobody else can yet read the
// keeper); does nothing for any other frame.
void SetFrameKeeper(const PVideoFrame& frame, const std::weak_ptr<FrameKeeper>& keeper);

// Makes frame writable without a copy when the only other holder is its keeper, which lets go;
// true when it is then writable.
bool TakeFromKeeper(const PVideoFrame& frame);

// A writable frame with frame's picture that its keeper drew again, or null.
PVideoFrame RedrawByKeeper(const PVideoFrame& frame, IScriptEnvironment* env);

struct FrameOptions {
  bool guards = false;  // guard bytes, checked when the buffer is freed
};

// A frame asked of the allocator that is larger than the limit, or of no size.
class FrameSizeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A new writable frame of vi's size and pixel type; every pitch is a multiple of align and
// larger than its row size. YV12 stores V before U, I420 U before V. A size outside the limit
// throws FrameSizeError.
PVideoFrame AllocateFrame(const VideoInfo& vi, int align, const FrameOptions& options);

// The VideoInfo a host frame was made for, or null for a frame of unknown origin.
const VideoInfo* FrameInfo(const VideoFrame* frame);

// The memory that frame buffers may take together: the frames alive and the freed buffers
// kept for reuse. 0 means no limit; the default is a quarter of the machine's memory. A new
// buffer that would pass the limit first has the pool and every FrameReclaimer give up what
// they hold, and then fails with FrameMemoryError.
void SetFrameMemoryLimit(int64_t bytes);
int64_t FrameMemoryLimit();
int64_t FrameMemoryInUse();  // the frames alive, without the buffers kept for reuse
int64_t DefaultFrameMemoryLimit();

// Memory other than frame buffers that counts toward the same limit (a source's decoded
// pictures, its decoders' pictures), in bytes; negative to give it back. It never fails: it
// leaves the frames less room, so that frames near the limit have the caches let go of first.
void CountFrameMemory(int64_t bytes);

// "out of memory: ..." when a frame would pass the limit.
class FrameMemoryError : public std::bad_alloc {
 public:
  explicit FrameMemoryError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Something that keeps frames (or other memory the limit counts) it can let go of, such as a
// source's cache of recent frames. ReleaseFrames may be called from any thread while a frame is
// being allocated; it returns whether it let go of anything.
//
// When a new frame would pass the limit, the reclaimers are asked in rounds until it fits or
// none lets go of anything more: in each round first those of stage kCheap, which let go of all
// they hold (recent frames, remembered results: cheap to make again), then those of stage kDear,
// which let go of the one thing they hold that was used least recently (a photo's picture, an
// idle decoder), and so on while the frame does not fit. A render thus fails for memory only
// when what one frame needs at once does not fit.
class FrameReclaimer {
 public:
  enum Stage { kCheap = 0, kDear = 1 };
  virtual bool ReleaseFrames() = 0;

 protected:
  ~FrameReclaimer() = default;
};
void AddFrameReclaimer(FrameReclaimer* reclaimer,
                       FrameReclaimer::Stage stage = FrameReclaimer::kCheap);
void RemoveFrameReclaimer(FrameReclaimer* reclaimer);

// Frame buffers alive now (for leak tests).
long LiveFrameBufferCount();

// Called with a description when a frame's guard bytes were found overwritten on release.
// The default prints the description and aborts.
using GuardFailureHandler = void (*)(const std::string& what);
void SetGuardFailureHandler(GuardFailureHandler handler);

// What the current thread is working on, named in guard-failure reports ("Album frame 12").
void SetFrameContext(const char* context);
const char* FrameContext();

}  // namespace qv::host
