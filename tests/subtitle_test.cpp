// Subtitle: the text lands where align and x, y put it, in the range of frames asked for, in
// its colour and with its halo, the same shape in every pixel type.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/builtins/builtins.h"
#include "host/core/environment.h"
#include "host/script/script.h"
#include "testing/refusals.h"
#include "testing/support.h"

namespace qv {
namespace {

// Whether each pixel of frame n is brighter than half (luma, or green for RGB), row by row
// from the top.
std::vector<bool> Bright(host::Environment& env, const std::string& script, int n, int* w, int* h) {
  PClip c = host::RunScript(env, script, "s.avs").AsClip();
  const VideoInfo& vi = c->GetVideoInfo();
  PVideoFrame f = c->GetFrame(n, &env);
  *w = vi.width;
  *h = vi.height;
  std::vector<bool> out;
  for (int y = 0; y < vi.height; ++y) {
    const int stored = vi.IsRGB() ? vi.height - 1 - y : y;
    const BYTE* row = f->GetReadPtr() + long(f->GetPitch()) * stored;
    for (int x = 0; x < vi.width; ++x) {
      const int v =
          vi.IsRGB() ? row[x * vi.BytesFromPixels(1) + 1] : row[x * (vi.IsYUY2() ? 2 : 1)];
      out.push_back(v > 128);
    }
  }
  return out;
}

TEST(Subtitle, PlacesTheTextInEveryPixelType) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  std::vector<bool> first;
  for (const char* type : {"RGB24", "RGB32", "YUY2", "YV12"}) {
    const std::string base =
        "BlankClip(length=4, width=160, height=80, pixel_type=\"" + std::string(type) + "\")\n";
    const std::string script = base +
                               "Subtitle(\"Hello\", first_frame=1, last_frame=2, size=24, "
                               "text_color=$FFFFFF, halo_color=$FF000000, align=3)";
    int w = 0, h = 0;
    const std::vector<bool> on = Bright(*env, script, 1, &w, &h);
    // Bottom right: every lit pixel in the right half and the bottom half.
    int lit = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        if (!on[size_t(y) * w + x]) continue;
        ++lit;
        EXPECT_GE(x, w / 2) << type;
        EXPECT_GE(y, h / 2) << type;
      }
    }
    EXPECT_GT(lit, 60) << type;
    // The same letters in every pixel type.
    if (first.empty()) {
      first = on;
    } else {
      size_t differ = 0;
      for (size_t i = 0; i < on.size(); ++i) differ += on[i] != first[i];
      EXPECT_LT(differ, size_t(lit / 10)) << type;
    }
    // Frames outside the range are untouched.
    for (int n : {0, 3}) {
      int w2, h2;
      const std::vector<bool> off = Bright(*env, script, n, &w2, &h2);
      EXPECT_EQ(std::count(off.begin(), off.end(), true), 0) << type << " frame " << n;
    }
  }
  // A white halo around dark text lights a ring around the letters: more pixels than the
  // white text alone.
  int w, h;
  const std::string base = "BlankClip(length=1, width=160, height=80)\n";
  const auto text =
      Bright(*env, base + "Subtitle(\"Hello\", size=24, text_color=$FFFFFF, halo_color=$FF000000)",
             0, &w, &h);
  const auto halo =
      Bright(*env, base + "Subtitle(\"Hello\", size=24, text_color=$000000, halo_color=$FFFFFF)", 0,
             &w, &h);
  EXPECT_GT(std::count(halo.begin(), halo.end(), true), std::count(text.begin(), text.end(), true));
}

// spc widens (or narrows) the gaps between characters by spc/8 pixels: four letters lit
// over a span 3 gaps wider, the first letter where it was, in every pixel type.
TEST(Subtitle, SpcSpacesTheCharacters) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  for (const char* type : {"RGB24", "RGB32", "YUY2", "YV12"}) {
    auto span = [&](int spc, int* first) {
      int w = 0, h = 0;
      const std::vector<bool> on =
          Bright(*env,
                 "BlankClip(length=1, width=200, height=40, pixel_type=\"" + std::string(type) +
                     "\")\nSubtitle(\"IIII\", size=20, text_color=$FFFFFF, "
                     "halo_color=$FF000000, spc=" +
                     std::to_string(spc) + ")",
                 0, &w, &h);
      int lo = w, hi = -1;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          if (on[size_t(y) * w + x]) {
            lo = std::min(lo, x);
            hi = std::max(hi, x);
          }
        }
      }
      *first = lo;
      return hi - lo;
    };
    int first0 = 0, first80 = 0, first_neg = 0;
    const int plain = span(0, &first0);
    ASSERT_GT(plain, 10) << type;
    EXPECT_NEAR(span(80, &first80), plain + 30, 1) << type;      // 10 pixels, 3 gaps
    EXPECT_NEAR(span(-12, &first_neg), plain - 4.5, 1) << type;  // -1.5 pixels
    EXPECT_EQ(first80, first0) << type;
    EXPECT_EQ(first_neg, first0) << type;
  }
}

TEST(Subtitle, RefusalsNameTheValues) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  const std::vector<test::Refusal> cases = {
      {"BlankClip().Subtitle(\"x\", align=10)",
       "Subtitle: align must be from 1 to 9 (as on a keypad), got 10"},
      {"BlankClip().Subtitle(\"x\", size=0)", "Subtitle: size must be from 1 to 1000, got 0"},
      {"BlankClip().Subtitle(\"x\", first_frame=5, last_frame=2)",
       "Subtitle: first_frame 5 is after last_frame 2"},
      {"BlankClip().Subtitle(\"x\", spc=9000)",
       "Subtitle: spc (spacing in 1/8 pixels) must be from -8000 to 8000, got 9000"},
      {"BlankClip().Subtitle(\"x\", lsp=-101)",
       "Subtitle: lsp (pixels between lines) must be from -100 to 1000, got -101"},
  };
  test::ExpectRefusals(*env, cases);
}

// Text is drawn on many threads at once, as ShowFrameNumber's frames are: every drawing has
// FreeType faces of its own, none from a library the threads share (with a shared one, about
// one run in two of this crashed, and one render of ShowFrameNumber with sound in 40 to 80).
TEST(Subtitle, DrawsOnManyThreadsAtOnce) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  const AVSValue clip = host::RunScript(
      *env, "BlankClip(length=1, width=64, height=32, pixel_type=\"YV12\")", "s.avs");
  // Once first, as a script's creation of the clip does: HarfBuzz makes its own tables on
  // first use.
  const AVSValue first[2] = {clip, "12:34"};
  env->Invoke("Subtitle", AVSValue(first, 2));
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 150; ++i) {
        const AVSValue args[2] = {clip, "12:34"};
        if (env->Invoke("Subtitle", AVSValue(args, 2)).AsClip()) ++made;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(made.load(), 16 * 150);
}

}  // namespace
}  // namespace qv
