// Frames of Album and MAlbum against a reference that works out, for every byte of the
// result, which album byte lands there and, for MAlbum, with which weight.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/paste_reference.h"
#include "testing/pixel_types.h"
#include "testing/support.h"

namespace qv {
namespace {

using host::Arg;

using test::kPixelTypes;
using test::PixelType;

// For the planar types this figure serves the luma plane, which is why At further down takes 1 for
// the chroma planes instead.
int BytesPerPixel(const VideoInfo& vi) {
  return test::PixelTypeOf(vi.pixel_type).bytes_per_pixel;
}

// One plane of a frame: its bytes in storage order without padding.
struct Plane {
  // row_bytes counts picture bytes only and is not the frame's pitch, so byte b of row r sits at r
  // * row_bytes + b. Rows are storage rows, which run bottom-up for RGB.
  int row_bytes, rows;
  std::vector<uint8_t> bytes;
  uint8_t& at(int row, int byte) { return bytes[size_t(row) * row_bytes + byte]; }
  uint8_t at(int row, int byte) const { return bytes[size_t(row) * row_bytes + byte]; }
};

// The planes come in the order of test::PlanesOf. Expected cuts a joined frame into these planes
// by their sizes alone and joins them again at its end, so this order has to agree with the one
// test::FrameBytes uses.
std::vector<Plane> Planes(const VideoInfo& vi, const PVideoFrame& f) {
  std::vector<Plane> out;
  for (int id : test::PlanesOf(vi))
    out.push_back({f->GetRowSize(id), f->GetHeight(id), test::PlaneBytes(f, id)});
  return out;
}

// The expected frame: the base frame with the album frame's `in` rectangle scaled into the
// `out` rectangle, both snapped the obvious way (bottom-up rows flipped, then every value
// lowered to a multiple of 4), and for merge >= 0 feathered step by step as MAlbum's
// description gives it.
std::vector<uint8_t> Expected(const VideoInfo& vi, const PVideoFrame& base_frame,
                              const PVideoFrame& album_frame, Rect in, Rect out, int merge) {
  const int H = vi.height, bpp = BytesPerPixel(vi);
  // From here on all rows are storage rows. For RGB the rectangle is flipped before it is lowered,
  // so d.top is then the lowest display row of the tile. The feather treats top and bottom alike,
  // so the loops below need no separate case.
  const Rect s = test::ReferenceSnap(in, H, vi.IsRGB()),
             d = test::ReferenceSnap(out, H, vi.IsRGB());
  const std::vector<uint8_t> pasted = test::ReferencePaste(vi, test::FrameBytes(vi, base_frame),
                                                           test::FrameBytes(vi, album_frame), s, d);
  if (merge < 0) return pasted;
  const std::vector<Plane> base = Planes(vi, base_frame);
  // The copy gives pic its plane shapes; the loop below overwrites all its bytes with the pasted
  // picture. base itself stays unchanged, because each mix needs the original base byte.
  std::vector<Plane> pic = base;
  size_t at = 0;
  for (Plane& p : pic) {
    std::copy_n(pasted.begin() + long(at), p.bytes.size(), p.bytes.begin());
    at += p.bytes.size();
  }
  if (merge >= 0) {
    // K is both the number of bands and the divisor of the weights, rounded down. The half tile
    // snaps to 36 x 28, so merge 20 gives 20 * 28 / 100 = 5 bands, and merge 50 gives 14, where
    // top and bottom bands meet in the middle. With merge 0, K is 0, the band loops run no step
    // and mix never divides.
    const int K = merge * std::min(d.width, d.height) / 100;
    auto mix = [&](size_t p, int row, int byte, int i) {
      uint8_t& v = pic[p].at(row, byte);
      // The result is written back at once, so a byte that lies in a row band and a column band is
      // mixed a second time from its already rounded value. Weight i = 0 gives the base byte, and
      // i ends at K - 1, so no band shows the picture at full weight.
      v = uint8_t((v * i + base[p].at(row, byte) * (K - i)) / K);
    };
    // chroma_along_x: the chroma goes with even x (top and bottom bands), else with even y.
    auto blend = [&](int x, int y, int i, bool chroma_along_x) {
      // A chroma sample covers 2 x 2 luma pixels but has to be mixed once per band. The even i
      // picks one of the two luma lines across the band, and the even coordinate picks one of the
      // two pixels along it. With d.top = 4 and i = 2, y = 6 reaches chroma row 3, one in from the
      // edge row 2, with weight 2 of K.
      for (int c = 0; c < bpp; ++c) mix(0, y, x * bpp + c, i);
      if (vi.IsPlanar() && i % 2 == 0 && (chroma_along_x ? x : y) % 2 == 0) {
        mix(1, y / 2, x / 2, i);
        mix(2, y / 2, x / 2, i);
      }
    };
    // The row bands are finished before a column band starts, and the column pass runs over the
    // full height, corners included. Each mix rounds down, so another order of passes or bands
    // could give other bytes where bands cross.
    for (int i = 0; i < K; ++i) {
      for (int x = d.left; x < d.left + d.width; ++x) {
        blend(x, d.top + i, i, true);
        blend(x, d.top + d.height - 1 - i, i, true);
      }
    }
    for (int y = d.top; y < d.top + d.height; ++y) {
      for (int i = 0; i < K; ++i) {
        blend(d.left + i, y, i, false);
        blend(d.left + d.width - 1 - i, y, i, false);
      }
    }
  }
  std::vector<uint8_t> joined;
  for (const Plane& p : pic) joined.insert(joined.end(), p.bytes.begin(), p.bytes.end());
  return joined;
}

// "" when equal, else where the first difference lies.
std::string Difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  // The sizes are compared first because the loop below indexes want by the length of got.
  if (got.size() != want.size()) return "sizes differ";
  size_t count = 0, first = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    // The short circuit lets count rise only on a difference, and its old value 0 marks the first
    // one.
    if (got[i] != want[i] && count++ == 0) first = i;
  }
  if (count == 0) return "";
  return std::to_string(count) + " bytes differ, first at " + std::to_string(first) + ": " +
         std::to_string(got[first]) + " instead of " + std::to_string(want[first]);
}

