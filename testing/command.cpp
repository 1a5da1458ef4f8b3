/*
 * Runs a child process with its three standard streams on pipes, and gives the tests their
 * temporary directories, example list and file reading. RunQuadrivista only fixes the program
 * path; RunProgram forks, writes the whole input, then polls output and error together until both
 * close or the deadline passes. Reaping comes last, because wait4 supplies the exit status, peak
 * memory and processor time in one call.
 */
#include "testing/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace qv::test {

CommandRun RunQuadrivista(const std::vector<std::string>& args, const CommandOptions& options) {
  return RunProgram(QV_BUILD_DIR "/quadrivista", args, options);
}

CommandRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const CommandOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) return {};
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The originals go once they are duplicated: a write end of its own input left open in the
    // child would keep it from ever seeing end of input.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      close(fd);
    }
    // Failures in the child leave through _exit, so the test's exit handlers do not run twice. The
    // caller sees them as status 120 (directory) or 121 (program not started).
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(120);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(program.c_str(), argv.data());
    _exit(121);
  }
  // The parent drops its copies of the child's ends; while it held the write ends, the reads below
  // would never reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // The input is small; write it all, then close. A command that stops reading early must
  // not kill the test.
  signal(SIGPIPE, SIG_IGN);
  if (!options.input.empty()) {
    const ssize_t w = write(in_pipe[1], options.input.data(), options.input.size());
    (void)w;
  }
  close(in_pipe[1]);

  CommandRun r;
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&r.out, &r.err};
  bool paused = false;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  char buf[65536];
  // Both streams are polled together, so a command that fills one pipe cannot stall while the
  // other is being waited for. A descriptor of -1 marks a closed stream.
  while (fds[0] >= 0 || fds[1] >= 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p[2];
    int n = 0;
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) p[n++] = {fds[i], POLLIN, 0};
    // The one-second limit brings a silent command back to the deadline check.
    if (poll(p, nfds_t(n), 1000) < 0) break;
    for (int k = 0; k < n; ++k) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int i = p[k].fd == fds[0] ? 0 : 1;
      size_t want = sizeof buf;
      // Reads are cut so that r.out lands exactly on a limit: with stop_after 100000 and 65536
      // bytes held, at most 34464 more are asked for.
      if (i == 0) {
        if (options.stop_after != SIZE_MAX)
          want = std::min(want, options.stop_after - r.out.size());
        if (!paused && options.pause_after != SIZE_MAX)
          want = std::min(want, options.pause_after - r.out.size());
      }
      const ssize_t got = read(fds[i], buf, want);
      if (got > 0) sinks[i]->append(buf, size_t(got));
      if (got <= 0 || (i == 0 && r.out.size() >= options.stop_after)) {
        close(fds[i]);
        fds[i] = -1;
        continue;
      }
      // The callback runs on this thread, so neither stream is drained until it returns.
      if (i == 0 && !paused && r.out.size() >= options.pause_after) {
        paused = true;
        if (options.at_pause) options.at_pause();
      }
    }
  }
  // Descriptors are still open here after a timeout or a failed poll.
  for (int fd : fds)
    if (fd >= 0) close(fd);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  r.wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  r.peak_kib = usage.ru_maxrss;
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  r.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  if (WIFEXITED(status)) {
    r.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signaled = true;
    // A run killed at the deadline by SIGKILL (9) reports 137.
    r.status = 128 + WTERMSIG(status);
  }
  return r;
}

TempDir::TempDir(const char* prefix) {
  std::string templ = std::string("/tmp/") + prefix + "_XXXXXX";
  // mkdtemp replaces the X's inside templ itself; on failure the path stays empty, which the
  // destructor checks before removing anything.
  path_ = mkdtemp(templ.data()) ? templ : std::string();
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> ExampleScripts() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(QV_SOURCE_DIR "/examples"))
    if (e.path().extension() == ".avs" && e.path().stem() != "holiday")
      out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string ReadWholeFile(const std::string& path) {
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  struct stat st {};
  // The size is only a hint for the allocation; the loop reads to end of file whatever it says.
  if (fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(size_t(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buf, size_t(got));
  }
  close(fd);
  return bytes;
}

}  // namespace qv::test
