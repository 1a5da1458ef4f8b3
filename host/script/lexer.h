// The script's tokens: numbers, strings, names, operators and line ends, each with its line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::host::lang {

enum class Tok {
  kInt,
  kFloat,
  kString,
  kIdent,
  kLParen,
  kRParen,
  kComma,
  kDot,
  kAssign,
  kPlus,
  kMinus,
  kStar,
  kSlash,
  kOp,  // == != <> < <= > >= && || ! ? : ++ % { }, by text
  kNewline,
  kEnd,
};

struct Token {
  Tok type = Tok::kEnd;
  int line = 1;
  std::string text;  // identifier, string contents, or the number as written
  int64_t integer = 0;
  double floating = 0;
};

// How a message names a token: "'x'", "a string", "the end of the line".
std::string Describe(const Token& t);

// The tokens of a script's text, ending with one kEnd token. name is how errors refer to the
// script. Throws ScriptError.
std::vector<Token> Tokenize(const std::string& text, const std::string& name);

}  // namespace qv::host::lang
