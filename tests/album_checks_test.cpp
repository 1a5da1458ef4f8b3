// Construction of Album and MAlbum: every refusal with its exact message and its place in
// the order of the checks, the accepted boundaries, and the references a refusal leaves.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "testing/support.h"

namespace qv {
namespace {

using host::Arg;

// Clips that only describe themselves: construction reads nothing else.
using test::InfoClip;

// The defaults satisfy the checks on a clip's shape, so a case spells out only the shape or
// argument it is about.
struct ClipShape {
  int pixel_type = CS_BGR32;
  int width = 160, height = 160, frames = 20;
};

enum Filters { kBoth, kMAlbumOnly };

// One construction attempt. The `what` text appears only in failure output; cases that leave out
// `filters` run for both filters.
struct CheckCase {
  const char* what;
  ClipShape base, album;
  std::vector<std::pair<const char*, AVSValue>> args;
  const char* message;  // "%s" stands for the filter's name; null: accepted
  Filters filters = kBoth;
};

// Replaces every "%s", since some messages name the filter twice: "%s: %s clip is short" becomes
// "MAlbum: MAlbum clip is short". The search resumes at the start of the inserted name, so a name
// that itself contained "%s" would never finish.
std::string Expand(std::string text, const std::string& name) {
  for (size_t at = text.find("%s"); at != std::string::npos; at = text.find("%s", at))
    text.replace(at, 2, name);
  return text;
}

// The result of calling `filter` on the two clips with the named arguments: the error
// message, or "" when the filter was created.
std::string Construct(host::Environment& env, const char* filter, const PClip& base,
                      const PClip& album,
                      const std::vector<std::pair<const char*, AVSValue>>& named) {
  // The two clips go first with empty names, which makes them positional; the rest are passed by
  // name, so a case can set any argument without those before it.
  std::vector<Arg> args = {{AVSValue(base), ""}, {AVSValue(album), ""}};
  for (const auto& [name, value] : named) args.push_back({value, name});
  try {
    // The created filter lives only until this function returns, so nothing it holds outlasts the
    // call.
    AVSValue clip = env.Call(filter, args);
    EXPECT_TRUE(clip.IsClip());
    return "";
  } catch (const AvisynthError& e) {
    // The text is copied into the returned string here, before the exception object goes away.
    // Only AvisynthError counts as a refusal; anything else escapes and fails the test.
    return e.msg;
  }
}

constexpr ClipShape kDefault{};
// Longer than the 20-frame default base, so a check against the wrong clip's length shows:
// photoframe 29 is valid here although the base has no such frame.
constexpr ClipShape kAlbum30{CS_BGR32, 160, 160, 30};

// Results are compared for equality, so odd spacing, such as the blank before a final stop, is
// part of what is expected.
const char* const kPosition = "%s:position must be more than 0 .";
const char* const kNphotos = "%s:nphotos should not be more than 16 and less than 1";
const char* const kBelow9 = "%s:for these nphotos position must be <9";
// The position limit depends on nphotos: the cases accept position 8 but not 9 for three photos, 9
// but not 10 for five, and 16 but not 17 for sixteen.
const char* const kBelow10 = "%s:for these nphotos position must be <10";
const char* const kBelow17 = "%s:for these nphotos position must be <17";
const char* const kBorder = "%s:border is too large";
// With sixteen photos and no border, a height of 16 gives photos of 4 rows and is accepted, while
// 12 is refused. At the default border the 12-row clip is refused with kBorder instead, which
// shows that the border is checked first.
const char* const kPhotoSize =
    "%s:photo size for this number of clips and border width is too small";
// Valid start frames are 0 to num_frames - 1. The case with startframe 20 and endframe 5 breaks
// the end rule as well and must still report the start.
const char* const kStart = "%s:startframe number on base clip is outside its range.";
// At least nine frames are needed, counting both ends: 10 to 17 is eight and refused, 10 to 18 is
// nine and accepted. An endframe equal to num_frames is accepted, so an 8-frame clip passes with
// endframe 8, as 0 to 8 counts nine.
const char* const kEnd = "%s:endframe number on base clip is incorrect.";
// Covers numbers past the album in either sign: with 30 album frames both 30 and -30 are refused.
// INT_MIN is included because its negation does not fit in an int.
const char* const kPhotoframe = "%s:photoframe number on %s clip does not exist.";
// A negative photoframe plays the album from that frame on, and it must last as long as the base
// does from startframe. With 20 base and 30 album frames, -10 leaves 20 and passes, -11 leaves 19
// and is refused. With startframe 100 of 120 and photoframe -5, the album needs 5 + 20 = 25
// frames.
const char* const kShort = "%s: %s clip is short and does not have that many frames for resizing .";
// Equal edges count as out of order too: inxl 20 with inxr 20 is refused.
const char* const kOrder =
    "%s:top left input or output coordinates must be less than bottom right coordinates.";
const char* const kMerge = "%s:merge must not be negative and not more than 50.";
// Reported for positions 2 and 8; position 9 breaks the general limit first and gets kBelow9.
const char* const kOnePhoto = "%s:for one photo position must be 1";
const char* const kNegativeBorder = "%s:border must not be negative";

// Besides single faults and accepted limits, the table holds cases that break two rules at once;
// the message expected there is that of the earlier check, which pins the order. A new check needs
// such a case against its neighbours. The INT_MIN and INT_MAX cases catch arithmetic done in int:
// for the INT_MAX-frame album, the start INT_MAX - 10 plus 20 base frames exceeds INT_MAX by 10.
std::vector<CheckCase> Cases() {
  // Width and height differ so that swapped limits would show in the message: x may reach 159 and
  // y 119, while 160 and 120 are refused.
  const ClipShape wide{CS_BGR32, 160, 120, 20};  // explicit mode only: 120 / 40 < 4
  return {
      // The clips, in check order.
      {"pixel types differ",
       kDefault,
       {CS_YUY2, 160, 164, 20},
       {},
       "%s:Clips have differing pixel_types"},
      {"unknown pixel type",
       {0, 160, 162, 20},
       {0, 160, 160, 20},
       {},
       "%s: This color format is not supported here"},
      {"sizes differ",
       {CS_YV12, 162, 160, 20},
       {CS_YV12, 160, 160, 20},
       {},
       "%s: The heights/widths of clips are unequal"},
      {"size not a multiple of 4",
       {CS_YUY2, 162, 160, 20},
       {CS_YUY2, 162, 160, 20},
       {{"startframe", -1}},
       "%s: Height/width of frame are not multiple of 4"},
      // The frame range.
      {"startframe -1", kDefault, kDefault, {{"startframe", -1}}, kStart},
      {"startframe num_frames", kDefault, kDefault, {{"startframe", 20}, {"endframe", 5}}, kStart},
      {"startframe INT_MAX", kDefault, kDefault, {{"startframe", INT_MAX}}, kStart},
      {"startframe INT_MIN", kDefault, kDefault, {{"startframe", INT_MIN}}, kStart},
      {"startframe 19 leaves fewer than nine frames",
       kDefault,
       kDefault,
       {{"startframe", 19}},
       kEnd},
      {"endframe -2", kDefault, kDefault, {{"endframe", -2}}, kEnd},
      {"endframe past num_frames", kDefault, kDefault, {{"endframe", 21}}, kEnd},
      {"endframe INT_MAX", kDefault, kDefault, {{"endframe", INT_MAX}}, kEnd},
      {"eight frames", kDefault, kDefault, {{"startframe", 10}, {"endframe", 17}}, kEnd},
      {"nine frames", kDefault, kDefault, {{"startframe", 10}, {"endframe", 18}}, nullptr},
      {"endframe num_frames", kDefault, kDefault, {{"endframe", 20}}, nullptr},
      {"8-frame clip, endframe default", {CS_BGR32, 160, 160, 8}, kDefault, {}, kEnd},
      {"8-frame clip, endframe 8", {CS_BGR32, 160, 160, 8}, kDefault, {{"endframe", 8}}, nullptr},
      // The album frames.
      {"photoframe past the album", kDefault, kAlbum30, {{"photoframe", 30}}, kPhotoframe},
      {"playing from past the album", kDefault, kAlbum30, {{"photoframe", -30}}, kPhotoframe},
      {"photoframe INT_MIN", kDefault, kAlbum30, {{"photoframe", INT_MIN}}, kPhotoframe},
      {"last album frame", kDefault, kAlbum30, {{"photoframe", 29}}, nullptr},
      {"playing clip just long enough", kDefault, kAlbum30, {{"photoframe", -10}}, nullptr},
      {"playing clip one frame short", kDefault, kAlbum30, {{"photoframe", -11}}, kShort},
      {"photoframe -5 from frame 100",
       {CS_BGR32, 160, 160, 120},
       {CS_BGR32, 160, 160, 25},
       {{"startframe", 100}, {"photoframe", -5}},
       nullptr},
      {"photoframe -5 from frame 100, short",
       {CS_BGR32, 160, 160, 120},
       {CS_BGR32, 160, 160, 24},
       {{"startframe", 100}, {"photoframe", -5}},
       kShort},
      {"album clip short by more than INT_MAX",
       kDefault,
       {CS_BGR32, 160, 160, INT_MAX},
       {{"photoframe", -(INT_MAX - 10)}},
       kShort},
      {"album frames before the page",
       kDefault,
       kAlbum30,
       {{"photoframe", 30}, {"position", 0}},
       kPhotoframe},
      // The page.
      {"position 0 before nphotos",
       kDefault,
       kDefault,
       {{"position", 0}, {"nphotos", 0}},
       kPosition},
      {"position INT_MIN", kDefault, kDefault, {{"position", INT_MIN}}, kPosition},
      {"nphotos 0", kDefault, kDefault, {{"nphotos", 0}}, kNphotos},
      {"nphotos 17", kDefault, kDefault, {{"nphotos", 17}}, kNphotos},
      {"nphotos INT_MIN", kDefault, kDefault, {{"nphotos", INT_MIN}}, kNphotos},
      {"nphotos 3 position 8", kDefault, kDefault, {{"nphotos", 3}, {"position", 8}}, nullptr},
      {"nphotos 3 position 9", kDefault, kDefault, {{"nphotos", 3}, {"position", 9}}, kBelow9},
      {"nphotos 5 position 9", kDefault, kDefault, {{"nphotos", 5}, {"position", 9}}, nullptr},
      {"nphotos 5 position 10", kDefault, kDefault, {{"nphotos", 5}, {"position", 10}}, kBelow10},
      {"nphotos 16 position 16", kDefault, kDefault, {{"nphotos", 16}, {"position", 16}}, nullptr},
      {"nphotos 16 position 17", kDefault, kDefault, {{"nphotos", 16}, {"position", 17}}, kBelow17},
      {"156 columns", {CS_BGR32, 156, 160, 20}, {CS_BGR32, 156, 160, 20}, {}, kBorder},
      {"156 rows", {CS_BGR32, 160, 156, 20}, {CS_BGR32, 160, 156, 20}, {}, kBorder},
      {"border INT_MAX", kDefault, kDefault, {{"border", INT_MAX}}, kBorder},
      {"border before photo size",
       {CS_YUY2, 160, 12, 20},
       {CS_YUY2, 160, 12, 20},
       {{"nphotos", 16}},
       kBorder},
      {"photos under 4 rows",
       {CS_YUY2, 160, 12, 20},
       {CS_YUY2, 160, 12, 20},
       {{"nphotos", 16}, {"border", 0}},
       kPhotoSize},
      {"photos of 4 rows",
       {CS_YUY2, 160, 16, 20},
       {CS_YUY2, 160, 16, 20},
       {{"nphotos", 16}, {"border", 0}},
       nullptr},
      {"bad rectangle ignored in preset mode",
       kDefault,
       kDefault,
       {{"inxl", 900}, {"inxr", 5000}, {"outyt", -3}},
       nullptr},
      // Tiles that would leave the frame.
      {"one photo, position 2", kDefault, kDefault, {{"nphotos", 1}, {"position", 2}}, kOnePhoto},
      {"one photo, position 8", kDefault, kDefault, {{"nphotos", 1}, {"position", 8}}, kOnePhoto},
      {"one photo, position 9", kDefault, kDefault, {{"nphotos", 1}, {"position", 9}}, kBelow9},
      {"border -1", kDefault, kDefault, {{"border", -1}}, kNegativeBorder},
      {"border INT_MIN", kDefault, kDefault, {{"border", INT_MIN}}, kNegativeBorder},
      // Explicit rectangles.
      {"x at the width",
       wide,
       wide,
       {{"preset", false}, {"inxr", 160}},
       "%s:x values should be between 0 and 160, Y values should be between 0 and 120"},
      {"y at the height",
       wide,
       wide,
       {{"preset", false}, {"outyb", 120}},
       "%s:x values should be between 0 and 160, Y values should be between 0 and 120"},
      {"negative x",
       wide,
       wide,
       {{"preset", false}, {"outxl", INT_MIN}},
       "%s:x values should be between 0 and 160, Y values should be between 0 and 120"},
      {"range before order",
       wide,
       wide,
       {{"preset", false}, {"inxl", 50}, {"inxr", 10}, {"inyt", -1}},
       "%s:x values should be between 0 and 160, Y values should be between 0 and 120"},
      {"greatest x and y", wide, wide, {{"preset", false}, {"inxr", 159}, {"outyb", 119}}, nullptr},
      {"empty input", wide, wide, {{"preset", false}, {"inxl", 20}, {"inxr", 20}}, kOrder},
      {"upside-down output", wide, wide, {{"preset", false}, {"outyt", 50}, {"outyb", 40}}, kOrder},
      {"page arguments ignored",
       wide,
       wide,
       {{"preset", false}, {"position", 0}, {"nphotos", 50}, {"border", -7}},
       nullptr},
      {"one photo at position 2 ignored",
       wide,
       wide,
       {{"preset", false}, {"nphotos", 1}, {"position", 2}},
       nullptr},
      // The feather width, last in both modes.
      {"merge 51", kDefault, kDefault, {{"merge", 51}}, kMerge, kMAlbumOnly},
      {"merge -1", kDefault, kDefault, {{"merge", -1}}, kMerge, kMAlbumOnly},
      {"merge INT_MIN", kDefault, kDefault, {{"merge", INT_MIN}}, kMerge, kMAlbumOnly},
      {"merge 50", kDefault, kDefault, {{"merge", 50}}, nullptr, kMAlbumOnly},
      {"merge 0", kDefault, kDefault, {{"merge", 0}}, nullptr, kMAlbumOnly},
      {"merge 51 explicit", wide, wide, {{"preset", false}, {"merge", 51}}, kMerge, kMAlbumOnly},
      {"page before merge",
       kDefault,
       kDefault,
       {{"merge", 51}, {"position", 0}},
       kPosition,
       kMAlbumOnly},
      {"rectangle before merge",
       wide,
       wide,
       {{"preset", false}, {"merge", 51}, {"inxl", 9}, {"inxr", 9}},
       kOrder,
       kMAlbumOnly},
      {"merge before the tile checks",
       kDefault,
       kDefault,
       {{"merge", 51}, {"nphotos", 1}, {"position", 3}},
       kMerge,
       kMAlbumOnly},
      {"merge before border -1",
       kDefault,
       kDefault,
       {{"merge", -1}, {"border", -1}},
       kMerge,
       kMAlbumOnly},
  };
}

TEST(AlbumChecks, MessagesInOrder) {
  auto env = test::NewEnv();
  for (const CheckCase& c : Cases()) {
    for (const char* filter : {"Album", "MAlbum"}) {
      // These cases pass merge, which is tested on MAlbum alone.
      if (c.filters == kMAlbumOnly && std::string(filter) == "Album") continue;
      // The expectation sits in a loop, so the trace is what tells which filter and case failed.
      SCOPED_TRACE(testing::Message() << filter << ": " << c.what);
      PClip base = new InfoClip(
          test::MakeVideoInfo(c.base.pixel_type, c.base.width, c.base.height, c.base.frames));
      PClip album = new InfoClip(
          test::MakeVideoInfo(c.album.pixel_type, c.album.width, c.album.height, c.album.frames));
      // A null message means the filter must be created, for which Construct returns an empty
      // string.
      EXPECT_EQ(Construct(*env, filter, base, album, c.args),
                c.message ? Expand(c.message, filter) : "");
    }
  }
}

// Spells the messages out in full, without Expand, so a mistake in the substitution cannot hide in
// both the expected and the actual text.
TEST(AlbumChecks, FixedMessagesNameTheirFilter) {
  auto env = test::NewEnv();
  PClip base = new InfoClip(test::MakeVideoInfo(CS_BGR24, 160, 160, 20));
  PClip album = new InfoClip(test::MakeVideoInfo(CS_BGR32, 160, 160, 20));
  EXPECT_EQ(Construct(*env, "Album", base, album, {}), "Album:Clips have differing pixel_types");
  EXPECT_EQ(Construct(*env, "MAlbum", base, album, {}), "MAlbum:Clips have differing pixel_types");
  // Five frames are numbered 0 to 4: photoframe -1 leaves four frames for a base of 20, and
  // photoframe 5 is the first number past the end.
  PClip short_album = new InfoClip(test::MakeVideoInfo(CS_BGR24, 160, 160, 5));
  EXPECT_EQ(Construct(*env, "MAlbum", base, short_album, {{"photoframe", -1}}),
            "MAlbum: MAlbum clip is short and does not have that many frames for resizing .");
  EXPECT_EQ(Construct(*env, "Album", base, short_album, {{"photoframe", 5}}),
            "Album:photoframe number on Album clip does not exist.");
}

TEST(AlbumChecks, RefusalLeavesReferenceCounts) {
  auto env = test::NewEnv();
  const VideoInfo vi = test::MakeVideoInfo(CS_YV12, 160, 160, 20);
  PClip base = test::NewPatternClip(env.get(), vi, 1);
  PClip album = test::NewPatternClip(env.get(), vi, 2);
  // Taken before any filter exists; each later comparison expects the counts to return to exactly
  // these values.
  const long base_refs = base->RefCount(), album_refs = album->RefCount();
  for (const char* filter : {"Album", "MAlbum"}) {
    // Refused by the first check that reads both clips, and by the last ones.
    std::vector<std::vector<std::pair<const char*, AVSValue>>> refused = {
        {{"startframe", -1}}, {{"nphotos", 1}, {"position", 4}}};
    // Album is left out here, as in the table's merge cases.
    if (std::string(filter) == "MAlbum") refused.push_back({{"merge", 60}});
    for (const auto& args : refused) {
      const std::string message = Construct(*env, filter, base, album, args);
      // Makes sure the call was refused. A filter that was created and released again would also
      // restore the counts, and the two checks below would pass without testing a refusal.
      EXPECT_FALSE(message.empty());
      EXPECT_EQ(base->RefCount(), base_refs) << filter << ": " << message;
      EXPECT_EQ(album->RefCount(), album_refs) << filter << ": " << message;
    }
    {
      // The counter-check: a living filter must hold both clips, which proves that the counts
      // react at all. The enclosing block destroys it before the counts are compared again.
      AVSValue made = env->Call(filter, {{AVSValue(base), ""}, {AVSValue(album), ""}});
      EXPECT_GT(base->RefCount(), base_refs);
      EXPECT_GT(album->RefCount(), album_refs);
    }
    EXPECT_EQ(base->RefCount(), base_refs) << filter << " released";
    EXPECT_EQ(album->RefCount(), album_refs) << filter << " released";
  }
}

}  // namespace
}  // namespace qv
