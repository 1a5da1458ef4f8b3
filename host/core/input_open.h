// Opening a file a source reads: never a FIFO's open that waits for a writer, never a device or
// a socket taken for a file. Every file source opens through this, so all of them refuse what
// is not a regular file at once, with the same words.
#pragma once

#include <sys/stat.h>

#include <string>

namespace qv::host {

// What a file of that status is when it is no file a source reads, to follow "it is": "a
// directory", "not a regular file (a FIFO)" (a device, a socket); empty for a regular file.
std::string NotRegularFileProblem(const struct stat& st);

// Opens path read-only without blocking (O_NONBLOCK is cleared again once it is open) and
// returns its descriptor, *st filled in; -1 with *problem set when it cannot be opened (the
// system's words) or is not a regular file ("it is " and NotRegularFileProblem).
int OpenRegularFile(const std::string& path, struct stat* st, std::string* problem);

}  // namespace qv::host
