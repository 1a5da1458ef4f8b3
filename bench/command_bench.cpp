// Whole runs of the quadrivista command as users run them, each beside what it is compared
// with in the same run: thread scaling of the examples at 1920 x 1080 (their sources draw every
// frame), a BlankClip pass-through, YUV4MPEG2 through a pipe read by cat against /dev/null and
// against ffmpeg, RawSource against ffmpeg's rawvideo reader, YUY2 against YV12 output, the demo
// at the default thread count through a pipe against /dev/null and against dd sending as many
// bytes, and --info against /bin/true. Every case runs in interleaved rounds (one run of each case
// per round) and its median is reported, with the load of the machine beside it: the machine may be
// shared. Beside each time stands the processor time it took (user and system, of every thread):
// on a shared machine it shows what more threads cost in themselves, whatever share of the
// cores the run got. Beside the speed-ups stands the ceiling that memory sets on this machine in
// the same run: N threads of this process each filling a 1920 x 1080 YV12 frame and copying it
// to another, frame after frame, and the same work done by as many processes at once (what
// threads lose to sharing one process, the work aside). QV_BENCH_FRAMES (default 1000) sets the frames per run,
// QV_BENCH_ROUNDS (default 5) the rounds. Beside each example at the default thread count stands
// the same work done by as many processes as there are cores at once, each rendering its own slice
// of the frames (--start/--end) with --threads 1: the same frames and memory traffic, nothing
// shared. The home album to .mp4 stands beside ffmpeg encoding its frames and sound (a y4m and
// a WAVE the command wrote) with the same settings. Cold starts: one frame of a phone's 100 s
// of 1080p H.264 to PNG beside ffmpeg (-ss for the frame in the middle), the same of ten of it
// joined (30000 frames), and --info of both beside ffprobe. The demo and the album example at
// each thread count and the default, through a pipe read by cat beside cat sending a file of the
// same bytes (their own YUV4MPEG2) through a pipe, and to .mp4 beside ffmpeg encoding their
// frames and sound with the same settings and thread count. QV_BENCH_CASES (a regular
// expression: "cold", "home album", "^demo") runs only the cases whose names it finds.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "testing/bench_commands.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

using bench::EnvInt;
using bench::SelfDirectory;

const int kFrames = EnvInt("QV_BENCH_FRAMES", 1000);
const int kRounds = EnvInt("QV_BENCH_ROUNDS", 5);
const int kCores = int(std::max(1u, std::thread::hardware_concurrency()));
// Frames of the examples' YUV4MPEG2 files (150 MiB at most each, for a machine's /tmp), which
// cat sends through a pipe as often as kFrames takes, and of their .mp4 encodes.
const int kPipeFrames = std::min(kFrames, 50);
const int kPipeLoops = (kFrames + kPipeFrames - 1) / kPipeFrames;
const int kMp4Frames = kPipeFrames;
// Frames of the raw files, read over and over for kFrames frames.
const int kRawFrames = std::min(kFrames, 250);
const int kRawLoops = (kFrames + kRawFrames - 1) / kRawFrames;

const std::string& Command() {
  static const std::string path = fs::canonical(SelfDirectory() + "/../quadrivista").string();
  return path;
}

const std::string& WorkDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/qv_command_bench_XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  double one = 0;
  f >> one;
  char text[32];
  std::snprintf(text, sizeof text, "load %.1f", one);
  return text;
}

