// Transition against FFmpeg's xfade on the same clips, every kind at 320x240 and 1920x1080 in
// RGB32 and YV12; the sound crossfaded as Dissolve's; the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/builtins/builtins.h"
#include "host/core/formats.h"
#include "host/script/script.h"
#include "testing/command.h"
#include "testing/media_files.h"
#include "testing/refusals.h"
#include "testing/support.h"

namespace qv {
namespace {

// Puts each of these kinds through Transition and through xfade on the same raw files, then
// compares the two outputs sample by sample. The names go unchanged into the script, the filter
// graph and the test's own name, so one spelling has to suit them all. ExpectLikeXfade does the
// work: it makes the clips, renders both sides and allows a small tolerance. The plain tests
// further down compare without xfade: YUY2 with YV12, Transition with Dissolve and with the source
// clips, and error messages with fixed text.
const char* const kKinds[] = {
    "fade",        "fadeblack", "fadewhite",  "wipeleft",   "wiperight", "wipeup",
    "wipedown",    "slideleft", "slideright", "slideup",    "slidedown", "smoothleft",
    "smoothright", "smoothup",  "smoothdown", "circlecrop", "rectcrop",  "circleclose",
    "circleopen",  "horzclose", "horzopen",   "vertclose",  "vertopen",  "diagbl",
    "diagbr",      "diagtl",    "diagtr",     "hlslice",    "hrslice",   "vuslice",
    "vdslice",     "radial",    "zoomin",     "distance",   "pixelize",  "dissolve",
};

// A file that cannot be opened reads as an empty string, which the size check before the 4:4:4
// conversion reports as a failure.
std::string ReadFile(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[1 << 16];
  // The last read is usually shorter than the buffer, so n and not the buffer's size says how much
  // to append; a read of zero bytes ends the loop.
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  fclose(f);
  return out;
}
void WriteFile(const std::string& path, const std::string& bytes) {
  // Binary mode matters on Windows, where text mode would turn each sample of value 10 into two
  // bytes and shift all that follow.
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// How far two frames' bytes are apart: the share of samples that differ and the largest
// difference.
struct Apart {
  // A fraction from 0 to 1; the failure message multiplies it by 100.
  double share = 0;
  int worst = 0;
};
// Needs n above zero, since the count is divided by it. Samples 10, 20, 30, 40 against 10, 21, 30,
// 38 differ in two places of four: a share of 0.5 and a worst of 2.
Apart Compare(const uint8_t* ours, const uint8_t* theirs, size_t n) {
  size_t differ = 0;
  Apart a;
  for (size_t i = 0; i < n; ++i) {
    const int d = std::abs(int(ours[i]) - int(theirs[i]));
    differ += d != 0;
    a.worst = std::max(a.worst, d);
  }
  a.share = double(differ) / double(n);
  return a;
}

class TransitionKinds : public testing::TestWithParam<const char*> {};

// The kind becomes the last part of the test's name, as in
// Xfade/TransitionKinds.MatchXfade/wipeleft, so a kind may hold only letters, digits and
// underscores and may appear once in the list.
INSTANTIATE_TEST_SUITE_P(Xfade, TransitionKinds, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param);
                         });

// a (testsrc2) and b (testsrc) of `length` frames each, overlapping by `overlap`: every frame of
// Transition against xfade=transition=KIND:duration=overlap/25:offset=(length-overlap)/25. YV12
// is compared plane by plane with xfade on 4:4:4 frames: the luma with each chroma sample
// spread over its 2x2 pixels, the chroma at its own size with the luma of each 2x2 block's
// first pixel.
void ExpectLikeXfade(const char* kind, int width, int height, int length, int overlap) {
  test::TempDir dir;
  auto env = test::NewMediaEnv();
  host::RegisterBuiltins(*env);
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  // The overlapping frames are shared by both clips and count once: two clips of 10 frames with an
  // overlap of 6 give 14.
  const int out_frames = 2 * length - overlap;
  char times[64];
  // Dividing by 25.0 keeps the fraction that integer division would drop. A length of 10 and an
  // overlap of 6 give duration=0.24:offset=0.16; the 25 has to match the rate given to RawSource
  // and to FFmpeg.
  snprintf(times, sizeof times, "duration=%g:offset=%g", overlap / 25.0, (length - overlap) / 25.0);
  const std::string xfade = std::string("xfade=transition=") + kind + ":" + times;
  // The first frame of the overlap is a's: xfade's slideleft and slideup read a's first column
  // or row there from past the end of the row or plane.
  const int first = length - overlap;
  // For these two kinds the frame at first is checked against a's own file instead of xfade's
  // output. Output frames and a's frames share their numbers up to the end of a, so the same index
  // serves both.
  const bool reads_outside = std::string(kind) == "slideleft" || std::string(kind) == "slideup";
  // Renders the whole transition into one string with the frames end to end, the layout FFmpeg's
  // rawvideo output has, so frame n starts at n times the frame's size on both sides.
  auto ours = [&](const char* pixel_type, const std::string& a, const std::string& b) {
    // The text that follows either path, from its closing quote to the closing bracket of
    // RawSource. With it the script reads Transition(RawSource("...", 320, 240, "RGB32", 25),
    // RawSource("...", 320, 240, "RGB32", 25), 6, "fade").
    const std::string open = std::string("\", ") + std::to_string(width) + ", " +
                             std::to_string(height) + ", \"" + pixel_type + "\", 25)";
    PClip clip = host::RunScript(*env,
                                 "Transition(RawSource(\"" + a + open + ", RawSource(\"" + b +
                                     open + ", " + std::to_string(overlap) + ", \"" + kind + "\")",
                                 "transition.avs")
                     .AsClip();
    EXPECT_EQ(clip->GetVideoInfo().num_frames, out_frames);
    const host::PixelFormat& f = *host::PixelFormatOf(clip->GetVideoInfo().pixel_type);
    const size_t bytes = size_t(host::RawFrameBytes(f, width, height));
    std::string raw(bytes * size_t(out_frames), '\0');
    for (int n = 0; n < out_frames; ++n) {
      host::FrameToRaw(f, *clip->GetFrame(n, env.get()),
                       reinterpret_cast<uint8_t*>(&raw[size_t(n) * bytes]));
    }
    return raw;
  };
  auto theirs = [&](const char* pix_fmt, const std::string& s, const std::string& a,
                    const std::string& b) {
    // Raw files have no header, so format, size and rate are stated again before each -i; FFmpeg
    // applies such options only to the input that follows. The format filter after xfade keeps the
    // output in the layout of the input, which the offsets used in the comparison rely on.
    return test::Ffmpeg({"-f",
                         "rawvideo",
                         "-pix_fmt",
                         pix_fmt,
                         "-s",
                         s,
                         "-r",
                         "25",
                         "-i",
                         a,
                         "-f",
                         "rawvideo",
                         "-pix_fmt",
                         pix_fmt,
                         "-s",
                         s,
                         "-r",
                         "25",
                         "-i",
                         b,
                         "-filter_complex",
                         "[0][1]" + xfade + ",format=" + pix_fmt,
                         "-f",
                         "rawvideo",
                         "-"});
  };
  auto expect_close = [&](const char* what, int n, const uint8_t* o, const uint8_t* t,
                          size_t count) {
    const Apart a = Compare(o, t, count);
    // Both limits must hold: in a 320x240 RGB32 frame of 307200 samples, up to 3072 may differ,
    // and none by more than 2. The check is not fatal, so the remaining frames are still compared
    // and reported.
    EXPECT_TRUE(a.share <= 0.01 && a.worst <= 2)
        << kind << " " << size << " " << what << " frame " << n << ": " << a.share * 100
        << " % of the samples differ, by up to " << a.worst;
  };
  for (const char* pix : {"bgra", "yuv420p"}) {
    // The pixel format is the file's extension, so the second round does not overwrite the first
    // one's clips, and the conversion below can find both files by name.
    const std::string a = dir.At(std::string("a.") + pix), b = dir.At(std::string("b.") + pix);
    const std::string n = std::to_string(length);
    test::Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25", "-frames:v", n,
                  "-pix_fmt", pix, "-f", "rawvideo", a});
    test::Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25", "-frames:v", n,
                  "-pix_fmt", pix, "-f", "rawvideo", b});
    if (std::string(pix) == "bgra") {
      const std::string o = ours("RGB32", a, b), t = theirs("bgra", size, a, b);
      // Has to be fatal: the loop below indexes both strings by frame, and a short output from
      // FFmpeg would be read past its end.
      ASSERT_EQ(o.size(), t.size());
      const size_t frame = size_t(width) * height * 4;
      const std::string in = ReadFile(a);
      for (int k = 0; k < out_frames; ++k) {
        expect_close("RGB32", k, reinterpret_cast<const uint8_t*>(&o[k * frame]),
                     reinterpret_cast<const uint8_t*>(k == first && reads_outside ? &in[k * frame]
                                                                                  : &t[k * frame]),
                     frame);
      }
      continue;
    }
    const std::string o = ours("YV12", a, b);
    // The 4:4:4 frames of both clips, at the luma's size and at the chroma's.
    const int cw = width / 2, ch = height / 2;
    const size_t luma = size_t(width) * height, chroma = size_t(cw) * ch;
    // At 320x240 this is 76800 + 2 * 19200 = 115200 bytes, the two chroma planes following the
    // luma.
    const size_t frame = luma + 2 * chroma;
    for (const char* which : {"a", "b"}) {
      const std::string in = ReadFile(dir.At(std::string(which) + "." + pix));
      ASSERT_EQ(in.size(), frame * length);
      // Both hold three planes of equal size per frame: full is the clip at the luma's size, small
      // the clip at the chroma's.
      std::string full, small;
      for (int k = 0; k < length; ++k) {
        const char* f = &in[k * frame];
        full.append(f, luma);
        for (int p = 0; p < 2; ++p) {
          const char* plane = f + luma + p * chroma;
          for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) full += plane[(y / 2) * cw + x / 2];
        }
        for (int y = 0; y < ch; ++y)
          for (int x = 0; x < cw; ++x) small += f[2 * y * width + 2 * x];
        // The chroma already has the small size and is copied as it is.
        small.append(f + luma, 2 * chroma);
      }
      WriteFile(dir.At(std::string(which) + ".full"), full);
      WriteFile(dir.At(std::string(which) + ".small"), small);
    }
    // Two runs of xfade are needed because a kind's shape is worked out from the frame's size: one
    // run gives the expected luma, the other the expected chroma.
    const std::string tf = theirs("yuv444p", size, dir.At("a.full"), dir.At("b.full"));
    const std::string ts = theirs("yuv444p", std::to_string(cw) + "x" + std::to_string(ch),
                                  dir.At("a.small"), dir.At("b.small"));
    ASSERT_EQ(o.size(), frame * out_frames);
    ASSERT_EQ(tf.size(), 3 * luma * out_frames);
    ASSERT_EQ(ts.size(), 3 * chroma * out_frames);
    const std::string in = ReadFile(a);
    for (int k = 0; k < out_frames; ++k) {
      const auto* mine = reinterpret_cast<const uint8_t*>(&o[k * frame]);
      if (k == first && reads_outside) {
        // Luma and chroma are compared in one call here, since the whole expected frame comes from
        // a's file in the same layout.
        expect_close("YV12", k, mine, reinterpret_cast<const uint8_t*>(&in[k * frame]), frame);
        continue;
      }
      // Only the first of the three planes is used from this run, hence the stride of 3 * luma.
      expect_close("YV12 luma", k, mine, reinterpret_cast<const uint8_t*>(&tf[k * 3 * luma]), luma);
      // Skips the small luma and covers both chroma planes: for frame 2 at 320x240 the expected
      // samples start at 2 * 57600 + 19200 = 134400.
      expect_close("YV12 chroma", k, mine + luma,
                   reinterpret_cast<const uint8_t*>(&ts[k * 3 * chroma + chroma]), 2 * chroma);
    }
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers through these macros, while Clang answers through __has_feature.
// That test sits in an #if of its own because a preprocessor without __has_feature could not parse
// the call.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST_P(TransitionKinds, MatchXfade) {
  // The sanitizer builds, many times slower, take fewer frames of the small size alone.
  if (kSanitized) {
    // Gives 5 output frames: one of a alone, three of the overlap and one of b alone.
    ExpectLikeXfade(GetParam(), 320, 240, 4, 3);
    return;
  }
  // Gives 14 frames: four of a alone, six of the overlap, four of b alone.
  ExpectLikeXfade(GetParam(), 320, 240, 10, 6);
  // With the overlap as long as the clips, the offset is 0 and all 3 output frames belong to the
  // transition.
  ExpectLikeXfade(GetParam(), 1920, 1080, 3, 3);
}

