/*
 * Reads decimal text in two steps: Digits checks a stretch of the string, and only then does Value
 * convert it, since Value checks nothing itself. ParseWhole adds the sign, while ParseRange
 * combines up to two such numbers with the body's size into inclusive offsets.
 */
#include "host/serve/http.h"

namespace qv::host::serve {
namespace {

// An empty stretch fails, so a lone '-' is no number. At most 18 digits keep Value below 10^18,
// which fits int64_t with either sign.
bool Digits(const std::string& s, size_t from, size_t to) {
  if (from >= to || to - from > 18) return false;
  for (size_t i = from; i < to; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

uint64_t Value(const std::string& s, size_t from, size_t to) {
  uint64_t v = 0;
  for (size_t i = from; i < to; ++i) v = v * 10 + uint64_t(s[i] - '0');
  return v;
}

}  // namespace

std::optional<int64_t> ParseWhole(const std::string& text) {
  const size_t from = !text.empty() && text[0] == '-' ? 1 : 0;
  if (!Digits(text, from, text.size())) return std::nullopt;
  const int64_t v = int64_t(Value(text, from, text.size()));
  return from ? -v : v;
}

std::optional<ByteRange> ParseRange(const std::string& header, uint64_t size, bool* past_end) {
  *past_end = false;
  const std::string unit = "bytes=";
  if (header.compare(0, unit.size(), unit) != 0) return std::nullopt;
  const size_t start = unit.size();
  const size_t dash = header.find('-', start);
  if (dash == std::string::npos || header.find_first_of(",-", dash + 1) != std::string::npos) {
    return std::nullopt;  // no range, or more than one
  }
  const bool has_first = dash > start, has_last = dash + 1 < header.size();
  if ((has_first && !Digits(header, start, dash)) ||
      (has_last && !Digits(header, dash + 1, header.size())) || (!has_first && !has_last)) {
    return std::nullopt;
  }
  if (!has_first) {  // the last N bytes
    const uint64_t n = Value(header, dash + 1, header.size());
    if (n == 0 || size == 0) {
      *past_end = true;
      return std::nullopt;
    }
    // With size 1000, "bytes=-200" gives 800 to 999 and "bytes=-5000" gives 0 to 999; the test
    // keeps size - n from wrapping.
    return ByteRange{n >= size ? 0 : size - n, size - 1};
  }
  const uint64_t first = Value(header, start, dash);
  // For an empty body size - 1 wraps, but first >= size then returns before last is used.
  uint64_t last = has_last ? Value(header, dash + 1, header.size()) : size - 1;
  if (has_last && last < first) return std::nullopt;
  if (first >= size) {
    *past_end = true;
    return std::nullopt;
  }
  if (last >= size) last = size - 1;
  return ByteRange{first, last};
}

}  // namespace qv::host::serve
