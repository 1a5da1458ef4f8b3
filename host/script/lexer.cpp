#include "host/script/script.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "host/core/errors.h"
#include "host/core/signature.h"

namespace qv::host {

ScriptError::ScriptError(std::string script, int line, std::string message, Kind kind)
    : std::runtime_error(script + ":" + std::to_string(line) + ": " + message),
      script_(std::move(script)),
      line_(line),
      message_(std::move(message)),
      kind_(kind) {}

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---- Tokens ---------------------------------------------------------------------------------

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

std::string Describe(const Token& t) {
  switch (t.type) {
    case Tok::kNewline: return "the end of the line";
    case Tok::kEnd: return "the end of the script";
    case Tok::kString: return "a string";
    default: return "'" + t.text + "'";
  }
}

class Lexer {
 public:
  Lexer(const std::string& text, const std::string& name) : s_(text), name_(name) {
    if (s_.compare(0, 3, "\xEF\xBB\xBF") == 0) i_ = 3;  // a UTF-8 byte order mark
  }

  std::vector<Token> Run() {
    std::vector<Token> out;
    for (;;) {
      Token t = Next();
      out.push_back(t);
      if (t.type == Tok::kEnd) break;
    }
    return out;
  }

 private:
  [[noreturn]] void Fail(const std::string& message) const {
    throw ScriptError(name_, line_, message);
  }

