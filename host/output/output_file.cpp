#include "host/output/output_file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "host/core/errors.h"
#include "host/core/paths.h"

namespace qv::host {
namespace {

// ---- Temporary files removed on an interrupt ------------------------------------------------

// The names to remove on an interrupt: a list that only grows, of entries free (0), being
// filled (1) or naming a temporary file (2). Claiming and releasing are atomic, so outputs
// opened on several threads do not share an entry, and the handler reads only entries whose
// name is complete. An entry's name buffer is never freed (a longer name gets a new one), so
// the handler never reads freed memory; a render of many pictures holds as many entries as
// pictures until they are renamed into place together.
}  // namespace

struct PartialFile {
  std::atomic<int> state{1};
  std::atomic<char*> name{nullptr};
  size_t capacity = 0;  // of name, touched only by the entry's owner
  PartialFile* next = nullptr;
};

namespace {

using Partial = PartialFile;
std::atomic<Partial*> g_partials{nullptr};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads these");
static_assert(std::atomic<Partial*>::is_always_lock_free, "the signal handler reads these");

Partial* RememberPartial(const std::string& path) {
  Partial* p = nullptr;
  for (Partial* at = g_partials.load(std::memory_order_acquire); at && !p; at = at->next) {
    int expected = 0;
    if (at->state.compare_exchange_strong(expected, 1)) p = at;
  }
  if (!p) {
    p = new Partial;  // state 1: the handler skips it
    p->next = g_partials.load(std::memory_order_relaxed);
    while (!g_partials.compare_exchange_weak(p->next, p, std::memory_order_release)) {
    }
  }
  if (p->capacity < path.size() + 1) {  // the old buffer stays: the handler may hold it
    static std::mutex retired_mutex;
    static auto* retired = new std::vector<char*>;  // never freed, as the entries
    if (char* old = p->name.load(std::memory_order_relaxed)) {
      std::lock_guard<std::mutex> lock(retired_mutex);
      retired->push_back(old);
    }
    p->capacity = std::max<size_t>(path.size() + 1, 128);
    p->name.store(new char[p->capacity], std::memory_order_relaxed);
  }
  std::memcpy(p->name.load(std::memory_order_relaxed), path.c_str(), path.size() + 1);
  p->state.store(2, std::memory_order_release);
  return p;
}

void ForgetPartial(Partial* p) {
  if (p) p->state.store(0, std::memory_order_release);
}

// Signals held: while a temporary file is created and remembered, and while the outputs of a
// render are renamed into place, an interrupt waits; the thread that lets go last then takes it.
// Once an interrupt has come, no thread starts holding: the thread that removes the files runs
// beside the others, and a file created after it has walked the list would be left behind.
std::atomic<int> g_holding{0};
std::atomic<int> g_pending_signal{0};

void RemovePartialsAndDie(int sig) {
  for (Partial* p = g_partials.load(std::memory_order_acquire); p; p = p->next) {
    if (p->state.load(std::memory_order_acquire) == 2) unlink(p->name.load());
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

extern "C" void OnInterrupt(int sig) {
  g_pending_signal.store(sig);  // first, so that a thread letting go now sees it
  if (g_holding.load() > 0) return;
  RemovePartialsAndDie(sig);
}

void LetGo() {
  if (g_holding.fetch_sub(1) == 1) {
    if (const int sig = g_pending_signal.load()) RemovePartialsAndDie(sig);
  }
}

// While one lives, an interrupt waits (on every thread). One made after an interrupt never
// returns: the process is about to die of it, once whoever holds now has let go.
class SignalsHeld {
 public:
  SignalsHeld() {
    // The count is raised before the signal is read, and the handler stores the signal before
    // it reads the count: either the handler sees this thread holding and leaves the files to
    // it, or this thread sees the signal.
    g_holding.fetch_add(1);
    if (g_pending_signal.load() != 0) {
      LetGo();
      for (;;) pause();
    }
  }
  ~SignalsHeld() { LetGo(); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
};

// The mode a new file gets: 0666 less the umask, read without changing it where the kernel
// tells it.
mode_t CreationMode() {
  static const mode_t mode = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.compare(0, 6, "Umask:") == 0) {
        return mode_t(0666 & ~std::strtol(line.c_str() + 6, nullptr, 8));
      }
    }
    const mode_t mask = umask(022);
    umask(mask);
    return mode_t(0666 & ~mask);
  }();
  return mode;
}

// After EAGAIN on a non-blocking descriptor (an inherited pipe may be one): waits until it
// takes more. False for any other error.
bool WaitWritable(int fd) {
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  pollfd p = {fd, POLLOUT, 0};
  return poll(&p, 1, -1) >= 0 || errno == EINTR;
}

// Rows shorter than this are copied into the buffer rather than written in place.
constexpr size_t kShortRow = 512;
// Pieces gathered before they are written: as many as one call takes.
constexpr size_t kMaxPieces = IOV_MAX;

// A pipe holds kPipeSize bytes (64 KiB unless raised) and is written kPipeBlock bytes at a
// time, each block copied from the rows into one buffer first. The copy from memory that other
// threads wrote is then made while the reader is free to read, rather than inside the kernel's
// write, which holds the pipe for the whole copy; and what is in flight, block and pipe, stays
// within the cache of one core. Filling a larger pipe from the rows in one call takes a third
// longer; so does a pipe left at 64 KiB.
constexpr size_t kPipeBlock = size_t(128) << 10;
constexpr int kPipeSize = 256 << 10;

// Whether fd is a pipe; it is then raised to kPipeSize if it holds less and the system lets it.
bool PreparePipe(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  const int now = fcntl(fd, F_GETPIPE_SZ);
  if (now > 0 && now < kPipeSize) fcntl(fd, F_SETPIPE_SZ, kPipeSize);  // a refusal leaves it
  return true;
}

std::string Errno(int e) {
  return std::strerror(e);
}

// Names that stand for a descriptor the command already has.
bool IsDescriptorPath(const std::string& path) {
  for (const char* prefix : {"/dev/stdout", "/dev/stderr", "/dev/fd/", "/proc/self/fd/"}) {
    if (path.compare(0, std::strlen(prefix), prefix) == 0) return true;
  }
  return false;
}

// Fills in the file and checks the folder a new or replaced file at file_path goes into.
void PlaceInFolder(const std::string& file_path, OutputTarget* t) {
  std::string folder = std::filesystem::path(file_path).parent_path().string();
  if (folder.empty()) folder = ".";
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) {
    t->problem = errno == ENOENT ? "the folder '" + folder + "' does not exist"
                                 : "the folder '" + folder + "': " + Errno(errno);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    t->problem = "'" + folder + "' is not a folder";
    return;
  }
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    t->problem = "the folder '" + folder + "' is not writable (" + Errno(errno) + ")";
    return;
  }
  t->file = RealPath(folder);
  if (t->file.back() != '/') t->file += '/';
  t->file += std::filesystem::path(file_path).filename().string();
}

