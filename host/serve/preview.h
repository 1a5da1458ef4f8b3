// What the preview server shows: the latest run of the script (its clip, or the error that
// stopped it), run again when the script's file changes; and the gate that keeps frame
// requests to a few at a time and drops the ones the page no longer wants.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/media/media.h"
#include "host/serve/serve.h"

namespace qv::host::serve {

// The frames a second of the page's timeline over a clip of sound alone.
constexpr int kSoundFrameRate = 25;

// One successful run of the script. The clip is released before the environment it lives in.
struct ScriptRun {
  std::unique_ptr<Environment> env;
  PClip clip;
  VideoInfo vi{};
  // The frames the page goes through: vi's, or for a clip of sound alone kSoundFrameRate a
  // second over its sound.
  VideoInfo timeline{};
  std::string info;  // as --info prints it
  int version = 0;
  std::unique_ptr<FramePictures> pictures;
  ~ScriptRun() {
    pictures.reset();
    clip = nullptr;
  }
};

// A place in a script file: the file as the script named it, the line and its text.
struct ScriptPlace {
  std::string file;
  int line = 0;
  std::string text;
};

// A run of the script that failed: the message as the command prints it, and where.
struct ScriptFailure {
  int version = 0;
  std::string message;
  int line = 0;                            // 0 when the failure has no line
  std::string text;                        // that line of the file it is in
  std::string file;                        // the file of the line (the script or one it imports)
  std::vector<ScriptPlace> imported_from;  // the Imports that led there, the nearest first
};

class Preview {
 public:
  // Runs the script once. Throws IoError when the file cannot be looked at.
  // A changed file is read once it has stayed as it is for settle_ms.
  Preview(ClipMaker make, std::string script,
          std::function<void(const std::string&)> report = nullptr, int settle_ms = 100);

  ~Preview();
  Preview(const Preview&) = delete;
  Preview& operator=(const Preview&) = delete;

  // Runs the script again if a file it read (itself, what it imports, what its sources
  // open) changed since the last run, once the change has settled (at once when `settled`:
  // the file was closed after writing or renamed into place); returns whether it did.
  bool CheckForChange(bool settled = false);
  // Waits up to `timeout` for the system's notice of a change to a watched file, then checks
  // as CheckForChange does: at once for a file closed or renamed into place, after it settles
  // for one still being written. Without notices (none to be had) it looks at the end of the
  // wait. Returns whether it ran the script.
  bool WaitForChange(std::chrono::milliseconds timeout);
  // The files watched for changes: the script's first.
  std::vector<std::string> Watched() const;
  // Tells this server from an earlier one on the same port, for a page left open.
  const std::string& id() const { return id_; }
  // Runs the script again.
  void Reload();

  int version() const;
  std::shared_ptr<const ScriptRun> Current() const;   // the latest run that made a clip, or null
  std::shared_ptr<const ScriptRun> Previous() const;  // the one that made a clip before it
  std::optional<ScriptFailure> Failure() const;       // when the latest run failed

  // Waits until version() is past `after`, for at most `timeout` or until Close(); returns
  // version().
  int WaitPast(int after, std::chrono::milliseconds timeout) const;
  // Ends every wait, now and later: the server is stopping.
  void Close();

  // The state as the page reads it (JSON).
  std::string StateJson() const;

 private:
  struct Stamp {
    int64_t mtime_ns = -1, size = -1;
    ino_t inode = 0;
    bool operator==(const Stamp& o) const {
      return mtime_ns == o.mtime_ns && size == o.size && inode == o.inode;
    }
  };
  static Stamp Look(const std::string& path);
  void NoticeDirectories(const std::vector<std::string>& paths);
  std::vector<Stamp> LookAll(const std::vector<std::string>& paths) const;
  void RunScript();

  ClipMaker make_;
  std::string script_;
  std::function<void(const std::string&)> report_;
  int settle_ms_;
  std::string id_;
  std::mutex run_mutex_;  // one run at a time
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> watched_;  // guarded by mutex_, written under run_mutex_ too
  std::vector<Stamp> stamps_;         // of watched_, as the last run found them
  int notices_ = -1;                  // inotify, or -1
  std::mutex notice_mutex_;
  std::map<int, std::string> notice_dirs_;  // its watches: directory of each, "" for the cwd
  int version_ = 0;
  bool closed_ = false;
  std::shared_ptr<const ScriptRun> current_, previous_;
  std::optional<ScriptFailure> failure_;
};

// At most `slots` frames are rendered at once. Each request names the page's view, its own
// sequence number and the lowest sequence number the page still wants: a request below the
// lowest wanted of its view is dropped, whether waiting for a slot or done rendering.
class Gate {
 public:
  explicit Gate(int slots) : free_(slots) {}

  // Notes that the view wants nothing below floor from now on.
  void Want(const std::string& view, int64_t floor);
  // Waits for a slot. False (and no slot) when the request was dropped while waiting.
  bool Enter(const std::string& view, int64_t seq, int64_t floor);
  void Leave();
  bool Stale(const std::string& view, int64_t seq) const;

 private:
  static constexpr size_t kMaxViews = 64;
  bool StaleLocked(const std::string& view, int64_t seq) const;
  void WantLocked(const std::string& view, int64_t floor);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int free_;
  std::map<std::string, int64_t> floors_;
  std::deque<std::string> order_;  // views in the order first seen, to forget the oldest
};

// A string as a JSON string literal, quotes included.
std::string JsonString(const std::string& s);

}  // namespace qv::host::serve
