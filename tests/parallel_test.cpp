// Parallel requests: every example rendered by the command with 16 threads is byte for byte
// what one thread renders; and in-process, frames asked for in a shuffled order by 16 threads
// at once, with audio and parity asked for alongside, are the frames, samples and parities of
// a serial pass. (Run under ThreadSanitizer in the tsan configuration, which sets
// QV_PARALLEL_FRAMES to render only each example's first frames.)
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/builtins/builtins.h"
#include "host/core/environment.h"
#include "host/script/script.h"
#include "testing/command.h"
#ifdef QV_HAVE_FFMPEG
#include "host/media/media.h"
#endif

namespace qv {
namespace {

namespace fs = std::filesystem;

const char kCommand[] = QV_BUILD_DIR "/quadrivista";

// The examples that run as they are; one with a media maker beside it (home-album) needs its
// media made first, and Command.Examples renders it with one thread and with several.
std::vector<std::string> Examples() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(QV_SOURCE_DIR "/examples")) {
    const fs::path maker =
        e.path().parent_path() / ("make-" + e.path().stem().string() + "-media.sh");
    if (e.path().extension() == ".avs" && !fs::exists(maker)) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// How many frames of each example to render: all, or QV_PARALLEL_FRAMES when it is set.
int FramesToRender(int frames) {
  const char* limit = std::getenv("QV_PARALLEL_FRAMES");
  if (!limit || std::atoi(limit) <= 0) return frames;
  return std::min(frames, std::atoi(limit));
}

std::string ReadFile(const std::string& path) { return test::ReadWholeFile(path); }

int RunCommand(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(kCommand)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kCommand, argv.data());
    _exit(121);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One example per test, so that each stays short under ThreadSanitizer.
class Parallel : public testing::TestWithParam<std::string> {};

std::string ExampleName(const testing::TestParamInfo<std::string>& info) {
  std::string name = fs::path(info.param).stem().string();
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Examples, Parallel, testing::ValuesIn(Examples()), ExampleName);

TEST_P(Parallel, SixteenThreadsRenderTheExampleAsOneDoes) {
  const std::string& example = GetParam();
  char templ[] = "/tmp/qv_parallel_XXXXXX";
  const std::string dir = mkdtemp(templ);
  std::string video[2], audio[2];
  for (int i = 0; i < 2; ++i) {
    const std::string threads = i == 0 ? "1" : "16";
    const std::string v = dir + "/out" + threads + ".y4m", a = dir + "/out" + threads + ".wav";
    std::vector<std::string> args{
        example, "--no-progress", "--threads", threads, "-o", v, "--audio", a};
    const char* limit = std::getenv("QV_PARALLEL_FRAMES");  // below every example's length
    if (limit && std::atoi(limit) > 0) {
      args.push_back("--end");
      args.push_back(std::to_string(std::atoi(limit) - 1));
    }
    ASSERT_EQ(RunCommand(args), 0);
    video[i] = ReadFile(v);
    audio[i] = ReadFile(a);
    fs::remove(v);
    fs::remove(a);
  }
  EXPECT_GT(video[0].size(), 0u);
  EXPECT_TRUE(video[0] == video[1]) << "the video differs";
  EXPECT_TRUE(audio[0] == audio[1]) << "the audio differs";
  fs::remove_all(dir);
}

uint64_t Hash(const uint8_t* p, size_t n, uint64_t h = 1469598103934665603ull) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

uint64_t FrameHash(const VideoInfo& vi, const PVideoFrame& f) {
  uint64_t h = 1469598103934665603ull;
  const int planes[] = {PLANAR_Y, PLANAR_U, PLANAR_V};
  for (int plane : planes) {
    if (plane != PLANAR_Y && !vi.IsPlanar()) break;
    for (int y = 0; y < f->GetHeight(plane); ++y)
      h = Hash(f->GetReadPtr(plane) + long(f->GetPitch(plane)) * y, size_t(f->GetRowSize(plane)),
               h);
  }
  return h;
}

// The same audio ranges for every pass: (start, count).
std::vector<std::pair<int64_t, int64_t>> AudioRanges(const VideoInfo& vi) {
  std::vector<std::pair<int64_t, int64_t>> out;
  if (!vi.HasAudio()) return out;
  std::mt19937 rng(7);
  for (int i = 0; i < 40; ++i) {
    const int64_t count = int64_t(rng() % 5000) + 1;
    const int64_t start = int64_t(rng() % uint64_t(vi.num_audio_samples + 2000)) - 1000;
    out.push_back({start, count});
  }
  return out;
}

TEST_P(Parallel, FramesAskedOutOfOrderFromManyThreadsAreTheSerialOnes) {
  const std::string& example = GetParam();
  host::Environment env;
  host::RegisterBuiltins(env);
#ifdef QV_HAVE_FFMPEG
  host::RegisterMediaFunctions(env);
#endif
  env.LoadPlugin(QV_BUILD_DIR "/libQuadrivista.so");
  const PClip clip = host::ParseScript(ReadFile(example), example).Run(env).AsClip();
  const VideoInfo vi = clip->GetVideoInfo();
  const int frames = FramesToRender(vi.num_frames);
  const auto ranges = AudioRanges(vi);
  auto audio_hash = [&](size_t i) {
    std::vector<uint8_t> buf(size_t(vi.BytesFromAudioSamples(ranges[i].second)));
    clip->GetAudio(buf.data(), ranges[i].first, ranges[i].second, &env);
    return Hash(buf.data(), buf.size());
  };

  std::vector<uint64_t> serial(static_cast<size_t>(frames)), serial_audio(ranges.size());
  std::vector<bool> serial_parity(static_cast<size_t>(frames));
  for (int n = 0; n < frames; ++n) {
    serial[size_t(n)] = FrameHash(vi, clip->GetFrame(n, &env));
    serial_parity[size_t(n)] = clip->GetParity(n);
  }
  for (size_t i = 0; i < ranges.size(); ++i) serial_audio[i] = audio_hash(i);

  // Every frame twice, in a shuffled order, claimed by 16 threads; two more threads ask
  // for audio and parities meanwhile.
  std::vector<int> order;
  for (int round = 0; round < 2; ++round)
    for (int n = 0; n < frames; ++n) order.push_back(n);
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  std::vector<uint64_t> got(order.size());
  std::vector<uint64_t> got_audio(ranges.size());
  std::vector<char> got_parity(static_cast<size_t>(frames));
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 16; ++t) {
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < order.size();)
        got[i] = FrameHash(vi, clip->GetFrame(order[i], &env));
    });
  }
  pool.emplace_back([&] {
    for (size_t i = ranges.size(); i-- > 0;) got_audio[i] = audio_hash(i);
  });
  pool.emplace_back([&] {
    for (int n = frames - 1; n >= 0; --n) got_parity[size_t(n)] = clip->GetParity(n);
  });
  for (std::thread& t : pool) t.join();

  int wrong = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    if (got[i] != serial[size_t(order[i])] && ++wrong <= 5)
      ADD_FAILURE() << "frame " << order[i] << " differs when asked out of order";
  }
  for (size_t i = 0; i < ranges.size(); ++i)
    EXPECT_EQ(got_audio[i], serial_audio[i])
        << "audio " << ranges[i].first << "+" << ranges[i].second;
  for (int n = 0; n < frames; ++n)
    EXPECT_EQ(bool(got_parity[size_t(n)]), serial_parity[size_t(n)]) << "parity of frame " << n;
}

