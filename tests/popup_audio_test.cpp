// The clip-switching window of PopUp and of AlbumPop's pop-up instances: how an audio request
// is split between the base clip and the inserted clip (as calls and as bytes), the window's
// sample positions, and which clip answers for parity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "popup/albumpop.h"
#include "popup/popup.h"
#include "testing/recording_clip.h"
#include "testing/support.h"

namespace qv {
namespace {

using test::AudioCall;
using test::MakeVideoInfo;
using test::PatternAudioByte;
using test::RecordingClip;

// The two seeds give the clips different sample patterns, so a byte in the buffer shows which clip
// it came from as well as which sample it is.
constexpr uint32_t kBaseSeed = 1, kInsertedSeed = 2;
// 48000 Hz at 25 fps, window of frames 100..199 in step with inserted frame 10.
constexpr int64_t F = 192000, L = 383999, O = 19200;

// One expected call: which clip, where in the caller's buffer (in samples), what it asks for.
struct Call {
  // True when the call goes to the inserted clip, false when it goes to the base clip.
  bool inserted;
  // at counts from the start of the caller's buffer, while start is a position in the called
  // clip's own audio. For a request at 190000, the inserted clip's call {true, 2000, 19200, 2000}
  // fills the buffer from sample 2000 with its samples from 19200 on.
  int64_t at, start, count;
};

struct Request {
  int64_t start, count;
  std::vector<Call> calls;
};

// The calls of a row are listed in the order they must be made, the base clip first. In the row
// that runs across the window the base clip fills all 400000 samples and the inserted clip then
// overwrites 192000 of them, so the reverse order would lose the inserted audio. Leaving the
// window at 383000, the inserted clip is asked for 383000 - 192000 + 19200 = 210200.
const std::vector<Request>& RequestTable() {
  static const std::vector<Request> table = {
      {0, 192000, {{false, 0, 0, 192000}}},                                   // ends at F - 1
      {191999, 1, {{false, 0, 191999, 1}}},                                   // just before
      {192000, 1920, {{true, 0, 19200, 1920}}},                               // starts at F
      {192000, 192000, {{true, 0, 19200, 192000}}},                           // the whole window
      {190000, 4000, {{false, 0, 190000, 2000}, {true, 2000, 19200, 2000}}},  // into
      {100000, 400000, {{false, 0, 100000, 400000}, {true, 92000, 19200, 192000}}},  // across
      {383000, 2000, {{false, 1000, 384000, 1000}, {true, 0, 210200, 1000}}},        // out of
      {383999, 1, {{true, 0, 211199, 1}}},                                           // last sample
      {383999, 2, {{false, 1, 384000, 1}, {true, 0, 211199, 1}}},
      {384000, 10, {{false, 0, 384000, 10}}},  // after
      {0, 0, {}},                              // asks nobody
      {200000, -5, {}},
  };
  return table;
}

// The filters under test, each over a recording base clip and a recording inserted clip with
// the window above.
struct Fixture {
  // Declared first so that it is destroyed last, after the clips that were made with it.
  std::unique_ptr<host::Environment> env = test::NewEnv();
  // At 25 fps one frame lasts 48000 / 25 = 1920 samples, so frame 100 starts at 192000, frame 199
  // ends at 200 * 1920 - 1 = 383999, and inserted frame 10 starts at 19200. Stereo 16-bit audio
  // takes 4 bytes per sample.
  VideoInfo vi = MakeVideoInfo(CS_YUY2, 16, 16, 300, 48000, 2, SAMPLE_INT16);
  // These plain pointers own nothing: they reach the recorders held by base_clip and
  // inserted_clip, so a test that replaces a clip must replace its pointer too.
  RecordingClip* base = nullptr;
  RecordingClip* inserted = nullptr;
  PClip base_clip, inserted_clip;