// Width and height are multiples of 4, so the whole-frame rectangle is unchanged by snapping. 16
// frames cover the longest playing case: photoframe -4 at frame 12 asks for album frame 4 + 9 =
// 13.
constexpr int kW = 80, kH = 64, kFrames = 16;

// The rectangles are worked out by hand and not taken from the library's layout functions, so a
// geometry error in the filter shows as a difference. They are given before snapping, which
// Expected does.
struct RenderCase {
  const char* what;
  std::vector<std::pair<const char*, AVSValue>> args;  // besides startframe 3, endframe 12
  Rect in, out;                                        // display rectangles
  int merge;                                           // -1: Album
};

std::vector<RenderCase> RenderCases() {
  const Rect whole{0, 0, kW, kH};
  // Tiles by hand: nphotos 4, position 6, border 1: left 1 + 80 / 4, top 1 + 64 / 2,
  // 40 - 2 by 32 - 2. nphotos 9, position 8, border 1: column 1, row 2 of a 3 x 3 page:
  // left 1 + 80 / 3, top 1 + 2 x 64 / 3, 26 - 2 by 21 - 2.
  const Rect half{21, 33, 38, 30}, cell{27, 43, 24, 19};
  // Right and bottom edges are inclusive: columns 5 to 40 are 36, rows 3 to 30 are 28, and the
  // output is 61 x 44. No left or top edge here is a multiple of 4, so top-down the output {10, 7,
  // 61, 44} becomes {8, 4, 60, 44}.
  const std::vector<std::pair<const char*, AVSValue>> explicit_grow = {
      {"preset", false}, {"inxl", 5},  {"inyt", 3},   {"inxr", 40}, {"inyb", 30},
      {"outxl", 10},     {"outyt", 7}, {"outxr", 70}, {"outyb", 50}};
  // With no input edges the whole album frame is the source. The output is 28 x 16, so at merge 50
  // K is 8, half the height.
  const std::vector<std::pair<const char*, AVSValue>> explicit_shrink = {
      {"preset", false}, {"outxl", 12}, {"outyt", 20}, {"outxr", 39}, {"outyb", 35}};
  std::vector<RenderCase> cases;
  for (int merge : {-1, 0, 20, 50}) {  // 0: no band, the whole rectangle copied back
    // The list is taken by value, so the explicit lists above stay as they are from one merge to
    // the next. For -1 the argument is left out, since those cases call Album.
    auto with_merge = [&](std::vector<std::pair<const char*, AVSValue>> a) {
      if (merge >= 0) a.push_back({"merge", merge});
      return a;
    };
    cases.push_back(
        {"half tile, still",
         with_merge({{"nphotos", 4}, {"position", 6}, {"border", 1}, {"photoframe", 2}}), whole,
         half, merge});
    // nphotos is left out, so this case also rests on its default of 9. With photoframe -1 the
    // album plays: frame 3 shows album frame 1 and frame 12 shows album frame 10.
    cases.push_back({"grid cell, playing",
                     with_merge({{"position", 8}, {"border", 1}, {"photoframe", -1}}), whole, cell,
                     merge});
    cases.push_back(
        {"explicit, grown", with_merge(explicit_grow), {5, 3, 36, 28}, {10, 7, 61, 44}, merge});
    cases.push_back({"explicit, shrunk, playing",
                     with_merge([&] {
                       auto a = explicit_shrink;
                       a.push_back({"photoframe", -4});
                       return a;
                     }()),
                     whole,
                     {12, 20, 28, 16},
                     merge});
  }
  return cases;
}

