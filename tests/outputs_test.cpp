// Writing an output file: what each kind of path becomes (new, replaced, linked, a device, a
// FIFO, a folder), what an unfinished or interrupted output leaves, and the command's checks of
// its outputs before it renders.
#include "host/output/outputs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/builtins/builtins.h"
#include "host/core/environment.h"
#include "host/core/errors.h"
#include "host/output/output_file.h"
#include "testing/command.h"
#include "testing/support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) { return test::ReadWholeFile(path); }

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The names in dir other than those given: temporary files left behind show here.
std::vector<std::string> Others(const std::string& dir, std::vector<std::string> known) {
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) left.push_back(name);
  }
  return left;
}

// ---- OutputFile: one table of what a path is before, and what it is after ------------------

struct Situation {
  const char* name;
  // Makes the situation in dir; returns the path to write.
  std::function<std::string(const test::TempDir&)> make;
  // The error expected from opening or committing (empty: none).
  const char* error;
  // Checks what dir holds afterwards.
  std::function<void(const test::TempDir&)> check;
  std::vector<std::string> names;  // what dir holds afterwards: nothing else is left
};

// The command's own frame formats: each is chosen by its --format name and by its extensions
// in any case, and its row opens its own sink (the YUV4MPEG2 header, the raw frame's bytes).
TEST(FrameFormats, ChosenByNameAndExtensionAndOpenTheirSink) {
  const struct {
    const char* path;
    const char* format;  // null: none of the command's own
  } kPaths[] = {
      {"a.y4m", "y4m"}, {"a.Y4M", "y4m"},   {"a.yuv", "raw"}, {"/b/a.RAW", "raw"},
      {"a.raw", "raw"}, {"a.mp4", nullptr}, {"y4m", nullptr}, {"a.y4m.txt", nullptr},
  };
  for (const auto& c : kPaths) {
    const host::FrameFormat* f = host::FrameFormatOfPath(c.path);
    EXPECT_EQ(f ? f->name : "none", std::string(c.format ? c.format : "none")) << c.path;
  }
  EXPECT_EQ(host::FrameFormatNamed("Y4M"), nullptr);
  EXPECT_STREQ(host::StandardOutputFormat().name, "y4m");
  EXPECT_STREQ(host::DeviceFormat().name, "raw");
  EXPECT_EQ(host::FrameFormatNames(), "y4m or raw");
  EXPECT_EQ(host::FrameFormatExtensions(), ".y4m, .yuv and .raw");

  const test::TempDir dir;
  auto env = test::NewEnv();
  const VideoInfo vi = test::MakeVideoInfo(CS_YV12, 8, 4, 1);
  PClip clip = test::NewPatternClip(env.get(), vi, 7);
  for (const char* name : {"y4m", "raw"}) {
    const host::FrameFormat* f = host::FrameFormatNamed(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->refusal(vi), nullptr) << name;
    const std::string path = dir / (std::string("format.") + name);
    auto sink = f->open(path, true);
    sink->Begin(vi, 0, 0);
    sink->WriteFrame(0, clip->GetFrame(0, env.get()));
    sink->Finish();
    const std::string bytes = Read(path);
    if (std::string(name) == "y4m") {
      EXPECT_EQ(bytes.substr(0, 10), "YUV4MPEG2 ");
    } else {
      EXPECT_EQ(bytes.size(), 8u * 4 * 3 / 2);
    }
  }
  const VideoInfo rgb = test::MakeVideoInfo(CS_BGR32, 8, 4, 1);
  EXPECT_NE(host::FrameFormatNamed("y4m")->refusal(rgb), nullptr);
  EXPECT_EQ(host::FrameFormatNamed("raw")->refusal(rgb), nullptr);
}

