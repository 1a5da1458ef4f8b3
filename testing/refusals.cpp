/*
 * Checks a table of scripts against their messages, going on after a mismatch and printing the
 * script.
 */
#include "testing/refusals.h"

#include <gtest/gtest.h>

#include "testing/support.h"

namespace qv::test {

void ExpectRefusals(host::Environment& env, const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) EXPECT_EQ(ScriptMessageOf(env, c.script), c.want) << c.script;
}

}  // namespace qv::test