// The 0 returned for an absent argument is the default the filter has to use, as in the grown
// case. The name becomes a std::string because comparing two const char* would compare addresses.
int PhotoframeOf(const RenderCase& c) {
  for (const auto& [name, value] : c.args)
    if (std::string(name) == "photoframe") return value.AsInt();
  return 0;
}

TEST(AlbumRender, EveryPixelTypeAgainstTheReference) {
  auto env = test::NewEnv();
  for (const PixelType& type : kPixelTypes) {
    const VideoInfo vi = test::MakeVideoInfo(type.pixel_type, kW, kH, kFrames);
    PClip base = test::NewPatternClip(env.get(), vi, 11);
    PClip album = test::NewPatternClip(env.get(), vi, 23);
    for (const RenderCase& c : RenderCases()) {
      SCOPED_TRACE(testing::Message() << type.name << ", " << c.what << ", merge " << c.merge);
      std::vector<Arg> args = {{AVSValue(base), ""},
                               {AVSValue(album), ""},
                               {AVSValue(3), "startframe"},
                               {AVSValue(12), "endframe"}};
      for (const auto& [name, value] : c.args) args.push_back({value, name});
      PClip filter = env->Call(c.merge < 0 ? "Album" : "MAlbum", args).AsClip();
      const int photoframe = PhotoframeOf(c);
      // Frames 2 and 13 lie just outside the window, and 3 and 12 are its first and last frames,
      // so both ends are tested as inclusive.
      for (int n : {2, 3, 8, 12, 13}) {
        SCOPED_TRACE(testing::Message() << "frame " << n);
        PVideoFrame got = filter->GetFrame(n, env.get());
        PVideoFrame base_frame = base->GetFrame(n, env.get());
        std::vector<uint8_t> want;
        if (n < 3 || n > 12) {
          want = test::FrameBytes(vi, base_frame);
        } else {
          // A photoframe of 0 or more names one still album frame. A negative one is the frame
          // where play starts, with its sign turned: -4 at frame 8 gives 4 + (8 - 3) = 9.
          const int photo = photoframe >= 0 ? photoframe : -photoframe + (n - 3);
          want = Expected(vi, base_frame, album->GetFrame(photo, env.get()), c.in, c.out, c.merge);
        }
        EXPECT_EQ(Difference(test::FrameBytes(vi, got), want), "");
      }
    }
  }
}

