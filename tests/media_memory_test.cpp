// What many file sources cost: decoders are open only for the files in use and are opened again
// where they are asked for, the decoded pictures of every source share one bounded store, and a
// render of many clips takes about what a few take.
#ifdef QV_HAVE_FFMPEG

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/core/frame.h"
#include "host/media/cache.h"
#include "host/media/decoder.h"
#include "host/media/index.h"
#include "testing/command.h"
#include "testing/media_files.h"

namespace qv {
namespace {

namespace media = host::media;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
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

const test::TempDir& Dir() {
  static const test::TempDir* dir = new test::TempDir("qv_media_memory");
  return *dir;
}

// A phone's clip: 2 s at 30 fps, a key frame every second, B-frames, AAC sound.
const std::string& Clip() {
  static const std::string path = [] {
    const std::string p = Dir() / "clip0.mp4";
    test::Ffmpeg({"-f",        "lavfi",   "-i",      "testsrc2=size=320x240:rate=30:duration=2",
                  "-f",        "lavfi",   "-i",      "sine=f=440:r=48000:d=2",
                  "-c:v",      "libx264", "-preset", "veryfast",
                  "-g",        "30",      "-bf",     "2",
                  "-pix_fmt",  "yuv420p", "-c:a",    "aac",
                  "-shortest", p});
    return p;
  }();
  return path;
}

// Copies of the clip under names of their own: as many sources as an album of that many clips.
std::vector<std::string> Clips(int count) {
  std::vector<std::string> paths{Clip()};
  for (int i = 1; i < count; ++i) {
    paths.push_back(Dir() / ("clip" + std::to_string(i) + ".mp4"));
    if (!std::filesystem::exists(paths.back())) std::filesystem::copy_file(Clip(), paths.back());
  }
  return paths;
}

// 10 s at 25 fps with a key frame every 2 s and B-frames.
const std::string& Recording() {
  static const std::string path = [] {
    const std::string p = Dir() / "long.mp4";
    test::MakeLongRecording(p);
    return p;
  }();
  return path;
}

using Opened = test::OpenedDecoders;

Opened Open(const std::string& path, size_t decoders) {
  return test::OpenDecoders(path, decoders, int64_t(160) * 120 * 3 / 2);
}

// Forty clips read one after another, as a splice of their first seconds asks for them: the
// files read before are let go of, so that only the few in use hold decoders, every frame is the
// one ffmpeg decodes, and the pictures kept stay within the store's bound.
TEST(ManySources, OnlyTheFilesInUseHoldDecoders) {
  const std::vector<std::string> expected = test::FfmpegFrameMd5(Clip(), "yuv420p");
  ASSERT_EQ(expected.size(), 60u);
  auto env = test::NewMediaEnv();
  std::vector<PClip> clips;
  for (const std::string& path : Clips(40)) {
    clips.push_back(test::OpenSource(*env, "FFmpegSource", path, {{"pixel_type", "YV12"}}));
  }
  EXPECT_EQ(media::DecoderPool::OpenDecoders(), 0u);  // nothing asked for yet
  size_t most = 0;
  for (size_t c = 0; c < clips.size(); ++c) {
    for (int n = 0; n < 30; ++n) {
      const PVideoFrame f = clips[c]->GetFrame(n, env.get());
      ASSERT_EQ(test::FrameMd5(clips[c]->GetVideoInfo(), f), expected[size_t(n)])
          << "clip " << c << " frame " << n;
    }
    most = std::max(most, media::DecoderPool::OpenDecoders());
    EXPECT_LE(media::CacheStoreInUse(), media::CacheStoreBytes());
  }
  EXPECT_LE(most, 6u);  // those in use, and those idle for a moment
  // Going back to the first clip opens its file again, at the frame asked for.
  EXPECT_EQ(test::FrameMd5(clips[0]->GetVideoInfo(), clips[0]->GetFrame(45, env.get())),
            expected[45]);
  media::DecoderPool::ParkIdle();
  EXPECT_EQ(media::DecoderPool::OpenDecoders(), 0u);
}

// A decoder closed while its file is idle and opened again serves the frames a fresh one does,
// wherever it is asked next: ahead, at the start, backwards inside a group of pictures.
TEST(ManySources, AParkedDecoderReopensAtTheFrameAskedFor) {
  const std::vector<std::string> expected = test::FfmpegFrameMd5(Recording(), "yuv420p");
  ASSERT_EQ(expected.size(), 250u);
  Opened o = Open(Recording(), 4);
  const std::vector<std::vector<int>> runs = {{0, 1, 2, 3}, {120, 121, 122}, {7, 8},
                                              {249},        {48, 47, 46},    {99, 100, 101}};
  uint64_t opened = 0;
  for (const std::vector<int>& run : runs) {
    media::FrameCache cache(4);  // none of the pictures decoded before
    for (int n : run) {
      const media::FramePtr f = o.pool->Frame(n, cache);
      ASSERT_TRUE(f) << n;
      EXPECT_EQ(test::FrameMd5(f.get()), expected[size_t(n)]) << n;
    }
    EXPECT_EQ(o.pool->Opened(), ++opened);
    media::DecoderPool::ParkIdle();  // as if the file had been idle
    EXPECT_EQ(o.pool->Decoders(), 0u);
  }
}

// Reading a clip backwards: each group of pictures is decoded once from its key frame, the
// pictures decoded on the way kept for the requests that come next, however small the cache is
// beside the group (the pictures handed out go first, and the newest kept ones last).
TEST(ManySources, ReadingBackwardsDecodesEachGroupAboutOnce) {
  const std::vector<std::string> expected = test::FfmpegFrameMd5(Recording(), "yuv420p");
  for (const size_t kept : {size_t(64), size_t(40)}) {
    Opened o = Open(Recording(), 2);
    media::FrameCache cache(kept);
    for (int n = 249; n >= 0; --n) {
      const media::FramePtr f = o.pool->Frame(n, cache);
      ASSERT_TRUE(f) << n;
      ASSERT_EQ(test::FrameMd5(f.get()), expected[size_t(n)]) << n;
    }
    // 5 groups of 50: with the whole group kept, 250 pictures and what the decoder holds back;
    // with 40 of 50 kept, each group's first 10 again. A seek for every frame costs thousands.
    EXPECT_LE(o.pool->Decoded(), kept >= 50 ? 250u + 5 * 4 : 250u + 5 * 14) << kept;
  }
}

// The same where the store's bound, not the cache's own, is what holds the pictures back: at
// 640 x 480 a store of 8 MiB keeps about 17 of a group's 50, and reading backwards decodes
// each group about twice (50, then the 33 before those kept, then the 16 before those). A
// store that let go of its newest pictures instead would decode from the key frame again for
// almost every frame: some 1250 pictures a group.
TEST(ManySources, ReadingBackwardsWithinTheStoresBoundKeepsTheNewestPictures) {
  const std::string path = Dir() / "vga.mp4";
  test::Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x480:rate=25:duration=4", "-c:v", "libx264",
                "-preset", "ultrafast", "-g", "50", "-bf", "2", "-pix_fmt", "yuv420p", path});
  const std::vector<std::string> expected = test::FfmpegFrameMd5(path, "yuv420p");
  ASSERT_EQ(expected.size(), 100u);
  const int64_t saved = host::FrameMemoryLimit();
  host::SetFrameMemoryLimit(int64_t(64) << 20);
  ASSERT_EQ(media::CacheStoreBytes(), int64_t(8) << 20);
  {
    Opened o = test::OpenDecoders(path, 2, int64_t(640) * 480 * 3 / 2);
    media::FrameCache cache(128);  // more than the store holds
    for (int n = 99; n >= 0; --n) {
      const media::FramePtr f = o.pool->Frame(n, cache);
      ASSERT_TRUE(f) << n;
      ASSERT_EQ(test::FrameMd5(f.get()), expected[size_t(n)]) << n;
      EXPECT_LE(media::CacheStoreInUse(), media::CacheStoreBytes());
    }
    EXPECT_LE(o.pool->Decoded(), 300u);
  }
  host::SetFrameMemoryLimit(saved);
}