// ---- Giving finished files their names -----------------------------------------------------

// How a finished temporary file took its name, so that it can be undone.
enum class Placed {
  kExchanged,  // it took the place of the old file, which now has the temporary name
  kCreated,    // there was no file of that name
  kReplaced,   // the old file is gone (a file system that cannot exchange two names)
};

// Gives the temporary file its name: 0, or the errno of the failure (EEXIST when replace is
// false and the name is taken, by a file that may have appeared during the render).
int Publish(const std::string& temp, const std::string& target, bool replace, Placed* placed) {
  Placed how = Placed::kCreated;
  int r = renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  if (r != 0 && errno == EEXIST && replace) {
    how = Placed::kExchanged;
    r = renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
  }
  if (r != 0 && errno == EINVAL) {  // a file system without them
    if (replace) {
      how = Placed::kReplaced;
      r = rename(temp.c_str(), target.c_str());
    } else {  // link fails on a name that is taken, as the rename would
      how = Placed::kCreated;
      r = link(temp.c_str(), target.c_str());
      if (r == 0) unlink(temp.c_str());
    }
  }
  if (r != 0) return errno;
  if (how == Placed::kExchanged && !placed) unlink(temp.c_str());  // the old file
  if (placed) *placed = how;
  return 0;
}

std::string RenameFailure(const std::string& path, int e) {
  if (e == EEXIST) {
    return QuotedPath(path) +
           " appeared while it was being written; it is kept, and the new output is not "
           "written";
  }
  return "cannot create " + QuotedPath(path) + ": " + Errno(e);
}

// The files of the open batch, finished under their temporary names.
struct Finished {
  std::string temp, target, path;
  bool replace;
  Partial* slot;
};
std::mutex g_batch_mutex;
std::vector<Finished>* g_batch = nullptr;  // guarded by g_batch_mutex

