// AlbumPop's script function: its checks and the constructors' checks with their messages,
// the chain it builds for each mode, the still page on every frame in any order of requests,
// and reference counts after a failed call.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "host/core/frame_cache.h"
#include "popup/albumpop.h"
#include "testing/paste_reference.h"
#include "testing/support.h"

namespace qv {
namespace {

using test::FrameBytes;
using test::MakeVideoInfo;
using test::NewPatternClip;

// An AlbumPop call: base, thumbnails, mode, the album clips, the frame numbers.
AVSValue CallAlbumPop(host::Environment& env, PClip base, bool thumbnails, int mode,
                      const std::vector<PClip>& clips, const std::vector<int>& frames) {
  // The call is one flat list: three fixed values, then all the clips, then all the numbers.
  // Nothing in it marks where the clips end, so their order here matters.
  std::vector<host::Arg> args = {{base, ""}, {thumbnails, ""}, {mode, ""}};
  for (const PClip& c : clips) args.push_back({c, ""});
  for (int f : frames) args.push_back({f, ""});
  return env.Call("AlbumPop", args);
}

// Gives the message as text, or "accepted" when the call returns. Only AvisynthError is caught;
// any other exception leaves the function and fails the test. The chain that a successful call
// returns is dropped at once, so the caller can compare reference counts straight afterwards.
std::string ErrorOf(host::Environment& env, PClip base, bool thumbnails, int mode,
                    const std::vector<PClip>& clips, const std::vector<int>& frames) {
  try {
    CallAlbumPop(env, base, thumbnails, mode, clips, frames);
  } catch (const AvisynthError& e) {
    return e.msg;
  }
  return "accepted";
}

// Every case runs in mode 0 and compares the whole message. The limits are tried from both sides:
// a cutoff 7 frames after its expand frame is refused and 8 is accepted; a window that begins on
// the previous cutoff is refused and one that begins a frame later is accepted.
TEST(AlbumPopScript, FrameNumberChecks) {
  auto env = test::NewEnv();
  const VideoInfo vi = MakeVideoInfo(CS_YV12, 64, 48, 400);
  PClip base = NewPatternClip(env.get(), vi, 1);
  PClip a = NewPatternClip(env.get(), vi, 2), b = NewPatternClip(env.get(), vi, 3),
        c = NewPatternClip(env.get(), vi, 4);
  // Half the base clip's width, so a constructor would refuse it. The last case passes it together
  // with touching windows and expects the message about the windows, which shows that the numbers
  // are checked first.
  PClip small = NewPatternClip(env.get(), MakeVideoInfo(CS_YV12, 32, 48, 400), 5);
  const struct {
    const char* what;
    bool thumbnails;
    std::vector<PClip> clips;
    // One group for each clip: expand, cutoff and, with thumbnails, the thumbnail's frame. Two
    // clips therefore need 6 numbers with thumbnails, and three clips need 6 without.
    std::vector<int> frames;
    std::string message;
  } cases[] = {
      {"5 numbers for 2 clips",
       true,
       {a, b},
       {10, 20, 0, 30, 40},
       "AlbumPop: There are 5 entries in frame number array instead of 6"},
      {"7 numbers for 3 clips",
       false,
       {a, b, c},
       {10, 20, 30, 40, 50, 60, 70},
       "AlbumPop: There are 7 entries in frame number array instead of 6"},
      {"cutoff 7 after expand",
       true,
       {a},
       {100, 107, 0},
       "AlbumPop:cutoff frame number 107 must be atleast 8 more than expand frame given as 100"},
      {"cutoff 8 after expand", true, {a}, {100, 108, 0}, "accepted"},
      {"expand at the int limit",
       false,
       {a},
       {INT_MAX, INT_MAX},
       "AlbumPop:cutoff frame number 2147483647 must be atleast 8 more than expand frame given "
       "as 2147483647"},
      {"windows touching",
       true,
       {a, b},
       {100, 200, 0, 200, 300, 0},
       "AlbumPop:cutoff frame number 200 must be less than next expand frame given as 200"},
      {"windows one apart", true, {a, b}, {100, 200, 0, 201, 300, 0}, "accepted"},
      {"second clip's distance before first clip's order",
       false,
       {a, b, c},
       {100, 200, 150, 155, 300, 350},
       "AlbumPop:cutoff frame number 155 must be atleast 8 more than expand frame given as 150"},
      {"all three checks before any constructor",
       false,
       {small, a},
       {10, 20, 20, 30},
       "AlbumPop:cutoff frame number 20 must be less than next expand frame given as 20"},
  };
  // Where a case breaks two rules, the message shows which check comes first. In 100-200, 150-155,
  // 300-350 the second window overlaps the first and is also only 5 frames long; the expected
  // message is the one about length, so the second clip's length is checked before the first
  // clip's order. The case at INT_MAX also needs a length check that does not overflow when the
  // expand frame is close to the limit.
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    EXPECT_EQ(ErrorOf(*env, base, t.thumbnails, 0, t.clips, t.frames), t.message);
  }
}

// Works on a copy, so the caller's description stays as it was. Only the format fields change; the
// number of samples stays that of the VideoInfo passed in.
VideoInfo Audio(VideoInfo vi, int rate, int channels, int sample_type) {
  vi.audio_samples_per_second = rate;
  vi.nchannels = channels;
  vi.sample_type = sample_type;
  return vi;
}

// Each case uses one album clip. The first differs from the base in both pixel type and size and
// must be refused for the pixel type, which fixes the order of those two checks. The limits come
// in pairs: a cutoff of 201 on 200 frames is refused and 200 is accepted; a window from 100 to 200
// is refused with an album of 100 frames and accepted with 101.
TEST(AlbumPopScript, ConstructorChecks) {
  const VideoInfo vi = MakeVideoInfo(CS_YUY2, 64, 48, 200, 48000);
  // An album without audio is accepted whatever the base clip's rate, channels and sample type
  // are; the last case relies on this.
  const VideoInfo silent = MakeVideoInfo(CS_YUY2, 64, 48, 200);
  VideoInfo odd = vi;
  // Interleaved YUV without the bit that makes it YUY2, so it equals none of the supported types.
  // Base and album both get it, otherwise the comparison of pixel types would stop the call before
  // the format check.
  odd.pixel_type = CS_YUV | CS_INTERLEAVED;
  const struct {
    const char* what;
    VideoInfo base, album;
    std::vector<int> frames;  // expand, cutoff, thumbnail
    // Null where the call must succeed.
    const char* message;
  } cases[] = {
      {"pixel type and size",
       vi,
       MakeVideoInfo(CS_YV12, 32, 48, 200),
       {10, 20, 0},
       "AlbumPop:Clips have differing pixel_types"},
      {"format", odd, odd, {10, 20, 0}, "AlbumPop: This color format is not supported here"},
      {"size",
       vi,
       MakeVideoInfo(CS_YUY2, 64, 44, 200, 48000),
       {10, 20, 0},
       "AlbumPop: The heights/widths of clips are unequal"},
      {"multiple of 4",
       MakeVideoInfo(CS_YUY2, 64, 50, 200),
       MakeVideoInfo(CS_YUY2, 64, 50, 200),
       {10, 20, 0},
       "AlbumPop: Height/width of frame are not multiple of 4"},
      {"thumbnail below 0",
       vi,
       vi,
       {10, 20, -1},
       "AlbumPop: AlbumPop clip does not have thumbnail frame number."},
      {"thumbnail past the album",
       vi,
       MakeVideoInfo(CS_YUY2, 64, 48, 50, 48000),
       {10, 20, 50},
       "AlbumPop: AlbumPop clip does not have thumbnail frame number."},
      {"expand below 0",
       vi,
       vi,
       {-1, 20, 0},
       "AlbumPop: base clip does not have the frame numbers."},
      {"expand at the count",
       MakeVideoInfo(CS_YUY2, 64, 48, 200),
       silent,
       {200, 208, 0},
       "AlbumPop: base clip does not have the frame numbers."},
      {"cutoff past the count",
       vi,
       vi,
       {190, 201, 0},
       "AlbumPop: base clip does not have the frame numbers."},
      {"cutoff at the count", vi, vi, {190, 200, 0}, nullptr},
      {"album one frame short",
       vi,
       MakeVideoInfo(CS_YUY2, 64, 48, 100, 48000),
       {100, 200, 30},
       "AlbumPop: AlbumPop clip does not have that many frame numbers."},
      {"album just long enough",
       vi,
       MakeVideoInfo(CS_YUY2, 64, 48, 101, 48000),
       {100, 200, 30},
       nullptr},
      {"channels",
       vi,
       Audio(vi, 48000, 1, SAMPLE_INT16),
       {10, 20, 0},
       "AlbumPop: The number of audio channels in clips are not same"},
      {"rates",
       vi,
       Audio(vi, 44100, 2, SAMPLE_INT16),
       {10, 20, 0},
       "AlbumPop: The audio of the two clips have different samplerates! Use "
       "SSRC()/ResampleAudio()"},
      {"sample types",
       vi,
       Audio(vi, 48000, 2, SAMPLE_INT32),
       {10, 20, 0},
       "AlbumPop: The audio samples of clips are in different formats."},
      {"24-bit audio in both",
       Audio(vi, 48000, 2, SAMPLE_INT24),
       Audio(vi, 48000, 2, SAMPLE_INT24),
       {10, 20, 0},
       nullptr},
      {"silent album, any base audio",
       Audio(vi, 8000, 6, SAMPLE_FLOAT),
       silent,
       {10, 20, 0},
       nullptr},
  };
  auto env = test::NewEnv();
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    PClip base = NewPatternClip(env.get(), t.base, 1);
    PClip album = NewPatternClip(env.get(), t.album, 2);
    // Mode 0 would not do for both: it builds the page instances first, so their refusal would
    // hide the checks of the pop-up instances.
    for (int mode : {1, 2}) {  // page instances and pop-up instances check alike
      const std::string got = ErrorOf(*env, base, true, mode, {album}, t.frames);
      EXPECT_EQ(got, t.message ? t.message : "accepted") << "mode " << mode;
    }
  }
}

