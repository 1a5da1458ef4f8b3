// A still picture is worked out once: a filter given the same frame object again hands out the
// frame it made of it before, the same bytes as a frame made anew from a copy, while frames of
// a moving clip and new objects with the same bytes are made anew, and threads given one still
// at once wait for the one making it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/builtins/builtins.h"
#include "host/core/environment.h"
#include "host/core/frame.h"
#include "host/core/frames.h"
#include "testing/support.h"
#ifdef QV_HAVE_FFMPEG
#include "testing/command.h"
#include "testing/media_files.h"
#endif

namespace qv::test {
namespace {

using namespace std::chrono_literals;

PVideoFrame Pattern(IScriptEnvironment* env, const VideoInfo& vi, uint32_t seed, int frame) {
  return NewFilledFrame(env, vi, [&](int plane, int row, int byte) {
    return PatternByte(seed, frame, plane, row, byte);
  });
}

// Frame n is pattern frame n % period in a new frame object made for every request and held by
// nobody else: period 1 is a still handed out as a new object each time, a longer period a
// moving clip. Counts the requests.
class FreshClip final : public IClip {
 public:
  FreshClip(const VideoInfo& vi, int period) : vi_(vi), period_(period) {}
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    ++requests;
    return Pattern(env, vi_, 7, n % period_);
  }
  bool GetParity(int) override { return false; }
  void GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) override {}
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }
  std::atomic<int> requests{0};

 private:
  VideoInfo vi_;
  int period_;
};

// ---- The memo itself ----------------------------------------------------------------------

struct Counted {
  IScriptEnvironment* env;
  VideoInfo vi;
  std::atomic<int> made{0};
  // A new frame whose first byte is the input's first byte plus one.
  PVideoFrame operator()(const PVideoFrame& in) {
    ++made;
    PVideoFrame out = env->NewVideoFrame(vi);
    out->GetWritePtr()[0] = BYTE(in->GetReadPtr()[0] + 1);
    return out;
  }
};

TEST(StillMemo, HandsOutTheSameFrameOnlyForTheSameInputObject) {
  auto env = NewEnv();
  const VideoInfo vi = MakeVideoInfo(CS_YV12, 16, 8, 10);
  host::StillMemo memo;
  Counted make{env.get(), vi};
  auto get = [&](const PVideoFrame& in) { return memo.Get(in, [&](auto& f) { return make(f); }); };
  const PVideoFrame a = Pattern(env.get(), vi, 1, 0);
  const PVideoFrame a_copy = Pattern(env.get(), vi, 1, 0);  // the same bytes, another object
  const PVideoFrame b = Pattern(env.get(), vi, 1, 1);

  const PVideoFrame first = get(a);
  EXPECT_EQ(get(a).get(), first.get());
  EXPECT_EQ(make.made, 1);
  const PVideoFrame of_copy = get(a_copy);
  EXPECT_NE(of_copy.get(), first.get());
  EXPECT_EQ(make.made, 2);
  EXPECT_EQ(of_copy->GetReadPtr()[0], BYTE(a->GetReadPtr()[0] + 1));
  const PVideoFrame of_b = get(b);
  EXPECT_EQ(of_b->GetReadPtr()[0], BYTE(b->GetReadPtr()[0] + 1));
  // Only the last input is remembered.
  EXPECT_NE(get(a).get(), first.get());
  EXPECT_EQ(make.made, 4);
  // An output that is its input, written in place, is not remembered.
  int in_place = 0;
  auto same = [&](const PVideoFrame& f) {
    ++in_place;
    return f;
  };
  EXPECT_EQ(memo.Get(b, same).get(), b.get());
  EXPECT_EQ(memo.Get(b, same).get(), b.get());
  EXPECT_EQ(in_place, 2);
}

// The memo holds the input it remembers: a freed input's address may come back as a new frame
// with other bytes, which must not be taken for the old one.
TEST(StillMemo, AnInputLetGoOfByItsMakerIsNoStillForItsAddress) {
  auto env = NewEnv();
  const VideoInfo vi = MakeVideoInfo(CS_YV12, 16, 8, 10);
  host::StillMemo memo;
  Counted make{env.get(), vi};
  for (int n = 0; n < 6; ++n) {
    const PVideoFrame out =
        memo.Get(Pattern(env.get(), vi, 2, n), [&](auto& f) { return make(f); });
    EXPECT_EQ(out->GetReadPtr()[0], BYTE(PatternByte(2, n, PLANAR_Y, 0, 0) + 1)) << "frame " << n;
  }
  EXPECT_EQ(make.made, 6);
}