// YUY2's luma goes through each kind as YV12's does (its chroma's own size is not xfade's to
// compare): the same luma in both, every frame of the overlap alike. distance weighs the chroma
// in and is left out.
TEST(Transition, Yuy2LumaAsYv12s) {
  test::TempDir dir;
  auto env = test::NewMediaEnv();
  host::RegisterBuiltins(*env);
  // The width and height are repeated as text in FFmpeg's size and in the script below, and must
  // be changed there too. Both have to be even for the chroma arithmetic.
  constexpr int kW = 64, kH = 48, kFrames = 6;
  for (const char* which : {"a", "b"}) {
    const std::string yv12 = dir.At(std::string(which) + ".yv12");
    test::Ffmpeg({"-f", "lavfi", "-i",
                  std::string(*which == 'a' ? "testsrc2" : "testsrc") + "=size=64x48:rate=25",
                  "-frames:v", std::to_string(kFrames), "-pix_fmt", "yuv420p", "-f", "rawvideo",
                  yv12});
    const std::string in = ReadFile(yv12);
    std::string yuy2;
    const size_t luma = kW * kH, frame = luma * 3 / 2;
    for (int f = 0; f < kFrames; ++f) {
      const char* p = &in[f * frame];
      for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; x += 2) {
          // Two rows share a row of chroma, so each is written out twice: x = 6 and y = 5 give 2 *
          // 32 + 3 = 67.
          const size_t c = size_t(y / 2) * (kW / 2) + x / 2;
          // YUY2 packs two pixels in four bytes: luma, U, luma, V. V starts a quarter of the
          // luma's size after U, at 3072 + 768 = 3840.
          yuy2 += p[y * kW + x];
          yuy2 += p[luma + c];
          yuy2 += p[y * kW + x + 1];
          yuy2 += p[luma + luma / 4 + c];
        }
      }
    }
    WriteFile(dir.At(std::string(which) + ".yuy2"), yuy2);
  }
  for (const char* kind : kKinds) {
    if (std::string(kind) == "distance") continue;
    auto luma_of = [&](const char* type, const char* ext, int n) {
      const std::string open = std::string("\", 64, 48, \"") + type + "\", 25)";
      PClip clip = host::RunScript(*env,
                                   "Transition(RawSource(\"" + dir.At(std::string("a.") + ext) +
                                       open + ", RawSource(\"" + dir.At(std::string("b.") + ext) +
                                       open + ", 4, \"" + kind + "\")",
                                   "t.avs")
                       .AsClip();
      PVideoFrame f = clip->GetFrame(n, env.get());
      // YUY2 has luma in every second byte, YV12 in every byte of its first plane. Rows are found
      // by the pitch, so padding at their ends never enters the comparison.
      const int step = std::string(type) == "YUY2" ? 2 : 1;
      std::vector<uint8_t> out;
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) out.push_back(f->GetReadPtr()[y * f->GetPitch() + x * step]);
      return out;
    };
    // Clips of 6 frames overlapping by 4 have their overlap at output frames 2 to 5.
    for (int n = 2; n < 6; ++n) {
      EXPECT_TRUE(luma_of("YUY2", "yuy2", n) == luma_of("YV12", "yv12", n)) << kind << " " << n;
    }
  }
}