TEST(AlbumRender, DefaultsPasteAlbumFrameZeroIntoTheFirstTile) {
  auto env = test::NewEnv();
  for (const PixelType& type : kPixelTypes) {
    SCOPED_TRACE(type.name);
    // 160 x 160: the smallest frame the default border of 4 fits.
    const VideoInfo vi = test::MakeVideoInfo(type.pixel_type, 160, 160, 10);
    PClip base = test::NewPatternClip(env.get(), vi, 5);
    PClip album = test::NewPatternClip(env.get(), vi, 6);
    // 160 / 3 is 53, less 4 on each side 45, which snaps to 44. The merge of 20 expected of MAlbum
    // by default then gives 20 * 44 / 100 = 8 bands.
    const Rect tile{4, 4, 160 / 3 - 8, 160 / 3 - 8};
    for (const char* filter : {"Album", "MAlbum"}) {
      PClip made = env->Call(filter, {{AVSValue(base), ""}, {AVSValue(album), ""}}).AsClip();
      const int merge = std::string(filter) == "MAlbum" ? 20 : -1;
      // These are the first and last frames of the clip, so the default window has to reach both
      // ends, with album frame 0 at each.
      for (int n : {0, 9}) {
        SCOPED_TRACE(testing::Message() << filter << " frame " << n);
        EXPECT_EQ(
            Difference(test::FrameBytes(vi, made->GetFrame(n, env.get())),
                       Expected(vi, base->GetFrame(n, env.get()), album->GetFrame(0, env.get()),
                                {0, 0, 160, 160}, tile, merge)),
            "");
      }
    }
  }
}

TEST(AlbumRender, ExplicitDefaultsFollowTheInputRectangle) {
  auto env = test::NewEnv();
  for (const PixelType& type : kPixelTypes) {
    SCOPED_TRACE(type.name);
    const VideoInfo vi = test::MakeVideoInfo(type.pixel_type, kW, kH, kFrames);
    PClip base = test::NewPatternClip(env.get(), vi, 7);
    PClip album = test::NewPatternClip(env.get(), vi, 8);
    struct Case {
      std::vector<Arg> args;
      Rect rect;  // both input and output
    };
    // An inclusive edge of 31 means 32 columns. Columns 10 to 20 are 11 wide and snap to 8 to 15.
    // No output edge is given in these cases, so the output has to take over the input's.
    const Case cases[] = {
        // Whole album frame over the whole base frame.
        {{{AVSValue(false), "preset"}}, {0, 0, kW, kH}},
        // inxr alone moves the default of outxr with it.
        {{{AVSValue(false), "preset"}, {AVSValue(31), "inxr"}}, {0, 0, 32, kH}},
        {{{AVSValue(false), "preset"}, {AVSValue(10), "inxl"}, {AVSValue(20), "inxr"}},
         {10, 0, 11, kH}},
    };
    for (const Case& c : cases) {
      std::vector<Arg> args = {{AVSValue(base), ""}, {AVSValue(album), ""}};
      args.insert(args.end(), c.args.begin(), c.args.end());
      PClip made = env->Call("Album", args).AsClip();
      SCOPED_TRACE(testing::Message() << "rect " << c.rect.left << " " << c.rect.width);
      EXPECT_EQ(Difference(test::FrameBytes(vi, made->GetFrame(4, env.get())),
                           Expected(vi, base->GetFrame(4, env.get()), album->GetFrame(0, env.get()),
                                    c.rect, c.rect, -1)),
                "");
    }
  }
}

// An album clip that hands out its frames in turn, whatever number is asked for, and
// remembers the last one: the same frame number need not show the same picture twice.
class TurningClip : public IClip {
 public:
  // order holds indices into frames and must not be empty, because GetFrame takes the call count
  // modulo its size.
  TurningClip(const VideoInfo& vi, std::vector<PVideoFrame> frames, std::vector<int> order)
      : vi_(vi), frames_(std::move(frames)), order_(std::move(order)) {}
  // Each call moves one step through order. A test therefore cannot call this again to learn what
  // the filter was given; it reads last_, which also keeps that frame alive.
  PVideoFrame GetFrame(int, IScriptEnvironment*) override {
    last_ = frames_[size_t(order_[calls_++ % order_.size()])];
    return last_;
  }
  bool GetParity(int) override { return false; }
  void GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }
  void SetCacheHints(int, int) override {}
  PVideoFrame last_;

 private:
  VideoInfo vi_;
  std::vector<PVideoFrame> frames_;
  std::vector<int> order_;
  size_t calls_ = 0;
};

