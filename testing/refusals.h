// Scripts that must stop at creation, each with its message: the table the tests of every
// function's argument checks share (GoogleTest expectations, for the tests only).
#pragma once

#include <vector>

#include "host/core/environment.h"

namespace qv::test {

// A script and the message (without "SCRIPT:LINE: ") of the error it must stop with.
struct Refusal {
  const char* script;
  const char* want;
};

// Runs each script in env and checks, as a test expectation, that it stops with its message.
void ExpectRefusals(host::Environment& env, const std::vector<Refusal>& cases);

}  // namespace qv::test