TEST(AlbumPopScript, FailedCallLeavesReferenceCountsAsTheyWere) {
  auto env = test::NewEnv();
  const VideoInfo vi = MakeVideoInfo(CS_YV12, 64, 48, 200);
  PClip base = NewPatternClip(env.get(), vi, 1);
  std::vector<PClip> clips = {NewPatternClip(env.get(), vi, 2), NewPatternClip(env.get(), vi, 3),
                              NewPatternClip(env.get(), MakeVideoInfo(CS_YV12, 64, 48, 20), 4)};
  // The counts include the handles this test holds itself, so only a difference from these values
  // means something. They are read once the vector is complete and its temporaries are gone.
  std::vector<long> before;
  for (const PClip& c : clips) before.push_back(c->RefCount());
  const long base_before = base->RefCount();
  // The third clip's thumbnail frame 25 does not exist: the third page instance fails after two
  // were built (mode 0), or the third pop-up instance after two (mode 2).
  const std::vector<int> frames = {10, 20, 0, 30, 40, 0, 50, 60, 25};
  for (int mode : {0, 2}) {
    EXPECT_EQ(ErrorOf(*env, base, true, mode, clips, frames),
              "AlbumPop: AlbumPop clip does not have thumbnail frame number.");
    // By now the argument list, the instances already built and the exception have all been
    // destroyed, so a count that is still higher means that a failed call kept a reference.
    EXPECT_EQ(base->RefCount(), base_before);
    for (size_t j = 0; j < clips.size(); ++j) EXPECT_EQ(clips[j]->RefCount(), before[j]) << j;
  }
  // A chain that was built and served frames releases everything with its last reference,
  // the held page too (the sources keep the frames they made, so count after a first round).
  long frames_after_first = 0;
  for (int round = 0; round < 2; ++round) {
    {
      // The inner block ends the chain's only handle before the buffers are counted. Both rounds
      // ask for the same frames, so the second finds the sources' frames already made and any
      // extra buffer belongs to the chain.
      PClip made =
          CallAlbumPop(*env, base, true, 0, clips, {10, 20, 0, 30, 40, 0, 50, 58, 4}).AsClip();
      // Frames 0 and 3 come before the first window, so they show the bare page. The last frame,
      // 199, is not requested, so the page is still held when the chain is destroyed and must be
      // released there.
      made->GetFrame(0, env.get());
      made->GetFrame(3, env.get());
    }
    if (round == 0) frames_after_first = host::Environment::LiveFrameBuffers();
  }
  EXPECT_EQ(host::Environment::LiveFrameBuffers(), frames_after_first);
  EXPECT_EQ(base->RefCount(), base_before);
  for (size_t j = 0; j < clips.size(); ++j) EXPECT_EQ(clips[j]->RefCount(), before[j]) << j;
}

