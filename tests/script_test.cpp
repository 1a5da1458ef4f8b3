// The script language: literals, arithmetic, variables, lines and comments, calls and the
// rebinding of a call with `last` in front; errors with their lines.
#include "host/script/script.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include "host/core/environment.h"
#include "host/core/frame_cache.h"
#include "testing/support.h"

namespace qv {
namespace {

using host::Environment;
using host::ScriptError;

// A clip that only carries a number, so a test can see which clip reached a function (it has
// no frames to cache: the environment hands it out as it is).
class TagClip final : public test::InfoClip, public host::UncachedClip {
 public:
  explicit TagClip(int tag) : InfoClip(test::MakeVideoInfo(CS_BGR32, 8, 8, 1)), tag_(tag) {}
  int tag() const { return tag_; }

 private:
  int tag_;
};

int Tag(const AVSValue& v) {
  auto* c = dynamic_cast<TagClip*>(v.AsClip().get());
  return c ? c->tag() : -1;
}

// Functions of the test environment:
//   Clip(tag)               a clip tagged tag
//   Pair(a, b, [n]=0)       a clip tagged a*100 + b*10 + n
//   Count(clips...)         the number of clips given (zero or more)
//   Num(i), Echo(any)       their argument
//   Join(s, [sep]="-")      s + sep + s
//   Fail(message)           raises message verbatim through ThrowError
std::unique_ptr<Environment> TestEnv() {
  auto env = std::make_unique<Environment>();
  env->AddFunction(
      "Clip", "i",
      [](AVSValue a, void*, IScriptEnvironment*) -> AVSValue { return new TagClip(a[0].AsInt()); },
      nullptr);
  env->AddFunction(
      "Pair", "cc[n]i",
      [](AVSValue a, void*, IScriptEnvironment*) -> AVSValue {
        return new TagClip(Tag(a[0]) * 100 + Tag(a[1]) * 10 + a[2].AsInt(0));
      },
      nullptr);
  env->AddFunction(
      "Count", "c*",
      [](AVSValue a, void*, IScriptEnvironment*) -> AVSValue { return a[0].ArraySize(); }, nullptr);
  env->AddFunction(
      "Num", "i", [](AVSValue a, void*, IScriptEnvironment*) -> AVSValue { return a[0]; }, nullptr);
  env->AddFunction(
      "Echo", ".", [](AVSValue a, void*, IScriptEnvironment*) -> AVSValue { return a[0]; },
      nullptr);
  env->AddFunction(
      "Join", "s[sep]s",
      [](AVSValue a, void*, IScriptEnvironment* e) -> AVSValue {
        const std::string s = std::string(a[0].AsString()) + a[1].AsString("-") + a[0].AsString();
        return e->SaveString(s.c_str());
      },
      nullptr);
  env->AddFunction(
      "Fail", "s",
      [](AVSValue a, void*, IScriptEnvironment* e) -> AVSValue {
        e->ThrowError("%s", a[0].AsString());
        return AVSValue();
      },
      nullptr);
  return env;
}

AVSValue Eval(const std::string& text) {
  auto env = TestEnv();
  AVSValue v = host::RunScript(*env, text, "t.avs");
  // Strings live in the environment: copy them out before it goes.
  if (v.IsString()) {
    static std::vector<std::string> keep;
    keep.push_back(v.AsString());
    return AVSValue(keep.back().c_str());
  }
  return v;
}

// ---- Values ---------------------------------------------------------------------------------

struct ValueCase {
  const char* script;
  char type;  // 'i', 'f', 'b', 's'
  long long integer;
  double floating;
  const char* text;
};

class ValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueTest, Evaluates) {
  const ValueCase& c = GetParam();
  AVSValue v;
  ASSERT_NO_THROW(v = Eval(c.script)) << c.script;
  ASSERT_EQ(v.Type(), c.type) << c.script;
  switch (c.type) {
    case 'i': EXPECT_EQ(v.AsInt(), c.integer) << c.script; break;
    case 'f': EXPECT_NEAR(v.AsFloat(), c.floating, 1e-6) << c.script; break;
    case 'b': EXPECT_EQ(v.AsBool(), c.integer != 0) << c.script; break;
    case 's': EXPECT_STREQ(v.AsString(), c.text) << c.script; break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Script, ValueTest,
    ::testing::Values(
        // Literals
        ValueCase{"return 42", 'i', 42, 0, nullptr}, ValueCase{"return $FF", 'i', 255, 0, nullptr},
        ValueCase{"return $ff8000", 'i', 0xFF8000, 0, nullptr},
        ValueCase{"return $FFFFFFFF", 'i', -1, 0, nullptr},
        ValueCase{"return -2147483648", 'i', INT_MIN, 0, nullptr},
        ValueCase{"return 2.5", 'f', 0, 2.5, nullptr},
        ValueCase{"return .25", 'f', 0, 0.25, nullptr},
        ValueCase{"return true", 'b', 1, 0, nullptr}, ValueCase{"return FALSE", 'b', 0, 0, nullptr},
        ValueCase{"return \"a # not a comment\"", 's', 0, 0, "a # not a comment"},
        ValueCase{"return \"\"", 's', 0, 0, ""},
        ValueCase{"return \"\"\"say \"hi\" there\"\"\"", 's', 0, 0, "say \"hi\" there"},
        // Arithmetic: precedence, parentheses, truncating division, unary minus
        ValueCase{"return 1 + 2 * 3", 'i', 7, 0, nullptr},
        ValueCase{"return (1 + 2) * 3", 'i', 9, 0, nullptr},
        ValueCase{"return 10 - 4 - 3", 'i', 3, 0, nullptr},
        ValueCase{"return 100 / 10 / 5", 'i', 2, 0, nullptr},
        ValueCase{"return 7 / 2", 'i', 3, 0, nullptr},
        ValueCase{"return -7 / 2", 'i', -3, 0, nullptr},
        ValueCase{"return 7 / -2", 'i', -3, 0, nullptr},
        ValueCase{"return -(2 + 3) * -2", 'i', 10, 0, nullptr},
        ValueCase{"return 2 - -3", 'i', 5, 0, nullptr}, ValueCase{"return +4", 'i', 4, 0, nullptr},
        ValueCase{"return 1.5 * 2", 'f', 0, 3.0, nullptr},
        ValueCase{"return 1 / 4.0", 'f', 0, 0.25, nullptr},
        ValueCase{"return \"ab\" + \"cd\" + \"e\"", 's', 0, 0, "abcde"},
        // Variables, case-insensitive, reassigned
        ValueCase{"x = 4\nX = x + 1\nreturn x * 2", 'i', 10, 0, nullptr},
        ValueCase{"Width = 640\nreturn WIDTH / 2", 'i', 320, 0, nullptr},
        // Lines: comments, blank lines, continuations both ways
        ValueCase{"# header\n\nx = 1 # one\n   # indented comment\nreturn x", 'i', 1, 0, nullptr},
        ValueCase{"return 1 + \\\n  2", 'i', 3, 0, nullptr},
        ValueCase{"return 1 + \\   # comment after the backslash\n  2", 'i', 3, 0, nullptr},
        ValueCase{"return 1\n\\ + 2\n  \\ + 3", 'i', 6, 0, nullptr},
        ValueCase{"x = 3\r\nreturn x\r\n", 'i', 3, 0, nullptr},
        ValueCase{"\xEF\xBB\xBFx = 2\nreturn x", 'i', 2, 0, nullptr},
        // Calls: positional and named, case-insensitive names, methods, bare names
        ValueCase{"return NUM(5)", 'i', 5, 0, nullptr},
        ValueCase{"return Join(\"ab\")", 's', 0, 0, "ab-ab"},
        ValueCase{"return Join(\"ab\", SEP=\"+\")", 's', 0, 0, "ab+ab"},
        ValueCase{"return \"x\".Join(\"/\")", 's', 0, 0, "x/x"},
        ValueCase{"return \"x\".Join", 's', 0, 0, "x-x"},
        ValueCase{"x = 5\nreturn x.Num()", 'i', 5, 0, nullptr},
        ValueCase{"return Count", 'i', 0, 0, nullptr},
        ValueCase{"return Echo(Echo(3) + 1)", 'i', 4, 0, nullptr},
        // The first return ends the script
        ValueCase{"return 1\nreturn 2", 'i', 1, 0, nullptr},
        ValueCase{"x = 1\nreturn x\nFail(\"not reached\")", 'i', 1, 0, nullptr}));

// ---- Errors ---------------------------------------------------------------------------------

struct ErrorCase {
  const char* script;
  int line;
  const char* message;
};

class ErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorTest, ReportsLineAndMessage) {
  const ErrorCase& c = GetParam();
  auto env = TestEnv();
  try {
    host::RunScript(*env, c.script, "dir/t.avs");
    FAIL() << "no error for: " << c.script;
  } catch (const ScriptError& e) {
    EXPECT_EQ(e.line(), c.line) << c.script;
    EXPECT_EQ(e.message(), c.message) << c.script;
    EXPECT_EQ(std::string(e.what()),
              "dir/t.avs:" + std::to_string(c.line) + ": " + std::string(c.message));
    EXPECT_EQ(e.category(), host::ErrorCategory::kScript);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Script, ErrorTest,
    ::testing::Values(
        // Syntax
        ErrorCase{"x = (1 + 2\n", 1, "expected ')', found the end of the line"},
        ErrorCase{"x = 1\ny = 1 +\n", 2, "expected a value, found the end of the line"},
        ErrorCase{"x = 1 2", 1, "expected the end of the line, found '2'"},
        ErrorCase{"x = Num(1 2)", 1, "expected ',' or ')' in the arguments of 'Num', found '2'"},
        ErrorCase{"x = Num(1,)", 1, "expected an argument of 'Num', found ')'"},
        ErrorCase{"x = 1\n\nreturn \"abc\n", 3, "unterminated string"},
        ErrorCase{"x = @", 1, "unexpected character '@'"},
        ErrorCase{"x = 1.Num(", 1, "expected an argument of 'Num', found the end of the script"},
        ErrorCase{"return 2147483648", 1, "the number 2147483648 is too large"},
        ErrorCase{"return $123456789", 1, "hexadecimal number $123456789 is too large"},
        ErrorCase{"return Num(1,\n 2 - 1)", 1,
                  "expected an argument of 'Num', found the end of the line"},
        // Lines are counted through continuations, comments and multi-line strings
        ErrorCase{"a = 1 + \\\n 2\n# c\nreturn zz", 4, "I don't know what 'zz' means"},
        ErrorCase{"s = \"\"\"one\ntwo\"\"\"\nreturn s + 1", 3,
                  "operator '+' cannot be applied to a string and an int"},
        // Evaluation
        ErrorCase{"\n\nreturn y", 3, "I don't know what 'y' means"},
        ErrorCase{"return last", 1, "I don't know what 'last' means"},
        ErrorCase{"x = 1\nNope(1)", 2, "There is no function named 'Nope'"},
        ErrorCase{"return Num(\"s\")", 1, "Num: argument 1 must be an int, not a string"},
        ErrorCase{"return Join(\"a\", spacer=\"b\")", 1,
                  "Join does not have a named argument 'spacer'"},
        ErrorCase{"return Num()", 1, "Num: argument 1 (an int) is missing"},
        ErrorCase{"return 1 / 0", 1, "division by zero"},
        ErrorCase{"return -\"a\"", 1, "unary '-' cannot be applied to a string"},
        ErrorCase{"x = Clip(1)\nreturn x * 2", 2,
                  "operator '*' cannot be applied to a clip and an int"},
        // A raised message reaches the script's author byte for byte
        ErrorCase{"Fail(\"Album:border is too large\")", 1, "Album:border is too large"},
        ErrorCase{"x = 1\nFail(\"50% of %s, %d\")", 2, "50% of %s, %d"},
        // The error of an inner call names the inner call's line
        ErrorCase{"x = Echo(\\\n  Num(\"no\"))", 2,
                  "Num: argument 1 must be an int, not a string"}));

// ---- Calls and `last` -------------------------------------------------------------------------

struct LastCase {
  const char* script;
  int tag;  // of the resulting clip
};

class LastTest : public ::testing::TestWithParam<LastCase> {};

TEST_P(LastTest, BindsAsFrameServerDoes) {
  const LastCase& c = GetParam();
  AVSValue v;
  ASSERT_NO_THROW(v = Eval(c.script)) << c.script;
  EXPECT_EQ(Tag(v), c.tag) << c.script;
}

INSTANTIATE_TEST_SUITE_P(
    Script, LastTest,
    ::testing::Values(
        // The result is `last` without a return
        LastCase{"Clip(3)", 3}, LastCase{"Clip(3)\nClip(4)", 4},
        // Only a clip becomes `last`
        LastCase{"Clip(3)\n5\nNum(1)\n\"text\"", 3},
        // A call that does not bind as written gets `last` in front ...
        LastCase{"a = Clip(1)\nb = Clip(2)\na\nPair(b, n=4)", 124},
        LastCase{"b = Clip(2)\nClip(1)\nPair(b)", 120},
        LastCase{"Clip(1)\nPAIR(Clip(5), N=2)", 152},
        // ... a method call's object takes its place, and `last` is not added
        LastCase{"Clip(9)\nb = Clip(2)\nreturn b.Pair(Clip(3))", 230},
        LastCase{"Clip(9)\nb = Clip(2)\nreturn b.Pair(Clip(3), n=1).Pair(Clip(4))", 23140},
        // ... and a call that binds as written is left alone
        LastCase{"a = Clip(1)\nb = Clip(2)\nClip(7)\nPair(a, b)", 120},
        // `last` can be set and read like any variable
        LastCase{"last = Clip(6)\nPair(Clip(1))", 610},
        LastCase{"Clip(6)\nx = last\nClip(1)\nreturn x", 6}));

TEST(ScriptLast, CountIsNotGivenLastWhenItBindsEmpty) {
  // Count takes zero or more clips, so Count() binds as written: `last` is not added.
  EXPECT_EQ(Eval("Clip(1)\nreturn Count()").AsInt(), 0);
  EXPECT_EQ(Eval("Clip(1)\nreturn Count(last, last)").AsInt(), 2);
}

TEST(ScriptLast, ComplaintNamesTheBindingMeantForLast) {
  auto env = TestEnv();
  // Written without a clip and `last` set: the complaint is about the call with `last`.
  try {
    host::RunScript(*env, "Clip(1)\nPair(5)", "t.avs");
    FAIL();
  } catch (const ScriptError& e) {
    EXPECT_EQ(e.message(), "Pair: argument 2 must be a clip, not an int");
  }
  // Written with its own first clip: the complaint is about the call as written.
  try {
    host::RunScript(*env, "Clip(1)\nPair(Clip(2), Clip(3), Clip(4))", "t.avs");
    FAIL();
  } catch (const ScriptError& e) {
    EXPECT_EQ(e.message(), "Pair: argument 'n' must be an int, not a clip");
  }
  // Without `last` the call stands as written.
  try {
    host::RunScript(*env, "Pair(n=1)", "t.avs");
    FAIL();
  } catch (const ScriptError& e) {
    EXPECT_EQ(e.message(), "Pair: argument 1 (a clip) is missing");
  }
}

TEST(ScriptRun, PresetsAndResultLine) {
  auto env = TestEnv();
  const host::ParsedScript parsed = host::ParseScript("x = W * 2\nreturn x + h\n\n", "t.avs");
  std::map<std::string, AVSValue> presets{{"w", AVSValue(10)}, {"H", AVSValue(1)}};
  int line = 0;
  EXPECT_EQ(parsed.Run(*env, presets, &line).AsInt(), 21);
  EXPECT_EQ(line, 2);
  // A parsed script runs again with other values.
  presets["w"] = AVSValue(1);
  EXPECT_EQ(parsed.Run(*env, presets).AsInt(), 3);

  const host::ParsedScript no_return = host::ParseScript("Clip(1)\n\nClip(2)\n", "t.avs");
  EXPECT_EQ(Tag(no_return.Run(*env, {}, &line)), 2);
  EXPECT_EQ(line, 3);
  EXPECT_FALSE(host::ParseScript("# nothing\n", "t.avs").Run(*env).Defined());
}

TEST(ScriptRun, SyntaxErrorsComeBeforeAnythingRuns) {
  auto env = TestEnv();
  int calls = 0;
  env->AddFunction(
      "Touch", "",
      [](AVSValue, void* user, IScriptEnvironment*) -> AVSValue {
        ++*static_cast<int*>(user);
        return AVSValue();
      },
      &calls);
  EXPECT_THROW(host::RunScript(*env, "Touch()\nx = (\n", "t.avs"), ScriptError);
  EXPECT_EQ(calls, 0);
  host::RunScript(*env, "Touch()\ntouch\n", "t.avs");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace qv
