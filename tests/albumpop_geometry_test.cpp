// AlbumPop's page geometry and the pictures of its instances: thumbnail cells, the eight
// expansion steps of a pop-up, rendered against a plain pixel-by-pixel reference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "album/layout.h"
#include "popup/albumpop.h"
#include "testing/paste_reference.h"
#include "testing/pixel_types.h"
#include "testing/recording_clip.h"
#include "testing/support.h"

namespace qv {
namespace {

using test::FrameBytes;
using test::MakeVideoInfo;
using test::NewPatternClip;

using test::kPixelTypes;
using test::PixelType;

// Selects how a display rectangle is turned into a storage rectangle: in a bottom-up type the
// first stored row is the picture's lowest, so ReferenceSnap must count the top from the other
// edge.
bool BottomUp(int pixel_type) {
  return test::PixelTypeOf(pixel_type).bottom_up;
}

// The margin is the shorter side / 80, rounded down to a multiple of 4. For 1080 that is 13, so
// 12; for 316 it is 3, so 0, while 320 gives exactly 4. The portrait case 240x320 shows that the
// shorter side counts, not the height.
TEST(AlbumPopGeometry, Margin) {
  const struct {
    int W, H, margin;
  } cases[] = {{720, 480, 4}, {640, 480, 4}, {1920, 1080, 12}, {320, 240, 0},
               {240, 320, 0}, {316, 480, 0}, {320, 320, 4},    {16, 16, 0}};
  for (const auto& c : cases) EXPECT_EQ(ThumbMargin(c.W, c.H), c.margin) << c.W << "x" << c.H;
}

// Thumbnail rectangles of page instances built directly.
Rect CellOf(int W, int H, int nthumbs, int pos) {
  auto env = test::NewEnv();
  const VideoInfo vi = MakeVideoInfo(CS_YUY2, W, H, 20);
  // Only the size, nthumbs and pos matter for the cell; the two clips and the frame numbers 0, 8
  // and 0 just fill the constructor's arguments.
  AlbumPop page(NewPatternClip(env.get(), vi, 1), NewPatternClip(env.get(), vi, 2), nthumbs, pos, 0,
                8, true, 0, env.get());
  return page.ThumbRect();
}

// Cells are checked before snapping, so odd values are right here. Cell 5 of 5 at 640x480 is the
// middle of a 3 x 3 grid: left 640 / 3 + 4 = 217, width 213 - 8 = 205.
TEST(AlbumPopGeometry, Cells) {
  const struct {
    int W, H, nthumbs, pos;
    Rect cell;
  } cases[] = {
      {720, 480, 4, 1, {4, 4, 352, 232}},     {720, 480, 4, 2, {364, 4, 352, 232}},
      {720, 480, 4, 3, {4, 244, 352, 232}},   {720, 480, 4, 4, {364, 244, 352, 232}},
      {720, 480, 1, 1, {4, 4, 712, 472}},     {640, 480, 5, 5, {217, 164, 205, 152}},
      {320, 240, 4, 4, {160, 120, 160, 120}},  // margin 0: cells touch
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.W << "x" << c.H << " " << c.nthumbs << " cell " << c.pos);
    EXPECT_EQ(CellOf(c.W, c.H, c.nthumbs, c.pos), c.cell);
  }
  // Snapping rounds position and size down to multiples of 4, here 217 to 216 and 205 to 204.
  EXPECT_EQ(SnapRect(CellOf(640, 480, 5, 5), 480, false), (Rect{216, 164, 204, 152}));
}

TEST(AlbumPopGeometry, ExpansionOfCell4At720x480) {
  const Rect cell{364, 244, 352, 232};
  const Rect drawn[8] = {{364, 244, 352, 232}, {316, 212, 396, 260}, {272, 180, 444, 292},
                         {228, 152, 488, 324}, {180, 120, 536, 356}, {136, 92, 580, 384},
                         {88, 60, 628, 416},   {44, 28, 672, 448}};
  // Step 1 before snapping is {319, 214, 398, 263}. Width and height are rounded on their own, not
  // from the right and bottom edges: 398 becomes 396, whereas snapped edges would give 716 - 316 =
  // 400.
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(SnapRect(ExpansionRect(cell, k, 720, 480), 480, false), drawn[k]) << "k " << k;
  }
  // Bottom-up storage counts rows from the picture's lower edge: 480 - 244 - 232 = 4.
  EXPECT_EQ(SnapRect(ExpansionRect(cell, 0, 720, 480), 480, true).top, 4);
}

