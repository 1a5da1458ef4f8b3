#include "host/core/near_names.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <vector>

namespace qv::host {
namespace {

std::string Lower(const std::string& s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Edit distance with swaps of neighbours (optimal string alignment); limit + 1 for names whose
// lengths alone are further apart.
size_t Distance(const std::string& a, const std::string& b, size_t limit) {
  const size_t n = a.size(), m = b.size();
  if ((n > m ? n - m : m - n) > limit) return limit + 1;
  std::vector<size_t> before(m + 1), previous(m + 1), row(m + 1);
  for (size_t j = 0; j <= m; ++j) previous[j] = j;
  for (size_t i = 1; i <= n; ++i) {
    row[0] = i;
    for (size_t j = 1; j <= m; ++j) {
      const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({previous[j] + 1, row[j - 1] + 1, previous[j - 1] + change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
    }
    before.swap(previous);
    previous.swap(row);
  }
  return previous[m];
}

}  // namespace

std::string DidYouMean(const std::string& name, const std::vector<std::string>& known) {
  const std::string lower = Lower(name);
  // One slip in a short name, two in a longer one: further than that is another name; a name
  // of one or two letters is near too many.
  if (lower.size() < 3) return "";
  const size_t limit = lower.size() <= 5 ? 1 : 2;
  size_t best = limit + 1;
  std::vector<std::string> near;
  for (const std::string& k : known) {
    const std::string candidate = Lower(k);
    if (candidate == lower) continue;
    const size_t d = Distance(lower, candidate, limit);
    if (d > limit || d > best) continue;
    if (d < best) {
      best = d;
      near.clear();
    }
    if (std::none_of(near.begin(), near.end(),
                     [&](const std::string& s) { return Lower(s) == candidate; })) {
      near.push_back(k);
    }
  }
  if (near.empty()) return "";
  if (near.size() > 3) near.resize(3);
  std::string text = " (did you mean ";
  for (size_t i = 0; i < near.size(); ++i) {
    if (i) text += i + 1 == near.size() ? " or " : ", ";
    text += near[i];
  }
  return text + "?)";
}

}  // namespace qv::host
