// The small pieces of HTTP the preview reads itself, as pure functions: a query's whole
// numbers and a Range header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv::host::serve {

// A whole number written in decimal (an optional '-' and 1 to 18 digits, nothing else).
std::optional<int64_t> ParseWhole(const std::string& text);

// One byte range of a body of `size` bytes: [first, last], both within it.
struct ByteRange {
  uint64_t first = 0, last = 0;
};

// The one range a Range header asks for ("bytes=A-B", "bytes=A-", "bytes=-N"), clipped to the
// body. Absent when the header is not that (several ranges, another unit, nonsense): the whole
// body is sent then. Unsatisfiable (a range past the end) sets *past_end.
std::optional<ByteRange> ParseRange(const std::string& header, uint64_t size, bool* past_end);

}  // namespace qv::host::serve