// The display rectangle of expansion step k, written out from its definition.
Rect Expansion(const Rect& t, int k, int W, int H) {
  // Multiply before dividing: at k = 7 a left of 364 moves by 2548 / 8 = 318, but 7 * (364 / 8)
  // would give 315. Step 7 still falls short of the full frame, which is first reached at frame
  // 108 of the test below.
  return Rect{t.left - k * t.left / 8, t.top - k * t.top / 8, t.width + (W - t.width) * k / 8,
              t.height + (H - t.height) * k / 8};
}

// One pixel type per test, so that each stays short under the sanitizers.
class AlbumPopExpansion : public testing::TestWithParam<PixelType> {};

// The type's name becomes part of the test name, so it must be unique and hold only characters
// that GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(AllTypes, AlbumPopExpansion, testing::ValuesIn(kPixelTypes),
                         [](const testing::TestParamInfo<PixelType>& p) { return p.param.name; });

TEST_P(AlbumPopExpansion, PopUpInstance) {
  // Cell 4 of a 720 x 480 page of 4; expand 100, cutoff 200, thumbnail frame 30.
  const int pixel_type = GetParam().pixel_type;
  auto env = test::NewEnv();
  const VideoInfo vi = MakeVideoInfo(pixel_type, 720, 480, 220);
  PClip base = NewPatternClip(env.get(), vi, 5);
  PClip album = NewPatternClip(env.get(), vi, 6);
  AlbumPop pop(base, album, 4, 4, 100, 200, false, 30, env.get());
  const Rect cell{364, 244, 352, 232};
  // Outside 100 to 200 the base frame must come through as the same buffer, not a copy, hence the
  // pointer comparison. Frame 201 is the first one after the cutoff.
  for (int n : {0, 99, 201, 219}) {
    EXPECT_EQ(pop.GetFrame(n, env.get()).get(), base->GetFrame(n, env.get()).get()) << n;
  }
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE(testing::Message() << "step " << k);
    const Rect out = test::ReferenceSnap(Expansion(cell, k, 720, 480), 480, BottomUp(pixel_type));
    const auto expected =
        test::ReferencePaste(vi, FrameBytes(vi, base->GetFrame(100 + k, env.get())),
                             FrameBytes(vi, album->GetFrame(30 + k, env.get())), out);
    EXPECT_TRUE(FrameBytes(vi, pop.GetFrame(100 + k, env.get())) == expected);
  }
  // From step 8 up to and including the cutoff, the album's own buffer is returned. Its number is
  // 30 + (n - 100) = n - 70, so frame 108 gives 38.
  for (int n : {108, 150, 200}) {
    EXPECT_EQ(pop.GetFrame(n, env.get()).get(), album->GetFrame(n - 70, env.get()).get()) << n;
  }
}

TEST(AlbumPopFrames, AlbumFramesAreAskedForByNumberAsTheyAre) {
  // 101 album frames cover a window of 101 frames, although the playback runs to frame 130.
  auto env = test::NewEnv();
  const VideoInfo vi = MakeVideoInfo(CS_YV12, 64, 48, 220);
  test::RecordingClip* rec = nullptr;
  PClip album = test::NewRecordingClip(env.get(), MakeVideoInfo(CS_YV12, 64, 48, 101), 6, &rec);
  AlbumPop pop(NewPatternClip(env.get(), vi, 5), album, 1, 1, 100, 200, false, 30, env.get());
  // Frames 99 and 201 lie just outside the window and must not touch the album. Frame 200 asks for
  // 130, past the album's last frame 100, and the number must arrive unclamped.
  for (int n : {99, 100, 107, 108, 200, 201}) pop.GetFrame(n, env.get());
  EXPECT_EQ(rec->FrameCalls(), (std::vector<int>{30, 37, 38, 130}));
}

