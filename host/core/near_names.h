// Names near a name that is not known: for the messages that answer a misspelt function,
// argument or variable with "(did you mean Spline36Resize?)".
#pragma once

#include <string>
#include <vector>

namespace qv::host {

// The names of `known` at the smallest small edit distance from `name` (letter case ignored;
// a change, an insertion, a deletion or two neighbours swapped count one each), at most three,
// as " (did you mean A?)" or " (did you mean A or B?)"; "" when none is near.
std::string DidYouMean(const std::string& name, const std::vector<std::string>& known);

}  // namespace qv::host