// The still page is held from frame 0 to the last frame, and given back once the last frame
// has been served, while the chain itself is still in use.
TEST(AlbumPopScript, ThePageIsGivenBackAfterTheLastFrame) {
  auto env = test::NewEnv();
  const VideoInfo vi = MakeVideoInfo(CS_YV12, 64, 48, 12);
  PClip base = NewPatternClip(env.get(), vi, 1);
  PClip album = NewPatternClip(env.get(), vi, 2);
  // Pages only, one album clip: a single instance, the last page instance.
  PClip page = CallAlbumPop(*env, base, false, 1, {album}, {0, 8}).AsClip();
  // The bytes are copied and the frame's handle ends with the statement. Keeping the frame itself
  // would keep its buffer alive and spoil the count below.
  const std::vector<uint8_t> still = FrameBytes(vi, page->GetFrame(0, env.get()));
  // Stops at frame 10, one short of the last, so that the page is still held when the buffers are
  // counted.
  for (int n = 1; n < vi.num_frames - 1; ++n) page->GetFrame(n, env.get());
  const long holding = host::Environment::LiveFrameBuffers();
  EXPECT_EQ(FrameBytes(vi, page->GetFrame(vi.num_frames - 1, env.get())), still);
  host::LetGoOfDoneFrames();  // the clip's frame cache lets go of the last frame, done with
  EXPECT_EQ(host::Environment::LiveFrameBuffers(), holding - 1) << "the page is still held";
  // Asked again afterwards (a second pass), the page is drawn anew.
  EXPECT_EQ(FrameBytes(vi, page->GetFrame(5, env.get())), still);
}