  // A default VideoInfo has no video, which stands for "same format as the base clip".
  explicit Fixture(VideoInfo inserted_vi = {}) {
    base_clip = test::NewRecordingClip(env.get(), vi, kBaseSeed, &base);
    if (!inserted_vi.HasVideo()) inserted_vi = vi;
    inserted_clip = test::NewRecordingClip(env.get(), inserted_vi, kInsertedSeed, &inserted);
  }
  PClip MakePopUp(int at = 100, int end = 199, int in = 10, int z = 8) {
    return env
        ->Call("PopUp",
               {{base_clip, ""}, {inserted_clip, ""}, {at, ""}, {end, ""}, {in, ""}, {z, ""}})
        .AsClip();
  }
  // A chain of one pop-up instance (mode 2).
  PClip MakeAlbumPop(int expand = 100, int cutoff = 199, int thumb = 10) {
    // expand, cutoff and thumb play the parts of at, end and in of MakePopUp, so both filters get
    // the same window and can share one table of expected calls.
    return env
        ->Call("AlbumPop", {{base_clip, ""},
                            {true, ""},
                            {2, ""},
                            {inserted_clip, ""},
                            {expand, ""},
                            {cutoff, ""},
                            {thumb, ""}})
        .AsClip();
  }
  // Recorded calls pile up until this is called, so run it before a request whose calls are to be
  // compared.
  void Clear() {
    base->Clear();
    inserted->Clear();
  }
  // Every call both clips received, in the order they were made.
  std::vector<Call> Calls(const BYTE* buf) {
    // Each clip keeps its own log; the sequence number is what lets the two be merged into one
    // order.
    struct Seen {
      uint64_t sequence;
      Call call;
    };
    std::vector<Seen> seen;
    const int per = vi.BytesPerAudioSample();
    for (bool ins : {false, true}) {
      for (const AudioCall& c : (ins ? inserted : base)->AudioCalls()) {
        // The recorded destination becomes an offset from buf, so buf must be the very buffer that
        // was handed to GetAudio.
        const int64_t bytes = static_cast<const BYTE*>(c.dst) - buf;
        // The division below would hide a destination in the middle of a sample, so that is
        // checked first.
        EXPECT_EQ(bytes % per, 0);
        seen.push_back({c.sequence, {ins, bytes / per, c.start, c.count}});
      }
    }
    std::sort(seen.begin(), seen.end(),
              [](const Seen& a, const Seen& b) { return a.sequence < b.sequence; });
    std::vector<Call> out;
    for (const Seen& s : seen) out.push_back(s.call);
    return out;
  }
};

// Comparing text rather than structs lets a failed test print both call lists in readable form,
// such as "child(buf+0, 190000, 2000) popclip(buf+2000, 19200, 2000)".
std::string Describe(const std::vector<Call>& calls) {
  std::string s;
  for (const Call& c : calls) {
    s += std::string(c.inserted ? "popclip" : "child") + "(buf+" + std::to_string(c.at) + ", " +
         std::to_string(c.start) + ", " + std::to_string(c.count) + ") ";
  }
  return s.empty() ? "nothing" : s;
}

// Serves every request of the table and checks the calls and the bytes in the buffer.
void CheckRequestTable(Fixture& fx, IClip* filter) {
  const int per = fx.vi.BytesPerAudioSample();
  // These extra bytes keep their 0xEE fill unless the filter writes past the end of the request.
  constexpr size_t kGuard = 64;
  for (const Request& r : RequestTable()) {
    SCOPED_TRACE(testing::Message() << "start " << r.start << " count " << r.count);
    // A negative count is raised to 0 here, since converting -5 to size_t would ask for an
    // enormous buffer.
    const size_t bytes = size_t(std::max<int64_t>(r.count, 0)) * per;
    std::vector<BYTE> buf(bytes + kGuard, 0xEE);
    fx.Clear();
    filter->GetAudio(buf.data(), r.start, r.count, fx.env.get());
    EXPECT_EQ(Describe(fx.Calls(buf.data())), Describe(r.calls));

    std::vector<BYTE> expected(bytes + kGuard, 0xEE);
    // The expected bytes are worked out sample by sample, without any splitting, so they check the
    // result independently of the call list. For a count of 0 or less the loop does not run and
    // the whole buffer must stay 0xEE.
    for (int64_t i = 0; i < r.count; ++i) {
      const int64_t x = r.start + i;
      const bool in_window = F <= x && x <= L;
      for (int b = 0; b < per; ++b) {
        // Inside the window, sample x maps to x - F + O: 200000 is the inserted clip's sample
        // 27200.
        expected[size_t(i * per + b)] = in_window ? PatternAudioByte(kInsertedSeed, x - F + O, b)
                                                  : PatternAudioByte(kBaseSeed, x, b);
      }
    }
    EXPECT_TRUE(buf == expected);
  }
}

TEST(SwitchWindowAudio, PopUpSplitsRequestsAtTheWindow) {
  Fixture fx;
  PClip pop = fx.MakePopUp();
  CheckRequestTable(fx, pop.get());
}

TEST(SwitchWindowAudio, AlbumPopPopUpInstanceSplitsRequestsAtTheWindow) {
  Fixture fx;
  PClip pop = fx.MakeAlbumPop();
  CheckRequestTable(fx, pop.get());
}

TEST(SwitchWindowAudio, WindowSamples) {
  struct Case {
    unsigned num, den;
    int first, last, in;
    int64_t f, l, o;
  };
  // Sample positions are rounded down. At 30000/1001 fps a frame lasts 1601.6 samples, so frame 1
  // starts at 1601, and a window ending with frame 1 stops just before frame 2, at 3203 - 1 =
  // 3202.
  const Case cases[] = {
      {25, 1, 100, 199, 10, 192000, 383999, 19200},
      {30000, 1001, 100, 199, 10, 160160, 320319, 16016},
      {30000, 1001, 1, 1, 0, 1601, 3202, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.num << "/" << c.den << " " << c.first << ".." << c.last);
    auto env = test::NewEnv();
    VideoInfo vi = MakeVideoInfo(CS_YV12, 16, 16, 300, 48000);
    vi.fps_numerator = c.num;
    vi.fps_denominator = c.den;
    PClip base = test::NewPatternClip(env.get(), vi, 1);
    PClip inserted = test::NewPatternClip(env.get(), vi, 2);
    // A one-frame window has no room for animation: twice zframes must be less than last - first,
    // which is 0 here, so only a negative value is accepted.
    const int z = c.last - c.first > 2 ? 1 : -1;
    PopUp pop(base, inserted, c.first, c.last, c.in, z, env.get());
    AlbumPop album(base, inserted, 1, 1, c.first, c.last, false, c.in, env.get());
    for (const SwitchWindow* w : {&pop.Window(), &album.Window()}) {
      EXPECT_EQ(w->popfirstsample(), c.f);
      EXPECT_EQ(w->poplastsample(), c.l);
      EXPECT_EQ(w->popinsample(), c.o);
    }
  }
}

TEST(SwitchWindowAudio, InsertedClipWithoutAudioPlaysSilence) {
  for (int sample_type : {SAMPLE_INT16, SAMPLE_INT8}) {
    SCOPED_TRACE(sample_type);
    Fixture fx(MakeVideoInfo(CS_YUY2, 16, 16, 300));
    // The fixture has already built a 16-bit base clip, so the format, the clip and its recorder
    // pointer are all replaced before the filters are made.
    fx.vi = MakeVideoInfo(CS_YUY2, 16, 16, 300, 48000, 2, sample_type);
    fx.base_clip = test::NewRecordingClip(fx.env.get(), fx.vi, kBaseSeed, &fx.base);
    const int per = fx.vi.BytesPerAudioSample();
    // Eight-bit samples are unsigned with their midpoint at 128; 16-bit samples are signed, so
    // their silence is 0. The 0xEE fill matches neither, so unwritten samples are noticed.
    const BYTE silence = sample_type == SAMPLE_INT8 ? 128 : 0;
    for (PClip filter : {fx.MakePopUp(), fx.MakeAlbumPop()}) {
      std::vector<BYTE> buf(size_t(4000 * per), 0xEE);
      filter->GetAudio(buf.data(), 190000, 4000, fx.env.get());
      for (int64_t i = 0; i < 4000; ++i) {
        for (int b = 0; b < per; ++b) {
          const BYTE want = i < 2000 ? PatternAudioByte(kBaseSeed, 190000 + i, b) : silence;
          // Asserting stops at the first wrong byte instead of reporting thousands.
          ASSERT_EQ(buf[size_t(i * per + b)], want) << "sample " << i;
        }
      }
    }
  }
}

TEST(SwitchWindowAudio, EmptyWindowOfNegativeZframesAsksOnlyTheBase) {
  Fixture fx;
  // Window frames 10..7: F = 19200, L = 15359.
  PClip pop = fx.MakePopUp(10, 7, 0, -2);
  // The requests cover both bounds at once, the gap between L and F, the start at F, and samples
  // before L. With F above L none of them may reach the inserted clip. A zframes of -2 is needed
  // because twice it must be less than 7 - 10 = -3.
  const struct {
    int64_t start, count;
  } requests[] = {{15000, 6000}, {16000, 100}, {19200, 10}, {14000, 100}};
  for (const auto& r : requests) {
    SCOPED_TRACE(r.start);
    std::vector<BYTE> buf(size_t(r.count * 4));
    fx.Clear();
    pop->GetAudio(buf.data(), r.start, r.count, fx.env.get());
    EXPECT_EQ(Describe(fx.Calls(buf.data())), Describe({{false, 0, r.start, r.count}}));
  }
}

TEST(SwitchWindowAudio, PageInstanceSendsEverythingToTheBase) {
  Fixture fx;
  // The true argument makes this a page instance; WindowSamples passes false there for a pop-up
  // instance. The window is still 100..199, and the request from 190000 would be split by a pop-up
  // instance.
  AlbumPop page(fx.base_clip, fx.inserted_clip, 1, 1, 100, 199, true, 10, fx.env.get());
  std::vector<BYTE> buf(4000 * 4);
  page.GetAudio(buf.data(), 190000, 4000, fx.env.get());
  EXPECT_EQ(Describe(fx.Calls(buf.data())), Describe({{false, 0, 190000, 4000}}));
  for (int n : {99, 100, 150, 199, 200}) page.GetParity(n);
  EXPECT_EQ(fx.base->ParityCalls(), (std::vector<int>{99, 100, 150, 199, 200}));
  EXPECT_TRUE(fx.inserted->ParityCalls().empty());
}

TEST(SwitchWindowParity, ComesFromTheInsertedClipInsideTheWindow) {
  Fixture fx;
  for (PClip filter : {fx.MakePopUp(), fx.MakeAlbumPop()}) {
    // Both filters share the same recorders, so without this the second pass would also see the
    // calls of the first.
    fx.Clear();
    for (int n : {99, 100, 101, 150, 199, 200}) {
      const bool in_window = n >= 100 && n <= 199;
      // Window frame n is inserted frame n - 100 + 10, hence n - 90.
      EXPECT_EQ(filter->GetParity(n), in_window ? test::PatternParity(kInsertedSeed, n - 90)
                                                : test::PatternParity(kBaseSeed, n))
          << n;
    }
    // Beyond the right answer, the clip that does not supply the parity must not be asked at all.
    EXPECT_EQ(fx.base->ParityCalls(), (std::vector<int>{99, 200}));
    EXPECT_EQ(fx.inserted->ParityCalls(), (std::vector<int>{10, 11, 60, 109}));
  }
}

}  // namespace
}  // namespace qv
