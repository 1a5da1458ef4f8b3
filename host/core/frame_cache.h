// Every filter a script makes is served through a cache of its recent frames, as a frame
// server's filters are: a frame that two consumers ask for (a clip overlaid on itself, a clip
// that pops up over itself) is made once, whichever threads ask. A thread asking for a frame
// that another is making waits for it instead of making it too. The cached frames are frame
// buffers and so count toward the frames' memory limit; the caches let go of them first when a
// frame does not fit.
#pragma once

#include "avisynth.h"

namespace qv::host {

// A clip that needs no frame cache around it: one that keeps its frames itself (a source),
// passes its child's on, or makes them more cheaply than a cache would find them.
class UncachedClip {
 protected:
  ~UncachedClip() = default;
};

// Whether the environment serves clip through a frame cache: not when it is one already or is
// an UncachedClip.
bool WantsFrameCache(const PClip& clip);

// clip served through a frame cache. The consumers' cache hints are honoured: CACHE_NOTHING
// has every request go to clip, CACHE_RANGE keeps the frames within the range of the last
// asked for.
PClip NewFrameCache(PClip clip);

// Lets go of the frames the calling thread had its caches make lately that were asked for
// once and are held by their cache alone, so that their buffers go back to the pool while they
// are still warm, and of the frames they borrowed for it (passed on from another holder):
// called before a frame is allocated or made writable.
void LetGoOfDoneFrames();

}  // namespace qv::host
