// A file read at several places at once (one source used by several filters, each at its own
// frame): one decoder for each read position, so that the file is decoded about once, with
// the frames `ffmpeg -f framemd5` lists.
#ifdef QV_HAVE_FFMPEG

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "host/media/cache.h"
#include "host/media/decoder.h"
#include "host/media/index.h"
#include "testing/command.h"
#include "testing/media_files.h"

namespace qv {
namespace {

const test::TempDir& Dir() {
  static const test::TempDir* dir = new test::TempDir("qv_media_reuse");
  return *dir;
}

// 10 s at 25 fps with a key frame every 2 s, as a phone writes it.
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
  return test::OpenDecoders(path, decoders);
}

// Five filters showing the file from frames 0, 50, 100, 150 and 200, frame by frame.
std::vector<int> FiveReaders(int steps) {
  std::vector<int> order;
  for (int k = 0; k < steps; ++k) {
    for (int p = 0; p < 5; ++p) order.push_back(p * 50 + k);
  }
  return order;
}

TEST(DecoderPool, FiveReadPositionsCostAboutOneDecode) {
  const std::string& path = Recording();
  const std::vector<std::string> expected = test::FfmpegFrameMd5(path, "yuv420p");
  ASSERT_EQ(expected.size(), 250u);
  const std::vector<int> order = FiveReaders(40);
  const std::string ipath = path;
  Opened o = Open(ipath, 8);
  host::media::FrameCache cache(4);  // far fewer than the positions in use
  for (int n : order) {
    host::media::FramePtr f = o.pool->Frame(n, cache);
    ASSERT_TRUE(f) << n;
    ASSERT_EQ(test::FrameMd5(f.get()), expected[size_t(n)]) << n;
  }
  EXPECT_EQ(o.pool->Decoders(), 5u);
  // Each reader starts at a key frame and decodes on: 200 pictures, with what the decoder
  // holds back at the start (B-frames) at most a few more.
  EXPECT_LE(o.pool->Decoded(), 200u + 5 * 4);

  // One decoder for all five keeps going back: every request decodes from its key frame.
  Opened single = Open(ipath, 1);
  host::media::FrameCache cache1(4);
  for (int n : order)
    ASSERT_EQ(test::FrameMd5(single.pool->Frame(n, cache1).get()), expected[size_t(n)]);
  EXPECT_GT(single.pool->Decoded(), 2000u);
}

// A jump far ahead (a preview's seek) opens a decoder for the new place while the one at the
// old place waits: it is the only one at work and decodes on as many threads as the first.
TEST(DecoderPool, ADecoderOpenedForAJumpAloneTakesTheThreadsOfTheFirst) {
  Opened o = Open(Recording(), 2);
  host::media::FrameCache cache(4);
  const int before = host::media::DecoderPool::OpenThreads();
  ASSERT_TRUE(o.pool->Frame(0, cache));
  const int first = host::media::DecoderPool::OpenThreads() - before;
  ASSERT_TRUE(o.pool->Frame(230, cache));
  EXPECT_EQ(o.pool->Decoders(), 2u);
  EXPECT_EQ(host::media::DecoderPool::OpenThreads() - before, 2 * first);
}

TEST(DecoderPool, MoreReadersThanDecodersStillGetTheirFrames) {
  const std::string path = Recording();
  const std::vector<std::string> expected = test::FfmpegFrameMd5(path, "yuv420p");
  Opened o = Open(path, 3);
  host::media::FrameCache cache(4);
  for (int n : FiveReaders(12))
    ASSERT_EQ(test::FrameMd5(o.pool->Frame(n, cache).get()), expected[size_t(n)]);
  EXPECT_EQ(o.pool->Decoders(), 3u);
}

TEST(DecoderPool, ThreadsReadingTogetherShareTheDecoders) {
  const std::string path = Recording();
  const std::vector<std::string> expected = test::FfmpegFrameMd5(path, "yuv420p");
  Opened o = Open(path, 6);
  host::media::FrameCache cache(16);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Eight threads, two for each of four places, each asking its frames in order.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const int from = (t / 2) * 60;
      for (int k = t % 2; k < 50; k += 2) {
        host::media::FramePtr f = o.pool->Frame(from + k, cache);
        if (!f || test::FrameMd5(f.get()) != expected[size_t(from + k)]) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(o.pool->Decoders(), 6u);
  // 200 frames and 60 decoded before them from their key frames, with some more when the two
  // threads of a place overtake each other; a seek for every request would decode thousands.
  EXPECT_LE(o.pool->Decoded(), 800u);
}

}  // namespace
}  // namespace qv

#endif
