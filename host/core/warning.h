// Warnings given while a script's call makes its clip (clips of other colours given to one
// filter): on standard error, once each, at the line of the call, as errors are.
#pragma once

#include <string>

namespace qv::host {

// The place of the call this thread is making ("album.avs:12"), while the object lives.
class WarningPlace {
 public:
  explicit WarningPlace(std::string place);
  ~WarningPlace();
  WarningPlace(const WarningPlace&) = delete;
  WarningPlace& operator=(const WarningPlace&) = delete;

 private:
  std::string place_;
  const std::string* outer_;
};

// Writes "PLACE: warning: TEXT" (or "warning: TEXT" outside a call) unless it was written
// before.
void Warn(const std::string& text);

}  // namespace qv::host