TEST(OutputFile, WhatEachKindOfPathBecomes) {
  const mode_t old_mask = umask(027);
  const Situation situations[] = {
      {"a new file gets the umask's mode",
       [](const test::TempDir& d) { return d / "new.y4m"; },
       "",
       [](const test::TempDir& d) {
         EXPECT_EQ(Read(d / "new.y4m"), "payload");
         EXPECT_EQ(ModeOf(d / "new.y4m"), 0640u);
       },
       {"new.y4m"}},
      {"an existing file is replaced, keeping its mode",
       [](const test::TempDir& d) {
         Write(d / "old.y4m", "old content, longer than the new");
         chmod((d / "old.y4m").c_str(), 0600);
         return d / "old.y4m";
       },
       "",
       [](const test::TempDir& d) {
         EXPECT_EQ(Read(d / "old.y4m"), "payload");
         EXPECT_EQ(ModeOf(d / "old.y4m"), 0600u);
       },
       {"old.y4m"}},
      {"a link to a file replaces the file, and stays a link",
       [](const test::TempDir& d) {
         fs::create_directory(d / "real");
         Write(d / "real/target.wav", "old");
         chmod((d / "real/target.wav").c_str(), 0604);
         fs::create_symlink("real/target.wav", d / "link.wav");
         return d / "link.wav";
       },
       "",
       [](const test::TempDir& d) {
         EXPECT_TRUE(fs::is_symlink(d / "link.wav"));
         EXPECT_EQ(Read(d / "real/target.wav"), "payload");
         EXPECT_EQ(ModeOf(d / "real/target.wav"), 0604u);
         EXPECT_EQ(Others(d / "real", {"target.wav"}), std::vector<std::string>{});
       },
       {"link.wav", "real"}},
      {"a link to nothing is not written through",
       [](const test::TempDir& d) {
         fs::create_symlink(d / "victim", d / "dangling.png");
         return d / "dangling.png";
       },
       "is a symbolic link to a missing file",
       [](const test::TempDir& d) { EXPECT_FALSE(fs::exists(d / "victim")); },
       {"dangling.png"}},
      {"the old fixed temporary name, linked elsewhere, is left alone",
       [](const test::TempDir& d) {
         Write(d / "precious", "keep me");
         fs::create_symlink(d / "precious", d / "out.mp4.part");
         return d / "out.mp4";
       },
       "",
       [](const test::TempDir& d) {
         EXPECT_EQ(Read(d / "precious"), "keep me");
         EXPECT_EQ(Read(d / "out.mp4"), "payload");
       },
       {"precious", "out.mp4.part", "out.mp4"}},
      {"a folder is refused",
       [](const test::TempDir& d) { return d.path(); },
       "it is a folder",
       nullptr,
       {}},
      {"a missing folder is refused",
       [](const test::TempDir& d) { return d / "no/such/x.raw"; },
       "does not exist",
       nullptr,
       {}},
      {"/dev/null is written in place",
       [](const test::TempDir&) { return std::string("/dev/null"); },
       "",
       [](const test::TempDir&) {
         struct stat st {};
         ASSERT_EQ(stat("/dev/null", &st), 0);
         EXPECT_TRUE(S_ISCHR(st.st_mode));
       },
       {}},
  };
  for (const Situation& s : situations) {
    SCOPED_TRACE(s.name);
    test::TempDir dir("qv_outputs");
    const std::string path = s.make(dir);
    std::string error;
    try {
      host::OutputFile out(path);
      out.Write("pay", 3);
      out.Write("load", 4);
      out.Commit();
    } catch (const host::IoError& e) {
      error = e.what();
    }
    if (*s.error) {
      EXPECT_NE(error.find(s.error), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, "");
    }
    if (s.check) s.check(dir);
    std::vector<std::string> names = s.names;
    EXPECT_EQ(Others(dir.path(), names), std::vector<std::string>{});
  }
  umask(old_mask);
}

// A named pipe is written in place: the reader gets the bytes, and it stays a pipe.
TEST(OutputFile, NamedPipeIsWrittenInPlace) {
  test::TempDir dir("qv_outputs");
  const std::string fifo = dir / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  std::thread reader([&] { got = Read(fifo); });
  {
    host::OutputFile out(fifo);
    EXPECT_FALSE(out.Seekable());
    out.Write("through the pipe", 16);
    out.Commit();
  }
  reader.join();
  EXPECT_EQ(got, "through the pipe");
  struct stat st {};
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(Others(dir.path(), {"pipe"}), std::vector<std::string>{});
}