  bool AtEnd() const { return i_ >= s_.size(); }
  char Peek(size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  static bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

  void SkipBlanksAndComment() {
    while (!AtEnd() && Blank(Peek())) ++i_;
    if (Peek() == '#') {
      while (!AtEnd() && Peek() != '\n') ++i_;
    }
  }

  // After a newline at i_: when the next line starts (after blanks) with a backslash, it
  // continues this one. Returns true and moves past that backslash if so.
  bool LeadingContinuation() {
    size_t j = i_ + 1;
    while (j < s_.size() && Blank(s_[j])) ++j;
    if (j < s_.size() && s_[j] == '\\') {
      i_ = j + 1;
      ++line_;
      return true;
    }
    return false;
  }

  Token Make(Tok type, std::string text) const {
    Token t;
    t.type = type;
    t.line = line_;
    t.text = std::move(text);
    return t;
  }

  Token Next() {
    for (;;) {
      SkipBlanksAndComment();
      if (AtEnd()) return Make(Tok::kEnd, "");
      const char c = Peek();
      if (c == '\\') {
        // A trailing backslash: the statement goes on on the next line.
        ++i_;
        SkipBlanksAndComment();
        if (AtEnd()) continue;
        if (Peek() != '\n') Fail("unexpected '\\' before the end of the line");
        ++i_;
        ++line_;
        continue;
      }
      if (c == '\n') {
        if (LeadingContinuation()) continue;
        Token t = Make(Tok::kNewline, "\n");
        ++i_;
        ++line_;
        return t;
      }
      break;
    }
    const char c = Peek();
    if (c == '"') return String();
    if (c == '$') return Hex();
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '.' && std::isdigit(static_cast<unsigned char>(Peek(1))))) {
      return Number();
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      const size_t start = i_;
      while (!AtEnd() && (std::isalnum(static_cast<unsigned char>(Peek())) || Peek() == '_')) ++i_;
      return Make(Tok::kIdent, s_.substr(start, i_ - start));
    }
    ++i_;
    switch (c) {
      case '(': return Make(Tok::kLParen, "(");
      case ')': return Make(Tok::kRParen, ")");
      case ',': return Make(Tok::kComma, ",");
      case '.': return Make(Tok::kDot, ".");
      case '=': return Make(Tok::kAssign, "=");
      case '+': return Make(Tok::kPlus, "+");
      case '-': return Make(Tok::kMinus, "-");
      case '*': return Make(Tok::kStar, "*");
      case '/': return Make(Tok::kSlash, "/");
      default: break;
    }
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "unexpected character 0x%02X",
                    unsigned(static_cast<unsigned char>(c)));
      Fail(buf);
    }
    Fail(std::string("unexpected character '") + c + "'");
  }

  Token String() {
    const int start_line = line_;
    if (s_.compare(i_, 3, "\"\"\"") == 0) {  // """text""" may hold quotes and newlines
      const size_t end = s_.find("\"\"\"", i_ + 3);
      if (end == std::string::npos) Fail("unterminated string");
      Token t = Make(Tok::kString, s_.substr(i_ + 3, end - i_ - 3));
      t.line = start_line;
      for (size_t k = i_; k < end; ++k) {
        if (s_[k] == '\n') ++line_;
      }
      i_ = end + 3;
      return t;
    }
    size_t j = i_ + 1;
    while (j < s_.size() && s_[j] != '"' && s_[j] != '\n') ++j;
    if (j >= s_.size() || s_[j] != '"') Fail("unterminated string");
    Token t = Make(Tok::kString, s_.substr(i_ + 1, j - i_ - 1));
    i_ = j + 1;
    return t;
  }

  Token Hex() {
    const size_t start = i_;
    ++i_;
    uint64_t v = 0;
    int digits = 0;
    while (!AtEnd() && std::isxdigit(static_cast<unsigned char>(Peek()))) {
      const char d = char(std::tolower(static_cast<unsigned char>(Peek())));
      v = v * 16 + uint64_t(d <= '9' ? d - '0' : d - 'a' + 10);
      ++digits;
      ++i_;
      if (digits > 8) {
        while (!AtEnd() && std::isxdigit(static_cast<unsigned char>(Peek()))) ++i_;
        Fail("hexadecimal number " + s_.substr(start, i_ - start) + " is too large");
      }
    }
    if (digits == 0) Fail("expected hexadecimal digits after '$'");
    Token t = Make(Tok::kInt, s_.substr(start, i_ - start));
    t.integer = int64_t(int32_t(uint32_t(v)));  // $FFFFFFFF is -1, as a colour value
    return t;
  }

  Token Number() {
    const size_t start = i_;
    while (!AtEnd() && std::isdigit(static_cast<unsigned char>(Peek()))) ++i_;
    bool is_float = false;
    if (Peek() == '.' && std::isdigit(static_cast<unsigned char>(Peek(1)))) {
      is_float = true;
      ++i_;
      while (!AtEnd() && std::isdigit(static_cast<unsigned char>(Peek()))) ++i_;
    }
    const std::string text = s_.substr(start, i_ - start);
    if (std::isalpha(static_cast<unsigned char>(Peek())) || Peek() == '_') {
      Fail("unexpected character '" + std::string(1, Peek()) + "' after the number " + text);
    }
    Token t = Make(is_float ? Tok::kFloat : Tok::kInt, text);
    if (is_float) {
      t.floating = std::strtod(text.c_str(), nullptr);
    } else {
      uint64_t v = 0;
      for (char d : text) {
        v = v * 10 + uint64_t(d - '0');
        if (v > uint64_t(INT_MAX) + 1) Fail("the number " + text + " is too large");
      }
      t.integer = int64_t(v);  // INT_MAX + 1 is only valid negated; the parser checks
    }
    return t;
  }

  const std::string& s_;
  const std::string& name_;
  size_t i_ = 0;
  int line_ = 1;
};

}  // namespace

// ---- Syntax tree ----------------------------------------------------------------------------

namespace tree {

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

}  // namespace tree

struct Script {
  std::string name;
  std::vector<tree::Statement> statements;
  int last_line = 1;
};

namespace {

using tree::CallArg;
using tree::Expr;
using tree::ExprPtr;
using tree::Statement;

class Parser {
 public:
  Parser(std::vector<Token> tokens, const std::string& name) : t_(std::move(tokens)), name_(name) {}

  std::vector<Statement> Run() {
    std::vector<Statement> out;
    for (;;) {
      while (Is(Tok::kNewline)) ++p_;
      if (Is(Tok::kEnd)) break;
      out.push_back(ParseStatement());
      if (!Is(Tok::kNewline) && !Is(Tok::kEnd)) {
        Fail("expected the end of the line, found " + Describe(Cur()));
      }
    }
    return out;
  }