// Seconds of processor time, user and system, of this process's threads (who = RUSAGE_SELF)
// or of the children it has waited for (RUSAGE_CHILDREN).
double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Seconds of wall time of a shell command line; negative when it fails.
double Time(const std::string& line) {
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system(("exec >/dev/null 2>&1; " + line).c_str());
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

// A 1920 x 1080 YV12 frame's bytes.
constexpr size_t kBytes = size_t(1920) * 1080 * 3 / 2;

// Seconds for `threads` threads of this process to fill and copy `frames` 1920 x 1080 YV12
// frames between them, each thread with its own two frames, touched before the clock starts.
double FillAndCopy(int threads, int frames) {
  std::vector<std::vector<unsigned char>> from(threads), to(threads);
  for (int i = 0; i < threads; ++i) {
    from[i].assign(kBytes, 1);
    to[i].assign(kBytes, 2);
  }
  std::atomic<int> next{0};
  auto work = [&](int i) {
    for (int n; (n = next.fetch_add(1, std::memory_order_relaxed)) < frames;) {
      std::memset(from[i].data(), n & 0xFF, kBytes);
      std::memcpy(to[i].data(), from[i].data(), kBytes);
    }
  };
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back(work, i);
  work(0);
  for (std::thread& t : pool) t.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  volatile unsigned char sink = to[0][kBytes - 1];  // the copies are used
  (void)sink;
  return s;
}

// The same work done by as many processes, each its share of the frames with its own two
// frames, touched before the clock starts: what the threads lose to sharing a process (its
// memory map, the scheduler's view of it) shows beside FillAndCopy's time.
double FillAndCopyProcesses(int processes, int frames) {
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) return -1;
  std::vector<pid_t> pids;
  for (int i = 0; i < processes; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      close(go[1]);
      std::vector<unsigned char> from(kBytes, 1), to(kBytes, 2);
      char c = 1;
      if (write(ready[1], &c, 1) != 1) _exit(2);
      if (read(go[0], &c, 1) != 0) _exit(2);  // the end of the pipe: go
      const int share = int(int64_t(frames) * (i + 1) / processes - int64_t(frames) * i / processes);
      for (int n = 0; n < share; ++n) {
        std::memset(from.data(), n & 0xFF, kBytes);
        std::memcpy(to.data(), from.data(), kBytes);
      }
      volatile unsigned char sink = to[kBytes - 1];  // the copies are used
      (void)sink;
      _exit(0);
    }
    if (pid > 0) pids.push_back(pid);
  }
  close(ready[1]);
  close(go[0]);
  char c;
  for (size_t i = 0; i < pids.size(); ++i) {
    if (read(ready[0], &c, 1) != 1) break;
  }
  const auto start = std::chrono::steady_clock::now();
  close(go[1]);
  bool ok = int(pids.size()) == processes;
  for (const pid_t pid : pids) {
    int status = 0;
    ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(ready[0]);
  return ok ? s : -1;
}

std::string Q(const std::string& s) {
  return "'" + s + "'";
}