// Two album clips on a 64 x 48 page: P from frame 10 to 20 starting at its frame 3, Q from
// frame 30 to 40 starting at its frame 5.
struct Chain {
  // Declared first, so it exists before the clips are made in it and is destroyed after them and
  // the frames they hold.
  std::unique_ptr<host::Environment> env = test::NewEnv();
  VideoInfo vi;
  PClip base;
  std::vector<PClip> clips;
  std::vector<int> expand = {10, 30}, cutoff = {20, 40}, thumb = {3, 5};

  explicit Chain(int pixel_type) : vi(MakeVideoInfo(pixel_type, 64, 48, 60)) {
    base = NewPatternClip(env.get(), vi, 1);
    clips = {NewPatternClip(env.get(), vi, 2), NewPatternClip(env.get(), vi, 3)};
  }
  // The numbers in the order the script takes them: 10, 20, 3, 30, 40, 5 with thumbnails, and 10,
  // 20, 30, 40 without.
  std::vector<int> Frames(bool thumbnails) const {
    std::vector<int> f;
    for (int j = 0; j < 2; ++j) {
      f.push_back(expand[size_t(j)]);
      f.push_back(cutoff[size_t(j)]);
      if (thumbnails) f.push_back(thumb[size_t(j)]);
    }
    return f;
  }
  bool BottomUp() const { return vi.IsRGB(); }
  // Cell j + 1 of the 2 x 2 page (margin 0 at this size).
  Rect Cell(int j) const { return Rect{j % 2 * 32, j / 2 * 24, 32, 24}; }

