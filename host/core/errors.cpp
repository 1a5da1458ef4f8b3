/*
 * Sorts a caught exception into a category and a message, maps that category to the command's exit
 * status, and spells out relative file names for messages.
 */
#include "host/core/errors.h"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "avisynth.h"
#include "host/core/paths.h"

namespace qv::host {

Failure FailureOf(const std::exception_ptr& error) {
  if (!error) return {ErrorCategory::kInternal, "unknown error"};
  try {
    // Rethrowing recovers the exception's type, and the handlers run from specific to general:
    // Error is itself a std::exception, so a std::exception handler placed first would lose its
    // category and located flag.
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return {e.category(), e.what(), e.located()};
  } catch (const AvisynthError& e) {
    return {ErrorCategory::kScript, e.msg ? e.msg : "error"};
  } catch (const std::bad_alloc&) {
    return {ErrorCategory::kOutOfMemory, "out of memory"};
  } catch (const std::exception& e) {
    return {ErrorCategory::kInternal, e.what()};
  } catch (...) {
    return {ErrorCategory::kInternal, "unknown error"};
  }
}

std::string LookedFor(const std::string& path) {
  if (path.empty() || path[0] == '/') return "";
  const std::string current = CurrentFolder();
  if (current.empty()) return "";
  // The path is tidied as text without touching the disk, so the file need not exist: "../a.avs"
  // from /home/me gives /home/a.avs.
  const std::filesystem::path whole = std::filesystem::path(current) / path;
  return " (looked for " + whole.lexically_normal().string() + ")";
}

int ExitStatus(ErrorCategory category) {
  switch (category) {
    case ErrorCategory::kUsage: return 2;
    case ErrorCategory::kIo: return 3;
    case ErrorCategory::kScript:
    case ErrorCategory::kOutOfMemory:
    case ErrorCategory::kInternal: break;
  }
  return 1;
}

}  // namespace qv::host
