// The language beyond single statements: operators and their order, comments of every kind,
// __END__, user functions with typed and optional parameters, globals, Import, and the limits
// that keep recursion and import cycles from running out of stack.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "host/core/environment.h"
#include "host/script/script.h"
#include "testing/command.h"
#include "testing/support.h"

namespace qv {
namespace {

using test::ShowValue;

// A clip of a given frame count, for splices.
class LengthClip final : public test::InfoClip {
 public:
  explicit LengthClip(int frames) : InfoClip(test::MakeVideoInfo(CS_BGR32, 8, 8, frames)) {}
};

// Clip(n): a clip of n frames; Frames(c): its frame count; the splices record which ran by
// adding 1000 (unaligned) or 2000 (aligned) to the sum of the frame counts.
void AddTestFunctions(host::Environment& env) {
  env.AddFunction(
      "Clip", "i",
      [](AVSValue a, void*, IScriptEnvironment*) -> AVSValue {
        return new LengthClip(a[0].AsInt());
      },
      nullptr);
  env.AddFunction(
      "Frames", "c",
      [](AVSValue a, void*, IScriptEnvironment*) -> AVSValue {
        return a[0].AsClip()->GetVideoInfo().num_frames;
      },
      nullptr);
  auto splice = [] {
    return [](AVSValue a, void* user, IScriptEnvironment*) -> AVSValue {
      return new LengthClip(int(reinterpret_cast<intptr_t>(user)) +
                            a[0].AsClip()->GetVideoInfo().num_frames +
                            a[1].AsClip()->GetVideoInfo().num_frames);
    };
  };
  env.AddFunction("UnalignedSplice", "cc", splice(), reinterpret_cast<void*>(intptr_t(1000)));
  env.AddFunction("AlignedSplice", "cc", splice(), reinterpret_cast<void*>(intptr_t(2000)));
}

std::string Result(const std::string& text) {
  host::Environment env;
  AddTestFunctions(env);
  try {
    return ShowValue(host::RunScript(env, text, "t.avs"));
  } catch (const host::ScriptError& e) {
    return "error " + std::to_string(e.line()) + ": " + e.message();
  }
}

TEST(ScriptLanguage, OperatorsAndTheirOrder) {
  const struct {
    const char* script;
    const char* want;
  } cases[] = {
      {"return 1 + 2 * 3", "i:7"},
      {"return 7 % 3 + 10 / 4", "i:3"},
      {"return -7 % 3", "i:-1"},
      {"return 7.5 % 2", "f:1.5"},
      {"return 1 < 2", "b:true"},
      {"return 2 <= 2 && 3 >= 4", "b:false"},
      {"return 1 + 1 == 2", "b:true"},
      {"return 1 != 1 || 2 <> 3", "b:true"},
      {"return 1 == 1.0", "b:true"},
      {"return 2 > 1.5", "b:true"},
      {"return \"abc\" == \"ABC\"", "b:true"},
      {"return \"abc\" < \"abd\"", "b:true"},
      {"return true == !false", "b:true"},
      {"return !(1 < 2)", "b:false"},
      {"return 1 < 2 ? 10 : 20", "i:10"},
      {"return false ? 1 : true ? 2 : 3", "i:2"},
      {"return (1 > 2 ? \"a\" : \"b\") + \"c\"", "s:bc"},
      // Only the chosen branch and the needed operand run.
      {"return true ? 1 : Nonsense(1)", "i:1"},
      {"return false && Nonsense(1)", "b:false"},
      {"return true || Nonsense(1)", "b:true"},
      {"return Frames(Clip(3) + Clip(4))", "i:1007"},
      {"return Frames(Clip(3) ++ Clip(4))", "i:2007"},
      {"return Frames(Clip(1) + Clip(2) ++ Clip(3))", "i:3006"},
  };
  for (const auto& c : cases) EXPECT_EQ(Result(c.script), c.want) << c.script;
}

TEST(ScriptLanguage, OperatorErrorsNameTheTypes) {
  const struct {
    const char* script;
    const char* want;
  } cases[] = {
      {"a = 1\nreturn 1 < \"x\"", "error 2: operator '<' cannot compare an int and a string"},
      {"return true < false", "error 1: operator '<' cannot order bools"},
      {"return 1 ? 2 : 3", "error 1: the condition of 'cond ? a : b' needs a bool, not an int"},
      {"return 1 && true", "error 1: operator '&&' needs a bool, not an int"},
      {"return !3", "error 1: '!' needs a bool, not an int"},
      {"return 5 % 0", "error 1: division by zero"},
      {"return Clip(1) - Clip(2)", "error 1: operator '-' cannot be applied to a clip and a clip"},
      {"return 1 ? 2", "error 1: expected ':' of 'cond ? a : b', found the end of the script"},
  };
  for (const auto& c : cases) EXPECT_EQ(Result(c.script), c.want) << c.script;
}

TEST(ScriptLanguage, CommentsAndTheEndOfTheScript) {
  const struct {
    const char* script;
    const char* want;
  } cases[] = {
      {"a = 1 /* a note */ + 2\nreturn a", "i:3"},
      {"/* over\ntwo lines */ a = 4\nreturn a", "i:4"},
      {"[* outer [* inner *] still a comment *] return 5", "i:5"},
      {"[* [* [* *] *]\n*]\nreturn 6", "i:6"},
      {"a = 2\nreturn a \\\n  * 3", "i:6"},
      {"a = 2\nreturn a\n__END__\nreturn Nonsense(", "i:2"},
      {"a = 1\n/* never closed\n\n", "error 2: a /* comment is not closed with */"},
      {"a = 1\n[* [* *]\n", "error 2: a [* comment is not closed with *]"},
      // Lines after a comment keep their numbers.
      {"/*\n\n*/\nreturn x", "error 4: I don't know what 'x' means"},
  };
  for (const auto& c : cases) EXPECT_EQ(Result(c.script), c.want) << c.script;
}

TEST(ScriptLanguage, UserFunctions) {
  const struct {
    const char* script;
    const char* want;
  } cases[] = {
      // Called before it is defined; the last expression is the result.
      {"return Twice(4)\nfunction Twice(int x) { x * 2 }", "i:8"},
      {"function Area(int w, int h) {\n  a = w * h\n  return a\n}\nreturn Area(3, 4)", "i:12"},
      // Optional parameters, by position or by name, and Default/Defined.
      {"function F(int a, int \"b\") { Default(b, 10) + a }\nreturn F(1)", "i:11"},
      {"function F(int a, int \"b\") { Default(b, 10) + a }\nreturn F(1, 2)", "i:3"},
      {"function F(int a, int \"b\") { Default(b, 10) + a }\nreturn F(1, b=5)", "i:6"},
      {"function F(int \"b\") { Defined(b) }\nreturn F()", "b:false"},
      // A float parameter turns an int into a float; val takes anything.
      {"function H(float x) { x / 2 }\nreturn H(3)", "f:1.5"},
      {"function Id(val v) { v }\nreturn Id(\"s\")", "s:s"},
      {"function Id(v) { v }\nreturn Id(true)", "b:true"},
      // Method calls and an implicit `last` as first argument.
      {"function Len(clip c) { Frames(c) }\nreturn Clip(9).Len()", "i:9"},
      {"function Grow(clip c, int n) { c + Clip(n) }\nClip(2)\nGrow(3)\nreturn Frames()", "i:1005"},
      // Locals are the function's own; globals are seen everywhere.
      {"x = 1\nfunction F() { x = 5\nreturn x }\ny = F()\nreturn x * 10 + y", "i:15"},
      {"global g = 7\nfunction F() { g * 2 }\nreturn F()", "i:14"},
      {"function Set() { global g = 3\nreturn 0 }\nSet()\nreturn g", "i:3"},
      // Recursion that ends.
      {"function Fact(int n) { n <= 1 ? 1 : n * Fact(n - 1) }\nreturn Fact(10)", "i:3628800"},
      // A user function overrides the environment's of the same name.
      {"function Frames(clip c) { 42 }\nreturn Frames(Clip(1))", "i:42"},
      {"function F() {\n}\nreturn F()", "v"},
  };
  for (const auto& c : cases) EXPECT_EQ(Result(c.script), c.want) << c.script;
}

TEST(ScriptLanguage, UserFunctionErrors) {
  const struct {
    const char* script;
    const char* want;
  } cases[] = {
      {"function F(int a) { a }\nreturn F(\"x\")",
       "error 2: F: argument 1 must be an int, not a string"},
      {"function F(int a) { a }\nreturn F()", "error 2: F: argument 1 (an int) is missing"},
      {"function F(int a) { a }\nreturn F(1, 2)", "error 2: F: too many arguments"},
      {"function F(int a) { a }\nreturn F(a=1)", "error 2: F does not have a named argument 'a'"},
      // An error inside names the body's line.
      {"function F() {\n  x = 1\n  return y\n}\nreturn F()",
       "error 3: I don't know what 'y' means"},
      {"function F(int a) {\n  a\n", "error 1: the body of 'F' is not closed with '}'"},
      {"function F(number a) { a }",
       "error 1: 'number' is not a type (clip, int, float, "
       "string, bool or val) in 'F'"},
      {"function F(int a, int A) { a }", "error 1: 'F' has two parameters named 'A'"},
      {"function F() { function G() { 1 } }",
       "error 1: a function cannot be defined inside another ('F')"},
      {"a = 1 }", "error 1: '}' without a '{' before it"},
      // A device or pipe is never read as a script.
      {"Import(\"/dev/zero\")", "error 1: Import: '/dev/zero' is not a script file"},
      {"function Loop(int n) { Loop(n + 1) }\nreturn Loop(0)",
       "error 1: Loop: user functions are nested too deeply (1000 calls in progress); does "
       "'Loop' call itself without end?"},
      {"function A(int n) { B(n) }\nfunction B(int n) { A(n) }\nreturn A(0)",
       "error 2: A: user functions are nested too deeply (1000 calls in progress); does 'A' "
       "call itself without end?"},
  };
  for (const auto& c : cases) EXPECT_EQ(Result(c.script), c.want) << c.script;
}

// A recursion that stays under the call count but fills the stack with deep expressions is
// refused by the stack check, not by a crash.
TEST(ScriptLanguage, DeepExpressionsInRecursionStopBeforeTheStackRunsOut) {
  std::string deep = "n";
  for (int i = 0; i < 200; ++i) deep = "(" + deep + " + 0)";
  const std::string script =
      "function R(int n) { n <= 0 ? 0 : R(" + deep + " - 1) }\nreturn R(900)";
  const std::string got = Result(script);
  EXPECT_TRUE(got == "i:0" || got.find("nested too deeply") != std::string::npos) << got;
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ScriptLanguage, ImportIsRelativeToTheImportingScript) {
  test::TempDir dir;
  ASSERT_EQ(system(("mkdir -p " + dir.At("lib/more")).c_str()), 0);
  Write(dir.At("lib/tools.avs"),
        "Import(\"more/deep.avs\")\nfunction Triple(int x) { x * 3 }\nglobal base = 2\n");
  Write(dir.At("lib/more/deep.avs"), "function Plus1(int x) { x + 1 }\n");
  Write(dir.At("main.avs"), "Import(\"lib/tools.avs\")\nreturn Plus1(Triple(base))\n");
  // The command runs a script from its own directory, as a frame server does.
  const test::CommandRun run = test::RunQuadrivista({"--info", dir.At("main.avs")});
  EXPECT_NE(run.err.find("not a clip"), std::string::npos) << run.err;

  host::Environment env;
  const std::string cwd = dir.path();
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  std::string got;
  try {
    got = ShowValue(
        host::RunScript(env, "Import(\"lib/tools.avs\")\nreturn Plus1(Triple(base))", "main.avs"));
  } catch (const host::ScriptError& e) {
    got = e.what();
  }
  EXPECT_EQ(got, "i:7");
  // An error in an imported file names that file and its line.
  Write(dir.At("lib/bad.avs"), "a = 1\nb = nowhere\n");
  try {
    host::RunScript(env, "Import(\"lib/bad.avs\")", "main.avs");
    ADD_FAILURE() << "no error";
  } catch (const host::ScriptError& e) {
    EXPECT_EQ(std::string(e.what()), "lib/bad.avs:2: I don't know what 'nowhere' means");
  }
  try {
    host::RunScript(env, "\nImport(\"missing.avs\")", "main.avs");
    ADD_FAILURE() << "no error";
  } catch (const host::ScriptError& e) {
    EXPECT_EQ(e.category(), host::ErrorCategory::kIo);
    EXPECT_EQ(std::string(e.what()),
              "main.avs:2: Import: cannot read 'missing.avs': No such file or directory (looked "
              "for " +
                  cwd + "/missing.avs)");
  }
  ASSERT_EQ(chdir(old), 0);
}

TEST(ScriptLanguage, ImportCyclesAreRefused) {
  test::TempDir dir;
  Write(dir.At("a.avs"), "Import(\"b.avs\")\n");
  Write(dir.At("b.avs"), "x = 1\nImport(\"a.avs\")\n");
  Write(dir.At("self.avs"), "Import(\"self.avs\")\n");
  Write(dir.At("twice.avs"),
        "global n = 0\nImport(\"one.avs\")\nImport(\"one.avs\")\n"
        "return n == 2 ? BlankClip(length=1) : n\n");
  Write(dir.At("one.avs"), "global n = n + 1\n");
  const struct {
    const char* script;
    const char* want;
  } cases[] = {
      {"a.avs", "b.avs:2: Import: 'a.avs' imports itself (a.avs -> b.avs -> a.avs)"},
      {"self.avs", "self.avs:1: Import: 'self.avs' imports itself (self.avs -> self.avs)"},
  };
  for (const auto& c : cases) {
    const test::CommandRun run = test::RunQuadrivista({"--info", dir.At(c.script)});
    EXPECT_NE(run.status, 0) << c.script;
    EXPECT_NE(run.err.find(c.want), std::string::npos) << run.err;
  }
  // The same file imported twice, one after the other, is no cycle.
  const test::CommandRun run = test::RunQuadrivista({"--info", dir.At("twice.avs")});
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
}  // namespace qv