// A still album frame is pasted as the clip hands it out on every call: the same frame
// again and again, then another one, then the first again.
TEST(AlbumRender, StillPhotoFollowsTheFrameHandedOut) {
  auto env = test::NewEnv();
  for (const PixelType& type : kPixelTypes) {
    const VideoInfo vi = test::MakeVideoInfo(type.pixel_type, kW, kH, kFrames);
    PClip base = test::NewPatternClip(env.get(), vi, 31);
    PClip pattern = test::NewPatternClip(env.get(), vi, 32);
    for (int merge : {-1, 20}) {
      SCOPED_TRACE(testing::Message() << type.name << ", merge " << merge);
      // The raw pointer is kept to read last_, while album below holds the reference that keeps
      // the clip alive. With one request per output frame the picture changes at calls 3, 5 and 8,
      // so a filter that reused its scaled photo because the frame number is the same would paste
      // a stale one.
      auto* turning =
          new TurningClip(vi, {pattern->GetFrame(0, env.get()), pattern->GetFrame(1, env.get())},
                          {0, 0, 0, 1, 1, 0, 0, 0, 1});
      PClip album = turning;
      std::vector<Arg> args = {
          {AVSValue(base), ""}, {AVSValue(album), ""}, {AVSValue(1), "border"}};
      if (merge >= 0) args.push_back({AVSValue(merge), "merge"});
      PClip filter = env->Call(merge < 0 ? "Album" : "MAlbum", args).AsClip();
      const Rect tile{1, 1, kW / 3 - 2, kH / 3 - 2};
      for (int n = 0; n < 9; ++n) {
        SCOPED_TRACE(testing::Message() << "call " << n);
        // The frame is fetched in a statement of its own because last_ has to be read after the
        // filter's request, and C++ leaves the order in which function arguments are evaluated
        // open.
        PVideoFrame got = filter->GetFrame(n, env.get());
        EXPECT_EQ(Difference(test::FrameBytes(vi, got),
                             Expected(vi, base->GetFrame(n, env.get()), turning->last_,
                                      {0, 0, kW, kH}, tile, merge)),
                  "");
      }
    }
  }
}

// Clips of one frame value each, for figures that can be read off directly.
struct Flat {
  VideoInfo vi;
  PClip base, album;
};
Flat FlatClips(IScriptEnvironment* env, int pixel_type, int width, int height, uint8_t base,
               uint8_t album) {
  Flat f;
  f.vi = test::MakeVideoInfo(pixel_type, width, height, 10);
  // The value ignores plane, row and byte, so chroma and colour bytes carry it too. A flat picture
  // stays flat when scaled, which leaves the blend weights as the only thing that shapes a result.
  auto fill = [&](uint8_t v) {
    return test::NewFramesClip(f.vi,
                               {test::NewFilledFrame(env, f.vi, [v](int, int, int) { return v; })});
  };
  f.base = fill(base);
  f.album = fill(album);
  return f;
}