// The page of `clips` (one thumbnail frame each) over base frame 0, worked out plainly.
std::vector<uint8_t> ReferencePage(IScriptEnvironment* env, const VideoInfo& vi, PClip base,
                                   const std::vector<PClip>& clips,
                                   const std::vector<int>& thumbs) {
  const int N = int(clips.size());
  const int side = N == 1 ? 1 : N <= 4 ? 2 : N <= 9 ? 3 : 4;
  // The divisions run left to right, so this rounds down to a multiple of 4 and is not a division
  // by 80.
  const int margin = std::min(vi.width, vi.height) / 80 / 4 * 4;
  std::vector<uint8_t> page = FrameBytes(vi, base->GetFrame(0, env));
  for (int j = 0; j < N; ++j) {
    const Rect cell{j % side * vi.width / side + margin, j / side * vi.height / side + margin,
                    vi.width / side - 2 * margin, vi.height / side - 2 * margin};
    // Each paste starts from the page so far, so the cells add up over the one base frame.
    page = test::ReferencePaste(vi, page,
                                FrameBytes(vi, clips[size_t(j)]->GetFrame(thumbs[size_t(j)], env)),
                                test::ReferenceSnap(cell, vi.height, BottomUp(vi.pixel_type)));
  }
  return page;
}

TEST(AlbumPopFrames, FiveClipPageAt640x480OnEveryPixelType) {
  for (const PixelType& type : kPixelTypes) {
    const int pixel_type = type.pixel_type;
    SCOPED_TRACE(type.name);
    auto env = test::NewEnv();
    const VideoInfo vi = MakeVideoInfo(pixel_type, 640, 480, 100);
    PClip base = NewPatternClip(env.get(), vi, 7);
    std::vector<PClip> clips;
    std::vector<host::Arg> args = {{base, ""}, {true, ""}, {1, ""}};
    for (int j = 0; j < 5; ++j) {
      clips.push_back(NewPatternClip(env.get(), vi, 20 + j));
      args.push_back({clips.back(), ""});
    }
    const std::vector<int> thumbs = {0, 3, 9, 1, 4};
    for (int j = 0; j < 5; ++j) {
      // Each clip gets an expand, a cutoff and a thumbnail frame: 10, 20, 0, then 25, 35, 3. Each
      // cutoff stays below the next expand frame, as AlbumPop requires.
      for (int v : {10 + 15 * j, 20 + 15 * j, thumbs[size_t(j)]}) args.push_back({v, ""});
    }
    PClip page = env->Call("AlbumPop", args).AsClip();
    const auto expected = ReferencePage(env.get(), vi, base, clips, thumbs);
    // Every frame checked shows the page over base frame 0, even frame 50, which lies in the third
    // clip's window of 40 to 50: mode 1 brings no pop-ups.
    for (int n : {0, 1, 50, 99})
      EXPECT_TRUE(FrameBytes(vi, page->GetFrame(n, env.get())) == expected) << n;
  }
}

TEST(AlbumPopFrames, PageInstanceThatIsNotTheLastChangesOnlyFrame0) {
  auto env = test::NewEnv();
  const VideoInfo vi = MakeVideoInfo(CS_BGR32, 64, 48, 20);
  PClip base = NewPatternClip(env.get(), vi, 1);
  PClip album = NewPatternClip(env.get(), vi, 2);
  AlbumPop page(base, album, 2, 1, 0, 8, true, 3, env.get());
  // Frames 1 and 5 lie between the expand frame 0 and the cutoff 8, yet they too must pass through
  // as the base's own buffers.
  for (int n : {1, 5, 19})
    EXPECT_EQ(page.GetFrame(n, env.get()).get(), base->GetFrame(n, env.get()).get());
  // Two thumbnails still use a 2 x 2 grid, so cell 1 is 32x24 at the top left; being RGB, it is
  // pasted at stored row 48 - 24 = 24.
  EXPECT_TRUE(FrameBytes(vi, page.GetFrame(0, env.get())) ==
              test::ReferencePaste(vi, FrameBytes(vi, base->GetFrame(0, env.get())),
                                   FrameBytes(vi, album->GetFrame(3, env.get())),
                                   test::ReferenceSnap(Rect{0, 0, 32, 24}, 48, true)));  // margin 0
}

}  // namespace
}  // namespace qv
