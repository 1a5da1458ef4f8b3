// The time functions: which source frame each output frame shows (against a table, and
// ChangeFPS against FFmpeg's fps filter), the sound of splices, loops, reversals and
// dissolves sample by sample, fades against their formula, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "host/builtins/builtins.h"
#include "host/core/environment.h"
#include "host/core/formats.h"
#include "host/functions/samples.h"
#include "host/script/script.h"
#include "testing/command.h"
#include "testing/media_files.h"
#include "testing/recording_clip.h"
#include "testing/refusals.h"
#include "testing/support.h"

namespace qv {
namespace {

std::unique_ptr<host::Environment> Env() {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  return env;
}

// Each output frame as the index of the input frame with the same bytes (-1 for none).
std::vector<int> SourcesOf(host::Environment& env, const std::string& script) {
  const std::string src = "s = TestClip(length=10, width=64, height=48, pixel_type=\"YV12\")\n";
  PClip in = host::RunScript(env, src + "return s", "t.avs").AsClip();
  PClip out = host::RunScript(env, src + "return " + script, "t.avs").AsClip();
  std::map<std::vector<uint8_t>, int> index;
  for (int n = 0; n < 10; ++n) {
    index.emplace(test::FrameBytes(in->GetVideoInfo(), in->GetFrame(n, &env)), n);
  }
  EXPECT_EQ(index.size(), 10u) << "the input frames must all differ";
  std::vector<int> got;
  for (int n = 0; n < out->GetVideoInfo().num_frames; ++n) {
    auto it = index.find(test::FrameBytes(out->GetVideoInfo(), out->GetFrame(n, &env)));
    got.push_back(it == index.end() ? -1 : it->second);
  }
  return got;
}

TEST(Time, FrameMaps) {
  auto env = Env();
  const struct {
    const char* script;
    std::vector<int> want;
  } cases[] = {
      {"s.Loop(3, 2, 4)", {0, 1, 2, 3, 4, 2, 3, 4, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"s.Loop(0, 2, 4)", {0, 1, 5, 6, 7, 8, 9}},
      {"s.Loop(2)", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"s.FreezeFrame(2, 4, 7)", {0, 1, 7, 7, 7, 5, 6, 7, 8, 9}},
      {"s.Reverse()", {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {"s.SelectEvery(3, 0, 2)", {0, 2, 3, 5, 6, 8, 9}},
      {"s.SelectEvery(4, 3, 1)", {3, 1, 7, 5}},
      {"s.DeleteFrame(1, 3, 3)", {0, 2, 4, 5, 6, 7, 8, 9}},
      {"s.DuplicateFrame(0, 0, 9)", {0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9}},
      {"s.Trim(7, 0) + s.Trim(0, 2)", {7, 8, 9, 0, 1, 2}},
      {"s.Trim(0, 1) ++ s.Trim(5, 6) + s.Trim(9, 0)", {0, 1, 5, 6, 9}},
      {"UnalignedSplice(s.Trim(3, 3), s.Trim(1, 1), s.Trim(2, 2))", {3, 1, 2}},
      {"s.ChangeFPS(50)", {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9}},
      {"s.ChangeFPS(10)", {1, 3, 6, 8}},
      {"s.AssumeFPS(50).FrameCount == 10 ? s : s.Trim(0, 0)", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const auto& c : cases) EXPECT_EQ(SourcesOf(*env, c.script), c.want) << c.script;
}

// The frames a new rate or a selection gives, at the most a clip holds: one frame under the
// limit is kept whole, not cut to it.
TEST(Time, FrameCountsUpToTheMostAClipHolds) {
  auto env = Env();
  const struct {
    const char* script;
    int frames;
  } cases[] = {
      // 858993458 s at 2.5 fps: 2147483645 frames.
      {"BlankClip(length=858993458, fps=1).ChangeFPS(2.5)", 2147483645},
      // 10 frames of 24000/1001 are 0.417 s: 12.5 frames at 30 fps, so 13.
      {"BlankClip(length=10, fps=24000, fps_denominator=1001).ChangeFPS(30)", 13},
      {"BlankClip(length=2147483647).SelectEvery(2, 0, 1)", 2147483647},
      {"BlankClip(length=2147483647).SelectEvery(2, 1, 0)", 2147483646},
      {"BlankClip(length=10).SelectEvery(20, 9, 15)", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::RunScript(*env, "return " + std::string(c.script) + ".FrameCount", "a.avs").AsInt(),
              c.frames)
        << c.script;
  }
}

TEST(Time, ChangeFPSMatchesFFmpeg) {
  test::TempDir dir;
  const std::string raw = dir.At("in.raw"), nut = dir.At("in.nut");
  const std::vector<std::string> src = {
      "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-frames:v", "20", "-pix_fmt", "yuv420p"};
  std::vector<std::string> a = src, b = src;
  a.insert(a.end(), {"-f", "rawvideo", raw});
  b.insert(b.end(), {"-c:v", "rawvideo", nut});
  test::Ffmpeg(a);
  test::Ffmpeg(b);
  auto env = test::NewMediaEnv();
  host::RegisterBuiltins(*env);
  const struct {
    const char* ours;
    const char* fps;
  } cases[] = {{"ChangeFPS(30)", "fps=30"},
               {"ChangeFPS(10)", "fps=10"},
               {"ChangeFPS(30000, 1001)", "fps=30000/1001"},
               {"ChangeFPS(60)", "fps=60"},
               // Every other input frame lands half way between two output frames: it goes
               // to the later one, as FFmpeg's rounding does.
               {"ChangeFPS(25, 2)", "fps=25/2"},
               {"ChangeFPS(75, 2)", "fps=75/2"}};
  for (const auto& c : cases) {
    PClip clip =
        host::RunScript(*env, "return RawSource(\"" + raw + "\", 64, 48, \"YV12\", 25)." + c.ours,
                        "fps.avs")
            .AsClip();
    std::vector<std::string> ours;
    for (int n = 0; n < clip->GetVideoInfo().num_frames; ++n) {
      ours.push_back(test::FrameMd5(clip->GetVideoInfo(), clip->GetFrame(n, env.get())));
    }
    EXPECT_EQ(ours, test::FfmpegFrameMd5(nut, "yuv420p", {"-vf", c.fps})) << c.ours;
  }
}

// What ChangeFPS asks its source for while its frames are read: with linear (the default)
// the dropped frames between two shown ones too, when at most 10 apart, so that a decoder
// reads on; with linear=false, and for larger gaps or backwards, only the frames shown.
TEST(Time, ChangeFPSLinearAsksForTheFramesItSkips) {
  auto env = Env();
  auto range = [](int from, int to) {
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
  };
  const struct {
    int in_fps, out_fps;
    const char* linear;  // "" for the default
    bool backwards;
    std::vector<int> want;
  } cases[] = {
      // 30 -> 10: frames 1, 4, 7, ... shown; with linear the two between each pair read too.
      {30, 10, "", false, range(0, 28)},
      {30, 10, "true", false, range(0, 28)},
      {30, 10, "false", false, {1, 4, 7, 10, 13, 16, 19, 22, 25, 28}},
      // 300 -> 10: frame 30n + 14 shown (frame 15 is half way, so it goes to the next); 30
      // apart is past the bound: only the shown frames.
      {300, 10, "", false, {14, 44, 74, 104, 134, 164, 194, 224, 254, 284}},
      // 10 -> 25: 25 frames, each input frame shown 3 or 2 times, none skipped.
      {10, 25, "", false, {0, 0, 0, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4,
                           5, 5, 6, 6, 6, 7, 7, 8, 8, 8, 9, 9}},
      // Read backwards: the shown frames only.
      {30, 10, "", true, {28, 25, 22, 19, 16, 13, 10, 7, 4, 1}},
  };
  for (const auto& c : cases) {
    test::RecordingClip* rec = nullptr;
    const int frames = c.in_fps;  // one second
    VideoInfo vi = test::MakeVideoInfo(CS_YV12, 16, 16, frames);
    vi.SetFPS(unsigned(c.in_fps), 1);
    PClip source = test::NewRecordingClip(env.get(), vi, 1, &rec);
    std::vector<host::Arg> args = {{source, ""}, {c.out_fps, ""}};
    if (*c.linear) args.push_back({std::string(c.linear) == "true", "linear"});
    PClip clip = env->Call("ChangeFPS", args).AsClip();
    const int n = clip->GetVideoInfo().num_frames;
    rec->Clear();
    for (int i = 0; i < n; ++i) clip->GetFrame(c.backwards ? n - 1 - i : i, env.get());
    EXPECT_EQ(rec->FrameCalls(), c.want)
        << c.in_fps << " -> " << c.out_fps << " linear=" << c.linear
        << (c.backwards ? " backwards" : "");
  }
}

// The audio of a clip as bytes.
std::vector<uint8_t> Audio(PClip c, IScriptEnvironment* env, int64_t start, int64_t count) {
  const VideoInfo& vi = c->GetVideoInfo();
  std::vector<uint8_t> out(size_t(count * vi.BytesPerAudioSample()));
  c->GetAudio(out.data(), start, count, env);
  return out;
}

// Sample s of a pattern clip's audio as bytes, silence outside its length.
std::vector<uint8_t> PatternSamples(const VideoInfo& vi, uint32_t seed, int64_t s, int64_t count) {
  std::vector<uint8_t> out;
  for (int64_t i = s; i < s + count; ++i) {
    for (int b = 0; b < vi.BytesPerAudioSample(); ++b) {
      out.push_back(i >= 0 && i < vi.num_audio_samples ? test::PatternAudioByte(seed, i, b) : 0);
    }
  }
  return out;
}

TEST(Time, SplicesKeepTheSoundSampleExact) {
  auto env = Env();
  // 4 frames at 25 fps of 8000 Hz sound is 1280 samples; a holds 1300 (a little more than its
  // picture), b 1200 (less).
  VideoInfo va = test::MakeVideoInfo(CS_YV12, 16, 16, 4, 8000, 2, SAMPLE_INT16);
  va.num_audio_samples = 1300;
  VideoInfo vb = va;
  vb.num_audio_samples = 1200;
  PClip a = test::NewPatternClip(env.get(), va, 1), b = test::NewPatternClip(env.get(), vb, 2);
  PClip un = env->Call("UnalignedSplice", {{a, ""}, {b, ""}}).AsClip();
  PClip al = env->Call("AlignedSplice", {{a, ""}, {b, ""}}).AsClip();
  EXPECT_EQ(un->GetVideoInfo().num_audio_samples, 2500);
  EXPECT_EQ(al->GetVideoInfo().num_audio_samples, 2560);
  // Unaligned: b starts right after a's last sample.
  EXPECT_EQ(Audio(un, env.get(), 1290, 20), [&] {
    auto v = PatternSamples(va, 1, 1290, 10);
    auto w = PatternSamples(vb, 2, 0, 10);
    v.insert(v.end(), w.begin(), w.end());
    return v;
  }());
  // Aligned: a cut at 1280, b padded with silence from 1200 to 1280.
  auto want = PatternSamples(va, 1, 1270, 10);
  auto w = PatternSamples(vb, 2, 0, 10);
  want.insert(want.end(), w.begin(), w.end());
  EXPECT_EQ(Audio(al, env.get(), 1270, 20), want);
  EXPECT_EQ(Audio(al, env.get(), 1280 + 1195, 10), PatternSamples(vb, 2, 1195, 10));
  // A clip without sound splices as silence of its picture's length.
  VideoInfo vs = va;
  vs.audio_samples_per_second = 0;
  vs.num_audio_samples = 0;
  vs.nchannels = 0;
  PClip silent = test::NewPatternClip(env.get(), vs, 3);
  PClip mixed = env->Call("UnalignedSplice", {{silent, ""}, {b, ""}}).AsClip();
  EXPECT_EQ(mixed->GetVideoInfo().num_audio_samples, 1280 + 1200);
  EXPECT_EQ(Audio(mixed, env.get(), 1275, 10), [&] {
    std::vector<uint8_t> v(5 * 4, 0);
    auto x = PatternSamples(vb, 2, 0, 5);
    v.insert(v.end(), x.begin(), x.end());
    return v;
  }());
}

TEST(Time, LoopAndReverseCarryTheSound) {
  auto env = Env();
  VideoInfo vi = test::MakeVideoInfo(CS_YV12, 16, 16, 10, 1000, 1, SAMPLE_INT16);  // 40 a frame
  vi.num_audio_samples = 400;
  PClip c = test::NewPatternClip(env.get(), vi, 5);
  PClip loop = env->Call("Loop", {{c, ""}, {3, ""}, {2, ""}, {4, ""}}).AsClip();
  EXPECT_EQ(loop->GetVideoInfo().num_audio_samples, 400 + 2 * 120);
  // Samples 80..199 (frames 2-4) three times, then 200 on.
  std::vector<uint8_t> want;
  for (int64_t s : {78, 79, 80, 81, 80, 81}) {
    auto x = PatternSamples(vi, 5, s, 1);
    want.insert(want.end(), x.begin(), x.end());
  }
  std::vector<uint8_t> got = Audio(loop, env.get(), 78, 4);
  auto more = Audio(loop, env.get(), 200, 2);
  got.insert(got.end(), more.begin(), more.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(Audio(loop, env.get(), 200 + 240, 3), PatternSamples(vi, 5, 200, 3));
  PClip rev = env->Call("Reverse", {{c, ""}}).AsClip();
  want.clear();
  for (int64_t s : {399, 398, 397}) {
    auto x = PatternSamples(vi, 5, s, 1);
    want.insert(want.end(), x.begin(), x.end());
  }
  EXPECT_EQ(Audio(rev, env.get(), 0, 3), want);
}

TEST(Time, DissolveAndFadesFollowTheirFormula) {
  auto env = Env();
  // Picture: a white clip dissolving into a black one over 3 frames; weights 1/4, 2/4, 3/4.
  const std::string script =
      "w = BlankClip(length=5, width=16, height=16, pixel_type=\"RGB24\", color=$FFFFFF, "
      "audio_rate=1000, sample_type=\"float\")\n"
      "k = BlankClip(length=5, width=16, height=16, pixel_type=\"RGB24\", color=$000000, "
      "audio_rate=1000, sample_type=\"float\")\n";
  PClip d = host::RunScript(*env, script + "return Dissolve(w, k, 3)", "d.avs").AsClip();
  ASSERT_EQ(d->GetVideoInfo().num_frames, 7);
  const int want[] = {255, 255, 191, 128, 64, 0, 0};  // 255 * (1 - i/4), rounded
  for (int n = 0; n < 7; ++n) {
    EXPECT_NEAR(d->GetFrame(n, env.get())->GetReadPtr()[0], want[n], 1) << "frame " << n;
  }
  // FadeOut: the last 4 frames to black, plus one black frame.
  PClip f = host::RunScript(*env, script + "return w.FadeOut(4)", "f.avs").AsClip();
  ASSERT_EQ(f->GetVideoInfo().num_frames, 6);
  for (int n = 0; n < 6; ++n) {
    const double weight = n < 1 ? 0 : double(n - 1 + 1) / 5;  // of black
    EXPECT_NEAR(f->GetFrame(n, env.get())->GetReadPtr()[0], 255 * (1 - weight), 1) << n;
  }
  PClip io = host::RunScript(*env, script + "return w.FadeIO0(2)", "f.avs").AsClip();
  EXPECT_EQ(io->GetVideoInfo().num_frames, 5);
  // The sound crossfades: a constant tone of 1 into silence over 3 frames of 40 samples.
  auto env2 = Env();
  VideoInfo vi = test::MakeVideoInfo(CS_YV12, 16, 16, 5, 1000, 1, SAMPLE_FLOAT);
  vi.num_audio_samples = 200;
  class Ones final : public IClip {
   public:
    explicit Ones(const VideoInfo& v) : vi_(v) {}
    PVideoFrame GetFrame(int, IScriptEnvironment* e) override { return e->NewVideoFrame(vi_); }
    bool GetParity(int) override { return false; }
    void GetAudio(void* buf, int64_t, int64_t count, IScriptEnvironment*) override {
      for (int64_t i = 0; i < count; ++i) static_cast<float*>(buf)[i] = 1.0f;
    }
    void SetCacheHints(int, int) override {}
    const VideoInfo& GetVideoInfo() override { return vi_; }

   private:
    VideoInfo vi_;
  };
  VideoInfo vs = vi;
  vs.audio_samples_per_second = 0;
  vs.num_audio_samples = 0;
  PClip ones = new Ones(vi), quiet = new Ones(vs);
  PClip x = env2->Call("Dissolve", {{ones, ""}, {quiet, ""}, {3, ""}}).AsClip();
  EXPECT_EQ(x->GetVideoInfo().num_audio_samples, 200 + 200 - 120);
  std::vector<float> s(200);
  x->GetAudio(s.data(), 60, 200, env2.get());
  for (int i = 0; i < 200; ++i) {
    const int64_t at = 60 + i;
    const double t = at < 80 ? 0 : at >= 200 ? 1 : double(at - 80 + 1) / 121;
    EXPECT_NEAR(s[size_t(i)], 1 - t, 1e-6) << at;
  }
}

// Every byte of each frame of a clip, as numbers.
std::vector<std::vector<double>> FramesOf(host::Environment& env, const std::string& script) {
  PClip clip = host::RunScript(env, script, "t.avs").AsClip();
  std::vector<std::vector<double>> frames;
  for (int n = 0; n < clip->GetVideoInfo().num_frames; ++n) {
    const std::vector<uint8_t> b = test::FrameBytes(clip->GetVideoInfo(), clip->GetFrame(n, &env));
    frames.emplace_back(b.begin(), b.end());
  }
  return frames;
}

// The sound of a clip as numbers, sample by sample and channel by channel.
std::vector<double> SoundOf(host::Environment& env, const std::string& script) {
  PClip clip = host::RunScript(env, script, "t.avs").AsClip();
  const VideoInfo& vi = clip->GetVideoInfo();
  std::vector<uint8_t> raw(size_t(vi.num_audio_samples * vi.BytesPerAudioSample()));
  clip->GetAudio(raw.data(), 0, vi.num_audio_samples, &env);
  std::vector<double> out(size_t(vi.num_audio_samples * vi.nchannels));
  host::LoadSamples(vi.sample_type, raw.data(), int64_t(out.size()), out.data());
  return out;
}

// a * (1 - t) + b * t, byte by byte.
std::vector<double> Mixed(const std::vector<double>& a, const std::vector<double>& b, double t) {
  std::vector<double> out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] * (1 - t) + b[i] * t;
  return out;
}

void ExpectFramesNear(const std::vector<std::vector<double>>& got,
                      const std::vector<std::vector<double>>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t n = 0; n < got.size(); ++n) {
    ASSERT_EQ(got[n].size(), want[n].size()) << what;
    double worst = 0;
    for (size_t i = 0; i < got[n].size(); ++i) {
      worst = std::max(worst, std::abs(got[n][i] - want[n][i]));
    }
    EXPECT_LE(worst, 1.0) << what << " frame " << n;
  }
}

// Two moving YV12 clips with their tones: a's last 3 frames blend into b's first 3 with b's
// weights 1/4, 2/4, 3/4 in every plane, and the sound crossfades over those frames' samples.
TEST(Time, DissolveOfMovingClipsMixesEveryPlaneAndTheSound) {
  auto env = Env();
  const std::string clips =
      "a = TestClip(length=6, width=32, height=16, pixel_type=\"YV12\", seed=1, "
      "audio_rate=1000, channels=2)\n"
      "b = TestClip(length=5, width=32, height=16, pixel_type=\"YV12\", seed=2, "
      "audio_rate=1000, channels=2)\n";
  const auto a = FramesOf(*env, clips + "a"), b = FramesOf(*env, clips + "b");
  std::vector<std::vector<double>> want = {a[0], a[1], a[2]};
  for (int i = 0; i < 3; ++i) want.push_back(Mixed(a[size_t(3 + i)], b[size_t(i)], (i + 1) / 4.0));
  want.insert(want.end(), b.begin() + 3, b.end());
  ExpectFramesNear(FramesOf(*env, clips + "Dissolve(a, b, 3)"), want, "Dissolve");

  // 40 samples a frame: a's 240 and b's 200, 120 of them crossfaded.
  const std::vector<double> sa = SoundOf(*env, clips + "a"), sb = SoundOf(*env, clips + "b");
  const std::vector<double> got = SoundOf(*env, clips + "Dissolve(a, b, 3)");
  ASSERT_EQ(got.size(), size_t(2 * (240 + 200 - 120)));
  for (size_t s = 0; s < got.size() / 2; ++s) {
    for (size_t c = 0; c < 2; ++c) {
      double w;
      if (s < 120) {
        w = sa[2 * s + c];
      } else if (s < 240) {
        const double t = double(s - 120 + 1) / 121;
        w = sa[2 * s + c] * (1 - t) + sb[2 * (s - 120) + c] * t;
      } else {
        w = sb[2 * (s - 120) + c];
      }
      ASSERT_NEAR(got[2 * s + c], w, 1.0 / 32768) << "sample " << s << " channel " << c;
    }
  }
}

// The fades on a moving RGB24 clip of 8 frames and a colour: frame by frame, the colour, the
// blend towards or from it with the weights (i + 1) / (n + 1), and the clip's own frames.
TEST(Time, FadesBlendAColourIntoAMovingClip) {
  auto env = Env();
  const std::string clip =
      "c = TestClip(length=8, width=16, height=8, pixel_type=\"RGB24\", seed=4)\n";
  const auto frames = FramesOf(*env, clip + "c");
  const std::vector<double> colour = [&] {
    std::vector<double> v;
    for (size_t i = 0; i < frames[0].size(); i += 3) v.insert(v.end(), {0x60, 0x40, 0x20});
    return v;
  }();
  // The fade of n frames in (from `extra` frames of the colour) or out (into them).
  auto in = [&](const std::vector<std::vector<double>>& f, int n, int extra) {
    std::vector<std::vector<double>> out(size_t(extra), colour);
    for (size_t j = 0; j < f.size(); ++j) {
      const int i = int(j);
      out.push_back(i < n ? Mixed(colour, f[j], (i + 1.0) / (n + 1)) : f[j]);
    }
    return out;
  };
  auto out = [&](const std::vector<std::vector<double>>& f, int n, int extra) {
    std::vector<std::vector<double>> r;
    const int first = int(f.size()) - n;
    for (size_t j = 0; j < f.size(); ++j) {
      const int i = int(j) - first;
      r.push_back(i >= 0 ? Mixed(f[j], colour, (i + 1.0) / (n + 1)) : f[j]);
    }
    r.insert(r.end(), size_t(extra), colour);
    return r;
  };
  const struct {
    const char* script;
    std::vector<std::vector<double>> want;
  } cases[] = {
      {"c.FadeIn(3, color=$204060)", in(frames, 3, 1)},
      {"c.FadeIn2(2, color=$204060)", in(frames, 2, 2)},
      {"c.FadeOut0(4, color=$204060)", out(frames, 4, 0)},
      {"c.FadeOut2(3, color=$204060)", out(frames, 3, 2)},
      {"c.FadeIO(2, color=$204060)", out(in(frames, 2, 1), 2, 1)},
  };
  for (const auto& c : cases) ExpectFramesNear(FramesOf(*env, clip + c.script), c.want, c.script);
}

// Sound without video fades and dissolves in frames of `fps` (24 by default): here a
// constant 1 at 1000 Hz for one second.
TEST(Time, FadesAndDissolvesOfSoundAloneCountFramesAtFps) {
  auto env = Env();
  class Tone final : public IClip {
   public:
    Tone() {
      vi_.audio_samples_per_second = 1000;
      vi_.nchannels = 1;
      vi_.sample_type = SAMPLE_FLOAT;
      vi_.num_audio_samples = 1000;
    }
    PVideoFrame GetFrame(int, IScriptEnvironment*) override { return PVideoFrame(); }
    bool GetParity(int) override { return false; }
    void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment*) override {
      for (int64_t i = 0; i < count; ++i)
        static_cast<float*>(buf)[i] = start + i < 1000 ? 1.0f : 0.0f;
    }
    void SetCacheHints(int, int) override {}
    const VideoInfo& GetVideoInfo() override { return vi_; }

   private:
    VideoInfo vi_;
  };
  const PClip tone = new Tone();
  const struct {
    const char* fn;
    std::vector<host::Arg> args;
    int64_t length;
    int64_t fade_from, fade_to;  // the samples where the level falls from 1 to 0
  } cases[] = {
      // 10 frames of 100 samples; the last 4 fade, one silent frame follows.
      {"FadeOut", {{tone, ""}, {4, ""}, {10.0, "fps"}}, 1100, 600, 1000},
      // 24 frames of 41.67 samples: 4 frames are 166 samples, 5 are 208.
      {"FadeOut", {{tone, ""}, {4, ""}}, 1000 - 166 + 208, 1000 - 166, 1000},
      {"Dissolve", {{tone, ""}, {tone, ""}, {3, ""}, {10.0, "fps"}}, 1700, -1, -1},
  };
  for (const auto& c : cases) {
    PClip out = env->Call(c.fn, c.args).AsClip();
    const VideoInfo& vi = out->GetVideoInfo();
    EXPECT_FALSE(vi.HasVideo()) << c.fn;
    ASSERT_EQ(vi.num_audio_samples, c.length) << c.fn;
    std::vector<float> s(size_t(c.length));
    out->GetAudio(s.data(), 0, c.length, env.get());
    for (int64_t i = 0; i < c.length; ++i) {
      double want = 1;  // a dissolve of the tone into itself stays at 1
      if (c.fade_from >= 0) {
        want = i < c.fade_from ? 1
               : i >= c.fade_to
                   ? 0
                   : 1 - double(i - c.fade_from + 1) / double(c.fade_to - c.fade_from + 1);
      }
      ASSERT_NEAR(s[size_t(i)], want, 1e-6) << c.fn << " sample " << i;
    }
  }
  EXPECT_EQ(test::ErrorOf([&] {
              env->Call("Dissolve", {{env->Call("BlankClip", {}), ""}, {tone, ""}, {2, ""}});
            }),
            "Dissolve: clip 2 has no video, clip 1 has");
  EXPECT_EQ(test::ErrorOf([&] {
              env->Call("FadeIn",
                        {{env->Call("BlankClip", {{25.0, "fps"}}), ""}, {2, ""}, {30.0, "fps"}});
            }),
            "FadeIn: fps=30 counts the frames of a clip without video; clip 1 has video at 25/1 "
            "fps");
}

TEST(Time, AssumeFPSWithSyncAudioKeepsTheSoundWithThePicture) {
  auto env = Env();
  const std::string c = "c = BlankClip(length=100, fps=25, audio_rate=48000)\n";
  const struct {
    const char* expr;
    int want;
  } cases[] = {
      {"c.AssumeFPS(50).AudioRate", 48000},
      {"c.AssumeFPS(50, sync_audio=true).AudioRate", 96000},
      {"c.AssumeFPS(24000, 1001, true).AudioRate", 46034},
      {"c.AssumeFPS(24000, 1001).FrameRateNumerator", 24000},
      {"c.AssumeFPS(29.97).FrameRateDenominator", 100},
      {"c.AssumeFPS(BlankClip(fps=30)).FrameRateNumerator", 30},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(host::RunScript(*env, c + "return " + k.expr, "a.avs").AsInt(), k.want) << k.expr;
  }
}

TEST(Time, RefusalsNameTheValues) {
  auto env = Env();
  const std::vector<test::Refusal> cases = {
      {"BlankClip(length=10).Loop(2, 5, 12)",
       "Loop: frames 5 to 12 are not a range of the clip's frames 0 to 9"},
      {"BlankClip(length=10).FreezeFrame(0, 3, 10)",
       "FreezeFrame: frames 0 to 3 and source 10 must lie in the clip's 0 to 9"},
      {"BlankClip(length=10).SelectEvery(3, 3)",
       "SelectEvery: offset 3 is outside the cycle of 3 frames"},
      {"BlankClip(length=10).SelectEvery(3, -1)",
       "SelectEvery: offset -1 is outside the cycle of 3 frames"},
      {"BlankClip(length=10).SelectEvery(0)", "SelectEvery: the cycle must be positive, got 0"},
      {"BlankClip(length=10).SelectEvery(20, 15, 2)",
       "SelectEvery: offset 15 of a cycle of 20 frames is past the clip's last frame 9, so no "
       "frame is selected"},
      {"BlankClip(length=2147483647).SelectEvery(2, 0, 1, 0, 1)",
       "SelectEvery: 4 offsets of every 2 of 2147483647 frames make 4294967293 frames, more "
       "than a clip holds (2147483647)"},
      {"BlankClip().ChangeFPS(-25, 1)", "ChangeFPS: the frame rate must be positive, got -25/1"},
      {"BlankClip().ChangeFPS(0.0001)",
       "ChangeFPS: the frame rate 0.0001 is outside the rates a clip may have (0.001 to "
       "1000000000 fps)"},
      {"BlankClip().AssumeFPS(2000000000.0)",
       "AssumeFPS: the frame rate 2e+09 is outside the rates a clip may have (0.001 to "
       "1000000000 fps)"},
      // 858993459 frames a second apart are 2147483647.5 s long: at 2.5 fps one frame more
      // than a clip holds.
      {"BlankClip(length=858993459, fps=1).ChangeFPS(2.5)",
       "ChangeFPS: 858993459 frames at 1/1 fps would be more than the 2147483647 a clip holds at "
       "5/2 fps"},
      {"BlankClip(length=100000, fps=1).ChangeFPS(2147483647, 1)",
       "ChangeFPS: 100000 frames at 1/1 fps would be more than the 2147483647 a clip holds at "
       "2147483647/1 fps"},
      {"BlankClip(length=2).DeleteFrame(0, 1)", "DeleteFrame: no frames are left"},
      {"BlankClip(length=2).DuplicateFrame(2)",
       "DuplicateFrame: frame 2 is not one of the clip's frames 0 to 1"},
      {"BlankClip().ChangeFPS(0)", "ChangeFPS: the frame rate must be positive, got 0"},
      {"BlankClip().AssumeFPS(-1, 2)", "AssumeFPS: the frame rate must be positive, got -1/2"},
      {"BlankClip(fps=25) + BlankClip(fps=30)",
       "UnalignedSplice: clip 2 runs at 30/1 fps, clip 1 at 25/1; use AssumeFPS or ChangeFPS "
       "first"},
      {"BlankClip() ++ BlankClip(width=320)",
       "AlignedSplice: clip 2 is 320x480 RGB32, clip 1 is 640x480 RGB32; resize or convert it "
       "first"},
      {"BlankClip(audio_rate=44100) + BlankClip(audio_rate=48000)",
       "UnalignedSplice: clip 2's sound is 48000 Hz, 1 channel, 16bit; another's is 44100 Hz, 1 "
       "channel, 16bit; use ResampleAudio, ConvertAudioTo... or ConvertToMono first"},
      {"Dissolve(BlankClip(length=5), BlankClip(length=20), 6)",
       "Dissolve: the overlap of 6 frames is longer than clip 1 (5 frames)"},
      {"BlankClip(length=5).FadeOut(6)", "FadeOut: 6 frames of fading are more than the clip's 5"},
  };
  test::ExpectRefusals(*env, cases);
}

}  // namespace
}  // namespace qv