bool AddToBatch(const std::string& temp, const std::string& target, const std::string& path,
                bool replace, Partial* slot) {
  std::lock_guard<std::mutex> lock(g_batch_mutex);
  if (!g_batch) return false;
  g_batch->push_back({temp, target, path, replace, slot});
  return true;
}

}  // namespace

std::string QuotedPath(const std::string& path) {
  return path == "-" ? std::string("standard output") : "'" + path + "'";
}

OutputTarget InspectOutput(const std::string& path) {
  OutputTarget t;
  if (path == "-") {
    t.kind = OutputTarget::Kind::kInPlace;
    return t;
  }
  if (path.empty() || path.back() == '/') {
    t.kind = OutputTarget::Kind::kDirectory;
    t.problem = "it names a folder, not a file";
    return t;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      t.problem = Errno(errno);
      return t;
    }
    PlaceInFolder(path, &t);
    return t;
  }
  std::string file = path;
  if (S_ISLNK(st.st_mode)) {
    if (stat(path.c_str(), &st) != 0) {
      t.kind = OutputTarget::Kind::kDanglingLink;
      t.problem = "it is a symbolic link to a missing file, which is not written through";
      return t;
    }
    if (S_ISREG(st.st_mode)) file = RealPath(path);
  }
  t.has_identity = true;
  t.dev = st.st_dev;
  t.ino = st.st_ino;
  if (S_ISDIR(st.st_mode)) {
    t.kind = OutputTarget::Kind::kDirectory;
    t.problem = "it is a folder";
    t.file = RealPath(path);
  } else if (S_ISREG(st.st_mode) && !IsDescriptorPath(path)) {
    t.kind = OutputTarget::Kind::kRegular;
    PlaceInFolder(file, &t);
  } else {
    t.kind = OutputTarget::Kind::kInPlace;
    t.file = RealPath(path);
  }
  return t;
}

void InstallOutputSignalHandlers() {
  CreationMode();
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// ---- OutputFile -----------------------------------------------------------------------------

OutputFile::OutputFile(const std::string& path, bool replace) : path_(path), replace_(replace) {
  buffer_.reserve(1 << 20);
  vectors_.resize(kMaxPieces);
  const OutputTarget t = InspectOutput(path);
  if (!t.problem.empty()) throw IoError("cannot write " + QuotedPath(path) + ": " + t.problem);
  struct stat st;
  if (t.kind == OutputTarget::Kind::kInPlace) {
    // Standard output, a device, a pipe: written as it is, never truncated or replaced.
    fd_ = path == "-" ? STDOUT_FILENO : open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) throw IoError("cannot open " + QuotedPath(path) + ": " + Errno(errno));
    if (PreparePipe(fd_)) block_.reserve(kPipeBlock);
    seekable_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && lseek(fd_, 0, SEEK_CUR) >= 0;
    const int flags = fcntl(fd_, F_GETFL);
    origin_ = int64_t(lseek(fd_, 0, SEEK_CUR));
    anywhere_ = block_.capacity() == 0 && flags >= 0 && !(flags & O_APPEND) && origin_ >= 0;
    return;
  }
  target_ = t.file;
  // A name of at most 255 bytes, unknown to anyone before it exists.
  const std::filesystem::path target(target_);
  const std::string base = target.filename().string().substr(0, 200);
  std::string temp = (target.parent_path() / ("." + base + ".XXXXXX.part")).string();
  {
    const SignalsHeld held;  // an interrupt between the two would leave the file behind
    fd_ = mkostemps(temp.data(), 5, O_CLOEXEC);
    if (fd_ < 0) throw IoError("cannot create " + QuotedPath(path) + ": " + Errno(errno));
    temp_ = temp;
    slot_ = RememberPartial(temp_);
  }
  if (t.kind == OutputTarget::Kind::kRegular && stat(target_.c_str(), &st) == 0) {
    if (geteuid() == 0 && fchown(fd_, st.st_uid, st.st_gid) != 0) {
      // The owner stays root; the mode below still holds.
    }
    fchmod(fd_, st.st_mode & 0777);
  } else {
    fchmod(fd_, CreationMode());
  }
  seekable_ = true;
  anywhere_ = true;
}

OutputFile::~OutputFile() {
  if (committed_) return;
  if (fd_ >= 0 && fd_ != STDOUT_FILENO) close(fd_);
  if (!temp_.empty()) unlink(temp_.c_str());
  ForgetPartial(slot_);
}

