/*
 * Runs the script, publishes the outcome under a rising version, and runs it again when a file it
 * read gets a new stamp. A directory notice or a timed look leads to CheckForChange, which lets
 * the files settle and calls RunScript; that stores a clip or a failure and wakes whoever waits on
 * the version. Runs go one at a time under run_mutex_, while mutex_ guards the published state, so
 * the page can be answered during a run. Gate stands apart from this: it hands out rendering slots
 * and turns away requests below their view's floor.
 */
#include "host/serve/preview.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "host/core/errors.h"
#include "host/core/info.h"
#include "host/script/script.h"

namespace qv::host::serve {
namespace {

// The --info text with the colour's lines in one, so that it fits beside the picture:
// "colour: Rec709 limited bt709" (the primaries, then the transfer where it differs).
std::string PreviewInfo(const std::string& info) {
  std::string out, matrix, range, primaries, transfer;
  size_t at = 0;
  while (at < info.size()) {
    size_t end = info.find('\n', at);
    if (end == std::string::npos) end = info.size();
    const std::string line = info.substr(at, end - at);
    at = end + 1;
    auto value = [&](const char* name, std::string* into) {
      const std::string key = std::string(name) + ": ";
      if (line.compare(0, key.size(), key) != 0) return false;
      *into = line.substr(key.size());
      return true;
    };
    std::string ignored;
    if (value("matrix", &matrix) || value("range", &range) || value("primaries", &primaries) ||
        value("chroma_location", &ignored)) {
      continue;
    }
    // The joined line is written when the transfer line is met, so matrix, range and primaries
    // have to stand above it in info to be part of it.
    if (value("transfer", &transfer)) {
      out += "colour: " + matrix + " " + range + " " + primaries +
             (transfer == primaries ? "" : "/" + transfer) + "\n";
      continue;
    }
    out += line + "\n";
  }
  return out;
}

// Line `line` (from 1) of the file, without its line break; empty when there is none.
std::string LineOf(const std::string& path, int line) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  for (int i = 0; i < line && std::getline(in, text); ++i) {
  }
  // A last line without a line break sets only eofbit and is still returned; failbit means the
  // file did not open or has fewer lines.
  if (!in) return "";
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

}  // namespace

Preview::Preview(ClipMaker make, std::string script, std::function<void(const std::string&)> report,
                 int settle_ms)
    : make_(std::move(make)),
      script_(std::move(script)),
      report_(std::move(report)),
      settle_ms_(settle_ms) {
  if (Look(script_).size < 0) {
    throw IoError("cannot read script '" + script_ + "': " + std::strerror(errno));
  }
  std::random_device random;
  id_ = std::to_string(random()) + std::to_string(random());
  // The descriptor has to exist before RunScript, which adds the directory watches to it. If there
  // is none, notices_ stays -1 and WaitForChange falls back to timed looks.
  watched_ = {script_};
  notices_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  std::lock_guard<std::mutex> run(run_mutex_);
  // This first run calls report_ from inside the constructor. A script that fails does not throw
  // here: it is kept as the failure of version 1.
  RunScript();
}

// A file that cannot be looked at keeps the default stamp of -1, so vanishing and coming back both
// count as changes. The inode tells apart a file renamed into place with the same time and size.
Preview::Stamp Preview::Look(const std::string& path) {
  struct stat st;
  Stamp s;
  if (stat(path.c_str(), &st) != 0) return s;
  s.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.size = st.st_size;
  s.inode = st.st_ino;
  return s;
}

Preview::~Preview() {
  if (notices_ >= 0) close(notices_);
}

// The directories of the files, watched for files closed, renamed, made, removed or changed
// in them (a file renamed over the old one is a new file: its directory is what stays).
void Preview::NoticeDirectories(const std::vector<std::string>& paths) {
  if (notices_ < 0) return;
  std::lock_guard<std::mutex> lock(notice_mutex_);
  for (const std::string& path : paths) {
    const std::string dir = std::filesystem::path(path).parent_path().string();
    bool known = false;
    for (const auto& [wd, d] : notice_dirs_) known = known || d == dir;
    // Watches are kept from run to run, at most 256. A directory left out, or whose watch failed,
    // gives no notices, so changes there are found by the look that follows a timeout in
    // WaitForChange.
    if (known || notice_dirs_.size() >= 256) continue;
    const int wd = inotify_add_watch(
        notices_, dir.empty() ? "." : dir.c_str(),
        IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_ONLYDIR);
    if (wd >= 0) notice_dirs_[wd] = dir;
  }
}

bool Preview::WaitForChange(std::chrono::milliseconds timeout) {
  if (notices_ < 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (changed_.wait_for(lock, timeout, [&] { return closed_; })) return false;
    lock.unlock();
    return CheckForChange();
  }
  pollfd p{notices_, POLLIN, 0};
  if (::poll(&p, 1, int(timeout.count())) <= 0) return CheckForChange();  // a look anyway
  // Taken before notice_mutex_, so that mutex_ is not locked while it is held.
  const std::vector<std::string> paths = Watched();
  bool touched = false, complete = false;
  std::unique_lock<std::mutex> notice_lock(notice_mutex_);
  alignas(inotify_event) char buffer[16384];
  // The descriptor does not block, so read fails once the queue is empty and the loop ends.
  // Draining it keeps old events from waking the next poll.
  for (ssize_t n; (n = read(notices_, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(at);
      // Events vary in length: the name's len bytes follow the fixed part.
      at += sizeof(inotify_event) + e->len;
      const auto dir = notice_dirs_.find(e->wd);
      // An event without a name is about the directory itself, not a file in it.
      if (dir == notice_dirs_.end() || e->len == 0) continue;
      const std::string path = (std::filesystem::path(dir->second) / e->name).string();
      if (std::find(paths.begin(), paths.end(), path) == paths.end()) continue;
      touched = true;
      // The latest event decides: modify then close leaves complete true and the script runs at
      // once, while modify, close, modify leaves it false and CheckForChange waits for the file to
      // settle. Creation, deletion and attribute changes only set touched.
      if (e->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) complete = true;
      if (e->mask & IN_MODIFY) complete = false;  // written again since
    }
  }
  if (!touched) return false;
  // CheckForChange may reach NoticeDirectories, which locks notice_mutex_ again; holding it here
  // would deadlock.
  notice_lock.unlock();
  return CheckForChange(complete);
}

std::vector<Preview::Stamp> Preview::LookAll(const std::vector<std::string>& paths) const {
  std::vector<Stamp> stamps;
  stamps.reserve(paths.size());
  for (const std::string& p : paths) stamps.push_back(Look(p));
  return stamps;
}

std::vector<std::string> Preview::Watched() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return watched_;
}

// Holds run_mutex_ throughout, so no other run can replace stamps_ or watched_ between the
// comparison and the new run. After the files settle it runs the script even if they are back to
// their old stamps.
bool Preview::CheckForChange(bool settled) {
  std::lock_guard<std::mutex> run(run_mutex_);
  const std::vector<std::string> paths = Watched();
  std::vector<Stamp> seen = LookAll(paths);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seen == stamps_) return false;
  }
  // An editor may still be writing: wait until every file has stayed as it is for a while
  // (but not forever, for a file written all the time).
  using Clock = std::chrono::steady_clock;
  // With settle_ms_ at 100 this gives up after 2 seconds, at 500 after 10; the script then runs
  // although the files still change.
  const auto give_up = Clock::now() + std::chrono::milliseconds(std::max(2000, 20 * settle_ms_));
  auto still_since = Clock::now();
  while (!settled && Clock::now() - still_since < std::chrono::milliseconds(settle_ms_) &&
         Clock::now() < give_up) {
    // Sleeps on changed_ rather than the clock so that Close() ends the wait, in steps of a
    // quarter of settle_ms_ kept between 1 and 25 ms: 100 gives 25, 40 gives 10.
    std::unique_lock<std::mutex> lock(mutex_);
    if (changed_.wait_for(lock, std::chrono::milliseconds(std::clamp(settle_ms_ / 4, 1, 25)),
                          [&] { return closed_; })) {
      return false;
    }
    // The files are looked at without mutex_, so slow storage does not hold up readers of the
    // state.
    lock.unlock();
    std::vector<Stamp> now = LookAll(paths);
    if (now != seen) {
      // Any difference starts the quiet period over, measured against the newest stamps.
      seen = std::move(now);
      still_since = Clock::now();
    }
  }
  RunScript();
  return true;
}