// The display rows of a frame in which some byte differs from `unchanged`.
std::vector<int> ChangedRows(const VideoInfo& vi, const PVideoFrame& frame, uint8_t unchanged) {
  std::vector<int> rows;
  const BYTE* p = frame->GetReadPtr();
  for (int r = 0; r < frame->GetHeight(); ++r) {
    const BYTE* row = p + r * frame->GetPitch();
    // The range ends at the row size and not at the pitch, so padding bytes do not count as
    // changes.
    if (std::any_of(row, row + frame->GetRowSize(), [&](BYTE b) { return b != unchanged; }))
      rows.push_back(vi.IsRGB() ? vi.height - 1 - r : r);
  }
  // Bottom-up storage yields the display rows in falling order. Sorting lets the caller take front
  // and back as the first and last changed row.
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST(AlbumRender, BottomUpRowsSnapInStorageOrder) {
  auto env = test::NewEnv();
  for (const PixelType& type : kPixelTypes) {
    SCOPED_TRACE(type.name);
    Flat f = FlatClips(env.get(), type.pixel_type, 16, 160, 0, 200);
    PClip made = env->Call("Album", {{AVSValue(f.base), ""},
                                     {AVSValue(f.album), ""},
                                     {AVSValue(false), "preset"},
                                     {AVSValue(3), "outyt"},
                                     {AVSValue(49), "outyb"}})
                     .AsClip();
    const std::vector<int> rows = ChangedRows(f.vi, made->GetFrame(0, env.get()), 0);
    // Rows 3 to 49 are 47 rows. Top-down, 3 lowers to 0 and 47 to 44. Bottom-up, the storage top
    // is 160 - 47 - 3 = 110, lowered to 108, and storage rows 108 to 151 are display rows 51 down
    // to 8.
    const int first = f.vi.IsRGB() ? 8 : 0;
    // A wrong count ends the test here, because front and back need a list that is not empty.
    ASSERT_EQ(rows.size(), 44u);
    EXPECT_EQ(rows.front(), first);
    EXPECT_EQ(rows.back(), first + 43);
  }
}

// The byte at display pixel (x, y) of a frame's first plane, byte c of the pixel.
uint8_t At(const VideoInfo& vi, const PVideoFrame& f, int plane, int x, int y, int c = 0) {
  const int row = vi.IsRGB() ? f->GetHeight(plane) - 1 - y : y;
  const int bpp = plane == PLANAR_Y ? BytesPerPixel(vi) : 1;
  return f->GetReadPtr(plane)[row * f->GetPitch(plane) + x * bpp + c];
}

// Snapping leaves this rectangle where it is in both row orders; for RGB its storage top is 32 -
// 20 - 4 = 8. The tests can therefore name the same display pixels for each pixel type.
PVideoFrame Feathered(host::Environment& env, const Flat& f, int merge) {
  // Output rectangle 4..23 both ways: dw = dh = 20.
  PClip made = env.Call("MAlbum", {{AVSValue(f.base), ""},
                                   {AVSValue(f.album), ""},
                                   {AVSValue(false), "preset"},
                                   {AVSValue(4), "outxl"},
                                   {AVSValue(4), "outyt"},
                                   {AVSValue(23), "outxr"},
                                   {AVSValue(23), "outyb"},
                                   {AVSValue(merge), "merge"}})
                   .AsClip();
  return made->GetFrame(0, &env);
}

TEST(AlbumRender, FeatherFigures) {
  auto env = test::NewEnv();
  for (const PixelType& type : kPixelTypes) {
    SCOPED_TRACE(type.name);
    const int bpp = BytesPerPixel(test::MakeVideoInfo(type.pixel_type, 4, 4, 1));
    {
      // K = 20 x 20 / 100 = 4, picture 200 over base 0.
      Flat f = FlatClips(env.get(), type.pixel_type, 32, 32, 0, 200);
      PVideoFrame got = Feathered(*env, f, 20);
      for (int c = 0; c < bpp; ++c) {
        for (int i = 0; i < 4; ++i) {
          // Column 13 is 9 in from the left edge and 10 from the right, clear of the 4 column
          // bands, so only the row weight counts: 200 * i / 4.
          EXPECT_EQ(At(f.vi, got, PLANAR_Y, 13, 4 + i, c), 50 * i) << "top band " << i;
          EXPECT_EQ(At(f.vi, got, PLANAR_Y, 13, 23 - i, c), 50 * i) << "bottom band " << i;
          EXPECT_EQ(At(f.vi, got, PLANAR_Y, 4 + i, 13, c), 50 * i) << "left band " << i;
          EXPECT_EQ(At(f.vi, got, PLANAR_Y, 23 - i, 13, c), 50 * i) << "right band " << i;
        }
        // Pixel 8 is 4 in from both near edges, which equals K, so it is the first one past the
        // bands.
        EXPECT_EQ(At(f.vi, got, PLANAR_Y, 8, 8, c), 200);
        EXPECT_EQ(At(f.vi, got, PLANAR_Y, 19, 19, c), 200);
        // Row distance 1 (50), then column distance 2: (50 x 2 + 0 x 2) / 4.
        EXPECT_EQ(At(f.vi, got, PLANAR_Y, 6, 5, c), 25);
        EXPECT_EQ(At(f.vi, got, PLANAR_Y, 21, 22, c), 25);
        EXPECT_EQ(At(f.vi, got, PLANAR_Y, 3, 13, c), 0) << "outside";
      }
    }
    {
      // K = 15 x 20 / 100 = 3, picture 255 over base 0.
      Flat f = FlatClips(env.get(), type.pixel_type, 32, 32, 0, 255);
      PVideoFrame got = Feathered(*env, f, 15);
      // 255 * i / 3 is exact for the three bands; position 3 is past the last of them and shows
      // the picture itself.
      const int band[] = {0, 85, 170, 255};
      for (int i = 0; i < 4; ++i) EXPECT_EQ(At(f.vi, got, PLANAR_Y, 13, 4 + i), band[i]);
    }
    {
      // The outermost ring shows the base, chroma included; base 90 under picture 200.
      Flat f = FlatClips(env.get(), type.pixel_type, 32, 32, 90, 200);
      // K is 35 x 20 / 100 = 7. The ring has weight 0 in its own band, and mixing 90 with 90 in
      // the other pass gives 90 again, so the corners hold as well.
      PVideoFrame got = Feathered(*env, f, 35);
      for (int plane : test::PlanesOf(f.vi)) {
        const int div = plane == PLANAR_Y ? 1 : 2;
        const int lo = 4 / div, hi = 23 / div;
        for (int k = lo; k <= hi; ++k) {
          for (int c = 0; c < (plane == PLANAR_Y ? bpp : 1); ++c) {
            EXPECT_EQ(At(f.vi, got, plane, k, lo, c), 90) << plane << " top " << k;
            EXPECT_EQ(At(f.vi, got, plane, k, hi, c), 90) << plane << " bottom " << k;
            EXPECT_EQ(At(f.vi, got, plane, lo, k, c), 90) << plane << " left " << k;
            EXPECT_EQ(At(f.vi, got, plane, hi, k, c), 90) << plane << " right " << k;
          }
        }
      }
    }
  }
}

TEST(AlbumRender, PlanarChromaFeathersAtEvenBandPositions) {
  auto env = test::NewEnv();
  for (int pixel_type : {CS_YV12, CS_I420}) {
    // K = 30 x 20 / 100 = 6 on the rectangle 4..23; chroma rectangle 2..11.
    Flat f = FlatClips(env.get(), pixel_type, 32, 32, 0, 200);
    PVideoFrame got = Feathered(*env, f, 30);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(At(f.vi, got, PLANAR_Y, 13, 4 + i), 200 * i / 6);
    for (int plane : {PLANAR_U, PLANAR_V}) {
      // Chroma position j takes the weight of luma band 2j, and the odd bands leave chroma alone.
      // The values are 0, 200 * 2 / 6 = 66 and 200 * 4 / 6 = 133.
      const int weights[] = {0, 2, 4};
      for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(At(f.vi, got, plane, 6, 2 + j), 200 * weights[j] / 6) << "top " << j;
        EXPECT_EQ(At(f.vi, got, plane, 6, 11 - j), 200 * weights[j] / 6) << "bottom " << j;
        EXPECT_EQ(At(f.vi, got, plane, 2 + j, 6), 200 * weights[j] / 6) << "left " << j;
        EXPECT_EQ(At(f.vi, got, plane, 11 - j, 6), 200 * weights[j] / 6) << "right " << j;
      }
      EXPECT_EQ(At(f.vi, got, plane, 6, 5), 200) << "full strength from chroma row 3 on";
      EXPECT_EQ(At(f.vi, got, plane, 5, 6), 200);
    }
  }
}

