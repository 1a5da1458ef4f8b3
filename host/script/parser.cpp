/*
 * Builds a Program from script text by recursive descent. ParseProgram tokenizes the text and
 * hands the tokens to a Parser, whose Run sorts lines into functions and statements; ParseExpr
 * then descends from the ternary through the binary levels to signs, method calls and single
 * values, and comes back to itself for parentheses and arguments. The methods share the cursor p_:
 * each parsing method starts on its first token and leaves p_ just past its last. The closing kEnd
 * token is not stepped over, so Cur stays valid. Depth is limited twice, by nesting_ during
 * recursion and by Expr::depth for finished trees.
 */
#include "host/script/parser.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <utility>

#include "host/script/script.h"

namespace qv::host::lang {

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

namespace {

class Parser {
 public:
  Parser(std::vector<Token> tokens, const std::string& name) : t_(std::move(tokens)), name_(name) {}

  Program Run() {
    Program program;
    for (;;) {
      while (Is(Tok::kNewline)) ++p_;
      if (Is(Tok::kEnd)) break;
      // The word is special only before a name, so "function = 3" is still an assignment.
      if (IsKeyword("function") && Ahead(1).type == Tok::kIdent) {
        program.functions.push_back(ParseFunction());
      } else {
        program.statements.push_back(ParseStatement());
      }
      // Reached when a brace follows a complete statement, as in "a = 1 }"; tested first to give a
      // clearer message than the one below.
      if (IsOp("}")) Fail("'}' without a '{' before it");
      if (!Is(Tok::kNewline) && !Is(Tok::kEnd)) {
        Fail("expected the end of the line, found " + Describe(Cur()));
      }
    }
    return program;
  }

 private:
  const Token& Cur() const { return t_[p_]; }
  // Clamped to the last token, so looking past the end yields kEnd.
  const Token& Ahead(size_t k) const { return t_[std::min(p_ + k, t_.size() - 1)]; }
  bool Is(Tok type) const { return Cur().type == type; }
  bool IsKeyword(const char* word) const {
    return Is(Tok::kIdent) && strcasecmp(Cur().text.c_str(), word) == 0;
  }
  [[noreturn]] void Fail(const std::string& message) const {
    throw ScriptError(name_, Cur().line, message);
  }
  // Covers kOp tokens only; + - * / have token types of their own, so IsOp("+") is false even on a
  // plus.
  bool IsOp(const char* op) const { return Is(Tok::kOp) && Cur().text == op; }

  // function Name(type name, type "optional", ...) { statements }
  std::unique_ptr<FunctionDef> ParseFunction() {
    auto f = std::make_unique<FunctionDef>();
    f->line = Cur().line;
    f->script = name_;
    ++p_;  // function
    f->name = Cur().text;
    ++p_;
    if (!Is(Tok::kLParen)) Fail("expected '(' after 'function " + f->name + "'");
    ++p_;
    // A comma is required before every parameter but the first. After a comma ParseParam demands a
    // parameter, so a trailing comma fails.
    while (!Is(Tok::kRParen)) {
      if (!f->params.empty()) {
        if (!Is(Tok::kComma)) {
          Fail("expected ',' or ')' in the parameters of '" + f->name + "', found " +
               Describe(Cur()));
        }
        ++p_;
      }
      f->params.push_back(ParseParam(*f));
    }
    ++p_;  // )
    while (Is(Tok::kNewline)) ++p_;
    if (!IsOp("{"))
      Fail("expected '{' to begin the body of '" + f->name + "', found " + Describe(Cur()));
    ++p_;
    for (;;) {
      while (Is(Tok::kNewline)) ++p_;
      if (IsOp("}")) break;
      if (Is(Tok::kEnd)) {
        // Names the line where the function starts, because the cursor is at the end of the script
        // by now.
        throw ScriptError(name_, f->line, "the body of '" + f->name + "' is not closed with '}'");
      }
      if (IsKeyword("function") && Ahead(1).type == Tok::kIdent) {
        Fail("a function cannot be defined inside another ('" + f->name + "')");
      }
      f->body.push_back(ParseStatement());
      // The closing brace may share the last statement's line, as in "{ return a }".
      if (!Is(Tok::kNewline) && !IsOp("}")) {
        Fail("expected the end of the line, found " + Describe(Cur()));
      }
    }
    ++p_;  // }
    // The parameters (clip c, int w, int "h") give the signature "ci[h]i": one type letter each,
    // with an optional one's name in brackets before it.
    for (const Param& param : f->params) {
      if (param.optional) f->signature += "[" + param.name + "]";
      f->signature += param.type;
    }
    return f;
  }