void Preview::Reload() {
  std::lock_guard<std::mutex> run(run_mutex_);
  RunScript();
}

// The caller must hold run_mutex_. The run is built in a local object that readers cannot see, and
// mutex_ is taken only to publish the result.
void Preview::RunScript() {
  auto run = std::make_shared<ScriptRun>();
  std::optional<ScriptFailure> failure;
  std::vector<std::string> watched = {script_};
  // The files the run read, noted by the environment as they were opened.
  auto note_inputs = [&] {
    if (!run->env) return;
    for (const InputFile& f : run->env->InputFiles()) {
      if (std::find(watched.begin(), watched.end(), f.path) == watched.end()) {
        watched.push_back(f.path);
      }
    }
  };
  try {
    run->env = std::make_unique<Environment>();
    run->clip = make_(*run->env);
    run->vi = run->clip->GetVideoInfo();
    run->info = PreviewInfo(InfoText(run->clip));
    run->timeline = run->vi;
    if (run->vi.HasVideo()) {
      run->pictures = std::make_unique<FramePictures>(run->vi, ColourOf(run->clip));
    } else if (run->vi.HasAudio()) {
      VideoInfo& t = run->timeline;
      t.fps_numerator = kSoundFrameRate;
      t.fps_denominator = 1;
      // Rounds up so that the last part of a second gets a frame: 100000 samples at 48000 Hz are
      // 52.08 frames, so 53. The product is capped to fit num_frames.
      t.num_frames = int(std::min<int64_t>(
          INT32_MAX, (t.num_audio_samples * kSoundFrameRate + t.audio_samples_per_second - 1) /
                         t.audio_samples_per_second));
    } else {
      throw IoError("the clip has neither video nor sound to show");
    }
  } catch (const ScriptError& e) {
    failure = ScriptFailure{0, e.what(), e.line(), "", e.script(), {}};
    if (e.line() > 0) failure->text = LineOf(e.script(), e.line());
    for (const auto& [file, line] : e.imported_from()) {
      failure->imported_from.push_back(ScriptPlace{file, line, LineOf(file, line)});
    }
  } catch (const AvisynthError& e) {
    failure = ScriptFailure{0, e.msg ? e.msg : "error", 0, "", "", {}};
  } catch (const std::exception& e) {
    failure = ScriptFailure{0, e.what(), 0, "", "", {}};
  }
  // Done after a failure too, so that mending an imported file also triggers a run. It must come
  // before run is reset, since the list is read from its environment.
  note_inputs();
  if (failure) {
    // Nothing of the failed run outlives it; its environment goes last.
    run->pictures.reset();
    run->clip = nullptr;
    run.reset();
  }
  std::vector<Stamp> stamps = LookAll(watched);
  NoticeDirectories(watched);
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    watched_ = std::move(watched);
    stamps_ = std::move(stamps);
    // Failed runs count as well, so a page waiting for a newer version learns of the error.
    ++version_;
    line = "run " + std::to_string(version_) + ": ";
    if (failure) {
      failure->version = version_;
      line += failure->message;
      // current_ and previous_ are left alone, so the last working clip can still be shown beside
      // the error.
      failure_ = std::move(failure);
    } else {
      const VideoInfo& vi = run->vi;
      line += vi.HasVideo() ? std::to_string(vi.width) + "x" + std::to_string(vi.height) + ", " +
                                  std::to_string(vi.num_frames) + " frames"
                            : "sound alone, " + std::to_string(vi.num_audio_samples) + " samples";
      // Set before the run is published, as readers get it as const and may use it at once.
      run->version = version_;
      // The run that was previous_ is let go here, but lives on while a request still holds its
      // pointer.
      previous_ = std::move(current_);
      current_ = std::move(run);
      failure_.reset();
    }
  }
  changed_.notify_all();
  // Called without mutex_, so the callback may read the state. run_mutex_ is still held, so
  // calling Reload or CheckForChange from it would deadlock.
  if (report_) report_(line);
}