// The sound crossfades as Dissolve's; the frames outside the overlap are a's and b's own.
TEST(Transition, SoundAndFramesOutsideAsDissolve) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  const std::string clips =
      "a = TestClip(length=30, width=64, height=48, seed=1)\n"
      "b = TestClip(length=20, width=64, height=48, seed=2)\n";
  PClip t = host::RunScript(*env, clips + "Transition(a, b, 8, \"wipeleft\")", "t.avs").AsClip();
  PClip d = host::RunScript(*env, clips + "Dissolve(a, b, 8)", "d.avs").AsClip();
  PClip a = host::RunScript(*env, clips + "a", "a.avs").AsClip();
  PClip b = host::RunScript(*env, clips + "b", "b.avs").AsClip();
  const VideoInfo& vi = t->GetVideoInfo();
  // 30 + 20 - 8 frames.
  EXPECT_EQ(vi.num_frames, 42);
  // Fatal because both buffers below are sized and filled from this one count.
  ASSERT_EQ(vi.num_audio_samples, d->GetVideoInfo().num_audio_samples);
  const int64_t n = vi.num_audio_samples;
  std::vector<uint8_t> ours(size_t(vi.BytesFromAudioSamples(n))), theirs(ours.size());
  t->GetAudio(ours.data(), 0, n, env.get());
  d->GetAudio(theirs.data(), 0, n, env.get());
  EXPECT_TRUE(ours == theirs);
  auto bytes = [&](const PClip& c, int k) {
    return test::FrameBytes(c->GetVideoInfo(), c->GetFrame(k, env.get()));
  };
  // The overlap starts at frame 30 - 8 = 22, so this is the last frame before it.
  EXPECT_TRUE(bytes(t, 21) == bytes(a, 21));
  EXPECT_TRUE(bytes(t, 22) == bytes(a, 22));  // P = 1: a alone
  EXPECT_FALSE(bytes(t, 23) == bytes(a, 23));
  // Frame 22 lines up with b's frame 0, so frame 30, the first after the overlap, is b's frame 8,
  // and the last, 41, is its frame 19.
  EXPECT_TRUE(bytes(t, 30) == bytes(b, 8));
  EXPECT_TRUE(bytes(t, 41) == bytes(b, 19));
}