// The command: forty clips spliced, rendered with the default threads, take about what a few
// take, and within a small --memory less; the bytes are those of a render of few sources.
TEST(ManySources, ASpliceOfFortyClipsTakesTheMemoryOfAFew) {
  const std::vector<std::string> paths = Clips(40);
  auto splice = [&](int count) {
    std::string script = "c = ";
    for (int i = 0; i < count; ++i) {
      script +=
          (i ? " ++ " : "") + std::string("FFmpegSource(\"") + paths[size_t(i)] + "\").Trim(0, 29)";
    }
    const std::string file = Dir() / ("splice" + std::to_string(count) + ".avs");
    std::ofstream(file) << script << "\nc\n";
    return file;
  };
  const std::string few = splice(4), many = splice(40);
  const test::CommandRun a = test::RunQuadrivista({few, "-o", "-"});
  const test::CommandRun b = test::RunQuadrivista({many, "-o", "-"});
  const test::CommandRun c = test::RunQuadrivista({many, "-o", "-", "--memory", "64"});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(b.out, c.out);
  EXPECT_EQ(b.out.size(), a.out.size() * 10 - (a.out.find("FRAME") * 9));
  // Each source holding its decoder and its pictures took a gigabyte more than the four did.
  // The sanitizers' allocators keep freed memory for a while.
  const long slack = (kSanitized ? 400 : 160) * 1024;
  EXPECT_LE(b.peak_kib, a.peak_kib + slack) << a.peak_kib;
  EXPECT_LE(c.peak_kib, a.peak_kib + slack) << a.peak_kib;
}

