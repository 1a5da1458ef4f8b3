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
  enum class Kind { kInt, kFloat, kBool, kString, kName, kCall, kNeg, kNot, kBinary, kTernary };
  Kind kind;
  int line = 0;
  int depth = 1;  // levels of the tree below and including this node
  int64_t integer = 0;
  double floating = 0;
  bool boolean = false;
  std::string text;           // string literal, name, called function, or kBinary's operator
  ExprPtr lhs, rhs;           // kBinary; kNeg and kNot use lhs; kTernary's two branches
  ExprPtr cond;               // kTernary
  ExprPtr object;             // kCall written as object.Name(...)
  std::vector<CallArg> args;  // kCall
};

struct Statement {
  enum class Kind { kExpr, kAssign, kGlobal, kReturn };
  Kind kind = Kind::kExpr;
  int line = 0;
  std::string name;  // kAssign and kGlobal, lower case
  ExprPtr value;
};

// A parameter of a user function: `clip c`, `int "size"` (optional, also given by name).
struct Param {
  char type = '.';  // c b i f s, or . for val
  std::string name;
  bool optional = false;
};

struct FunctionDef {
  std::string name;
  std::vector<Param> params;
  std::string signature;  // the parameters as a signature string: "cii[size]i"
  std::vector<Statement> body;
  int line = 0;
  std::string script;  // the script it was written in, for messages
};

// A script's statements and the functions it defines.
struct Program {
  std::string name;
  std::vector<Statement> statements;
  std::vector<std::unique_ptr<FunctionDef>> functions;
  int last_line = 1;
};

// Lower-case ASCII, as names are compared.
std::string Lower(std::string s);

}  // namespace qv::host::lang