int Preview::version() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return version_;
}

// The returned pointer keeps the clip and its environment alive for the caller, even if later runs
// replace them meanwhile.
std::shared_ptr<const ScriptRun> Preview::Current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

std::shared_ptr<const ScriptRun> Preview::Previous() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return previous_;
}

std::optional<ScriptFailure> Preview::Failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

int Preview::WaitPast(int after, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before sleeping, so a version already past `after` returns at once. On
  // a timeout or Close() the result may still equal `after`.
  changed_.wait_for(lock, timeout, [&] { return closed_ || version_ > after; });
  return version_;
}

void Preview::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under mutex_ so that a waiter cannot test the flag, miss the notification and then
    // sleep.
    closed_ = true;
  }
  changed_.notify_all();
}

std::string Preview::StateJson() const {
  // One lock covers the whole text, so its parts belong to the same moment. If run 4 made a clip
  // and run 5 failed, version and error.version are 5 while clip.version is 4.
  std::lock_guard<std::mutex> lock(mutex_);
  std::string j = "{\"version\":" + std::to_string(version_) + ",\"server\":" + JsonString(id_) +
                  ",\"script\":" + JsonString(std::filesystem::path(script_).filename().string()) +
                  ",\"clip\":";
  if (current_) {
    // The timeline, not vi, so a clip of sound alone reports its made-up frames at 25 a second.
    const VideoInfo& vi = current_->timeline;
    j += "{\"version\":" + std::to_string(current_->version) +
         ",\"video\":" + (vi.HasVideo() ? "true" : "false") +
         ",\"width\":" + std::to_string(vi.width) + ",\"height\":" + std::to_string(vi.height) +
         ",\"frames\":" + std::to_string(vi.num_frames) +
         ",\"fps_num\":" + std::to_string(vi.fps_numerator) +
         ",\"fps_den\":" + std::to_string(vi.fps_denominator) +
         ",\"audio\":" + (vi.HasAudio() ? "true" : "false") +
         ",\"info\":" + JsonString(current_->info) + "}";
  } else {
    j += "null";
  }
  j += ",\"previous\":" +
       (previous_ ? "{\"version\":" + std::to_string(previous_->version) + "}" : "null");
  j += ",\"error\":";
  if (failure_) {
    j += "{\"version\":" + std::to_string(failure_->version) +
         ",\"message\":" + JsonString(failure_->message) +
         ",\"file\":" + JsonString(failure_->file) + ",\"line\":" + std::to_string(failure_->line) +
         ",\"text\":" + JsonString(failure_->text) + ",\"imported_from\":[";
    for (size_t i = 0; i < failure_->imported_from.size(); ++i) {
      const ScriptPlace& p = failure_->imported_from[i];
      j += std::string(i ? "," : "") + "{\"file\":" + JsonString(p.file) +
           ",\"line\":" + std::to_string(p.line) + ",\"text\":" + JsonString(p.text) + "}";
    }
    j += "]}";
  } else {
    j += "null";
  }
  return j + "}";
}