// A phone's HDR clip (HEVC 10-bit, PQ, BT.2020): 12 frames at 1280 x 720.
const std::string& HdrClip() {
  static const std::string path = [] {
    const std::string p = Dir() / "hdr.mp4";
    test::Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=0.4", "-vf",
                  "zscale=tin=bt709:min=bt709:pin=bt709:rin=tv:t=smpte2084:r=tv:p=bt2020:"
                  "m=bt2020nc:npl=100,format=yuv420p10le",
                  "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error",
                  "-color_trc", "smpte2084", "-color_primaries", "bt2020", "-colorspace",
                  "bt2020nc", p});
    return p;
  }();
  return path;
}

// Tone-mapping works on pictures of 32-bit floats, about 40 MiB at 720p for each picture mapped
// at once: on many threads within a small --memory it takes about one picture's worth more
// than the clip kept as stored, not one for each thread (eight threads took 300 MiB more), and
// the frames are those of one thread.
TEST(HdrClip, ToneMappingOnManyThreadsStaysWithinTheMemory) {
  auto script = [&](const char* name, const char* tonemap) {
    const std::string file = Dir() / name;
    std::ofstream(file) << "FFmpegSource(\"" << HdrClip() << "\", tonemap=\"" << tonemap << "\")\n";
    return file;
  };
  const std::string mapped = script("hdr_hable.avs", "hable");
  const std::string kept = script("hdr_none.avs", "none");
  const test::CommandRun one = test::RunQuadrivista({mapped, "-o", "-", "--threads", "1"});
  const test::CommandRun many =
      test::RunQuadrivista({mapped, "-o", "-", "--threads", "8", "--memory", "128"});
  const test::CommandRun stored =
      test::RunQuadrivista({kept, "-o", "-", "--threads", "8", "--memory", "128"});
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(many.status, 0) << many.err;
  ASSERT_EQ(stored.status, 0) << stored.err;
  EXPECT_EQ(many.out, one.out);
  const long slack = (kSanitized ? 240 : 120) * 1024;
  EXPECT_LE(many.peak_kib, stored.peak_kib + slack) << stored.peak_kib;
}

}  // namespace
}  // namespace qv

#endif