 private:
  const Token& Cur() const { return t_[p_]; }
  const Token& Ahead(size_t k) const { return t_[std::min(p_ + k, t_.size() - 1)]; }
  bool Is(Tok type) const { return Cur().type == type; }
  bool IsKeyword(const char* word) const {
    return Is(Tok::kIdent) && strcasecmp(Cur().text.c_str(), word) == 0;
  }
  [[noreturn]] void Fail(const std::string& message) const {
    throw ScriptError(name_, Cur().line, message);
  }

  Statement ParseStatement() {
    Statement s;
    s.line = Cur().line;
    if (IsKeyword("return")) {
      ++p_;
      s.kind = Statement::Kind::kReturn;
      s.value = ParseExpr();
      return s;
    }
    if (Is(Tok::kIdent) && Ahead(1).type == Tok::kAssign) {
      const std::string lower = Lower(Cur().text);
      if (lower == "true" || lower == "false") Fail("cannot assign to '" + Cur().text + "'");
      s.kind = Statement::Kind::kAssign;
      s.name = lower;
      p_ += 2;
      s.value = ParseExpr();
      return s;
    }
    s.kind = Statement::Kind::kExpr;
    s.value = ParseExpr();
    return s;
  }

  // Expressions nest (parentheses, signs, arguments) and chain (a + b + ..., a.f.g) at most
  // this deep: parsing, evaluating and freeing them recurse, and must not run out of stack.
  static constexpr int kMaxDepth = 256;

  [[noreturn]] void FailTooDeep(int line) const {
    throw ScriptError(
        name_, line,
        "the expression is nested too deeply (more than " + std::to_string(kMaxDepth) + " levels)");
  }

  // Counts one level of the parser's recursion while it lives.
  class Nesting {
   public:
    explicit Nesting(Parser* p) : p_(p) {
      if (++p_->nesting_ > kMaxDepth) p_->FailTooDeep(p_->Cur().line);
    }
    ~Nesting() { --p_->nesting_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    Parser* p_;
  };

  // Sets e's depth from its children's and refuses a tree deeper than kMaxDepth.
  void Deepen(Expr* e) const {
    int below = 0;
    for (const Expr* child : {e->lhs.get(), e->rhs.get(), e->object.get()})
      if (child) below = std::max(below, child->depth);
    for (const CallArg& a : e->args) below = std::max(below, a.value->depth);
    e->depth = below + 1;
    if (e->depth > kMaxDepth) FailTooDeep(e->line);
  }

  ExprPtr Binary(char op, int line, ExprPtr lhs, ExprPtr rhs) {
    auto e = std::make_unique<Expr>();
    e->kind = Expr::Kind::kBinary;
    e->line = line;
    e->op = op;
    e->lhs = std::move(lhs);
    e->rhs = std::move(rhs);
    Deepen(e.get());
    return e;
  }

  ExprPtr ParseExpr() {
    const Nesting nesting(this);
    ExprPtr e = ParseTerm();
    while (Is(Tok::kPlus) || Is(Tok::kMinus)) {
      const char op = Cur().text[0];
      const int line = Cur().line;
      ++p_;
      e = Binary(op, line, std::move(e), ParseTerm());
    }
    return e;
  }

  ExprPtr ParseTerm() {
    ExprPtr e = ParseUnary();
    while (Is(Tok::kStar) || Is(Tok::kSlash)) {
      const char op = Cur().text[0];
      const int line = Cur().line;
      ++p_;
      e = Binary(op, line, std::move(e), ParseUnary());
    }
    return e;
  }

