// The command under faults: a source file cut short or removed while its frames or samples
// are being served, and audio that cannot be written. Each ends with one clear message and
// the file-error status, never a hang, a crash or a summary that claims the output was made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testing/command.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

const char kCommand[] = QV_BUILD_DIR "/quadrivista";

using Outcome = test::CommandRun;

// Runs the command in dir. When pause_after is reached on standard output, reading stops,
// at_pause runs, and reading goes on to the end. A run that takes over a minute is killed.
Outcome RunCommand(const std::vector<std::string>& args, const std::string& dir, size_t pause_after,
                   const std::function<void()>& at_pause) {
  test::CommandOptions options;
  options.cwd = dir;
  options.pause_after = pause_after;
  options.at_pause = at_pause;
  options.timeout = std::chrono::minutes(1);
  return test::RunQuadrivista(args, options);
}

struct TempDir : test::TempDir {
  TempDir() : test::TempDir("qv_faults") {}
};

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string PatternBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = char(x >> 24);
  }
  return s;
}

// What the command writes for a YV12 clip of these frames as YUV4MPEG2 on standard output
// begins with the header line, then "FRAME\n" and the planes of each frame.
constexpr int kW = 320, kH = 240, kFrames = 200;
constexpr size_t kFrameBytes = size_t(kW) * kH * 3 / 2;

struct Source {
  const char* name;
  std::string script;
  std::string file;                 // the source file's name in the directory
  std::string content;              // its bytes
  size_t data_start;                // where its frames or samples begin
  size_t unit;                      // bytes of one frame (with its header) or one sample
  std::vector<std::string> output;  // where the command writes
};

std::vector<Source> Sources() {
  const std::string frames = PatternBytes(kFrameBytes * kFrames, 7);
  std::string y4m = "YUV4MPEG2 W320 H240 F25:1 Ip C420jpeg\n";
  const size_t y4m_start = y4m.size();
  for (int n = 0; n < kFrames; ++n) y4m += "FRAME\n" + frames.substr(kFrameBytes * n, kFrameBytes);
  // 16-bit mono WAVE of 4000000 samples (more than the output buffer and a pipe hold).
  const uint32_t samples = 4000000, data = samples * 2;
  std::string wav = "RIFF";
  auto le32 = [](uint32_t v) {
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  };
  auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  wav += le32(36 + data) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(8000) + le32(16000) +
         le16(2) + le16(16) + "data" + le32(data);
  const size_t wav_start = wav.size();
  wav += PatternBytes(data, 9);
  return {
      {"RawSource",
       "RawSource(\"in.raw\", 320, 240, \"YV12\")\n",
       "in.raw",
       frames,
       0,
       kFrameBytes,
       {"-o", "-"}},
      {"Y4MSource",
       "Y4MSource(\"in.y4m\")\n",
       "in.y4m",
       y4m,
       y4m_start,
       6 + kFrameBytes,
       {"-o", "-"}},
      {"WavSource",
       "WavSource(\"in.wav\")\n",
       "in.wav",
       wav,
       wav_start,
       2,
       {"--audio", "-", "--audio-chunk", "1000"}},
  };
}

// A source file cut short while it is served: the frames or samples before the cut are
// written, then the command stops with the file-error status and a message naming the file.
TEST(Faults, ASourceCutShortWhileServedStopsWithAFileError) {
  for (const Source& s : Sources()) {
    for (const char* threads : {"1", "16"}) {
      SCOPED_TRACE(std::string(s.name) + " with --threads " + threads);
      TempDir dir;
      WriteFile(dir.At("s.avs"), s.script);
      WriteFile(dir.At(s.file), s.content);
      std::vector<std::string> args{"s.avs", "--no-progress", "--threads", threads};
      args.insert(args.end(), s.output.begin(), s.output.end());
      // Cut well past what can be in flight when the reader pauses (the output buffer, a pipe and a
      // queue of frames), so that the cut is met while serving, not before.
      const size_t total_units = (s.content.size() - s.data_start) / s.unit;
      const size_t cut = s.data_start + s.unit * (total_units / 2);
      const Outcome r = RunCommand(args, dir.path(), 200000, [&] {
        ASSERT_EQ(truncate(dir.At(s.file).c_str(), off_t(cut)), 0);
      });
      EXPECT_FALSE(r.timed_out);
      EXPECT_FALSE(r.signaled) << "signal " << r.status - 128;
      EXPECT_EQ(r.status, 3) << r.err;
      EXPECT_EQ(r.err.rfind("quadrivista: ", 0) == 0 || r.err.rfind("s.avs", 0) == 0, true)
          << r.err;
      EXPECT_NE(r.err.find(s.file), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("shorter than it was"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("Output "), std::string::npos) << "a summary after a failure: " << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_GE(r.out.size(), 200000u);
      EXPECT_LT(r.out.size(), s.content.size());
    }
  }
}

// A source file removed while it is served is still read through the open file: the output
// is whole and the same as from a file left alone.
TEST(Faults, ASourceRemovedWhileServedIsStillReadWhole) {
  for (const Source& s : Sources()) {
    SCOPED_TRACE(s.name);
    TempDir dir;
    WriteFile(dir.At("s.avs"), s.script);
    WriteFile(dir.At(s.file), s.content);
    std::vector<std::string> args{"s.avs", "--no-progress", "--threads", "4"};
    args.insert(args.end(), s.output.begin(), s.output.end());
    const Outcome whole = RunCommand(args, dir.path(), SIZE_MAX, [] {});
    ASSERT_EQ(whole.status, 0) << whole.err;
    const Outcome removed =
        RunCommand(args, dir.path(), 200000, [&] { ASSERT_EQ(unlink(dir.At(s.file).c_str()), 0); });
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_TRUE(removed.out == whole.out) << removed.out.size() << " bytes of " << whole.out.size();
  }
}

// Audio that cannot be written (a full disk, a reader gone) fails the run with its message;
// the summary of the frames is not printed as if the output had been made.
TEST(Faults, UnwritableAudioStopsWithoutASummary) {
  TempDir dir;
  // Audio of several MiB: more than a pipe holds even when its writer enlarges it.
  WriteFile(dir.At("s.avs"), "TestClip(length=2000, width=32, height=24, audio_rate=48000)\n");
  for (const char* audio : {"/dev/full", "-"}) {
    SCOPED_TRACE(audio);
    // For "-" the reader stops after 100 bytes by closing its end of the pipe.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      if (std::string(audio) == "-") {
        int out[2];
        if (pipe(out) != 0) _exit(122);
        dup2(out[1], 1);
        close(out[1]);
        signal(SIGPIPE, SIG_DFL);
        if (fork() == 0) {  // the reader: 100 bytes, then gone
          char b[100];
          size_t got = 0;
          while (got < sizeof b) {
            const ssize_t r = read(out[0], b, sizeof b - got);
            if (r <= 0) break;
            got += size_t(r);
          }
          _exit(0);
        }
        close(out[0]);
      }
      if (chdir(dir.path().c_str()) != 0) _exit(120);
      execl(kCommand, kCommand, "s.avs", "--no-progress", "--audio", audio,
            static_cast<char*>(nullptr));
      _exit(121);
    }
    close(fds[1]);
    std::string err;
    char b[4096];
    for (ssize_t got; (got = read(fds[0], b, sizeof b)) > 0;) err.append(b, size_t(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 3) << err;
    EXPECT_NE(err.find("cannot write"), std::string::npos) << err;
    EXPECT_EQ(err.find("Output "), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace qv
