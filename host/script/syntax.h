// The script's syntax tree, as the parser builds it and the evaluator walks it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv::host::lang {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct CallArg {
  std::string name;  // empty for a positional argument
  ExprPtr value;
};

struct Expr {
  enum class Kind { kInt, kFloat, kBool, kString, kName, kCall, kNeg, kBinary };
  Kind kind;
  int line = 0;
  int depth = 1;  // levels of the tree below and including this node
  int64_t integer = 0;
  double floating = 0;
  bool boolean = false;
  std::string text;           // string literal, name, or called function
  char op = 0;                // kBinary
  ExprPtr lhs, rhs;           // kBinary; kNeg uses lhs
  ExprPtr object;             // kCall written as object.Name(...)
  std::vector<CallArg> args;  // kCall
};

struct Statement {
  enum class Kind { kExpr, kAssign, kReturn };
  Kind kind = Kind::kExpr;
  int line = 0;
  std::string name;  // kAssign, lower case
  ExprPtr value;
};

// Lower-case ASCII, as names are compared.
std::string Lower(std::string s);

}  // namespace qv::host::lang