  ExprPtr ParseUnary() {
    if (Is(Tok::kPlus)) {
      const Nesting nesting(this);
      ++p_;
      return ParseUnary();
    }
    if (Is(Tok::kMinus)) {
      const Nesting nesting(this);
      const int line = Cur().line;
      ++p_;
      // A negated integer literal is folded here, so that -2147483648 is a valid int.
      if (Is(Tok::kInt) && Ahead(1).type != Tok::kDot) {
        ExprPtr lit = ParsePostfix();
        if (lit->kind == Expr::Kind::kInt) {
          lit->integer = -lit->integer;
          return lit;
        }
        return Negate(line, std::move(lit));
      }
      return Negate(line, ParseUnary());
    }
    ExprPtr e = ParsePostfix();
    if (e->kind == Expr::Kind::kInt && e->integer > INT_MAX) {
      throw ScriptError(name_, e->line,
                        "the number " + std::to_string(e->integer) + " is too large");
    }
    return e;
  }

  ExprPtr Negate(int line, ExprPtr operand) {
    if (operand->kind == Expr::Kind::kInt && operand->integer > INT_MAX) {
      throw ScriptError(name_, operand->line,
                        "the number " + std::to_string(operand->integer) + " is too large");
    }
    auto e = std::make_unique<Expr>();
    e->kind = Expr::Kind::kNeg;
    e->line = line;
    e->lhs = std::move(operand);
    Deepen(e.get());
    return e;
  }

  ExprPtr ParsePostfix() {
    ExprPtr e = ParsePrimary();
    while (Is(Tok::kDot)) {
      ++p_;
      if (!Is(Tok::kIdent)) Fail("expected a function name after '.', found " + Describe(Cur()));
      auto call = std::make_unique<Expr>();
      call->kind = Expr::Kind::kCall;
      call->line = Cur().line;
      call->text = Cur().text;
      ++p_;
      call->object = std::move(e);
      if (Is(Tok::kLParen)) ParseArgs(call.get());
      Deepen(call.get());
      e = std::move(call);
    }
    return e;
  }

  void ParseArgs(Expr* call) {
    ++p_;  // (
    if (Is(Tok::kRParen)) {
      ++p_;
      return;
    }
    for (;;) {
      CallArg arg;
      if (Is(Tok::kIdent) && Ahead(1).type == Tok::kAssign) {
        arg.name = Cur().text;
        p_ += 2;
      }
      if (Is(Tok::kRParen) || Is(Tok::kComma) || Is(Tok::kNewline) || Is(Tok::kEnd)) {
        Fail("expected an argument of '" + call->text + "', found " + Describe(Cur()));
      }
      arg.value = ParseExpr();
      call->args.push_back(std::move(arg));
      if (Is(Tok::kComma)) {
        ++p_;
        continue;
      }
      if (Is(Tok::kRParen)) {
        ++p_;
        return;
      }
      Fail("expected ',' or ')' in the arguments of '" + call->text + "', found " +
           Describe(Cur()));
    }
  }

  ExprPtr ParsePrimary() {
    const Token& t = Cur();
    auto e = std::make_unique<Expr>();
    e->line = t.line;
    switch (t.type) {
      case Tok::kInt:
        e->kind = Expr::Kind::kInt;
        e->integer = t.integer;
        ++p_;
        return e;
      case Tok::kFloat:
        e->kind = Expr::Kind::kFloat;
        e->floating = t.floating;
        ++p_;
        return e;
      case Tok::kString:
        e->kind = Expr::Kind::kString;
        e->text = t.text;
        ++p_;
        return e;
      case Tok::kLParen: {
        ++p_;
        ExprPtr inner = ParseExpr();
        if (!Is(Tok::kRParen)) Fail("expected ')', found " + Describe(Cur()));
        ++p_;
        return inner;
      }
      case Tok::kIdent: {
        const std::string lower = Lower(t.text);
        if (lower == "true" || lower == "false") {
          e->kind = Expr::Kind::kBool;
          e->boolean = lower == "true";
          ++p_;
          return e;
        }
        if (lower == "return") Fail("'return' must start its line");
        e->text = t.text;
        ++p_;
        if (Is(Tok::kLParen)) {
          e->kind = Expr::Kind::kCall;
          ParseArgs(e.get());
          Deepen(e.get());
        } else {
          e->kind = Expr::Kind::kName;
        }
        return e;
      }
      default: Fail("expected a value, found " + Describe(t));
    }
  }