void Gate::Want(const std::string& view, int64_t floor) {
  std::lock_guard<std::mutex> lock(mutex_);
  WantLocked(view, floor);
}

// The caller holds mutex_. A known view's floor only rises, so a request arriving late with a
// lower floor changes nothing. floors_ and order_ hold the same views.
void Gate::WantLocked(const std::string& view, int64_t floor) {
  if (view.empty()) return;  // a request of no view is never dropped
  auto it = floors_.find(view);
  if (it == floors_.end()) {
    if (order_.size() >= kMaxViews) {
      // The view first seen longest ago goes, even if it was used lately. Its requests are then
      // not stale until it is noted again with a new floor.
      floors_.erase(order_.front());
      order_.pop_front();
    }
    floors_.emplace(view, floor);
    order_.push_back(view);
  } else if (floor > it->second) {
    it->second = floor;
    cv_.notify_all();  // requests of this view now below the floor stop waiting
  }
}

// Leave() must follow a true result and only that, since false takes no slot.
bool Gate::Enter(const std::string& view, int64_t seq, int64_t floor) {
  std::unique_lock<std::mutex> lock(mutex_);
  WantLocked(view, floor);
  cv_.wait(lock, [&] { return free_ > 0 || StaleLocked(view, seq); });
  // Tested again because the wait also ends for a free slot: with a floor of 10, request 9 is
  // turned away even then, and request 10 goes on.
  if (StaleLocked(view, seq)) return false;
  --free_;
  return true;
}

void Gate::Leave() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++free_;
  }
  // Wakes all waiters to test again; those finding no free slot go back to waiting unless they are
  // stale.
  cv_.notify_all();
}

bool Gate::Stale(const std::string& view, int64_t seq) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return StaleLocked(view, seq);
}

bool Gate::StaleLocked(const std::string& view, int64_t seq) const {
  const auto it = floors_.find(view);
  return it != floors_.end() && seq < it->second;
}

std::string JsonString(const std::string& s) {
  std::string j = "\"";
  for (const char ch : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the c < 0x20 test, so
    // UTF-8 text would be escaped byte by byte.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': j += "\\\""; break;
      case '\\': j += "\\\\"; break;
      case '\n': j += "\\n"; break;
      case '\r': j += "\\r"; break;
      case '\t': j += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          j += buf;
        } else {
          j += ch;  // UTF-8 passes as it is
        }
    }
  }
  return j + "\"";
}

}  // namespace qv::host::serve
