/*
 * Cuts a script's text into tokens in one forward pass. Tokenize builds a Lexer, whose Run
 * collects tokens from Next until the end token; Next drops blanks, comments and joined line ends,
 * then picks a reader by the first character. The scanning methods share the position i_ and the
 * line count line_, so code that steps over a newline and reads on must also raise line_, or later
 * tokens and errors name the wrong line. A failure throws, so no partial list comes back.
 */
#include "host/script/lexer.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "host/script/script.h"

namespace qv::host::lang {

// Line ends and the end token get words because their text is a raw newline or empty; a string's
// contents are left out.
std::string Describe(const Token& t) {
  switch (t.type) {
    case Tok::kNewline: return "the end of the line";
    case Tok::kEnd: return "the end of the script";
    case Tok::kString: return "a string";
    default: return "'" + t.text + "'";
  }
}

namespace {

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
  [[noreturn]] void FailAt(int line, const std::string& message) const {
    throw ScriptError(name_, line, message);
  }

  bool AtEnd() const { return i_ >= s_.size(); }
  // Reads as NUL past the end, so lookahead needs no bounds check; loops still test AtEnd, since
  // the text may hold a real NUL.
  char Peek(size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  // A newline is not blank because it ends a statement; a carriage return is, so CRLF text reads
  // like LF text.
  static bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

  // Skips blanks, a # comment to the end of the line, and /* */ and [* *] comments (the
  // latter nest), counting the lines they span.
  void SkipBlanksAndComment() {
    for (;;) {
      while (!AtEnd() && Blank(Peek())) ++i_;
      if (Peek() == '#') {
        while (!AtEnd() && Peek() != '\n') ++i_;
        // The newline stays unread, so that Next still sees the statement end.
        return;
      }
      if (Peek() == '/' && Peek(1) == '*') {
        // Kept for the error, because line_ has moved on to the end of the text by then.
        const int start = line_;
        i_ += 2;
        while (!AtEnd() && !(Peek() == '*' && Peek(1) == '/')) {
          if (Peek() == '\n') ++line_;
          ++i_;
        }
        if (AtEnd()) FailAt(start, "a /* comment is not closed with */");
        i_ += 2;
        continue;
      }
      if (Peek() == '[' && Peek(1) == '*') {
        const int start = line_;
        int depth = 0;
        // The first pass takes the opening mark and makes depth 1; [* a [* b *] c *] then goes to
        // 2, 1 and 0, and stops.
        do {
          if (Peek() == '[' && Peek(1) == '*') {
            ++depth;
            i_ += 2;
          } else if (Peek() == '*' && Peek(1) == ']') {
            --depth;
            i_ += 2;
          } else {
            if (Peek() == '\n') ++line_;
            ++i_;
          }
        } while (depth > 0 && !AtEnd());
        if (depth > 0) FailAt(start, "a [* comment is not closed with *]");
        continue;
      }
      return;
    }
  }

  // After a newline at i_: when the next line starts (after blanks) with a backslash, it
  // continues this one. Returns true and moves past that backslash if so.
  bool LeadingContinuation() {
    // Only blanks may stand before the backslash, so an empty line in between still ends the
    // statement. Without a backslash, i_ and line_ stay unchanged.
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
        // Made before line_ goes up, so the token bears the line it ends; ParseProgram relies on
        // this for last_line.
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
    // A dot before a digit starts a number, as in .5. The casts keep bytes above 0x7F from
    // reaching isdigit as negative values, which is undefined.
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '.' && std::isdigit(static_cast<unsigned char>(Peek(1))))) {
      return Number();
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      const size_t start = i_;
      while (!AtEnd() && (std::isalnum(static_cast<unsigned char>(Peek())) || Peek() == '_')) ++i_;
      std::string word = s_.substr(start, i_ - start);
      // Only the whole word in this exact case counts, and not inside a comment or string.
      if (word == "__END__") {  // the script ends here; the rest is notes
        i_ = s_.size();
        return Make(Tok::kEnd, "");
      }
      return Make(Tok::kIdent, std::move(word));
    }
    // Pairs are tried before single characters; otherwise <= would split into < and =. A lone & or
    // | matches nothing below and fails.
    static const char* const kTwo[] = {"==", "!=", "<>", "<=", ">=", "&&", "||", "++"};
    for (const char* op : kTwo) {
      if (c == op[0] && Peek(1) == op[1]) {
        i_ += 2;
        return Make(Tok::kOp, op);
      }
    }
    ++i_;
    switch (c) {
      case '<':
      case '>':
      case '!':
      case '?':
      case ':':
      case '%':
      case '{':
      case '}': return Make(Tok::kOp, std::string(1, c));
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
    // Tested before the plain form, which would take the first two quotes as an empty string.
    if (s_.compare(i_, 3, "\"\"\"") == 0) {  // """text""" may hold quotes and newlines
      const size_t end = s_.find("\"\"\"", i_ + 3);
      if (end == std::string::npos) Fail("unterminated string");
      Token t = Make(Tok::kString, s_.substr(i_ + 3, end - i_ - 3));
      t.line = start_line;
      CheckNoNul(t.text);
      // Lines are counted only after the checks, so that a failure names the line where the string
      // opens.
      for (size_t k = i_; k < end; ++k) {
        if (s_[k] == '\n') ++line_;
      }
      i_ = end + 3;
      return t;
    }
    // A backslash has no special meaning here; the string runs to the next quote, which must be on
    // the same line.
    size_t j = i_ + 1;
    while (j < s_.size() && s_[j] != '"' && s_[j] != '\n') ++j;
    if (j >= s_.size() || s_[j] != '"') Fail("unterminated string");
    Token t = Make(Tok::kString, s_.substr(i_ + 1, j - i_ - 1));
    i_ = j + 1;
    CheckNoNul(t.text);
    return t;
  }

