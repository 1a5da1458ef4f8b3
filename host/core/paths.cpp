/*
 * Asks the system for folders and paths, each failure becoming a plain fallback value instead of
 * an exception.
 */
#include "host/core/paths.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace qv::host {

// On Linux /proc/self/exe links to the running program's file, so the answer does not depend on
// the current folder or on how the command was called.
std::string CommandFolder() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::string folder = error ? std::string() : self.parent_path().string();
  return folder.empty() ? "." : folder;
}

std::string CurrentFolder() {
  std::error_code error;
  const std::filesystem::path current = std::filesystem::current_path(error);
  return error ? std::string() : current.string();
}

std::string RealPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result, which has to be freed here.
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string resolved = real;
  free(real);
  return resolved;
}

}  // namespace qv::host