  std::vector<Token> t_;
  const std::string& name_;
  size_t p_ = 0;
  int nesting_ = 0;
};

// ---- Evaluation -----------------------------------------------------------------------------

class Evaluator {
 public:
  Evaluator(Environment& env, const std::string& name) : env_(env), name_(name) {}

  std::map<std::string, AVSValue> vars;

  AVSValue Eval(const Expr& e) {
    switch (e.kind) {
      case Expr::Kind::kInt: return AVSValue(int(e.integer));
      case Expr::Kind::kFloat: return AVSValue(e.floating);
      case Expr::Kind::kBool: return AVSValue(e.boolean);
      case Expr::Kind::kString:
        return AVSValue(env_.SaveString(e.text.c_str(), int(e.text.size())));
      case Expr::Kind::kName: return EvalName(e);
      case Expr::Kind::kCall: return EvalCall(e);
      case Expr::Kind::kNeg: return EvalNeg(e);
      case Expr::Kind::kBinary: return EvalBinary(e);
    }
    return AVSValue();
  }

 private:
  [[noreturn]] void Fail(int line, const std::string& message) const {
    throw ScriptError(name_, line, message);
  }

  const AVSValue* Var(const std::string& name) const {
    auto it = vars.find(Lower(name));
    return it == vars.end() ? nullptr : &it->second;
  }

  AVSValue EvalName(const Expr& e) {
    if (const AVSValue* v = Var(e.text)) return *v;
    if (env_.FunctionExists(e.text.c_str())) return Invoke(e, {});
    Fail(e.line, "I don't know what '" + e.text + "' means");
  }

  AVSValue EvalCall(const Expr& e) {
    std::vector<Arg> args;
    if (e.object) args.push_back(Arg{Eval(*e.object), ""});
    for (const CallArg& a : e.args) args.push_back(Arg{Eval(*a.value), a.name});
    return Invoke(e, std::move(args));
  }

  // Calls e's function. A plain call that does not bind as written is bound again with
  // `last` in front, when `last` holds a clip.
  AVSValue Invoke(const Expr& e, std::vector<Arg> args) {
    try {
      const AVSValue* last = Var("last");
      if (!e.object && last && last->IsClip() && env_.FunctionExists(e.text.c_str())) {
        std::string why;
        if (!env_.Binds(e.text, args, &why)) {
          std::vector<Arg> with;
          with.reserve(args.size() + 1);
          with.push_back(Arg{*last, ""});
          with.insert(with.end(), args.begin(), args.end());
          std::string why_last;
          if (env_.Binds(e.text, with, &why_last)) {
            args = std::move(with);
          } else {
            // When the call as written does not begin with a clip, it was most likely
            // meant for `last`; that binding's complaint is then the helpful one.
            const bool starts_with_clip =
                !args.empty() && args[0].name.empty() && args[0].value.IsClip();
            Fail(e.line, starts_with_clip ? why : why_last);
          }
        }
      }
      return env_.Call(e.text, args);
    } catch (const AvisynthError& err) {
      Fail(e.line, err.msg ? err.msg : "");
    } catch (const IoError& err) {
      throw ScriptError(name_, e.line, err.what(), ScriptError::Kind::kIo);
    } catch (const UsageError& err) {
      Fail(e.line, err.what());
    } catch (const std::bad_alloc&) {
      Fail(e.line, e.text + ": out of memory");
    }
  }

  AVSValue EvalNeg(const Expr& e) {
    const AVSValue v = Eval(*e.lhs);
    if (v.IsInt()) return AVSValue(int(0u - uint32_t(v.AsInt())));
    if (v.IsFloat()) return AVSValue(-v.AsFloat());
    Fail(e.line, std::string("unary '-' cannot be applied to ") + Article(v.Type()));
  }