  // A string's value goes to functions as a C string, which ends at a NUL byte: a path cut
  // short there would name another file.
  void CheckNoNul(const std::string& text) const {
    const size_t at = text.find('\0');
    if (at != std::string::npos) {
      Fail("a string holds a NUL byte (after \"" + text.substr(0, at) +
           "\"), which no file name or text can hold");
    }
  }

  Token Hex() {
    const size_t start = i_;
    ++i_;
    uint64_t v = 0;
    int digits = 0;
    while (!AtEnd() && std::isxdigit(static_cast<unsigned char>(Peek()))) {
      const char d = char(std::tolower(static_cast<unsigned char>(Peek())));
      // For $1F, v becomes 1, then 1 * 16 + 15 = 31.
      v = v * 16 + uint64_t(d <= '9' ? d - '0' : d - 'a' + 10);
      ++digits;
      ++i_;
      // Eight digits fill 32 bits; a ninth fails, and the rest is read only to quote the whole
      // number.
      if (digits > 8) {
        while (!AtEnd() && std::isxdigit(static_cast<unsigned char>(Peek()))) ++i_;
        Fail("hexadecimal number " + s_.substr(start, i_ - start) + " is too large");
      }
    }
    if (digits == 0) Fail("expected hexadecimal digits after '$'");
    Token t = Make(Tok::kInt, s_.substr(start, i_ - start));
    // v fits 32 bits here: $FF0000 gives 16711680, while $80000000 wraps to -2147483648.
    t.integer = int64_t(int32_t(uint32_t(v)));  // $FFFFFFFF is -1, as a colour value
    return t;
  }

  Token Number() {
    const size_t start = i_;
    while (!AtEnd() && std::isdigit(static_cast<unsigned char>(Peek()))) ++i_;
    bool is_float = false;
    // The dot belongs to the number only when a digit follows, so 5.Foo gives kInt, kDot and
    // kIdent.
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
        // Checked at each digit, so v cannot overflow 64 bits however long the literal is.
        // 2147483648 passes, 2147483649 does not.
        if (v > uint64_t(INT_MAX) + 1) Fail("the number " + text + " is too large");
      }
      t.integer = int64_t(v);  // INT_MAX + 1 is only valid negated; the parser checks
    }
    return t;
  }

  // Refers to the caller's string, which outlasts the Lexer because Tokenize uses it within one
  // call.
  const std::string& s_;
  const std::string& name_;
  size_t i_ = 0;
  int line_ = 1;
};

}  // namespace

std::vector<Token> Tokenize(const std::string& text, const std::string& name) {
  return Lexer(text, name).Run();
}

}  // namespace qv::host::lang