  Param ParseParam(const FunctionDef& f) {
    static const struct {
      const char* word;
      char type;
    } kTypes[] = {{"clip", 'c'}, {"int", 'i'}, {"float", 'f'}, {"string", 's'},
                  {"bool", 'b'}, {"val", '.'}, {"var", '.'}};
    Param param;
    // A word is a type only when a name or a quoted name follows. In "(clip)" it is the
    // parameter's own name, and the type stays at Param's default.
    if (Is(Tok::kIdent) && (Ahead(1).type == Tok::kIdent || Ahead(1).type == Tok::kString)) {
      bool known = false;
      for (const auto& t : kTypes) {
        if (strcasecmp(Cur().text.c_str(), t.word) == 0) {
          param.type = t.type;
          known = true;
        }
      }
      if (!known) {
        Fail("'" + Cur().text + "' is not a type (clip, int, float, string, bool or val) in '" +
             f.name + "'");
      }
      ++p_;
    }
    if (Is(Tok::kString)) {
      param.optional = true;
    } else if (!Is(Tok::kIdent)) {
      Fail("expected a parameter name in '" + f.name + "', found " + Describe(Cur()));
    }
    param.name = Cur().text;
    // A quoted name can be empty or begin with any character, which an identifier token cannot.
    if (param.name.empty() ||
        !(std::isalpha(static_cast<unsigned char>(param.name[0])) || param.name[0] == '_')) {
      Fail("'" + param.name + "' is not a parameter name in '" + f.name + "'");
    }
    for (const Param& other : f.params) {
      if (strcasecmp(other.name.c_str(), param.name.c_str()) == 0) {
        Fail("'" + f.name + "' has two parameters named '" + param.name + "'");
      }
    }
    ++p_;
    return param;
  }

