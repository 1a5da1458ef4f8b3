// Runs programs: evaluates expressions in an environment, with local, global and imported
// names, user functions and Import.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "avisynth.h"
#include "host/core/environment.h"
#include "host/script/syntax.h"

namespace qv::host::lang {

class Evaluator {
 public:
  explicit Evaluator(Environment& env);

  // Runs a script's program with the given variables preset and returns its result: the
  // value of `return`, else `last`. *result_line receives the line of the `return` or the
  // script's last line. Throws ScriptError.
  AVSValue RunMain(const Program& program, const std::map<std::string, AVSValue>& presets,
                   int* result_line);

  // How many user-function calls may be in progress at once.
  static constexpr int kMaxCalls = 1000;
  // How many scripts may be importing one another at once.
  static constexpr int kMaxImports = 64;
  // The longest string a script may make, and the most its strings may hold at once.
  static constexpr size_t kMaxStringBytes = size_t(64) << 20;
  static constexpr size_t kMaxStringsBytes = size_t(1) << 30;

 private:
  using Vars = std::map<std::string, AVSValue>;

  // Runs statements in the current frame. In a function body (as_function), the result is
  // the value of `return`, else of a last statement that is an expression, else `last`; at
  // the top of a script, the value of `return`, else `last`.
  AVSValue RunStatements(const std::vector<Statement>& statements, bool as_function,
                         int* result_line, int last_line);
  void Define(const Program& program);

  AVSValue Eval(const Expr& e);
  [[noreturn]] void Fail(int line, const std::string& message) const;
  const AVSValue* Var(const std::string& name) const;
  const FunctionDef* User(const std::string& name) const;
  AVSValue EvalName(const Expr& e);
  AVSValue EvalCall(const Expr& e);
  AVSValue Invoke(const Expr& e, std::vector<Arg> args);
  AVSValue CallEnvironment(int line, const std::string& name, const std::vector<Arg>& args);
  // The names a call may mean: user functions, the environment's, the language's.
  std::vector<std::string> FunctionNames() const;
  // Writes "SCRIPT:LINE: warning: MESSAGE" on standard error, once for each text.
  void Warn(int line, const std::string& message);
  AVSValue CallUser(const FunctionDef& f, int line, const std::vector<Arg>& args);
  AVSValue Import(int line, const std::vector<Arg>& args);
  AVSValue EvalNeg(const Expr& e);
  AVSValue EvalNot(const Expr& e);
  AVSValue EvalTernary(const Expr& e);
  AVSValue EvalBinary(const Expr& e);
  bool Truth(const Expr& e, const char* what);
  bool StackLow() const;
  // A string the script made (a literal, a join): kept while a variable holds it.
  AVSValue NewString(int line, std::string text);
  // Gives the strings of value to the environment for good: a function it is handed to may
  // hold on to them.
  void Pin(AVSValue value);
  // Frees the strings the script made that no variable holds any more. Only between the
  // statements of the outermost script, when no expression holds one in the middle.
  void Sweep();

  Environment& env_;
  Vars globals_;
  Vars* frame_ = nullptr;  // the variables of the function or script running now
  std::map<std::string, const FunctionDef*> functions_;  // by lower-case name
  std::vector<std::unique_ptr<Program>> imported_;
  std::vector<std::string> running_;  // the files of the scripts running now, outermost first
  std::string script_;                // the script whose code runs now, for messages
  std::string directory_;             // where that script's Import paths start
  int calls_ = 0;
  std::unordered_set<std::string> warned_;
  const char* stack_low_ = nullptr;  // the lowest address this thread's stack may reach
  std::unordered_map<const char*, std::unique_ptr<std::string>> made_;  // freed when unheld
  size_t made_bytes_ = 0;
  int statements_running_ = 0;  // RunStatements in progress, nested
};

}  // namespace qv::host::lang