// Rows and bytes of every size, to a file and through a pipe read a little at a time: what
// arrives is what was given, in order. The sizes cross the pipe's blocks, the file's copy
// buffer and its limit of pieces a call.
TEST(OutputFile, RowsAndBytesArriveInOrder) {
  std::vector<uint8_t> source(size_t(12) << 20);
  for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 7 + i / 251);
  std::string expected;
  auto give = [&](host::OutputFile& out) {
    auto rows = [&](size_t offset, long pitch, size_t row_bytes, int count) {
      const uint8_t* first = source.data() + offset;
      out.WriteRows(first, pitch, row_bytes, count);
      for (int y = 0; y < count; ++y) {
        expected.append(reinterpret_cast<const char*>(first + pitch * y), row_bytes);
      }
    };
    auto bytes = [&](size_t offset, size_t size) {
      out.Write(source.data() + offset, size);
      expected.append(reinterpret_cast<const char*>(source.data() + offset), size);
    };
    bytes(5, 11);
    rows(100, 2112, 1920, 700);      // long rows with padding: 1.3 MiB
    rows(300, 1000, 1000, 20);       // long rows back to back
    rows(2000000, -1100, 960, 300);  // bottom-up
    out.Send();
    rows(17, 300, 200, 900);    // short rows, copied
    bytes(1, size_t(3) << 19);  // more than a file's buffer at once
    rows(40, 520, 512, 20000);  // more pieces than a file's Send gathers
    bytes(9, 1);
    out.Send();
    bytes(1234, 131072 - 3);  // about a pipe's block, left to Commit
  };
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "through a pipe" : "to a file");
    test::TempDir dir("qv_outputs");
    const std::string path = dir / (pipe ? "pipe" : "out.bin");
    std::string got;
    std::thread reader;
    if (pipe) {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      reader = std::thread([&] {
        const int fd = open(path.c_str(), O_RDONLY);
        char chunk[1000];
        for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) got.append(chunk, size_t(n));
        close(fd);
      });
    }
    expected.clear();
    {
      host::OutputFile out(path);
      give(out);
      out.Commit();
    }
    if (pipe) {
      reader.join();
    } else {
      got = Read(path);
    }
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
  }
}