std::string Write(const std::string& name, const std::string& text) {
  const std::string path = WorkDir() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// The example script at 1920 x 1080 and kFrames frames: its `width = `, `height = ` and
// `frames = ` lines are the only ones changed.
std::string Example(const std::string& name) {
  std::ifstream in(fs::path(QV_SOURCE_DIR) / "examples" / (name + ".avs"));
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  s = std::regex_replace(s, std::regex("(^|\n)width = [0-9]+"), "$1width = 1920");
  s = std::regex_replace(s, std::regex("(^|\n)height = [0-9]+"), "$1height = 1080");
  s = std::regex_replace(s, std::regex("(^|\n)frames = [0-9]+"),
                         "$1frames = " + std::to_string(kFrames));
  return Write(name + ".avs", s);
}

// kRawFrames frames of ffmpeg's test picture in a raw file, and a script reading it kRawLoops
// times over (rendered to frame kFrames - 1).
struct Raw {
  std::string file, script, pix_fmt;
};
Raw MakeRaw(const char* pixel_type, const char* pix_fmt) {
  Raw r;
  r.pix_fmt = pix_fmt;
  r.file = WorkDir() + "/" + pixel_type + ".raw";
  Time("ffmpeg -v error -f lavfi -i testsrc2=s=1920x1080:r=25 -frames:v " +
       std::to_string(kRawFrames) + " -pix_fmt " + pix_fmt + " -f rawvideo -y " + Q(r.file));
  std::string s = "r = RawSource(\"" + r.file + "\", 1920, 1080, \"" + pixel_type + "\")\nr";
  for (int i = 1; i < kRawLoops; ++i) s += " + r";
  r.script = Write(std::string(pixel_type) + "_raw.avs", s + "\n");
  return r;
}

// What users run: examples/home-album.avs at 1920 x 1080 on media made as a phone and a camera
// make them (12, 3 and 8 megapixel JPEG photos, a PNG, 1080p H.264 clips at 29.97 fps with
// 44.1 kHz sound and at 25 fps stored rotated with mono 48 kHz sound, a WAVE music bed), in
// WorkDir()/media beside the script, whose paths are relative to it.
struct Home {
  std::string script, frames;
};
Home MakeHomeAlbum() {
  const std::string media = WorkDir() + "/media/";
  fs::create_directories(media);
  const std::string ff = "ffmpeg -nostdin -v error -y ";
  Time(ff + "-f lavfi -i testsrc2=size=4000x3000 -frames:v 1 " + Q(media + "beach.jpg"));
  Time(ff + "-f lavfi -i mandelbrot=size=1536x2048 -frames:v 1 " + Q(media + "tower.jpg"));
  Time(ff + "-f lavfi -i smptehdbars=size=3840x2160 -frames:v 1 " + Q(media + "bars.jpg"));
  Time(ff + "-f lavfi -i life=size=300x300:mold=10:ratio=0.4:seed=7 -frames:v 1 " +
       Q(media + "garden.png"));
  Time(ff + "-f lavfi -i testsrc=size=1920x1080:rate=30000/1001 -f lavfi -i " +
       "sine=frequency=330:sample_rate=44100 -ac 2 -t 6 -c:v libx264 -preset ultrafast " +
       "-pix_fmt yuv420p -c:a aac " + Q(media + "phone1.mp4"));
  Time(ff + "-f lavfi -i rgbtestsrc=size=1920x1080:rate=25 -f lavfi -i " +
       "sine=frequency=550:sample_rate=48000 -t 6 -c:v libx264 -preset ultrafast " +
       "-pix_fmt yuv420p -c:a aac -metadata:s:v rotate=90 " + Q(media + "phone2.mov"));
  Time(ff + "-f lavfi -i sine=frequency=220:sample_rate=44100:duration=10 -ac 2 " + "-c:a aac " +
       Q(media + "music.m4a"));
  std::ifstream in(fs::path(QV_SOURCE_DIR) / "examples" / "home-album.avs");
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  s = std::regex_replace(s, std::regex("(^|\n)global width = [0-9]+"), "$1global width = 1920");
  s = std::regex_replace(s, std::regex("(^|\n)global height = [0-9]+"), "$1global height = 1080");
  Home h;
  h.script = Write("home-album.avs", s);
  return h;
}

// A phone's recording: 100 s of 1080p H.264 at 30 fps (3000 frames, 16 Mbit/s) with stereo
// AAC, and ten of it joined into one file (30000 frames, by the concat demuxer, -c copy). Kept
// in /tmp/qv_command_bench_files for the next run.
struct ColdFiles {
  std::string frames3000, frames30000;
};
ColdFiles MakeColdFiles() {
  const std::string dir = "/tmp/qv_command_bench_files";
  fs::create_directories(dir);
  ColdFiles f{dir + "/phone-3000.mp4", dir + "/phone-30000.mp4"};
  const std::string ff = "ffmpeg -nostdin -v error -y ";
  if (!fs::exists(f.frames3000)) {
    Time(ff + "-f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i " +
         "sine=frequency=440:sample_rate=48000 -ac 2 -t 100 -c:v libx264 -preset ultrafast " +
         "-g 30 -pix_fmt yuv420p -c:a aac " + Q(f.frames3000 + ".part.mp4") + " && mv " +
         Q(f.frames3000 + ".part.mp4") + " " + Q(f.frames3000));
  }
  if (!fs::exists(f.frames30000)) {
    std::string list;
    for (int i = 0; i < 10; ++i) list += "file '" + f.frames3000 + "'\n";
    const std::string listed = Write("ten.txt", list);
    Time(ff + "-f concat -safe 0 -i " + Q(listed) + " -c copy " + Q(f.frames30000 + ".part.mp4") +
         " && mv " + Q(f.frames30000 + ".part.mp4") + " " + Q(f.frames30000));
  }
  return f;
}

std::string FfmpegRaw(const Raw& r) {
  return "ffmpeg -v error -stream_loop " + std::to_string(kRawLoops - 1) +
         " -f rawvideo -pix_fmt " + r.pix_fmt + " -s 1920x1080 -r 25 -i " + Q(r.file) +
         " -frames:v " + std::to_string(kFrames) + " -f yuv4mpegpipe -y";
}

// A shell line running kCores processes of `command` at once, each rendering its own slice of the
// `frames` frames with one thread to /dev/null, and waiting for all of them; it fails when one
// does.
std::string SliceProcesses(const std::string& command, int frames) {
  std::string line = "pids=''; ";
  for (int i = 0; i < kCores; ++i) {
    const int first = int(int64_t(frames) * i / kCores);
    const int last = int(int64_t(frames) * (i + 1) / kCores) - 1;
    if (last < first) continue;
    line += command + " --threads 1 --start " + std::to_string(first) + " --end " +
            std::to_string(last) + " --format y4m -o /dev/null & pids=\"$pids $!\"; ";
  }
  return line + "s=0; for p in $pids; do wait $p || s=1; done; exit $s";
}

// The name of an example's case at a thread count: "demo threads 4", or "demo default threads"
// for 0, as the /dev/null cases are named.
std::string ThreadsName(const std::string& example, int threads) {
  return threads > 0 ? example + " threads " + std::to_string(threads)
                     : example + " default threads";
}

struct Case {
  std::string name, line;
  int frames;                   // for fps; 0: none
  std::function<double()> run;  // timed in this process instead of a command line
  std::vector<double> times, cpu;
  std::vector<std::string> loads;
  static double Median(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t.empty() ? -1 : t[t.size() / 2];
  }
  double Median() const { return Median(times); }
};

}  // namespace
}  // namespace qv