  Statement ParseStatement() {
    Statement s;
    s.line = Cur().line;
    // A value is required: "return" alone on its line fails in ParsePrimary.
    if (IsKeyword("return")) {
      ++p_;
      s.kind = Statement::Kind::kReturn;
      s.value = ParseExpr();
      return s;
    }
    // Like "function", this word is special only in its full form; "global = 1" falls through and
    // assigns a variable called global.
    if (IsKeyword("global") && Ahead(1).type == Tok::kIdent && Ahead(2).type == Tok::kAssign) {
      ++p_;
      s.kind = Statement::Kind::kGlobal;
      s.name = Lower(Cur().text);
      p_ += 2;
      s.value = ParseExpr();
      return s;
    }
    // A comparison such as "a == b" does not match, since == is a kOp token, and is parsed as an
    // expression below.
    if (Is(Tok::kIdent) && Ahead(1).type == Tok::kAssign) {
      const std::string lower = Lower(Cur().text);
      // ParsePrimary reads these words as literals, so a variable with such a name could not be
      // read back.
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
    explicit Nesting(Parser* p, int levels = 1) : p_(p), levels_(levels) {
      p_->nesting_ += levels;
      // Level 256 passes and 257 throws. The destructor does not run after a throw here, so
      // nesting_ stays raised, but the error also ends the parse.
      if (p_->nesting_ > kMaxDepth) p_->FailTooDeep(p_->Cur().line);
    }
    ~Nesting() { p_->nesting_ -= levels_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    Parser* p_;
    int levels_;
  };

  // Sets e's depth from its children's and refuses a tree deeper than kMaxDepth.
  void Deepen(Expr* e) const {
    // The children must be attached before this call. It catches long chains such as a + b + c,
    // which ParseLevel builds in a loop: nesting_ does not grow there, but each further term puts
    // the tree one level deeper.
    int below = 0;
    for (const Expr* child : {e->lhs.get(), e->rhs.get(), e->cond.get(), e->object.get()})
      if (child) below = std::max(below, child->depth);
    for (const CallArg& a : e->args) below = std::max(below, a.value->depth);
    e->depth = below + 1;
    if (e->depth > kMaxDepth) FailTooDeep(e->line);
  }

  ExprPtr Binary(std::string op, int line, ExprPtr lhs, ExprPtr rhs) {
    auto e = std::make_unique<Expr>();
    e->kind = Expr::Kind::kBinary;
    e->line = line;
    e->text = std::move(op);
    e->lhs = std::move(lhs);
    e->rhs = std::move(rhs);
    Deepen(e.get());
    return e;
  }

  // Both branches are full expressions, so a ? b : c ? d : e groups as a ? b : (c ? d : e). Line
  // ends are not skipped inside expressions, not even in parentheses; only a backslash joins
  // lines.
  ExprPtr ParseExpr() {
    const Nesting nesting(this);
    ExprPtr e = ParseOr();
    if (!IsOp("?")) return e;
    auto t = std::make_unique<Expr>();
    t->kind = Expr::Kind::kTernary;
    t->line = Cur().line;
    ++p_;
    t->cond = std::move(e);
    t->lhs = ParseExpr();
    if (!IsOp(":")) Fail("expected ':' of 'cond ? a : b', found " + Describe(Cur()));
    ++p_;
    t->rhs = ParseExpr();
    Deepen(t.get());
    return t;
  }

  // One level of left-associative binary operators.
  template <typename Next>
  ExprPtr ParseLevel(std::initializer_list<const char*> ops, Next next) {
    ExprPtr e = (this->*next)();
    for (;;) {
      const char* found = nullptr;
      for (const char* op : ops) {
        // The type test is needed because a string token keeps its contents in text: the string
        // "+" must not pass for an operator.
        if ((Is(Tok::kOp) || Is(Tok::kPlus) || Is(Tok::kMinus) || Is(Tok::kStar) ||
             Is(Tok::kSlash)) &&
            Cur().text == op) {
          found = op;
        }
      }
      if (!found) return e;
      const int line = Cur().line;
      ++p_;
      // The tree so far becomes the left operand, so 10 - 4 - 3 is built as (10 - 4) - 3. Parsing
      // the right operand does not touch e, so the order in which the arguments are evaluated does
      // not matter.
      e = Binary(found, line, std::move(e), (this->*next)());
    }
  }

  // Each level calls the next tighter one for its operands: in 1 + 2 * 3, ParseTerm has joined 2 *
  // 3 before ParseSum builds the addition. A new operator also needs a token from the lexer.
  ExprPtr ParseOr() { return ParseLevel({"||"}, &Parser::ParseAnd); }
  ExprPtr ParseAnd() { return ParseLevel({"&&"}, &Parser::ParseCompare); }
  // Comparisons chain like the other levels: a < b < c is (a < b) < c.
  ExprPtr ParseCompare() {
    return ParseLevel({"==", "!=", "<>", "<", "<=", ">", ">="}, &Parser::ParseSum);
  }
  ExprPtr ParseSum() { return ParseLevel({"+", "-", "++"}, &Parser::ParseTerm); }
  ExprPtr ParseTerm() { return ParseLevel({"*", "/", "%"}, &Parser::ParseUnary); }

  // Signs bind looser than method calls, so -a.f negates the result of a.f. Every sign recurses
  // and therefore holds a Nesting.
  ExprPtr ParseUnary() {
    if (IsOp("!")) {
      const Nesting nesting(this);
      auto e = std::make_unique<Expr>();
      e->kind = Expr::Kind::kNot;
      e->line = Cur().line;
      ++p_;
      e->lhs = ParseUnary();
      Deepen(e.get());
      return e;
    }
    // A plus sign leaves no node in the tree; its operand is returned as it is.
    if (Is(Tok::kPlus) || IsOp("++")) {  // ++x is two signs
      const Nesting nesting(this);
      // Must come before the cursor moves, since it looks at the current token. A single + adds no
      // second level.
      const Nesting second(this, IsOp("++") ? 1 : 0);
      ++p_;
      return ParseUnary();
    }
    if (Is(Tok::kMinus)) {
      const Nesting nesting(this);
      const int line = Cur().line;
      ++p_;
      // A negated integer literal is folded here, so that -2147483648 is a valid int.
      if (Is(Tok::kInt) && Ahead(1).type != Tok::kDot) {
        // ParsePostfix does not check the range, so 2147483648 arrives whole and becomes
        // -2147483648; ParseUnary would have refused it. With a dot after the number, as in
        // -5.Foo(), the sign applies to the call's result instead.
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
    // The lexer lets INT_MAX + 1 through for the negated case above; without the minus sign it is
    // refused here.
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

  // Each call takes the expression so far as its object, so in a.Trim(0, 49).AssumeTFF() the outer
  // node is AssumeTFF, its object Trim, and Trim's object a.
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
      // The parentheses are optional after a dot: a.Width is a call without arguments, whereas a
      // bare Width becomes a kName node in ParsePrimary.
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
      // The = sign is not an expression operator, so a name before it can only be an argument's
      // name. For a positional argument, arg.name is left unset.
      if (Is(Tok::kIdent) && Ahead(1).type == Tok::kAssign) {
        arg.name = Cur().text;
        p_ += 2;
      }
      // Catches gaps such as f(a,) here, where the message can still name the function.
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
    // The reference stays valid while the cursor moves, because t_ is not changed during parsing.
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
        // Parentheses leave no node either; they count toward nesting_ but not toward the tree's
        // depth.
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
        // Calls and names keep the spelling of the script, while assignment targets are stored in
        // lower case.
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

}  // namespace

Program ParseProgram(const std::string& text, const std::string& name) {
  std::vector<Token> tokens = Tokenize(text, name);
  Program program;
  program.name = name;
  // Has to be read before the tokens are moved into the Parser.
  program.last_line = tokens.back().line;
  // A script ending in a newline ends on the line before.
  if (tokens.size() >= 2 && tokens[tokens.size() - 2].type == Tok::kNewline) {
    program.last_line = tokens[tokens.size() - 2].line;
  }
  // Run fills in only the statements and functions, so these two lists are moved over and the name
  // and last line set above remain.
  Program parsed = Parser(std::move(tokens), name).Run();
  program.statements = std::move(parsed.statements);
  program.functions = std::move(parsed.functions);
  return program;
}

}  // namespace qv::host::lang
