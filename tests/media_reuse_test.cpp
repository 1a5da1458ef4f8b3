// A file read at several places at once (one source used by several filters, each at its own
// frame): one decoder for each read position, so that the file is decoded about once, with
// the frames `ffmpeg -f framemd5` lists.
#ifdef QV_HAVE_FFMPEG

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/core/limits.h"
#include "host/media/cache.h"
#include "host/media/decoder.h"
#include "host/media/ffmpeg.h"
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

// Within --threads N the decoders of all files together share the N cores: one file alone
// decodes on N threads; files played at once (tiles of an album page) share them, and a share of
// less than two threads is the asking thread's own (1); an encoder's threads are taken out
// first. A decoder opened before the others came is opened again with its share once a frame
// near a key frame is asked for, and still gives the frames ffmpeg lists.
TEST(DecoderPool, DecodersShareTheCoreLimit) {
  const std::string& path = Recording();
  const std::vector<std::string> expected = test::FfmpegFrameMd5(path, "yuv420p");
  const struct {
    int limit, encoder, files, threads;  // each file's decoder's threads, once settled
  } kCases[] = {{4, 0, 1, 4}, {4, 0, 4, 1}, {8, 0, 4, 2}, {8, 0, 2, 4}, {4, 4, 1, 1}, {8, 4, 2, 2}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", encoder " << c.encoder << ", "
                                    << c.files << " files");
    host::SetCoreLimit(c.limit);
    host::media::CountEncoderCores(c.encoder);
    {
      Opened a = Open(path, 2), b = Open(path, 2), d = Open(path, 2), e = Open(path, 2);
      Opened* files[] = {&a, &b, &d, &e};
      host::media::FrameCache ca(4), cb(4), cd(4), ce(4);
      host::media::FrameCache* caches[] = {&ca, &cb, &cd, &ce};
      const int before = host::media::DecoderPool::OpenThreads();
      for (int n = 0; n < 8; ++n) {
        for (int f = 0; f < c.files; ++f) {
          host::media::FramePtr got = files[f]->pool->Frame(n, *caches[f]);
          ASSERT_TRUE(got) << n;
          ASSERT_EQ(test::FrameMd5(got.get()), expected[size_t(n)]) << "file " << f << ", " << n;
        }
      }
      for (int f = 0; f < c.files; ++f) EXPECT_EQ(files[f]->pool->Decoders(), 1u);
      EXPECT_EQ(host::media::DecoderPool::OpenThreads() - before, c.files * c.threads);
    }
    host::media::CountEncoderCores(-c.encoder);
    host::SetCoreLimit(0);
  }
}

// A viewer stepping through the file, with the frame next to each step made ahead and the
// frames beyond it read ahead between steps (as the preview does while the viewer looks at a
// frame): every step finds its frame decoded, forwards and backwards, one frame at a time or
// three (a held key's steps outrun the frames made ahead), however much shorter the cache is
// than a group of pictures; and forwards the file is decoded once.
TEST(DecoderPool, ReadingAheadOfAViewerHasEveryStepDecodedAlready) {
  const std::string path = Recording();
  const std::vector<std::string> expected = test::FfmpegFrameMd5(path, "yuv420p");
  ASSERT_EQ(expected.size(), 250u);
  const std::function<bool()> go_on = [] { return true; };
  struct Way {
    int from, to, step;
    bool looks_further = false;  // asks for the frame 3 further too, as a held key's page does
  };
  for (const Way way : {Way{0, 249, 1}, Way{0, 249, 3}, Way{249, 0, -1}, Way{249, 0, -3},
                        Way{249, 0, -1, true}}) {
    SCOPED_TRACE(std::to_string(way.from) + " by " + std::to_string(way.step));
    Opened o = Open(path, 3);
    host::media::FrameCache cache(20);  // two fifths of a group of pictures
    int waited = 0;
    for (int n = way.from; way.step > 0 ? n <= way.to : n >= way.to; n += way.step) {
      const uint64_t before = o.pool->Decoded();
      host::media::FramePtr f = o.pool->Frame(n, cache);
      ASSERT_TRUE(f);
      ASSERT_EQ(test::FrameMd5(f.get()), expected[size_t(n)]) << n;
      if (n != way.from && o.pool->Decoded() != before) ++waited;
      const int further = std::clamp(n + 3 * way.step, 0, 249);
      if (way.looks_further && n != way.from) {
        const uint64_t now = o.pool->Decoded();
        ASSERT_TRUE(o.pool->Frame(further, cache));
        if (o.pool->Decoded() != now) ++waited;
      }
      // The frame the viewer is likely to ask for next, made ahead, and what lies beyond it.
      const int next = std::clamp(n + (way.step > 0 ? 1 : -1), 0, 249);
      host::media::FramePtr a = o.pool->Ahead(next, cache, go_on);
      ASSERT_TRUE(a);
      ASSERT_EQ(test::FrameMd5(a.get()), expected[size_t(next)]) << next;
    }
    EXPECT_EQ(waited, 0);
    if (way.step > 0) {
      EXPECT_LE(o.pool->Decoded(), 250u + 4);
    }
  }
  // Once the viewer's own request waits, reading ahead stops at the frame made ahead.
  Opened o = Open(path, 3);
  host::media::FrameCache cache(20);
  ASSERT_TRUE(o.pool->Frame(0, cache));
  ASSERT_TRUE(o.pool->Ahead(1, cache, [] { return false; }));
  EXPECT_FALSE(cache.Holds(2));
}