TEST(StillMemo, AFailedMakeIsMadeAgainByTheNextCaller) {
  auto env = NewEnv();
  const VideoInfo vi = MakeVideoInfo(CS_YV12, 16, 8, 10);
  host::StillMemo memo;
  Counted make{env.get(), vi};
  const PVideoFrame a = Pattern(env.get(), vi, 1, 0);
  EXPECT_THROW(
      memo.Get(a, [](const PVideoFrame&) -> PVideoFrame { throw std::runtime_error("x"); }),
      std::runtime_error);
  EXPECT_TRUE(memo.Get(a, [&](auto& f) { return make(f); }));
  EXPECT_EQ(make.made, 1);
}

// A thread barrier for the tests below.
class Gate {
 public:
  explicit Gate(int count) : left_(count) {}
  void ArriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--left_ <= 0) cv_.notify_all();
    cv_.wait(lock, [&] { return left_ <= 0; });
  }
  // Waits for everyone at most `limit`; false when they did not all come.
  bool ArriveAndWaitFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--left_ <= 0) cv_.notify_all();
    return cv_.wait_for(lock, limit, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int left_;
};

TEST(StillMemo, ThreadsGivenOneStillAtOnceWaitForTheOneMakingIt) {
  auto env = NewEnv();
  const VideoInfo vi = MakeVideoInfo(CS_YV12, 16, 8, 10);
  host::StillMemo memo;
  Counted make{env.get(), vi};
  const PVideoFrame still = Pattern(env.get(), vi, 1, 0);
  constexpr int kThreads = 15;
  Gate start(kThreads);
  std::vector<PVideoFrame> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.ArriveAndWait();
      got[size_t(t)] = memo.Get(still, [&](const PVideoFrame& f) {
        std::this_thread::sleep_for(50ms);  // long enough for the others to come
        return make(f);
      });
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(make.made, 1);
  for (const PVideoFrame& f : got) EXPECT_EQ(f.get(), got[0].get());
}

