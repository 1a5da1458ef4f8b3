// The one way the command writes a file: every sink (y4m, raw, WAVE, encoded containers, PNG
// pictures, contact sheets) writes through an OutputFile.
//
// A regular file is written to a temporary file beside it, created exclusively under a random
// name (never through a link someone left there), with the mode of the file it replaces or,
// for a new file, the one the umask gives; only Commit renames it into place, so a failed or
// interrupted render never leaves a file that looks complete, and on SIGINT, SIGTERM or SIGHUP
// the temporary file is removed. A path that is a symbolic link to a regular file replaces the
// file it points to. Character devices, FIFOs, sockets, "-" (standard output) and paths under
// /dev and /proc (/dev/stdout, /dev/fd/N) are written in place and never replaced.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::host {

struct PartialFile;

// What a path names, as an output would see it; learnt without writing anything.
struct OutputTarget {
  enum class Kind {
    kNew,           // nothing there yet: a file will be created
    kRegular,       // an existing regular file (or a link to one): it will be replaced
    kInPlace,       // standard output, a device, a FIFO or a socket: written as it is
    kDirectory,     // a folder: cannot be written
    kDanglingLink,  // a symbolic link to nothing
  };
  Kind kind = Kind::kNew;
  // The file that is created or replaced, links followed, its folder made absolute and
  // canonical; two paths naming one file have the same. Empty for standard output.
  std::string file;
  bool has_identity = false;  // an existing file: dev and ino say which one
  dev_t dev = 0;
  ino_t ino = 0;
  // Why the path cannot be written (its folder is missing or not writable, it is a folder):
  // empty when it can be.
  std::string problem;
};
OutputTarget InspectOutput(const std::string& path);

class OutputFile {
 public:
  // Opens path for writing ("-" is standard output). With replace false, an existing file is
  // never replaced: Commit fails instead (the check is made by the rename itself, so a file
  // that appears during the render is kept too). Failures throw IoError naming the file.
  explicit OutputFile(const std::string& path, bool replace = true);
  ~OutputFile();  // without Commit: the temporary file is removed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Bytes to write, copied: they may be reused as soon as Write returns.
  void Write(const void* data, size_t size);
  // Rows of row_bytes bytes, pitch bytes apart from first (pitch may be negative). Long rows
  // going to a file are not copied but written from where they are by the next Send, so they
  // must stay unchanged until then.
  void WriteRows(const uint8_t* first, long pitch, size_t row_bytes, int rows);
  // Writes everything given so far, in order: to a file gathered into as few system calls as
  // the system takes (a whole frame at once), to a pipe in blocks that stay in cache.
  void Send();
  // Whether Seek works: true for the temporary file of a regular file.
  bool Seekable() const { return seekable_; }
  // Moves the write position as lseek does, what was given sent first. Returns the new
  // position.
  int64_t Seek(int64_t offset, int whence);
  // The size of the file written so far.
  int64_t Size();
  // Whether WriteAt works: the temporary file of a regular file, or an output written in place
  // that can be written anywhere (a device such as /dev/null), not one that appends.
  bool WritesAnywhere() const { return anywhere_; }
  // Writes pieces at offset bytes from where the output began (the start of a file), without
  // moving the position where the next Write goes: from any thread, several at once. Commit
  // moves the position past the last byte so written.
  void WriteAt(int64_t offset, const iovec* pieces, size_t count);
  // Sends what is left, closes, and gives the file its name.
  void Commit();
  const std::string& path() const { return path_; }

 private:
  // Bytes to send from where they are (in buffer_ or the caller's rows), joined to the last
  // piece when they follow it.
  void Add(const uint8_t* data, size_t size);
  // For a pipe: bytes copied into block_, each full block written.
  void Stage(const uint8_t* data, size_t size);
  void SendBlock();
  // Writes the pieces, all of them, however many calls it takes.
  void WriteAll(iovec* vectors, size_t count);
  std::string path_;    // as given, for messages
  std::string target_;  // the file renamed onto: links followed
  std::string temp_;    // absolute; empty unless writing under a temporary name
  int fd_ = -1;
  PartialFile* slot_ = nullptr;  // in the list of files removed on an interrupt
  bool replace_ = true;
  bool seekable_ = false;
  bool anywhere_ = false;
  bool committed_ = false;
  int64_t origin_ = 0;                  // the position the output began at
  std::atomic<int64_t> written_at_{0};  // past the last byte WriteAt wrote, from the origin
  std::vector<uint8_t> buffer_;  // short pieces for a file, copied
  std::vector<iovec> vectors_;   // for a file: what the next Send writes, pieces_ of them
  size_t pieces_ = 0;
  std::vector<uint8_t> block_;  // for a pipe (its capacity says it is one): what is not sent
};

// The outputs of one render, given their names together. While a batch is open, Commit
// finishes a file that is written under a temporary name and leaves it there; Publish then
// gives every one its name at once (an interrupt waits meanwhile), and when one cannot have
// it (-n and a file appeared, a folder gone) every other is taken back, the old files in their
// places. A batch closed without Publish removes its files: a render that fails anywhere
// leaves every old file as it was. One batch at a time; files written in place (a pipe, a
// device) are written as they come.
class OutputBatch {
 public:
  OutputBatch();
  ~OutputBatch();
  OutputBatch(const OutputBatch&) = delete;
  OutputBatch& operator=(const OutputBatch&) = delete;
  // Throws IoError naming the file that could not have its name.
  void Publish();
};

// Writes bytes as the whole of path, through an OutputFile.
void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes,
                    bool replace = true);

// On SIGINT, SIGTERM and SIGHUP, removes the temporary files of outputs not yet committed, then
// dies of the signal. Also ignores SIGPIPE, so a closed pipe shows as a write error.
void InstallOutputSignalHandlers();

// How a path is named in messages: quoted, or "standard output" for "-".
std::string QuotedPath(const std::string& path);

}  // namespace qv::host
