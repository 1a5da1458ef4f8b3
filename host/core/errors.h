// Errors of the host side, by the exit status they lead to.
#pragma once

#include <stdexcept>
#include <string>

namespace qv::host {

// A file that cannot be opened, read or written, or whose content is not what it claims to
// be (exit status 3).
class IoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A wrong command line (exit status 2).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qv::host