TEST(StillMemo, DifferentInputsAreMadeAtOnce) {
  auto env = NewEnv();
  const VideoInfo vi = MakeVideoInfo(CS_YV12, 16, 8, 10);
  host::StillMemo memo;
  Counted make{env.get(), vi};
  constexpr int kThreads = 4;
  std::vector<PVideoFrame> inputs;
  for (int t = 0; t < kThreads; ++t) inputs.push_back(Pattern(env.get(), vi, 3, t));
  // Each make waits inside for all the others to be inside theirs: makes one at a time would
  // never all meet.
  Gate inside(kThreads);
  std::atomic<int> met{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      memo.Get(inputs[size_t(t)], [&](const PVideoFrame& f) {
        if (inside.ArriveAndWaitFor(5s)) ++met;
        return make(f);
      });
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(met, kThreads);
}

// A remembered output made writable while the memo alone holds it besides: let go of, not
// copied, when it was handed out once (a moving clip's frame); copied when it was handed out
// again (a still), and the still keeps its bytes.
TEST(StillMemo, AnOutputMadeWritableIsLetGoOfUnlessItIsAStill) {
  auto env = NewEnv();
  const VideoInfo vi = MakeVideoInfo(CS_YV12, 16, 8, 10);
  for (const int asks : {1, 2}) {
    host::StillMemo memo;
    Counted make{env.get(), vi};
    const PVideoFrame in = Pattern(env.get(), vi, 1, 0);
    PVideoFrame out;
    for (int i = 0; i < asks; ++i) out = memo.Get(in, [&](auto& f) { return make(f); });
    const BYTE first = out->GetReadPtr()[0];
    const VideoFrame* object = out.get();
    const BYTE* bytes = out->GetReadPtr();
    env->MakeWritable(&out);
    out->GetWritePtr()[0] = BYTE(first + 100);
    const PVideoFrame again = memo.Get(in, [&](auto& f) { return make(f); });
    EXPECT_EQ(again->GetReadPtr()[0], first) << asks << " asks";
    if (asks == 1) {
      EXPECT_EQ(out.get(), object) << "a frame asked for once was copied";
      EXPECT_EQ(out->GetReadPtr(), bytes);
      EXPECT_EQ(make.made, 2);
    } else {
      EXPECT_NE(out->GetReadPtr(), bytes);
      EXPECT_EQ(again.get(), object);
      EXPECT_EQ(make.made, 1);
    }
  }
}

// The memo's frames are let go of when a new frame would pass the frame memory limit.
TEST(StillMemo, LetsGoOfItsFramesWhenFrameMemoryRunsShort) {
  auto env = NewEnv();
  const VideoInfo vi = MakeVideoInfo(CS_BGR32, 1024, 1016, 10);  // a size no other test uses
  const int64_t frame = int64_t(vi.width) * vi.height * 4;
  const int64_t limit = host::FrameMemoryLimit();
  {
    host::StillMemo memo;
    memo.Get(Pattern(env.get(), vi, 4, 0),
             [&](const PVideoFrame&) { return env->NewVideoFrame(vi); });
    // The memo holds two frames; room for three and a half.
    host::SetFrameMemoryLimit(host::FrameMemoryInUse() + frame * 3 / 2);
    std::string error;
    try {
      PVideoFrame a = env->NewVideoFrame(vi), b = env->NewVideoFrame(vi),
                  c = env->NewVideoFrame(vi);
    } catch (const std::exception& e) {
      error = e.what();
    }
    host::SetFrameMemoryLimit(limit);
    EXPECT_EQ(error, "");
  }
  host::SetFrameMemoryLimit(limit);
}

// ---- The filters --------------------------------------------------------------------------
#ifdef QV_HAVE_FFMPEG

struct Filter {
  const char* label;
  int pixel_type;  // of the clip it is given
  const char* name;
  std::vector<AVSValue> args;  // after the clip
  std::vector<const char*> names;
};

std::unique_ptr<host::Environment> NewFiltersEnv() {
  auto env = NewMediaEnv();
  host::RegisterBuiltins(*env);
  return env;
}

PClip Apply(IScriptEnvironment* env, const Filter& f, PClip clip) {
  std::vector<AVSValue> args{AVSValue(clip)};
  args.insert(args.end(), f.args.begin(), f.args.end());
  std::vector<const char*> names(args.size(), nullptr);
  for (size_t i = 0; i < f.names.size(); ++i) names[i + 1] = f.names[i];
  PClip out;
  const std::string error = ErrorOf([&] {
    out = env->Invoke(f.name, AVSValue(args.data(), int(args.size())), names.data()).AsClip();
  });
  EXPECT_EQ(error, "") << f.name;
  return out;
}

const std::vector<Filter>& Filters() {
  static const std::vector<Filter> filters = {
      {"ConvertToYV12", CS_BGR32, "ConvertToYV12", {}, {}},
      {"ConvertToRGB24", CS_YV12, "ConvertToRGB24", {}, {}},
      {"Spline36Resize", CS_YV12, "Spline36Resize", {40, 30}, {}},
      {"Spline16ResizeOfAWindow",
       CS_BGR32,
       "Spline16Resize",
       {52, 36, 1.5, 0.5, 40.0, 30.0},
       {nullptr, nullptr, "src_left", "src_top", "src_width", "src_height"}},
      {"BilinearResize", CS_YV12, "BilinearResize", {40, 30}, {}},
      {"BicubicResizeOfAWindow",
       CS_YUY2,
       "BicubicResize",
       {32, 24, 4.0, 2.0, 48.0, 40.0},
       {nullptr, nullptr, "src_left", "src_top", "src_width", "src_height"}},
      {"AddBorders",
       CS_YV12,
       "AddBorders",
       {4, 2, 8, 6, 0x204080},
       {nullptr, nullptr, nullptr, nullptr, "color"}},
      {"Crop", CS_BGR24, "Crop", {4, 2, 40, 30}, {}},
      {"CropAligned",
       CS_YV12,
       "Crop",
       {2, 2, 40, 30, true},
       {nullptr, nullptr, nullptr, nullptr, "align"}},
      {"Letterbox", CS_YV12, "Letterbox", {4, 6, 2, 2}, {nullptr, nullptr, "x1", "x2"}},
      {"TurnLeft", CS_YV12, "TurnLeft", {}, {}},
      {"Turn180", CS_BGR24, "Turn180", {}, {}},
      {"FlipHorizontal", CS_YUY2, "FlipHorizontal", {}, {}},
      {"FlipVertical", CS_BGR32, "FlipVertical", {}, {}},
  };
  return filters;
}

void PrintTo(const Filter& f, std::ostream* os) {
  *os << f.label;
}

class StillFilter : public testing::TestWithParam<Filter> {};

INSTANTIATE_TEST_SUITE_P(Filters, StillFilter, testing::ValuesIn(Filters()),
                         [](const testing::TestParamInfo<Filter>& p) { return p.param.label; });

// The filter on a still clip (one frame object for every number), chained to another filter of
// the table's kind so that the still shows through both: the same object frame after frame,
// with the bytes of the same chain on a clip that hands out a new copy for every request.
TEST_P(StillFilter, HandsOutOneFrameForAStillWithTheBytesOfACopy) {
  const Filter& f = GetParam();
  auto env = NewFiltersEnv();
  const VideoInfo vi = MakeVideoInfo(f.pixel_type, 64, 48, 20);
  const Filter flip{"", 0, "FlipVertical", {}, {}};
  PClip still = NewFramesClip(vi, {Pattern(env.get(), vi, 7, 0)});
  PClip stilled = Apply(env.get(), flip, Apply(env.get(), f, still));
  auto* copies = new FreshClip(vi, 1);
  PClip copied = Apply(env.get(), flip, Apply(env.get(), f, PClip(copies)));
  const VideoInfo& out = stilled->GetVideoInfo();
  const PVideoFrame first = stilled->GetFrame(0, env.get());
  for (const int n : {0, 1, 5, 2}) {
    const PVideoFrame frame = stilled->GetFrame(n, env.get());
    EXPECT_EQ(frame.get(), first.get()) << "frame " << n;
    const PVideoFrame expected = copied->GetFrame(n, env.get());
    EXPECT_NE(expected.get(), frame.get());
    EXPECT_TRUE(FrameBytes(out, frame) == FrameBytes(out, expected)) << "frame " << n;
  }
  EXPECT_EQ(copies->requests, 4);
}

// A moving clip whose frames are new objects freed after use: every frame is its own, as the
// same filter makes it when asked for that frame alone.
TEST_P(StillFilter, MakesEveryFrameOfAMovingClip) {
  const Filter& f = GetParam();
  auto env = NewFiltersEnv();
  const VideoInfo vi = MakeVideoInfo(f.pixel_type, 64, 48, 20);
  PClip moving = Apply(env.get(), f, new FreshClip(vi, 3));
  const VideoInfo& out = moving->GetVideoInfo();
  for (const int n : {0, 1, 1, 2, 0, 4}) {
    const std::vector<uint8_t> got = FrameBytes(out, moving->GetFrame(n, env.get()));
    PClip alone = Apply(env.get(), f, new FreshClip(vi, 3));
    EXPECT_TRUE(got == FrameBytes(out, alone->GetFrame(n, env.get()))) << "frame " << n;
  }
}

// A clip of the page's size conformed to it: no borders, its own frames handed out.
TEST(StillFilters, NoBordersHandOutTheClipsOwnFrames) {
  auto env = NewFiltersEnv();
  const VideoInfo vi = MakeVideoInfo(CS_YV12, 64, 48, 20);
  const PVideoFrame frame = Pattern(env.get(), vi, 5, 0);
  PClip clip =
      Apply(env.get(), {"", 0, "AddBorders", {0, 0, 0, 0}, {}}, NewFramesClip(vi, {frame}));
  EXPECT_EQ(clip->GetFrame(3, env.get()).get(), frame.get());
}

// Fifteen threads asking for frames 0 .. 14 of a still at once all get the one frame made.
TEST(StillFilters, ThreadsAskingForAStillAtOnceGetTheOneFrame) {
  auto env = NewFiltersEnv();
  const VideoInfo vi = MakeVideoInfo(CS_BGR32, 1200, 800, 20);
  PClip clip = NewFramesClip(vi, {Pattern(env.get(), vi, 5, 0)});
  clip = Apply(env.get(), {"", 0, "ConvertToYV12", {}, {}}, clip);
  clip = Apply(env.get(), {"", 0, "Spline36Resize", {320, 200}, {}}, clip);
  clip = Apply(env.get(), {"", 0, "AddBorders", {8, 4, 8, 4}, {}}, clip);
  constexpr int kThreads = 15;
  Gate start(kThreads);
  std::vector<PVideoFrame> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.ArriveAndWait();
      got[size_t(t)] = clip->GetFrame(t, env.get());
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[size_t(t)].get(), got[0].get()) << t;
}