TEST(AlbumRender, InputSnappedToNothingLeavesTheFrame) {
  auto env = test::NewEnv();
  for (const PixelType& type : kPixelTypes) {
    for (const char* filter : {"Album", "MAlbum"}) {
      SCOPED_TRACE(testing::Message() << type.name << " " << filter);
      Flat f = FlatClips(env.get(), type.pixel_type, 32, 32, 17, 200);
      // Columns 4..6 (3 pixels) and rows 8..9 (2 rows) snap to width and height 0.
      for (const auto& edges : {std::vector<int>{4, 0, 6, 31}, std::vector<int>{0, 8, 31, 9}}) {
        PClip made = env->Call(filter, {{AVSValue(f.base), ""},
                                        {AVSValue(f.album), ""},
                                        {AVSValue(false), "preset"},
                                        {AVSValue(edges[0]), "inxl"},
                                        {AVSValue(edges[1]), "inyt"},
                                        {AVSValue(edges[2]), "inxr"},
                                        {AVSValue(edges[3]), "inyb"},
                                        {AVSValue(0), "outxl"},
                                        {AVSValue(0), "outyt"},
                                        {AVSValue(31), "outxr"},
                                        {AVSValue(31), "outyb"}})
                         .AsClip();
        const std::vector<uint8_t> bytes = test::FrameBytes(f.vi, made->GetFrame(0, env.get()));
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 17; }));
      }
    }
  }
}

}  // namespace
}  // namespace qv
