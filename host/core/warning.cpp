/*
 * Puts the calling thread's current place before a warning and writes each distinct line to
 * standard error once a process. Places nest: each keeps the pointer it replaced and restores it
 * when destroyed.
 */
#include "host/core/warning.h"

#include <cstdio>
#include <mutex>
#include <set>

namespace qv::host {
namespace {
thread_local const std::string* t_place = nullptr;
}  // namespace

WarningPlace::WarningPlace(std::string place) : place_(std::move(place)), outer_(t_place) {
  t_place = &place_;
}

WarningPlace::~WarningPlace() {
  t_place = outer_;
}

void Warn(const std::string& text) {
  const std::string line = (t_place ? *t_place + ": " : std::string()) + "warning: " + text;
  static std::mutex mutex;
  static std::set<std::string> said;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!said.insert(line).second) return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace qv::host