// Album and MAlbum with a playing album clip that is a still: the same bytes as with a clip
// that hands out a new copy of the picture for every frame.
TEST(StillFilters, AlbumPlayingAStillShowsWhatACopiedClipShows) {
  auto env = NewFiltersEnv();
  const VideoInfo vi = MakeVideoInfo(CS_YV12, 320, 240, 30);
  const VideoInfo photo = MakeVideoInfo(CS_YV12, 320, 240, 40);
  for (const char* name : {"Album", "MAlbum"}) {
    const std::vector<const char*> names{nullptr, nullptr, "nphotos", "position", "photoframe"};
    auto album = [&](PClip photos) {
      PClip base = NewPatternClip(env.get(), vi, 9);
      AVSValue args[] = {base, photos, 4, 2, -3};
      PClip out;
      const std::string error =
          ErrorOf([&] { out = env->Invoke(name, AVSValue(args, 5), names.data()).AsClip(); });
      EXPECT_EQ(error, "") << name;
      return out;
    };
    PClip still = album(NewFramesClip(photo, {Pattern(env.get(), photo, 7, 0)}));
    PClip copied = album(new FreshClip(photo, 1));
    for (int n = 0; n < 12; ++n) {
      EXPECT_TRUE(FrameBytes(vi, still->GetFrame(n, env.get())) ==
                  FrameBytes(vi, copied->GetFrame(n, env.get())))
          << name << " frame " << n;
    }
  }
}

