/*
 * Opens first and judges afterwards: the type check runs on the descriptor already held, so the
 * file checked is the very one returned, whatever becomes of its path meanwhile. A refusal after
 * the open closes the descriptor, so only success leaves the caller one to close.
 */
#include "host/core/input_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::host {

std::string NotRegularFileProblem(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return std::string();
  if (S_ISDIR(st.st_mode)) return "a directory";
  const char* kind = S_ISFIFO(st.st_mode)                         ? "a FIFO"
                     : S_ISSOCK(st.st_mode)                       ? "a socket"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                  : "not a file";
  return std::string("not a regular file (") + kind + ")";
}

int OpenRegularFile(const std::string& path, struct stat* st, std::string* problem) {
  // Without O_NONBLOCK a FIFO with no writer would hold up this call, before fstat could tell what
  // it is.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *problem = std::strerror(errno);
    return -1;
  }
  if (fstat(fd, st) != 0) {
    *problem = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  *problem = NotRegularFileProblem(*st);
  if (!problem->empty()) {
    *problem = "it is " + *problem;
    ::close(fd);
    return -1;
  }
  // The flag served the open alone. If the flags cannot be read, the descriptor is returned as it
  // is.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace qv::host