void OutputFile::Add(const uint8_t* data, size_t size) {
  if (size == 0) return;
  if (pieces_ > 0) {  // one piece for what lies back to back
    iovec& last = vectors_[pieces_ - 1];
    if (static_cast<const uint8_t*>(last.iov_base) + last.iov_len == data) {
      last.iov_len += size;
      return;
    }
  }
  vectors_[pieces_++] = {const_cast<uint8_t*>(data), size};
  if (pieces_ == kMaxPieces) Send();
}

void OutputFile::Stage(const uint8_t* data, size_t size) {
  while (size > 0) {
    const size_t n = std::min(size, kPipeBlock - block_.size());
    block_.insert(block_.end(), data, data + n);
    data += n;
    size -= n;
    if (block_.size() == kPipeBlock) SendBlock();
  }
}

void OutputFile::SendBlock() {
  iovec v = {block_.data(), block_.size()};
  block_.clear();
  WriteAll(&v, 1);
}

void OutputFile::Write(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (block_.capacity()) return Stage(p, size);
  if (buffer_.size() + size > buffer_.capacity()) Send();
  if (size >= buffer_.capacity()) {  // too large to copy: written from where it is, now
    Add(p, size);
    Send();
    return;
  }
  // The buffer never grows past what it reserved, so what was added from it stays in place.
  Add(buffer_.data() + buffer_.size(), size);
  buffer_.insert(buffer_.end(), p, p + size);
}

void OutputFile::WriteRows(const uint8_t* first, long pitch, size_t row_bytes, int rows) {
  if (block_.capacity() || row_bytes < kShortRow) {  // copied: a frame is few large pieces
    for (int y = 0; y < rows; ++y) Write(first + pitch * y, row_bytes);
    return;
  }
  if (rows <= 0) return;
  if (pitch == long(row_bytes)) return Add(first, row_bytes * size_t(rows));
  Add(first, row_bytes);  // may join what came before; the other rows are apart
  for (int y = 1; y < rows;) {
    const int n = int(std::min<size_t>(size_t(rows - y), kMaxPieces - pieces_));
    iovec* v = vectors_.data() + pieces_;
    for (int i = 0; i < n; ++i) v[i] = {const_cast<uint8_t*>(first + pitch * (y + i)), row_bytes};
    pieces_ += size_t(n);
    y += n;
    if (pieces_ == kMaxPieces) Send();
  }
}

void OutputFile::Send() {
  if (block_.capacity()) {
    if (!block_.empty()) SendBlock();
    return;
  }
  const size_t count = pieces_;
  pieces_ = 0;
  WriteAll(vectors_.data(), count);
  buffer_.clear();
}

void OutputFile::WriteAll(iovec* vectors, size_t count) {
  size_t at = 0;
  while (at < count) {
    const int n = int(std::min<size_t>(count - at, IOV_MAX));
    const ssize_t done = writev(fd_, vectors + at, n);
    if (done < 0) {
      if (errno == EINTR || WaitWritable(fd_)) continue;
      const int e = errno;
      buffer_.clear();
      throw IoError("cannot write to " + QuotedPath(path_) + ": " + std::strerror(e));
    }
    // Skip what was written, a partial piece included.
    size_t left = size_t(done);
    while (at < count && left >= vectors[at].iov_len) left -= vectors[at++].iov_len;
    if (left) {
      vectors[at].iov_base = static_cast<uint8_t*>(vectors[at].iov_base) + left;
      vectors[at].iov_len -= left;
    }
  }
}

void OutputFile::WriteAt(int64_t offset, const iovec* pieces, size_t count) {
  thread_local std::vector<iovec> left;
  left.assign(pieces, pieces + count);
  int64_t at = origin_ + offset;
  size_t first = 0;
  while (first < left.size()) {
    const int n = int(std::min<size_t>(left.size() - first, IOV_MAX));
    const ssize_t done = pwritev(fd_, left.data() + first, n, off_t(at));
    if (done <= 0) {
      if (done < 0 && errno == EINTR) continue;
      throw IoError("cannot write to " + QuotedPath(path_) + ": " +
                    Errno(done < 0 ? errno : ENOSPC));
    }
    at += done;
    size_t rest = size_t(done);
    while (first < left.size() && rest >= left[first].iov_len) rest -= left[first++].iov_len;
    if (rest) {
      left[first].iov_base = static_cast<uint8_t*>(left[first].iov_base) + rest;
      left[first].iov_len -= rest;
    }
  }
  const int64_t end = at - origin_;
  int64_t seen = written_at_.load(std::memory_order_relaxed);
  while (end > seen && !written_at_.compare_exchange_weak(seen, end)) {
  }
}