// A page of photos made with ffmpeg, each taken through the conversions, a resize, borders,
// crops, turns and a rate change as a user's script conforms them, shown still and playing
// beside a phone clip: the command writes the same bytes at one thread and at eight as it does
// when every photo is a sequence of copies of its file, whose every frame is a new object.
TEST(StillFilters, APageOfPhotosRendersAsWhenEveryFrameIsANewPicture) {
  const TempDir dir("qv_still_page");
  Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=400x300", "-frames:v", "1", dir / "photo.jpg"});
  Ffmpeg({"-f", "lavfi", "-i", "mandelbrot=size=152x200", "-frames:v", "1", dir / "tall.png"});
  Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=240x136:rate=25", "-t", "2", "-c:v", "libx264",
          "-preset", "veryfast", "-pix_fmt", "yuv420p", dir / "phone.mp4"});
  constexpr int kFrames = 40;
  for (int i = 0; i < kFrames; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%02d", i);
    std::filesystem::copy_file(dir / "photo.jpg", dir / ("photo" + std::string(name) + ".jpg"));
    std::filesystem::copy_file(dir / "tall.png", dir / ("tall" + std::string(name) + ".png"));
  }
  const std::string script = R"(
function Fit(clip c, int frames) {
  c = c.IsYV12 ? c : c.ConvertToYV12()
  scale = Min(320.0 / c.Width, 180.0 / c.Height)
  w = Round(c.Width * scale / 4) * 4
  h = Round(c.Height * scale / 4) * 4
  c = c.Spline36Resize(w, h)
  left = (320 - w) / 4 * 2
  top = (180 - h) / 4 * 2
  c = c.AddBorders(left, top, 320 - w - left, 180 - h - top, color=$101418)
  c = c.FrameRate == 25 ? c : c.ChangeFPS(25)
  c.FrameCount >= frames ? c.Trim(0, frames - 1) : c.Loop(-1).Trim(0, frames - 1)
}
page = BlankClip(length=40, width=320, height=180, pixel_type="YV12", fps=25, color=$283040)
photo = Fit(PHOTO, 50)
tall = Fit(TALL.FlipHorizontal().Crop(0, 8, 0, -8).Letterbox(8, 8).TurnRight().ConvertToRGB24() \
           .BilinearResize(200, 152), 50)
phone = Fit(FFmpegSource("phone.mp4"), 50)
page.Album(photo, nphotos=4, position=1).MAlbum(tall, nphotos=4, position=2, photoframe=-2) \
    .Album(photo.Crop(40, 20, -40, -20).BicubicResize(320, 180), nphotos=4, position=3, photoframe=-1) \
    .MAlbum(phone, nphotos=4, position=4, photoframe=-1, merge=20)
)";
  auto write = [&](const std::string& name, const std::string& photo, const std::string& tall) {
    std::string text = script;
    text.replace(text.find("PHOTO"), 5, photo);
    text.replace(text.find("TALL"), 4, tall);
    std::ofstream(dir / name) << text;
  };
  write("still.avs", "ImageSource(\"photo.jpg\", end=49)", "ImageSource(\"tall.png\", end=49)");
  write("copies.avs", "ImageSource(\"photo%02d.jpg\", end=39)",
        "ImageSource(\"tall%02d.png\", end=39)");
  CommandOptions here;
  here.cwd = dir.path();
  auto render = [&](const char* script_name, const char* threads) {
    const CommandRun r = RunQuadrivista(
        {dir / script_name, "--no-progress", "--threads", threads, "--format", "y4m", "-o", "-"},
        here);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  const std::string expected = render("copies.avs", "1");
  ASSERT_GT(expected.size(), size_t(kFrames) * 320 * 180);
  EXPECT_TRUE(render("copies.avs", "8") == expected);
  EXPECT_TRUE(render("still.avs", "1") == expected);
  EXPECT_TRUE(render("still.avs", "8") == expected);
}

#endif

}  // namespace
}  // namespace qv::test
