// End-to-end frames per second of the quadrivista command on each example script at
// 1920 x 1080, with one thread and with all cores, beside a plain copy of the same frames
// through the command: a script that only reads them back with RawSource. Each run renders
// kFrames frames to /dev/null as YUV4MPEG2. At the end every example's speed is given as a
// fraction of the copy's, from the same run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/bench_support.h"

extern char** environ;

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 1920, kHeight = 1080, kFrames = 60;
const char* const kExamples[] = {"album", "malbum", "popup", "albumpop", "demo"};

std::string SelfDirectory() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  return fs::path(path).parent_path().string();
}

const std::string& Command() {
  static const std::string path = SelfDirectory() + "/../quadrivista";
  return path;
}

const std::string& WorkDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/qv_command_bench_XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}

// Runs the command with args, its output thrown away; true when it exits with status 0.
bool RunCommand(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(Command().c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 01 /* O_WRONLY */, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 01, 0);
  pid_t pid;
  const int e = posix_spawn(&pid, Command().c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The example script made to render at 1920 x 1080: its `width = ` and `height = ` lines
// are the only ones changed.
std::string ScriptAt1080(const std::string& name) {
  const fs::path source =
      fs::path(__FILE__).parent_path().parent_path() / "examples" / (name + ".avs");
  std::ifstream in(source);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  s = std::regex_replace(s, std::regex("(^|\n)width = [0-9]+"),
                         "$1width = " + std::to_string(kWidth));
  s = std::regex_replace(s, std::regex("(^|\n)height = [0-9]+"),
                         "$1height = " + std::to_string(kHeight));
  const std::string path = WorkDir() + "/" + name + ".avs";
  std::ofstream(path) << s;
  return path;
}

// A script reading the example's frames back, rendered once to a raw file.
std::string CopyScript(const std::string& name, const std::string& script) {
  const std::string raw = WorkDir() + "/" + name + ".raw";
  if (!fs::exists(raw)) {
    RunCommand({script, "--end", std::to_string(kFrames - 1), "-o", raw, "--no-progress"});
  }
  const std::string path = WorkDir() + "/" + name + "_copy.avs";
  std::ofstream(path) << "RawSource(\"" << raw << "\", " << kWidth << ", " << kHeight
                      << ", \"YV12\", fps=25)\n";
  return path;
}

int Cores() {
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

void RunScript(benchmark::State& state, const std::string& name, bool copy, int threads) {
  std::string script = ScriptAt1080(name);
  if (copy) script = CopyScript(name, script);
  const std::vector<std::string> args = {script,
                                         "--end",
                                         std::to_string(kFrames - 1),
                                         "--threads",
                                         std::to_string(threads),
                                         "--no-progress",
                                         "--format",
                                         "y4m",
                                         "-o",
                                         "/dev/null"};
  for (auto _ : state) {
    if (!RunCommand(args)) {
      state.SkipWithError("the command failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.counters["fps"] =
      benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
}

// The console report, followed by each example's speed over the copy's.
class RatioReporter : public bench::TimingReporter {
 public:
  void Finalize() override {
    TimingReporter::Finalize();
    std::printf(
        "\nSpeed of each example as a fraction of a plain copy of its frames "
        "(same run, %dx%d, %d frames):\n",
        kWidth, kHeight, kFrames);
    for (const char* name : kExamples) {
      for (const std::string& threads : {std::string("1"), std::to_string(Cores())}) {
        const std::string key = std::string(name) + "/threads:" + threads;
        const double copy = Seconds("copy/" + key);
        const double run = Seconds("example/" + key);
        if (copy <= 0 || run <= 0) continue;
        std::printf("  %-9s threads %-3s %.2f of the copy's fps (%.1f fps against %.1f fps)\n",
                    name, threads.c_str(), copy / run, kFrames / run, kFrames / copy);
      }
    }
  }
};

void Register() {
  for (const char* name : kExamples) {
    for (int threads : {1, Cores()}) {
      const std::string suffix = std::string(name) + "/threads:" + std::to_string(threads);
      for (bool copy : {true, false}) {
        benchmark::RegisterBenchmark(
            ((copy ? "copy/" : "example/") + suffix).c_str(),
            [=](benchmark::State& s) { RunScript(s, name, copy, threads); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  const int status = qv::bench::Main<qv::RatioReporter>(argc, argv, qv::Register);
  std::error_code ec;
  std::filesystem::remove_all(qv::WorkDir(), ec);
  return status;
}
