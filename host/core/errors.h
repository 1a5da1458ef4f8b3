// Errors of the host side: one root, Error, that carries what kind of failure it is; the kind
// decides the command's exit status, in one place (ExitStatus).
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace qv::host {

enum class ErrorCategory {
  kScript,       // a script or a filter is wrong: syntax, names, arguments, ThrowError
  kUsage,        // the command was asked for something it cannot do
  kIo,           // a file cannot be opened, read or written, or is not what it claims to be
  kOutOfMemory,  // an allocation failed
  kInternal,     // any other exception: a fault of the program
};

class Error : public std::runtime_error {
 public:
  Error(ErrorCategory category, const std::string& message, bool located = false)
      : std::runtime_error(message), category_(category), located_(located) {}
  ErrorCategory category() const { return category_; }
  // Whether the message starts with the place it happened ("SCRIPT:LINE: "), so that it is
  // shown as it is.
  bool located() const { return located_; }

 private:
  ErrorCategory category_;
  bool located_;
};

// A file that cannot be opened, read or written, or whose content is not what it claims to
// be.
class IoError : public Error {
 public:
  explicit IoError(const std::string& message) : Error(ErrorCategory::kIo, message) {}
};

// A request the command cannot carry out as given: a wrong command line, an output the clip
// cannot fill.
class UsageError : public Error {
 public:
  explicit UsageError(const std::string& message) : Error(ErrorCategory::kUsage, message) {}
};

// A codec asked for that cannot be used: this FFmpeg has no such encoder, or the container
// cannot hold it. The message names no command-line option; video() says which of the two
// codecs it is, so that the command can name its own option.
class CodecError : public UsageError {
 public:
  CodecError(const std::string& message, bool video) : UsageError(message), video_(video) {}
  bool video() const { return video_; }

 private:
  bool video_;
};

// What any exception says: an Error its category and message; an AvisynthError (a filter's
// or the environment's ThrowError) a script error with its text, copied, since the text
// lives in the environment; std::bad_alloc "out of memory"; any other exception an internal
// error with its what().
struct Failure {
  ErrorCategory category = ErrorCategory::kInternal;
  std::string message;
  bool located = false;  // as Error::located
};
Failure FailureOf(const std::exception_ptr& error);

// The exit status of the command for a failure: 1 script, filter, out of memory or internal,
// 2 usage, 3 a file.
int ExitStatus(ErrorCategory category);

// " (looked for /home/me/album/media/clip.mp4)": the whole path that a relative file name
// names from the current folder (the script's), for the message of a file that cannot be
// opened; "" for a name that begins with /.
std::string LookedFor(const std::string& path);

}  // namespace qv::host
