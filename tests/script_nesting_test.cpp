// Deeply nested and long chained expressions: parsing, evaluating and freeing them recurse, so
// past a fixed depth a script is refused with a clear error on its line instead of running the
// process out of stack.
#include <gtest/gtest.h>

#include <string>

#include "host/core/environment.h"
#include "host/script/script.h"

namespace qv {
namespace {

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Runs text and returns the error message ("" when it ran).
std::string ErrorOf(const std::string& text, int* line = nullptr) {
  host::Environment env;
  try {
    host::RunScript(env, text, "nest.avs");
  } catch (const host::ScriptError& e) {
    if (line) *line = e.line();
    return e.message();
  }
  return "";
}

TEST(ScriptNesting, TooDeepExpressionsAreRefusedOnTheirLine) {
  const int kHuge = 200000;  // far beyond what the stack would hold
  const struct {
    const char* what;
    std::string expr;
  } cases[] = {
      {"parentheses", Repeat("(", kHuge) + "1" + Repeat(")", kHuge)},
      {"a sum", "1" + Repeat(" + 1", kHuge)},
      {"a product", "2" + Repeat("*2", kHuge)},
      {"signs", Repeat("-", kHuge) + "1"},
      {"plus signs", Repeat("+", kHuge) + "1"},
      {"method calls", "x" + Repeat(".f", kHuge)},
      {"arguments", Repeat("f(", kHuge) + "1" + Repeat(")", kHuge)},
      {"a deep sum", "1" + Repeat("+(1", 300) + Repeat(")", 300)},
  };
  for (const auto& c : cases) {
    int line = 0;
    const std::string message = ErrorOf("a = 1\n\nb = " + c.expr + "\n", &line);
    EXPECT_NE(message.find("nested too deeply"), std::string::npos) << c.what << ": " << message;
    EXPECT_EQ(line, 3) << c.what;
  }
}

TEST(ScriptNesting, ExpressionsUpToTheLimitRun) {
  host::Environment env;
  // 255 parentheses inside the statement's own expression, and a sum of 256 terms.
  const std::string parens = Repeat("(", 255) + "7" + Repeat(")", 255);
  EXPECT_EQ(host::RunScript(env, "return " + parens, "ok.avs").AsInt(), 7);
  EXPECT_EQ(host::RunScript(env, "return 1" + Repeat("+1", 255), "ok.avs").AsInt(), 256);
  EXPECT_EQ(host::RunScript(env, "return " + Repeat("-", 200) + "5", "ok.avs").AsInt(), 5);
  EXPECT_NE(ErrorOf("return 1" + Repeat("+1", 256)).find("nested too deeply"), std::string::npos);
}

}  // namespace
}  // namespace qv