int64_t OutputFile::Seek(int64_t offset, int whence) {
  Send();
  const off_t at = seekable_ ? lseek(fd_, off_t(offset), whence) : off_t(-1);
  if (at < 0) {
    throw IoError("cannot seek in " + QuotedPath(path_) + ": " + Errno(seekable_ ? errno : ESPIPE));
  }
  return int64_t(at);
}

int64_t OutputFile::Size() {
  Send();
  struct stat st;
  if (fstat(fd_, &st) != 0) throw IoError("cannot read the size of " + QuotedPath(path_));
  return int64_t(st.st_size);
}

void OutputFile::Commit() {
  if (committed_) return;
  Send();
  if (const int64_t end = written_at_.exchange(0)) {  // past what WriteAt wrote
    const off_t now = lseek(fd_, 0, SEEK_CUR);
    if (now < 0 || (now < origin_ + end && lseek(fd_, off_t(origin_ + end), SEEK_SET) < 0)) {
      throw IoError("cannot write to " + QuotedPath(path_) + ": " + Errno(errno));
    }
  }
  if (fd_ != STDOUT_FILENO) {
    // A file that replaces another reaches the disk before the old one is let go.
    if (!temp_.empty() && access(target_.c_str(), F_OK) == 0 && fsync(fd_) != 0) {
      throw IoError("cannot write to " + QuotedPath(path_) + ": " + Errno(errno));
    }
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) throw IoError("cannot write to " + QuotedPath(path_) + ": " + Errno(errno));
    if (!temp_.empty()) {
      if (AddToBatch(temp_, target_, path_, replace_, slot_)) {
        temp_.clear();
        committed_ = true;
        return;
      }
      const int e = Publish(temp_, target_, replace_, nullptr);
      if (e != 0) throw IoError(RenameFailure(path_, e));
    }
  }
  temp_.clear();
  ForgetPartial(slot_);
  committed_ = true;
}

OutputBatch::OutputBatch() {
  std::lock_guard<std::mutex> lock(g_batch_mutex);
  if (g_batch) throw std::logic_error("one output batch at a time");
  g_batch = new std::vector<Finished>;
}

OutputBatch::~OutputBatch() {
  std::vector<Finished>* files;
  {
    std::lock_guard<std::mutex> lock(g_batch_mutex);
    files = g_batch;
    g_batch = nullptr;
  }
  if (!files) return;
  for (const Finished& f : *files) {
    unlink(f.temp.c_str());
    ForgetPartial(f.slot);
  }
  delete files;
}

void OutputBatch::Publish() {
  std::unique_ptr<std::vector<Finished>> files;
  {
    std::lock_guard<std::mutex> lock(g_batch_mutex);
    files.reset(g_batch);
    g_batch = nullptr;
  }
  if (!files) return;
  const SignalsHeld held;  // the names change all together, or none
  std::vector<Placed> placed;
  for (size_t i = 0; i < files->size(); ++i) {
    const Finished& f = (*files)[i];
    Placed how = Placed::kCreated;
    const int e = qv::host::Publish(f.temp, f.target, f.replace, &how);
    if (e != 0) {
      // Back as it was: the old files in their places, the new ones gone.
      for (size_t j = placed.size(); j-- > 0;) {
        const Finished& done = (*files)[j];
        if (placed[j] == Placed::kExchanged) {
          renameat2(AT_FDCWD, done.temp.c_str(), AT_FDCWD, done.target.c_str(), RENAME_EXCHANGE);
        } else if (placed[j] == Placed::kCreated) {
          unlink(done.target.c_str());
        }
      }
      for (size_t j = 0; j < files->size(); ++j) {
        if (j >= placed.size() || placed[j] != Placed::kReplaced) unlink((*files)[j].temp.c_str());
        ForgetPartial((*files)[j].slot);
      }
      throw IoError(RenameFailure(f.path, e));
    }
    placed.push_back(how);
  }
  for (size_t i = 0; i < files->size(); ++i) {
    if (placed[i] == Placed::kExchanged) unlink((*files)[i].temp.c_str());  // the old file
    ForgetPartial((*files)[i].slot);
  }
}

void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes, bool replace) {
  OutputFile file(path, replace);
  file.Write(bytes.data(), bytes.size());
  file.Commit();
}

}  // namespace qv::host