  // The background is the base clip's frame 0, whichever frame is being shown. The two thumbnails
  // fill the upper cells, at columns 0 and 32, and the lower half keeps the background.
  std::vector<uint8_t> Page() const {
    std::vector<uint8_t> page = FrameBytes(vi, base->GetFrame(0, env.get()));
    for (int j = 0; j < 2; ++j) {
      page = test::ReferencePaste(
          vi, page, FrameBytes(vi, clips[size_t(j)]->GetFrame(thumb[size_t(j)], env.get())),
          test::ReferenceSnap(Cell(j), vi.height, BottomUp()));
    }
    return page;
  }
  // What frame n shows: the page (or the base clip without page instances), then each
  // pop-up in turn.
  std::vector<uint8_t> Expected(int n, bool pages, bool popups, PVideoFrame* same) const {
    // `same` follows the top layer: it holds a source's frame while that frame is the whole
    // result, and is null once anything has been drawn. The caller uses it to check that such a
    // frame is passed on and not copied.
    std::vector<uint8_t> out;
    *same = PVideoFrame();
    if (pages) {
      out = Page();
    } else {
      *same = base->GetFrame(n, env.get());
      out = FrameBytes(vi, *same);
    }
    if (!popups) return out;
    // The clips are applied in order, each over the result of the one before. Outside its window a
    // clip changes neither the picture nor `same`.
    for (int j = 0; j < 2; ++j) {
      const int k = n - expand[size_t(j)];
      const PClip& clip = clips[size_t(j)];
      if (k >= 0 && k < 8) {
        const Rect c = Cell(j);
        // In 8 steps the cell grows towards the whole frame, multiplying before dividing. For the
        // second clip at frame 33, k is 3: left 32 - 96 / 8 = 20, top 0, width 32 + 96 / 8 = 44,
        // height 24 + 72 / 8 = 33, which the snap lowers to 32. At k = 0 it is the cell itself; k
        // = 8 would give the full 64 x 48, and from there the clip's frame is used directly.
        const Rect r{c.left - k * c.left / 8, c.top - k * c.top / 8,
                     c.width + (64 - c.width) * k / 8, c.height + (48 - c.height) * k / 8};
        // The album clip plays on while it grows: step k shows its frame thumb + k, so frame 13
        // shows the first clip's frame 3 + 3 = 6.
        out = test::ReferencePaste(vi, out,
                                   FrameBytes(vi, clip->GetFrame(thumb[size_t(j)] + k, env.get())),
                                   test::ReferenceSnap(r, 48, BottomUp()));
        *same = PVideoFrame();
      } else if (k >= 8 && n <= cutoff[size_t(j)]) {
        *same = clip->GetFrame(thumb[size_t(j)] + k, env.get());
        // The cutoff frame still belongs to the pop-up: frame 20 shows the first clip in full, and
        // frame 21 the layer below again.
        out = FrameBytes(vi, *same);
      }
    }
    return out;
  }
};