int main() {
  using namespace qv;
  std::vector<Case> cases;
  auto add = [&](const std::string& name, const std::string& line, int frames) {
    cases.push_back({name, line, frames, nullptr, {}, {}, {}});
  };
  // QV_BENCH_CASES: a regular expression; only the cases whose names it finds run.
  const char* only = std::getenv("QV_BENCH_CASES");
  const std::regex wanted(only && *only ? only : ".");
  auto wants = [&](const std::string& name) { return std::regex_search(name, wanted); };
  const std::string cmd = Q(Command()) + " --no-progress ";
  std::vector<int> threads = {1, 2, 4, 8};
  if (kCores > 8) threads.push_back(kCores);
  std::vector<int> threads_and_default = threads;  // 0: the default, all cores
  threads_and_default.push_back(0);
  for (int t : threads) {
    cases.push_back({"fill+copy threads " + std::to_string(t),
                     "",
                     kFrames,
                     [t] { return FillAndCopy(t, kFrames); },
                     {},
                     {},
                     {}});
  }
  cases.push_back({"fill+copy processes " + std::to_string(kCores),
                   "",
                   kFrames,
                   [] { return FillAndCopyProcesses(kCores, kFrames); },
                   {},
                   {},
                   {}});
  for (const char* name : {"album", "malbum", "popup", "demo"}) {
    const std::string script = Example(name);
    for (int t : threads) {
      add(std::string(name) + " threads " + std::to_string(t),
          cmd + Q(script) + " --threads " + std::to_string(t) + " --format y4m -o /dev/null",
          kFrames);
    }
    add(std::string(name) + " default threads", cmd + Q(script) + " --format y4m -o /dev/null",
        kFrames);
    add(std::string(name) + " slice processes", SliceProcesses(cmd + Q(script), kFrames), kFrames);
  }
  const std::string blank =
      Write("blank.avs", "BlankClip(length=" + std::to_string(20 * kFrames) +
                             ", width=1920, height=1080, pixel_type=\"YV12\")\n");
  for (int t : {1, kCores}) {
    add("BlankClip pass-through threads " + std::to_string(t),
        cmd + Q(blank) + " --threads " + std::to_string(t), 20 * kFrames);
  }
  const bool raw = wants("RawSource") || wants("rawvideo");
  const Raw yv12 = raw ? MakeRaw("YV12", "yuv420p") : Raw{},
            yuy2 = raw ? MakeRaw("YUY2", "yuyv422") : Raw{};
  const std::string raw_end = " --end " + std::to_string(kFrames - 1);
  add("RawSource YV12 -> y4m /dev/null",
      cmd + Q(yv12.script) + raw_end + " --format y4m -o /dev/null", kFrames);
  add("ffmpeg rawvideo -> y4m /dev/null", FfmpegRaw(yv12) + " /dev/null", kFrames);
  add("RawSource YV12 -> y4m | cat", cmd + Q(yv12.script) + raw_end + " -o - | cat >/dev/null",
      kFrames);
  add("ffmpeg rawvideo -> y4m | cat", FfmpegRaw(yv12) + " - | cat >/dev/null", kFrames);
  add("RawSource YUY2 -> y4m /dev/null",
      cmd + Q(yuy2.script) + raw_end + " --format y4m -o /dev/null", kFrames);
  add("RawSource YUY2 -> y4m | cat", cmd + Q(yuy2.script) + raw_end + " -o - | cat >/dev/null",
      kFrames);
  // What users run: an example at 1080p and the default thread count, its YUV4MPEG2 through a
  // pipe against /dev/null, beside dd sending the same bytes through the same pipe.
  const std::string demo = Example("demo");
  add("demo -> y4m /dev/null", cmd + Q(demo) + " -o /dev/null --format y4m", kFrames);
  add("demo -> y4m | cat", cmd + Q(demo) + " -o - | cat >/dev/null", kFrames);
  add("dd of the same bytes | cat",
      "dd if=/dev/zero bs=" + std::to_string(6 + 1920 * 1080 * 3 / 2) +
          " count=" + std::to_string(kFrames) + " 2>/dev/null | cat >/dev/null",
      kFrames);
  // Each example at each thread count through a pipe read by cat, beside cat sending a file of
  // the same bytes (the example's own YUV4MPEG2, kPipeFrames frames of it sent as often as
  // kFrames takes) through a pipe; and its first kMp4Frames frames to an H.264 .mp4 (the
  // command's defaults), beside ffmpeg encoding the same frames and sound (a y4m and a WAVE the
  // command wrote) with the same settings and thread count.
  for (const char* name : {"demo", "album"}) {
    const std::string n = name, script = Example(name);
    const std::string y4m = WorkDir() + "/" + n + ".y4m", wav = WorkDir() + "/" + n + ".wav";
    std::vector<Case> outputs;
    auto output = [&](const std::string& case_name, const std::string& line, int frames) {
      if (wants(case_name)) outputs.push_back({case_name, line, frames, nullptr, {}, {}, {}});
    };
    std::string files;
    for (int i = 0; i < kPipeLoops; ++i) files += " " + Q(y4m);
    output(n + ": cat of its y4m | cat", "cat" + files + " | cat >/dev/null", kFrames);
    for (int t : threads_and_default) {
      const std::string ts = std::to_string(t), m = ThreadsName(n, t);
      const std::string option = t > 0 ? " --threads " + ts : "",
                        ff = t > 0 ? " -threads " + ts : "";
      output(m + " | cat", cmd + Q(script) + option + " -o - | cat >/dev/null", kFrames);
      output(m + " -> mp4",
             cmd + Q(script) + option + " --end " + std::to_string(kMp4Frames - 1) + " -y -o " +
                 Q(WorkDir() + "/" + n + ".mp4"),
             kMp4Frames);
      output(m + ": ffmpeg y4m+wav -> mp4",
             "ffmpeg -nostdin -v error -y" + ff + " -i " + Q(y4m) + " -i " + Q(wav) +
                 " -frames:v " + std::to_string(kMp4Frames) + " -t " +
                 std::to_string(kMp4Frames / 25.0) + " -c:v libx264 -crf 20 -preset medium " +
                 "-pix_fmt yuv420p -c:a aac" + ff + " " + Q(WorkDir() + "/" + n + "-ff.mp4"),
             kMp4Frames);
    }
    if (outputs.empty()) continue;
    Time(cmd + Q(script) + " --end " + std::to_string(kPipeFrames - 1) + " -y -o " + Q(y4m) +
         " --audio " + Q(wav));
    cases.insert(cases.end(), outputs.begin(), outputs.end());
  }
  // The home album as users render it: at the default thread count, to YUV4MPEG2 and to an
  // H.264 .mp4 (the command's defaults), beside ffmpeg encoding the album's own YUV4MPEG2 with
  // the same encoder settings: the encode alone.
  // The reference has the album's sound too, as a WAVE file written beside the frames.
  if (wants("home album")) {
    const Home home = MakeHomeAlbum();
    const std::string home_y4m = WorkDir() + "/home-album.y4m";
    const std::string home_wav = WorkDir() + "/home-album.wav";
    Time(cmd + Q(home.script) + " -o " + Q(home_y4m) + " --audio " + Q(home_wav));
    const int home_frames = int(fs::file_size(home_y4m) / (6 + 1920 * 1080 * 3 / 2));
    add("home album 1080p -> y4m /dev/null", cmd + Q(home.script) + " --format y4m -o /dev/null",
        home_frames);
    add("home album 1080p -> mp4", cmd + Q(home.script) + " -y -o " + Q(WorkDir() + "/home.mp4"),
        home_frames);
    add("home album: ffmpeg y4m+wav -> mp4 (libx264 crf 20 medium, aac)",
        "ffmpeg -nostdin -v error -y -i " + Q(home_y4m) + " -i " + Q(home_wav) +
            " -c:v libx264 -crf 20 -preset medium -pix_fmt yuv420p -c:a aac " +
            Q(WorkDir() + "/home-ff.mp4"),
        home_frames);
  }
  const std::string info = Write("info.avs", "BlankClip()\n");
  std::string infos, trues;
  for (int i = 0; i < 20; ++i) {
    infos += cmd + "--info " + Q(info) + " && ";
    trues += "/bin/true && ";
  }
  add("--info x20", infos + "true", 0);
  add("/bin/true x20", trues + "true", 0);

  // Cold starts: one frame of a phone's 100 s of 1080p H.264 to PNG, near the start and in
  // the middle (reached from its key frame), beside ffmpeg doing the same (-ss seeks to the
  // key frame before and decodes on to the frame), and --info of it and of ten of it joined
  // (30000 frames) beside ffprobe reading the container's frame count and counting packets.
  if (wants("cold")) {
    const ColdFiles cold = MakeColdFiles();
    const std::string one = Write("cold.avs", "FFmpegSource(\"" + cold.frames3000 + "\")\n");
    const std::string ten = Write("cold10.avs", "FFmpegSource(\"" + cold.frames30000 + "\")\n");
    const std::string png = Q(WorkDir() + "/cold%d.png");
    const std::string ff = "ffmpeg -nostdin -v error -y ";
    add("cold: frame 0 -> png", cmd + Q(one) + " --end 0 -y --png " + png, 0);
    add("cold: ffmpeg frame 0 -> png",
        ff + "-i " + Q(cold.frames3000) + " -frames:v 1 " + Q(WorkDir() + "/cold-ff0.png"), 0);
    add("cold: frame 1500 -> png", cmd + Q(one) + " --start 1500 --end 1500 -y --png " + png, 0);
    add("cold: ffmpeg -ss 50 frame 1500 -> png",
        ff + "-ss 50 -i " + Q(cold.frames3000) + " -frames:v 1 " +
            Q(WorkDir() + "/cold-ff1500.png"),
        0);
    // The same of the 30000 frames: the index is ten times longer, the frames as far to reach.
    add("cold: frame 0 of 30000 -> png", cmd + Q(ten) + " --end 0 -y --png " + png, 0);
    add("cold: ffmpeg frame 0 of 30000 -> png",
        ff + "-i " + Q(cold.frames30000) + " -frames:v 1 " + Q(WorkDir() + "/cold-ff0.png"), 0);
    add("cold: frame 15000 of 30000 -> png",
        cmd + Q(ten) + " --start 15000 --end 15000 -y --png " + png, 0);
    add("cold: ffmpeg -ss 500 frame 15000 of 30000 -> png",
        ff + "-ss 500 -i " + Q(cold.frames30000) + " -frames:v 1 " +
            Q(WorkDir() + "/cold-ff15000.png"),
        0);
    for (const auto& [name, script, file] :
         {std::tuple{"3000", one, cold.frames3000}, std::tuple{"30000", ten, cold.frames30000}}) {
      add(std::string("cold: --info ") + name + " frames", cmd + "--info " + Q(script), 0);
      add(std::string("cold: ffprobe ") + name + " frames",
          "ffprobe -v error -select_streams v -show_streams " + Q(file), 0);
      add(std::string("cold: ffprobe -count_packets ") + name + " frames",
          "ffprobe -v error -count_packets -show_streams " + Q(file), 0);
    }
  }
  cases.erase(
      std::remove_if(cases.begin(), cases.end(), [&](const Case& c) { return !wants(c.name); }),
      cases.end());

  for (int round = 0; round < kRounds; ++round) {
    for (Case& c : cases) {
      c.loads.push_back(LoadAverage());
      // This process's threads and the children it waited for (a command, or processes
      // doing the work of threads).
      const double cpu = CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN);
      c.times.push_back(c.run ? c.run() : Time(c.line));
      c.cpu.push_back(CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN) - cpu);
    }
  }

  std::map<std::string, double> median, cpu_median;
  std::printf("%d frames a run (BlankClip %d), median of %d interleaved rounds, %d cores\n",
              kFrames, 20 * kFrames, kRounds, kCores);
  for (const Case& c : cases) {
    const double m = c.Median();
    median[c.name] = m;
    cpu_median[c.name] = Case::Median(c.cpu);
    std::string loads;
    for (const std::string& l : c.loads) loads += (loads.empty() ? "" : ", ") + l.substr(5);
    const double cpu = Case::Median(c.cpu);
    if (c.frames > 0 && m > 0) {
      std::printf("  %-40s %8.3f s  %9.1f fps  cpu %7.3f s   (load %s)\n", c.name.c_str(), m,
                  c.frames / m, cpu, loads.c_str());
    } else {
      std::printf("  %-40s %8.3f s                cpu %7.3f s   (load %s)\n", c.name.c_str(), m,
                  cpu, loads.c_str());
    }
  }
  auto ratio = [&](const std::string& a, const std::string& b) {
    return median[a] > 0 && median[b] > 0 ? median[a] / median[b] : -1;
  };
  auto speedup = [&](const std::string& name, int t) {
    return ratio(name + " threads 1", name + " threads " + std::to_string(t));
  };
  std::printf("\nSpeed-up over one thread (in brackets: of the fill+copy ceiling's):\n");
  for (const char* name : {"fill+copy", "album", "malbum", "popup", "demo"}) {
    std::printf("  %-9s", name);
    for (int t : threads) {
      const double s = speedup(name, t), ceiling = speedup("fill+copy", t);
      if (std::string(name) == "fill+copy" || t == 1) {
        std::printf("  %2d: %5.2fx       ", t, s);
      } else {
        std::printf("  %2d: %5.2fx (%3.0f%%)", t, s, ceiling > 0 ? 100 * s / ceiling : 0.0);
      }
    }
    std::printf("\n");
  }
  std::printf(
      "\nProcessor time over one thread's, for the same frames (1.00x: threads cost "
      "nothing in themselves):\n");
  for (const char* name : {"fill+copy", "album", "malbum", "popup", "demo"}) {
    std::printf("  %-9s", name);
    for (int t : threads) {
      const std::string one = std::string(name) + " threads 1";
      const std::string many = std::string(name) + " threads " + std::to_string(t);
      const double r = cpu_median[one] > 0 ? cpu_median[many] / cpu_median[one] : -1;
      std::printf("  %2d: %5.2fx       ", t, r);
    }
    std::printf("\n");
  }
  std::printf(
      "\nDefault thread count against %d processes each rendering a slice with --threads 1, "
      "at once (goal <= 1.0x):\n",
      kCores);
  for (const char* name : {"album", "malbum", "popup", "demo"}) {
    const std::string n = name;
    std::printf("  %-9s default %7.3f s   slices %7.3f s   threads / processes %5.2fx\n", name,
                median[n + " default threads"], median[n + " slice processes"],
                ratio(n + " default threads", n + " slice processes"));
  }
  const std::string cores = std::to_string(kCores);
  std::printf("  fill+copy %s threads %7.3f s   %s processes %7.3f s   threads / processes %5.2fx\n",
              cores.c_str(), median["fill+copy threads " + cores], cores.c_str(),
              median["fill+copy processes " + cores],
              ratio("fill+copy threads " + cores, "fill+copy processes " + cores));
  std::printf("  BlankClip pass-through: %s threads take %.2fx the time of one\n", cores.c_str(),
              ratio("BlankClip pass-through threads " + cores, "BlankClip pass-through threads 1"));
  std::printf("\nRatios of times (lower is better):\n");
  std::printf("  y4m | cat / y4m to /dev/null:            %.2f (goal <= 1.2)\n",
              ratio("RawSource YV12 -> y4m | cat", "RawSource YV12 -> y4m /dev/null"));
  std::printf("  y4m | cat / ffmpeg's y4m | cat:          %.2f (goal < 1)\n",
              ratio("RawSource YV12 -> y4m | cat", "ffmpeg rawvideo -> y4m | cat"));
  std::printf("  RawSource -> y4m / ffmpeg's:             %.2f (goal <= 1)\n",
              ratio("RawSource YV12 -> y4m /dev/null", "ffmpeg rawvideo -> y4m /dev/null"));
  std::printf("  YUY2 -> y4m / YV12 -> y4m, /dev/null:    %.2f (goal <= 2)\n",
              ratio("RawSource YUY2 -> y4m /dev/null", "RawSource YV12 -> y4m /dev/null"));
  std::printf("  YUY2 -> y4m / YV12 -> y4m, | cat:        %.2f\n",
              ratio("RawSource YUY2 -> y4m | cat", "RawSource YV12 -> y4m | cat"));
  std::printf("  demo y4m | cat / demo y4m /dev/null:     %.2f (goal <= 1.2)\n",
              ratio("demo -> y4m | cat", "demo -> y4m /dev/null"));
  std::printf("  dd | cat / demo y4m | cat:               %.2f\n",
              ratio("dd of the same bytes | cat", "demo -> y4m | cat"));
  for (const char* name : {"demo", "album"}) {
    const std::string n = name, cat = n + ": cat of its y4m | cat";
    std::printf(
        "  %s by threads (0: the default): to /dev/null / cat of its y4m | cat, | cat / cat "
        "of its y4m | cat, .mp4 / ffmpeg's:\n",
        name);
    for (int t : threads_and_default) {
      const std::string m = ThreadsName(n, t);
      std::printf("    %2d: %5.2f  %5.2f  %5.2f\n", t, ratio(m, cat), ratio(m + " | cat", cat),
                  ratio(m + " -> mp4", m + ": ffmpeg y4m+wav -> mp4"));
    }
  }
  std::printf("  home album -> mp4 / ffmpeg encoding its y4m and wav:  %.2f (goal <= 1.05)\n",
              ratio("home album 1080p -> mp4",
                    "home album: ffmpeg y4m+wav -> mp4 (libx264 crf 20 medium, aac)"));
  std::printf("  cold frame 0 -> png / ffmpeg's:           %.2f\n",
              ratio("cold: frame 0 -> png", "cold: ffmpeg frame 0 -> png"));
  std::printf("  cold frame 1500 -> png / ffmpeg -ss:      %.2f (goal <= 1.1)\n",
              ratio("cold: frame 1500 -> png", "cold: ffmpeg -ss 50 frame 1500 -> png"));
  std::printf("  of 30000 frames: frame 0 / ffmpeg's %.2f, frame 15000 / ffmpeg -ss %.2f\n",
              ratio("cold: frame 0 of 30000 -> png", "cold: ffmpeg frame 0 of 30000 -> png"),
              ratio("cold: frame 15000 of 30000 -> png",
                    "cold: ffmpeg -ss 500 frame 15000 of 30000 -> png"));
  for (const char* n : {"3000", "30000"}) {
    const std::string ours = std::string("cold: --info ") + n + " frames";
    std::printf(
        "  --info of %5s frames / ffprobe's frame count %.2f, / ffprobe -count_packets %.2f"
        " (goal <= 1.2)\n",
        n, ratio(ours, std::string("cold: ffprobe ") + n + " frames"),
        ratio(ours, std::string("cold: ffprobe -count_packets ") + n + " frames"));
  }
  std::printf("  --info: %.1f ms a run, /bin/true %.1f ms (goal <= 10 ms)\n",
              median["--info x20"] / 20 * 1000, median["/bin/true x20"] / 20 * 1000);
  std::error_code ec;
  fs::remove_all(WorkDir(), ec);
  return 0;
}
