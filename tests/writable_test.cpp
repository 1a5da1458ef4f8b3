// MakeWritable on a source's frame: when the source's cache is the only other holder, the
// cache lets go and nothing is copied; when anyone else holds the frame, it is copied. Either
// way, what is written never shows in a frame asked for later or held elsewhere. A still
// picture's frame (BlankClip, ColorBars) is drawn again instead of copied.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "host/builtins/builtins.h"
#include "host/core/environment.h"
#include "testing/support.h"

namespace qv {
namespace {

// Whether freed frame buffers are kept for reuse in this build (not under the sanitizers).
bool Pooled(IScriptEnvironment* env, const VideoInfo& vi) {
  const BYTE* first = env->NewVideoFrame(vi, 16)->GetReadPtr();
  return env->NewVideoFrame(vi, 16)->GetReadPtr() == first;
}

// Frees a frame of vi whose every byte is the complement of picture's; returns its memory.
const BYTE* Poison(IScriptEnvironment* env, const VideoInfo& vi, const PVideoFrame& picture) {
  PVideoFrame junk = env->NewVideoFrame(vi, 16);
  for (const int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    if (plane != PLANAR_Y && !vi.IsPlanar()) break;
    for (int y = 0; y < junk->GetHeight(plane); ++y) {
      const BYTE* from = picture->GetReadPtr(plane) + y * picture->GetPitch(plane);
      BYTE* to = junk->GetWritePtr(plane) + y * junk->GetPitch(plane);
      for (int x = 0; x < junk->GetRowSize(plane); ++x) to[x] = BYTE(~from[x]);
    }
  }
  return junk->GetReadPtr();
}

TEST(Writable, ASourceFrameHeldByItsCacheAloneIsHandedOverWithoutACopy) {
  host::Environment env;
  host::RegisterBuiltins(env);
  for (const char* pixels : {"RGB32", "YUY2", "YV12"}) {
    SCOPED_TRACE(pixels);
    const PClip clip = env.Call("TestClip", {{AVSValue(5), "length"},
                                             {AVSValue(64), "width"},
                                             {AVSValue(48), "height"},
                                             {AVSValue(pixels), "pixel_type"}})
                           .AsClip();
    const VideoInfo& vi = clip->GetVideoInfo();
    const std::vector<uint8_t> original = test::FrameBytes(vi, clip->GetFrame(2, &env));

    // Held by the cache and here: handed over.
    PVideoFrame f = clip->GetFrame(2, &env);
    const BYTE* before = f->GetReadPtr();
    EXPECT_FALSE(env.MakeWritable(&f));
    ASSERT_TRUE(f->IsWritable());
    EXPECT_EQ(f->GetReadPtr(), before) << "copied";
    f->GetWritePtr()[0] ^= 0xFF;
    // The cache no longer has it: frame 2 is made again, as it was.
    EXPECT_EQ(test::FrameBytes(vi, clip->GetFrame(2, &env)), original);

    // Held by the cache, here and by someone else: copied, and the other holder's is as it was.
    PVideoFrame other = clip->GetFrame(3, &env), mine = clip->GetFrame(3, &env);
    const std::vector<uint8_t> three = test::FrameBytes(vi, other);
    EXPECT_TRUE(env.MakeWritable(&mine));
    EXPECT_NE(mine->GetReadPtr(), other->GetReadPtr());
    EXPECT_EQ(test::FrameBytes(vi, mine), three);
    mine->GetWritePtr()[0] ^= 0xFF;
    EXPECT_EQ(test::FrameBytes(vi, other), three);
    EXPECT_EQ(test::FrameBytes(vi, clip->GetFrame(3, &env)), three);
  }
}

TEST(Writable, AStillPictureIsDrawnAgainAndTheClipKeepsItsOwn) {
  host::Environment env;
  host::RegisterBuiltins(env);
  for (const char* pixels : {"RGB24", "RGB32", "YUY2", "YV12", "I420"}) {
    SCOPED_TRACE(pixels);
    // Sizes that leave partial chroma and odd RGB rows.
    const PClip clips[] = {
        env.Call("BlankClip", {{AVSValue(4), "length"},
                               {AVSValue(pixels[0] == 'R' ? 63 : 62), "width"},
                               {AVSValue(46), "height"},
                               {AVSValue(pixels), "pixel_type"},
                               {AVSValue(0x3A7F21), "color"}})
            .AsClip(),
        env.Call("ColorBars", {{AVSValue(pixels[0] == 'R' ? 83 : 82), "width"},
                               {AVSValue(50), "height"},
                               {AVSValue(pixels), "pixel_type"}})
            .AsClip(),
    };
    for (const PClip& clip : clips) {
      const VideoInfo& vi = clip->GetVideoInfo();
      const bool pooled = Pooled(&env, vi);
      const PVideoFrame held = clip->GetFrame(0, &env);
      const std::vector<uint8_t> picture = test::FrameBytes(vi, held);
      for (int n = 0; n < 3; ++n) {
        // The buffer freed last is the next one taken: leave one whose every byte differs from
        // the picture, so that a byte the redraw misses shows.
        const BYTE* poisoned = Poison(&env, vi, held);
        PVideoFrame f = clip->GetFrame(n, &env);
        EXPECT_TRUE(env.MakeWritable(&f));
        if (pooled) {
          EXPECT_EQ(f->GetReadPtr(), poisoned) << "the poisoned buffer was not reused";
        }
        ASSERT_TRUE(f->IsWritable());
        EXPECT_NE(f->GetReadPtr(), held->GetReadPtr());
        EXPECT_EQ(test::FrameBytes(vi, f), picture) << "frame " << n;
        for (const int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
          if (plane != PLANAR_Y && !vi.IsPlanar()) break;
          f->GetWritePtr(plane)[0] ^= 0xFF;
        }
        EXPECT_EQ(test::FrameBytes(vi, held), picture);
        EXPECT_EQ(test::FrameBytes(vi, clip->GetFrame(n + 1, &env)), picture);
      }
    }
  }
}

}  // namespace
}  // namespace qv
