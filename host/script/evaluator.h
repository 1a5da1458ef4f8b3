// Runs statements: evaluates expressions in an environment, with the script's variables.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "avisynth.h"
#include "host/core/environment.h"
#include "host/script/syntax.h"

namespace qv::host::lang {

class Evaluator {
 public:
  Evaluator(Environment& env, const std::string& name) : env_(env), name_(name) {}

  // The variables, by lower-case name.
  std::map<std::string, AVSValue> vars;

  AVSValue Eval(const Expr& e);

 private:
  [[noreturn]] void Fail(int line, const std::string& message) const;
  const AVSValue* Var(const std::string& name) const;
  AVSValue EvalName(const Expr& e);
  AVSValue EvalCall(const Expr& e);
  AVSValue Invoke(const Expr& e, std::vector<Arg> args);
  AVSValue EvalNeg(const Expr& e);
  AVSValue EvalBinary(const Expr& e);

  Environment& env_;
  const std::string& name_;
};

}  // namespace qv::host::lang