  static std::string Article(char type) {
    const char* n = TypeName(type);
    const bool vowel = n[0] == 'a' || n[0] == 'i' || n[0] == 'o' || n[0] == 'u' || n[0] == 'e';
    return std::string(vowel ? "an " : "a ") + n;
  }

  AVSValue EvalBinary(const Expr& e) {
    const AVSValue a = Eval(*e.lhs);
    const AVSValue b = Eval(*e.rhs);
    if (a.IsInt() && b.IsInt()) {
      const int32_t x = a.AsInt(), y = b.AsInt();
      switch (e.op) {
        case '+': return AVSValue(int(uint32_t(x) + uint32_t(y)));
        case '-': return AVSValue(int(uint32_t(x) - uint32_t(y)));
        case '*': return AVSValue(int(uint32_t(x) * uint32_t(y)));
        case '/':
          if (y == 0) Fail(e.line, "division by zero");
          if (x == INT_MIN && y == -1) return AVSValue(INT_MIN);
          return AVSValue(int(x / y));
        default: break;
      }
    }
    if (a.IsFloat() && b.IsFloat()) {
      const double x = a.AsFloat(), y = b.AsFloat();
      switch (e.op) {
        case '+': return AVSValue(x + y);
        case '-': return AVSValue(x - y);
        case '*': return AVSValue(x * y);
        case '/': return AVSValue(x / y);
        default: break;
      }
    }
    if (e.op == '+' && a.IsString() && b.IsString()) {
      const std::string joined = std::string(a.AsString()) + b.AsString();
      return AVSValue(env_.SaveString(joined.c_str(), int(joined.size())));
    }
    Fail(e.line, std::string("operator '") + e.op + "' cannot be applied to " + Article(a.Type()) +
                     " and " + Article(b.Type()));
  }

  Environment& env_;
  const std::string& name_;
};

}  // namespace

// ---- ParsedScript ---------------------------------------------------------------------------

ParsedScript::ParsedScript() = default;
ParsedScript::ParsedScript(ParsedScript&&) noexcept = default;
ParsedScript& ParsedScript::operator=(ParsedScript&&) noexcept = default;
ParsedScript::~ParsedScript() = default;

ParsedScript ParseScript(const std::string& text, const std::string& name) {
  ParsedScript parsed;
  parsed.script_ = std::make_unique<Script>();
  parsed.script_->name = name;
  Lexer lexer(text, name);
  std::vector<Token> tokens = lexer.Run();
  parsed.script_->last_line = tokens.back().line;
  // A script ending in a newline ends on the line before.
  if (tokens.size() >= 2 && tokens[tokens.size() - 2].type == Tok::kNewline) {
    parsed.script_->last_line = tokens[tokens.size() - 2].line;
  }
  Parser parser(std::move(tokens), name);
  parsed.script_->statements = parser.Run();
  return parsed;
}

AVSValue ParsedScript::Run(Environment& env, const std::map<std::string, AVSValue>& presets,
                           int* result_line) const {
  if (!script_) return AVSValue();
  Evaluator ev(env, script_->name);
  for (const auto& [key, value] : presets) ev.vars[Lower(key)] = value;
  for (const tree::Statement& s : script_->statements) {
    AVSValue v = ev.Eval(*s.value);
    switch (s.kind) {
      case tree::Statement::Kind::kAssign: ev.vars[s.name] = v; break;
      case tree::Statement::Kind::kExpr:
        // Only a clip becomes `last`; a call made for its effect (LoadPlugin) leaves it.
        if (v.IsClip()) ev.vars["last"] = v;
        break;
      case tree::Statement::Kind::kReturn:
        if (result_line) *result_line = s.line;
        return v;
    }
  }
  if (result_line) *result_line = script_->last_line;
  auto it = ev.vars.find("last");
  return it == ev.vars.end() ? AVSValue() : it->second;
}

AVSValue RunScript(Environment& env, const std::string& text, const std::string& name) {
  return ParseScript(text, name).Run(env);
}

}  // namespace qv::host