// Standard output may be a pipe left non-blocking by whoever started the command: a full pipe
// is waited for, not taken for an error, and nothing is lost or repeated.
TEST(OutputFile, NonBlockingStandardOutputWaitsForTheReader) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK), 0);
  std::string sent(size_t(3) << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = char(i * 13 + i / 4093);
  std::string got;
  std::thread reader([&] {  // slow at first, so that the pipe fills
    char chunk[4096];
    for (ssize_t n; (n = read(ends[0], chunk, sizeof chunk)) > 0;) {
      got.append(chunk, size_t(n));
      if (got.size() < (size_t(1) << 20))
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  dup2(ends[1], STDOUT_FILENO);
  close(ends[1]);
  std::string error;
  try {
    host::OutputFile out("-");
    out.Write(sent.data(), 100);
    out.WriteRows(reinterpret_cast<const uint8_t*>(sent.data()) + 100, 1000, 1000,
                  int((sent.size() - 100) / 1000));
    out.Send();
    out.Commit();
  } catch (const host::IoError& e) {
    error = e.what();
  }
  dup2(saved, STDOUT_FILENO);  // the reader sees the end of the pipe
  close(saved);
  reader.join();
  close(ends[0]);
  EXPECT_EQ(error, "");
  const size_t whole = 100 + (sent.size() - 100) / 1000 * 1000;
  ASSERT_EQ(got.size(), whole);
  EXPECT_TRUE(got == sent.substr(0, whole));
}

// An output not committed leaves the old file as it was and no temporary file; one told not
// to replace keeps a file that is there by the time it commits.
TEST(OutputFile, UnfinishedOrRefusedLeavesTheOldFile) {
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed without replacing" : "not committed");
    test::TempDir dir("qv_outputs");
    const std::string path = dir / "out.raw";
    Write(path, "old");
    std::string error;
    try {
      host::OutputFile out(path, /*replace=*/false);
      out.Write("new bytes", 9);
      if (commit) out.Commit();
    } catch (const host::IoError& e) {
      error = e.what();
    }
    EXPECT_EQ(error.empty(), !commit) << error;
    EXPECT_EQ(Read(path), "old");
    EXPECT_EQ(Others(dir.path(), {"out.raw"}), std::vector<std::string>{});
  }
}

// Seeking back patches what was written (the muxers do this), and the size follows.
TEST(OutputFile, SeeksInItsTemporaryFile) {
  test::TempDir dir("qv_outputs");
  host::OutputFile out(dir / "seek.bin");
  ASSERT_TRUE(out.Seekable());
  out.Write("abcdefgh", 8);
  EXPECT_EQ(out.Size(), 8);
  EXPECT_EQ(out.Seek(2, SEEK_SET), 2);
  out.Write("XY", 2);
  EXPECT_EQ(out.Seek(0, SEEK_END), 8);
  out.Write("!", 1);
  out.Commit();
  EXPECT_EQ(Read(dir / "seek.bin"), "abXYefgh!");
}

// ---- A batch: the outputs of a render appear together or not at all -------------------------

// Three outputs of one batch, the last of which cannot take its name (-n, and a file appeared
// there during the render): neither the replaced nor the new file may show, and nothing is
// left under a temporary name. The same batch without the obstacle publishes all three.
TEST(OutputBatch, AllAppearOrNone) {
  for (const bool obstacle : {true, false}) {
    SCOPED_TRACE(obstacle ? "the last name taken" : "every name free");
    test::TempDir dir("qv_batch");
    Write(dir / "old.bin", "old");
    {
      host::OutputBatch batch;
      host::WriteWholeFile(dir / "old.bin", {'n', 'e', 'w'}, true);
      host::WriteWholeFile(dir / "new.bin", {'1'}, true);
      {
        host::OutputFile last(dir / "late.bin", false);
        last.Write("2", 1);
        if (obstacle) Write(dir / "late.bin", "theirs");
        last.Commit();
      }
      // Nothing has its name before Publish.
      EXPECT_EQ(Read(dir / "old.bin"), "old");
      EXPECT_FALSE(fs::exists(dir / "new.bin"));
      std::string error;
      try {
        batch.Publish();
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (obstacle) {
        EXPECT_NE(error.find("late.bin' appeared while it was being written"), std::string::npos)
            << error;
        EXPECT_EQ(Read(dir / "old.bin"), "old");
        EXPECT_FALSE(fs::exists(dir / "new.bin"));
        EXPECT_EQ(Read(dir / "late.bin"), "theirs");
      } else {
        EXPECT_EQ(error, "");
        EXPECT_EQ(Read(dir / "old.bin"), "new");
        EXPECT_EQ(Read(dir / "new.bin"), "1");
        EXPECT_EQ(Read(dir / "late.bin"), "2");
      }
    }
    EXPECT_EQ(Others(dir.path(), {"old.bin", "new.bin", "late.bin"}), std::vector<std::string>{});
  }
  // A batch closed without Publish (the render failed) removes what it holds.
  test::TempDir dir("qv_batch");
  Write(dir / "old.bin", "old");
  {
    host::OutputBatch batch;
    host::WriteWholeFile(dir / "old.bin", {'n', 'e', 'w'}, true);
    host::WriteWholeFile(dir / "new.bin", {'1'}, true);
  }
  EXPECT_EQ(Read(dir / "old.bin"), "old");
  EXPECT_EQ(Others(dir.path(), {"old.bin"}), std::vector<std::string>{});
}

#ifdef QV_HAVE_FFMPEG
// A render that fails after some of its outputs were written leaves every old file as it was
// and no temporary file: the sound failing after the video, a picture failing among pictures.
TEST(CommandOutputs, AFailedRenderLeavesEveryOldFile) {
  // Ten 64x48 pictures; the sixth cannot be decoded, which shows only when frame 5 is made.
  auto pictures = [](const test::TempDir& d) {
    for (int i = 0; i < 10; ++i) {
      const std::string name = d / ("p" + std::to_string(i) + ".png");
      const test::CommandRun r = test::RunProgram(
          "ffmpeg",
          {"-v", "error", "-f", "lavfi", "-i", "color=s=64x48:c=red", "-frames:v", "1", name});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string png = Read(d / "p5.png");
    const size_t idat = png.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    png.replace(idat + 4, 4, std::string(4, '\0'));  // no zlib stream
    Write(d / "p5.png", png);
  };
  const struct {
    const char* name;
    std::string script;
    bool photos;
    std::vector<std::string> args;
    std::vector<std::string> olds;  // files there before, each holding its name
  } cases[] = {
      {"y4m, then the sound to a full device",
       "BlankClip(length=10, width=64, height=48, pixel_type=\"YV12\")\n",
       false,
       {"-o", "out.y4m", "--audio", "/dev/full"},
       {"out.y4m"}},
      {"y4m and WAVE, then pictures of which one fails",
       "AudioDub(ImageSource(\"p%d.png\", end=9, pixel_type=\"YV12\"), BlankClip(length=10))\n",
       true,
       {"-o", "out.y4m", "--audio", "out.wav", "--png", "f%d.png", "--threads", "1"},
       {"out.y4m", "out.wav", "f0.png", "f1.png", "f4.png", "f9.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("qv_outputs");
    Write(dir / "s.avs", c.script);
    if (c.photos) pictures(dir);
    for (const std::string& old : c.olds) Write(dir / old, old);
    const std::vector<std::string> before = Others(dir.path(), {});
    std::vector<std::string> args = {"s.avs", "--no-progress", "-y"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::CommandOptions options;
    options.cwd = dir.path();
    options.timeout = std::chrono::seconds(60);
    const test::CommandRun r = test::RunQuadrivista(args, options);
    EXPECT_EQ(r.status, 3) << r.err;
    for (const std::string& old : c.olds) EXPECT_EQ(Read(dir / old), old) << old;
    EXPECT_EQ(Others(dir.path(), before), std::vector<std::string>{});
  }
}
#endif

// ---- The command: interrupted outputs of every kind leave nothing ------------------------------

const char kCommand[] = QV_BUILD_DIR "/quadrivista";

struct Interrupted {
  const char* name;
  std::vector<std::string> args;  // after the script; paths relative to the folder
  const char* watched;            // the output whose temporary file shows the render began
  int signal;
};

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// The child's status once it has stopped after `signal` was sent; a child still running after
// 20 s is killed and reported. ThreadSanitizer's runtime holds a signal until the thread that
// took it reaches a point where the handler may run, and on a loaded machine it has been seen
// to hold one for good, so its builds send the signal again every 2 s, as a user pressing
// Ctrl-C again would.
int WaitForSignalledExit(pid_t pid, int signal) {
  int status = 0;
  for (int tenth = 1; tenth <= 200; ++tenth) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (kThreadSanitizer && tenth % 20 == 0) kill(pid, signal);
  }
  ADD_FAILURE() << "the command did not stop within 20 s of signal " << signal;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return status;
}

// Starts the command on s.avs in dir with args, its output thrown away.
pid_t StartCommand(const std::string& dir, const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(120);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv = {const_cast<char*>(kCommand), const_cast<char*>("s.avs")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kCommand, argv.data());
    _exit(121);
  }
  return pid;
}

TEST(CommandOutputs, InterruptedRendersLeaveNoTemporaryFile) {
  const Interrupted cases[] = {
      {"y4m and WAVE, SIGINT", {"-o", "out.y4m", "--audio", "out.wav"}, ".out.y4m.", SIGINT},
      {"raw, SIGHUP", {"-o", "out.raw"}, ".out.raw.", SIGHUP},
      {"mp4, SIGTERM", {"-o", "out.mp4"}, ".out.mp4.", SIGTERM},
      {"mkv with a sheet, SIGTERM",
       {"-o", "out.mkv", "--sheet", "sheet.png", "--every", "1000"},
       ".out.mkv.",
       SIGTERM},
  };
  for (const Interrupted& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("qv_outputs");
    Write(dir / "s.avs", "TestClip(length=100000, width=320, height=240, pixel_type=\"YV12\")\n");
    const pid_t pid = StartCommand(dir.path(), c.args);
    bool started = false;
    for (int i = 0; i < 1000 && !started; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      for (const auto& e : fs::directory_iterator(dir.path())) {
        if (e.path().filename().string().rfind(c.watched, 0) == 0) started = true;
      }
    }
    EXPECT_TRUE(started);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // well into the render
    kill(pid, c.signal);
    const int status = WaitForSignalledExit(pid, c.signal);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    EXPECT_EQ(Others(dir.path(), {"s.avs"}), std::vector<std::string>{});
  }
}

// Pictures are made one file after another, so an interrupt lands at any point of making one
// (creating its temporary file and remembering it among them): renders interrupted a little
// later each time leave neither a picture nor a temporary file.
TEST(CommandOutputs, InterruptedPicturesLeaveNothing) {
#ifdef QV_HAVE_FFMPEG
  test::TempDir dir("qv_outputs");
  Write(dir / "s.avs", "BlankClip(length=5000, width=16, height=16)\n");
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t pid = StartCommand(dir.path(), {"--png", "f%06d.png", "--no-progress"});
    bool started = false;
    for (int i = 0; i < 1000 && !started; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      started = Others(dir.path(), {"s.avs"}).size() > 3;
    }
    EXPECT_TRUE(started);
    std::this_thread::sleep_for(std::chrono::microseconds(1500 * round));
    kill(pid, SIGINT);
    const int status = WaitForSignalledExit(pid, SIGINT);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    const std::vector<std::string> left = Others(dir.path(), {"s.avs"});
    EXPECT_EQ(left, std::vector<std::string>{});
    for (const std::string& name : left) fs::remove(dir / name);
  }
#endif
}

// ---- The command: every output checked before anything is written ----------------------------

struct Planned {
  const char* name;
  std::function<void(const test::TempDir&)> make;  // beyond s.avs and in.raw
  std::vector<std::string> args;                   // after the script, run in the folder
  int status;
  const char* error;  // a part of the message (empty: none expected)
  std::function<void(const test::TempDir&)> check;
};

TEST(CommandOutputs, EveryOutputIsCheckedBeforeRendering) {
  const std::string raw(8 * 8 * 3 / 2, 'r');  // one 8x8 YV12 frame
  const std::string script =
      "AudioDub(RawSource(\"in.raw\", 8, 8, \"YV12\"), BlankClip(length=1, audio_rate=8000))\n";
  auto unchanged = [raw, script](const test::TempDir& d) {
    EXPECT_EQ(Read(d / "in.raw"), raw);
    EXPECT_EQ(Read(d / "s.avs"), script);
  };
  auto existing = [](const test::TempDir& d) { Write(d / "old.y4m", "old"); };
  auto still_old = [unchanged](const test::TempDir& d) {
    unchanged(d);
    EXPECT_EQ(Read(d / "old.y4m"), "old");
  };
  const Planned cases[] = {
      {"the script as -o, even with -y",
       nullptr,
       {"-y", "-o", "s.avs", "--format", "raw"},
       2,
       "-o 's.avs' is a file the script reads; an input is never overwritten",
       unchanged},
      {"a source's file as --audio",
       nullptr,
       {"-y", "--audio", "in.raw"},
       2,
       "--audio 'in.raw' is a file the script reads",
       unchanged},
      {"an imported script as -o",
       [script](const test::TempDir& d) {
         Write(d / "inner.avs", script);
         Write(d / "s.avs", "Import(\"inner.avs\")\n");
       },
       {"-y", "-o", "inner.avs", "--format", "raw"},
       2,
       "'inner.avs' is a file the script reads",
       [script](const test::TempDir& d) { EXPECT_EQ(Read(d / "inner.avs"), script); }},
      {"a link to a source's file",
       [](const test::TempDir& d) { fs::create_symlink("in.raw", d / "link.raw"); },
       {"-y", "-o", "link.raw"},
       2,
       "'link.raw' is a file the script reads",
       unchanged},
      {"a hard link to a source's file",
       [](const test::TempDir& d) { fs::create_hard_link(d / "in.raw", d / "hard.raw"); },
       {"-y", "-o", "hard.raw"},
       2,
       "'hard.raw' is a file the script reads",
       unchanged},
      {"an existing output without -y",
       existing,
       {"-o", "old.y4m"},
       2,
       "quadrivista: old.y4m exists (use -y to overwrite)\n",
       still_old},
      {"an existing output with -n",
       existing,
       {"-n", "-o", "old.y4m"},
       2,
       "old.y4m exists (not overwritten: -n)",
       still_old},
      {"an existing output with -y",
       existing,
       {"-y", "-o", "old.y4m"},
       0,
       "",
       [](const test::TempDir& d) { EXPECT_EQ(Read(d / "old.y4m").substr(0, 10), "YUV4MPEG2 "); }},
      {"-y and -n together",
       existing,
       {"-y", "-n", "-o", "old.y4m"},
       2,
       "-y and -n cannot be given together",
       still_old},
      {"-o and --audio naming one file",
       nullptr,
       {"-o", "same.y4m", "--audio", "same.y4m"},
       2,
       "-o 'same.y4m' and --audio 'same.y4m' are the same file; each output needs its own",
       [](const test::TempDir& d) { EXPECT_FALSE(fs::exists(d / "same.y4m")); }},
      {"one file under two names",
       [](const test::TempDir& d) { fs::create_directory(d / "sub"); },
       {"-o", "x.raw", "--audio", "sub/../x.raw"},
       2,
       "are the same file",
       [](const test::TempDir& d) { EXPECT_FALSE(fs::exists(d / "x.raw")); }},
      {"--audio in a missing folder, checked before -o is replaced",
       existing,
       {"-y", "-o", "old.y4m", "--audio", "gone/a.wav"},
       3,
       "cannot write 'gone/a.wav': the folder",
       still_old},
      {"/dev/null exists, and is written without -y",
       nullptr,
       {"-o", "/dev/null", "--audio", "/dev/null"},
       0,
       "",
       unchanged},
#ifdef QV_HAVE_FFMPEG
      {"a --png name that exists",
       [](const test::TempDir& d) { Write(d / "f0.png", "old"); },
       {"--png", "f%d.png"},
       2,
       "f0.png exists (use -y to overwrite)",
       [](const test::TempDir& d) { EXPECT_EQ(Read(d / "f0.png"), "old"); }},
      {"a sheet over the video output",
       nullptr,
       {"-o", "x.mp4", "--sheet", "./x.mp4"},
       2,
       "are the same file",
       [](const test::TempDir& d) { EXPECT_FALSE(fs::exists(d / "x.mp4")); }},
#endif
  };
  for (const Planned& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("qv_outputs");
    Write(dir / "in.raw", raw);
    Write(dir / "s.avs", script);
    if (c.make) c.make(dir);
    std::vector<std::string> args = {"s.avs", "--no-progress"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::CommandOptions options;
    options.cwd = dir.path();
    const test::CommandRun r = test::RunQuadrivista(args, options);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (*c.error) {
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
    if (c.check) c.check(dir);
    for (const std::string& left : Others(dir.path(), {})) {
      EXPECT_EQ(left.find(".part"), std::string::npos) << left;
    }
  }
}

// ---- WAVE past 4 GiB: RF64 ------------------------------------------------------------------

uint64_t Le(const std::string& b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | uint8_t(b[at + size_t(i)]);
  return v;
}

VideoInfo EightChannelFloat() {
  VideoInfo vi;
  vi.audio_samples_per_second = 48000;
  vi.nchannels = 8;
  vi.sample_type = SAMPLE_FLOAT;
  return vi;
}

// The header's sizes, worked out by hand: 140 000 000 samples of 8 float channels are
// 4 480 000 000 bytes, past what 32 bits hold; 134 000 000 are 4 288 000 000, under it.
TEST(Rf64, HeaderSizesPast4GiB) {
  const VideoInfo vi = EightChannelFloat();
  const std::vector<uint8_t> big = host::WaveHeader(vi, 140000000);
  const std::string h(big.begin(), big.end());
  ASSERT_EQ(h.size(), 104u);  // RF64 WAVE, ds64 (36), fmt extensible (48), data (8)
  EXPECT_EQ(h.substr(0, 4), "RF64");
  EXPECT_EQ(Le(h, 4, 4), 0xFFFFFFFFu);
  EXPECT_EQ(h.substr(8, 8), "WAVEds64");
  EXPECT_EQ(Le(h, 16, 4), 28u);
  EXPECT_EQ(Le(h, 20, 8), 4u + 36 + 48 + 8 + 4480000000u);  // the RIFF size
  EXPECT_EQ(Le(h, 28, 8), 4480000000u);                     // the data size
  EXPECT_EQ(Le(h, 36, 8), 140000000u);                      // the samples
  EXPECT_EQ(h.substr(48, 4), "fmt ");
  EXPECT_EQ(h.substr(96, 4), "data");
  EXPECT_EQ(Le(h, 100, 4), 0xFFFFFFFFu);

  const std::vector<uint8_t> small = host::WaveHeader(vi, 134000000);
  const std::string s(small.begin(), small.end());
  EXPECT_EQ(s.substr(0, 4), "RIFF");
  EXPECT_EQ(Le(s, 4, 4), 4u + 48 + 8 + 4288000000u);
  EXPECT_EQ(Le(s, s.size() - 4, 4), 4288000000u);
}

// The command writes that header for a clip whose sound passes 4 GiB: read from a pipe that
// is closed after the header, so nothing of the sound has to be made.
TEST(Rf64, CommandWritesItForLongSound) {
  test::TempDir dir("qv_outputs");
  // 70 000 frames at 24 fps are 140 000 000 samples at 48 kHz.
  Write(dir / "s.avs",
        "BlankClip(length=70000, width=16, height=16, fps=24, audio_rate=48000, channels=8, "
        "sample_type=\"float\")\n");
  test::CommandOptions options;
  options.stop_after = 104;
  const test::CommandRun r = test::RunQuadrivista({dir / "s.avs", "--audio", "-"}, options);
  ASSERT_GE(r.out.size(), 104u) << r.err;
  EXPECT_EQ(r.out.substr(0, 4), "RF64");
  EXPECT_EQ(Le(r.out, 28, 8), 4480000000u);
  EXPECT_EQ(Le(r.out, 36, 8), 140000000u);
}

// Small RF64 files read back through WavSource: the samples of a whole one, and the ds64
// chunk's claims held to what the file has.
TEST(Rf64, ReadBackAndClaimsChecked) {
  const VideoInfo vi = EightChannelFloat();
  std::string samples;
  for (int i = 0; i < 100 * 8 * 4; ++i) samples += char(i * 7);
  auto header = [&](int64_t count) {
    const std::vector<uint8_t> h = host::WaveHeader(vi, count, /*rf64=*/true);
    return std::string(h.begin(), h.end());
  };
  std::string too_large = header(100);
  for (int i = 0; i < 8; ++i) too_large[28 + size_t(i)] = i == 7 ? char(0x80) : '\0';
  std::string no_ds64 = header(100);
  no_ds64.replace(12, 4, "JUNK");
  const struct {
    const char* name;
    std::string file;
    int64_t samples;      // read back, or -1 for an error
    const char* message;  // the error's
  } cases[] = {
      {"whole", header(100) + samples, 100, ""},
      {"claims 5 GiB, holds 100 samples", header(5LL << 30 >> 5) + samples, 100, ""},
      {"a data size past 63 bits", too_large + samples, -1, "the ds64 chunk gives a data size"},
      {"no ds64 chunk", no_ds64 + samples, -1, "needs its \"ds64\" chunk first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("qv_outputs");
    Write(dir / "a.wav", c.file);
    auto env = test::NewEnv();
    host::RegisterBuiltins(*env);
    std::string error;
    PClip clip;
    try {
      clip = env->Call("WavSource", {{AVSValue(env->SaveString((dir / "a.wav").c_str())), ""}})
                 .AsClip();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (c.samples < 0) {
      EXPECT_NE(error.find(c.message), std::string::npos) << error;
      continue;
    }
    ASSERT_EQ(error, "");
    const VideoInfo& got = clip->GetVideoInfo();
    EXPECT_EQ(got.num_audio_samples, c.samples);
    EXPECT_EQ(got.nchannels, 8);
    EXPECT_EQ(got.sample_type, SAMPLE_FLOAT);
    std::string back(samples.size(), '\0');
    clip->GetAudio(back.data(), 0, 100, env.get());
    EXPECT_TRUE(back == samples);
  }
}

}  // namespace
}  // namespace qv