// Reading back stops within its pass from the key frame when a request comes, and the request
// decodes on from where it stopped instead of from the key frame again.
TEST(DecoderPool, ReadingAheadStopsForARequest) {
  const std::string path = Recording();
  const std::vector<std::string> expected = test::FfmpegFrameMd5(path, "yuv420p");
  Opened o = Open(path, 3);
  host::media::FrameCache cache(20);
  ASSERT_TRUE(o.pool->Frame(249, cache));  // 230 to 249 held
  ASSERT_TRUE(o.pool->Frame(232, cache));
  // Made ahead: 231, then the frames before 230 from the key frame at 200, stopped 3 frames in.
  int left = 3;
  const uint64_t before = o.pool->Decoded();
  ASSERT_TRUE(o.pool->Ahead(231, cache, [&] { return left-- > 0; }));
  EXPECT_LT(o.pool->Decoded() - before, 10u);
  host::media::FramePtr f = o.pool->Frame(229, cache);
  ASSERT_TRUE(f);
  EXPECT_EQ(test::FrameMd5(f.get()), expected[229]);
  // What frame 229 costs from its key frame.
  Opened r = Open(path, 1);
  host::media::FrameCache alone(20);
  ASSERT_TRUE(r.pool->Frame(229, alone));
  EXPECT_LT(o.pool->Decoded() - before, r.pool->Decoded() + 3);
}

// Files read ahead together (an album's tiles) share the caches' bound: beside a second file
// decoding, a file reads on half as far as alone.
TEST(DecoderPool, FilesReadingAheadTogetherShareTheCaches) {
  const std::string path = Recording();
  // Pictures reckoned so large that the caches' bound holds 40 of them: what one cache holds.
  const int64_t picture = host::media::CacheStoreBytes() / 40;
  auto reads_on = [&](bool beside) {
    test::OpenedDecoders other = test::OpenDecoders(path, 1, picture);
    host::media::FrameCache other_cache(40);
    if (beside) {
      EXPECT_TRUE(other.pool->Frame(100, other_cache));
    }
    test::OpenedDecoders o = test::OpenDecoders(path, 1, picture);
    host::media::FrameCache cache(40);
    EXPECT_TRUE(o.pool->Frame(0, cache));
    EXPECT_TRUE(o.pool->Ahead(1, cache, [] { return true; }));
    int last = 1;
    while (cache.Holds(last + 1)) ++last;
    return last - 1;
  };
  EXPECT_EQ(reads_on(false), 40 / 5);
  EXPECT_EQ(reads_on(true), 40 / 2 / 5);
}

}  // namespace
}  // namespace qv

#endif