// Frames written where they belong in the output, by whichever thread made them, are the bytes
// of frames written one after another: y4m and raw frames, planar and split from YUY2, into a
// file, into standard output that is a file already holding bytes or one opened to append, and
// through a pipe.
TEST(FramesInAnyOrder, AreTheBytesOfFramesWrittenInOrder) {
  test::TempDir dir("qv_any_order");
  const std::string popup = QV_SOURCE_DIR "/examples/popup.avs";
  const std::string yuy2 = dir / "yuy2.avs";
  std::ofstream(yuy2) << "Import(\"" << popup << "\").ConvertToYUY2()\n";
  const std::pair<std::string, const char*> cases[] = {
      {popup, "y4m"}, {popup, "raw"}, {yuy2, "y4m"}};  // YUY2 is split on the workers
  for (const auto& [script, format] : cases) {
    {
      SCOPED_TRACE(testing::Message() << script << ", " << format);
      const std::string one = dir / "one", many = dir / "many";
      const std::vector<std::string> common{script, "--no-progress", "-y",  "--end",
                                            "39",   "--format",      format};
      auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = common;
        args.insert(args.end(), more.begin(), more.end());
        return args;
      };
      ASSERT_EQ(test::RunQuadrivista(with({"--threads", "1", "-o", one})).status, 0);
      const std::string frames = ReadFile(one);
      ASSERT_GT(frames.size(), size_t(40) * 640 * 360);
      for (const char* threads : {"3", "16"}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        ASSERT_EQ(test::RunQuadrivista(with({"--threads", threads, "-o", many})).status, 0);
        EXPECT_TRUE(ReadFile(many) == frames) << "the file differs";
        std::string line = std::string(kCommand);
        for (const std::string& a : with({"--threads", threads, "-o", "-"})) line += " '" + a + "'";
        const std::string after = dir / "after", appended = dir / "appended";
        const test::CommandRun r = test::RunProgram(
            "sh", {"-c", "{ printf head; " + line + "; printf tail; } > '" + after +
                             "' && printf head > '" + appended + "' && " + line + " >> '" +
                             appended + "' && printf tail >> '" + appended + "'"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(after) == "head" + frames + "tail") << "after other bytes";
        EXPECT_TRUE(ReadFile(appended) == "head" + frames + "tail") << "appended";
        const test::CommandRun piped =
            test::RunQuadrivista(with({"--threads", threads, "-o", "-"}));
        ASSERT_EQ(piped.status, 0) << piped.err;
        EXPECT_TRUE(piped.out == frames) << "through a pipe";
      }
    }
  }
}

}  // namespace
}  // namespace qv