TEST(Transition, Refusals) {
  auto env = test::NewEnv();
  host::RegisterBuiltins(*env);
  // Written out rather than joined from kKinds, so the message is checked against fixed text; a
  // kind that is added or moved has to be changed in both places.
  const std::string kinds =
      "fade, fadeblack, fadewhite, wipeleft, wiperight, wipeup, wipedown, slideleft, slideright, "
      "slideup, slidedown, smoothleft, smoothright, smoothup, smoothdown, circlecrop, rectcrop, "
      "circleclose, circleopen, horzclose, horzopen, vertclose, vertopen, diagbl, diagbr, diagtl, "
      "diagtr, hlslice, hrslice, vuslice, vdslice, radial, zoomin, distance, pixelize, dissolve";
  const std::string unknown = "Transition: there is no kind \"swirl\"; the kinds are " + kinds;
  test::ExpectRefusals(
      *env,
      {
          {"Transition(BlankClip(), BlankClip(), 10, \"swirl\")", unknown.c_str()},
          {"Transition(BlankClip(width=64), BlankClip(), 10, \"fade\")",
           "Transition: clip 2 is 640x480 RGB32, clip 1 is 64x480 RGB32; resize or convert it "
           "first"},
          {"Transition(BlankClip(length=5), BlankClip(), 10, \"fade\")",
           "Transition: the overlap of 10 frames is longer than clip 1 (5 frames)"},
          {"Transition(BlankClip(), BlankClip(), -1, \"fade\")",
           "Transition: the overlap must not be negative, got -1"},
      });
}

}  // namespace
}  // namespace qv
