// The folders the command works from: its own, where its plugin and media module lie, and the
// current one, where a script's relative paths start.
#pragma once

#include <string>

namespace qv::host {

// The folder of the running program's file ("." when it cannot be told).
std::string CommandFolder();

// The current folder ("" when it cannot be told).
std::string CurrentFolder();

// The path made absolute with every link, "." and ".." resolved, as realpath(3) gives it; the
// path as given when it cannot be resolved (a missing file, a folder that cannot be searched).
std::string RealPath(const std::string& path);

}  // namespace qv::host