TEST(AlbumPopScript, ChainForEachMode) {
  // Both sides of each change: 9 and 10 around the expand frame, 17 and 18 around the last growing
  // step, 20 and 21 around the cutoff, the same for the second clip, and the clip's first and last
  // frames.
  const int frames[] = {0, 1, 9, 10, 13, 17, 18, 20, 21, 29, 30, 37, 38, 40, 41, 59};
  // One packed YUV type, one RGB type stored bottom row first and one planar type, so that each
  // way of laying out rows and planes is pasted.
  for (int pixel_type : {CS_YUY2, CS_BGR24, CS_I420}) {
    for (bool thumbnails : {true, false}) {
      for (int mode : {0, 1, 2, -1, 5}) {
        SCOPED_TRACE(testing::Message()
                     << "type " << pixel_type << " thumbnails " << thumbnails << " mode " << mode);
        // A new chain for each combination, so no page or cached frame is left over from another
        // mode.
        Chain ch(pixel_type);
        // Without thumbnails the call carries no thumbnail frames and the album clips start at
        // frame 0, so the reference has to start there too.
        if (!thumbnails) ch.thumb = {0, 0};
        PClip made =
            CallAlbumPop(*ch.env, ch.base, thumbnails, mode, ch.clips, ch.Frames(thumbnails))
                .AsClip();
        // Modes outside 0 to 2 follow from these two tests: -1 gives pages and pop-ups, as 0 does,
        // and 5 gives pop-ups only, as 2 does.
        const bool pages = mode < 2, popups = mode != 1;
        for (int n : frames) {
          SCOPED_TRACE(n);
          PVideoFrame same;
          const auto expected = ch.Expected(n, pages, popups, &same);
          PVideoFrame got = made->GetFrame(n, ch.env.get());
          EXPECT_TRUE(FrameBytes(ch.vi, got) == expected);
          if (same) {
            // Compares the frame objects, not their bytes. This works because a pattern clip makes
            // each frame once and hands out that one again; `same` also keeps it alive, so its
            // address cannot be reused meanwhile.
            EXPECT_EQ(got.get(), same.get()) << "handed on as the clip delivered it";
          }
        }
      }
    }
  }
}

TEST(AlbumPopScript, PageOnEveryFrameInAnyOrder) {
  Chain ch(CS_YV12);
  // Mode 1 has no pop-ups, so frame 12, inside the first clip's window, must show the page as
  // well.
  PClip made = CallAlbumPop(*ch.env, ch.base, true, 1, ch.clips, ch.Frames(true)).AsClip();
  const auto page = ch.Page();
  // Before frame 0 was ever drawn, after the last frame released the page, and back again.
  for (int n : {7, 3, 59, 12, 59, 0, 5, 59, 58}) {
    EXPECT_TRUE(FrameBytes(ch.vi, made->GetFrame(n, ch.env.get())) == page) << n;
  }
}

TEST(AlbumPopScript, PageFromSeveralThreadsAtOnce) {
  // Each round starts with a chain that has drawn nothing, so the first drawing of the page is
  // contested again.
  for (int round = 0; round < 4; ++round) {
    Chain ch(CS_BGR32);
    PClip made = CallAlbumPop(*ch.env, ch.base, true, 0, ch.clips, ch.Frames(true)).AsClip();
    const auto page = ch.Page();
    std::vector<std::thread> threads;
    // One counter for each thread, so the threads write to separate elements and need no lock.
    // They are read only after the join.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 12; ++i) {
          // 1..9 and 21..29 show the page; 59, the last frame, releases it.
          const int n = 1 + (t * 7 + i * 5) % 9;
          // Of each thread's 12 requests, every fourth is for frame 59, the other odd ones for 1
          // to 9 and the even ones for 21 to 29. Thread 1 begins with 28, 4, 29, 59. Releases of
          // the page are thus mixed with requests that need it, and none of these frames lies in a
          // pop-up's window.
          const int m = i % 4 == 3 ? 59 : i % 2 ? n : n + 20;
          if (FrameBytes(ch.vi, made->GetFrame(m, ch.env.get())) != page) ++wrong[size_t(t)];
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[size_t(t)], 0) << "thread " << t;
  }
}

}  // namespace
}  // namespace qv
