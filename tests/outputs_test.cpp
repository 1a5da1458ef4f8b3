// Writing an output file: what each kind of path becomes (new, replaced, linked, a device, a
// FIFO, a folder), what an unfinished or interrupted output leaves, and the command's checks of
// its outputs before it renders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/core/errors.h"
#include "host/output/output_file.h"
#include "testing/command.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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

// ---- The command: interrupted outputs of every kind leave nothing ------------------------------

const char kCommand[] = QV_BUILD_DIR "/quadrivista";

struct Interrupted {
  const char* name;
  std::vector<std::string> args;  // after the script; paths relative to the folder
  const char* watched;            // the output whose temporary file shows the render began
  int signal;
};

TEST(CommandOutputs, InterruptedRendersLeaveNoTemporaryFile) {
  const Interrupted cases[] = {
      {"y4m and WAVE, SIGINT", {"-o", "out.y4m", "--audio", "out.wav"}, ".out.y4m.", SIGINT},
      {"raw, SIGHUP", {"-o", "out.raw"}, ".out.raw.", SIGHUP},
      {"mp4, SIGTERM", {"-o", "out.mp4"}, ".out.mp4.", SIGTERM},
      {"mkv with a sheet, SIGTERM",
       {"-o", "out.mkv", "--sheet", "sheet.png"},
       ".out.mkv.",
       SIGTERM},
  };
  for (const Interrupted& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("qv_outputs");
    Write(dir / "s.avs", "TestClip(length=100000, width=320, height=240, pixel_type=\"YV12\")\n");
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.path().c_str()) != 0) _exit(120);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<char*> argv = {const_cast<char*>(kCommand), const_cast<char*>("s.avs")};
      for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(kCommand, argv.data());
      _exit(121);
    }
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
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    EXPECT_EQ(Others(dir.path(), {"s.avs"}), std::vector<std::string>{});
  }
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

}  // namespace
}  // namespace qv
