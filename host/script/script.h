// The script language: one statement a line, variables, arithmetic, comparisons and logic,
// strings, user functions, Import, and calls of the environment's functions with positional
// and name=value arguments.
//
//   # a comment; /* a comment */ and [* a [* nested *] comment *] may span lines
//   a = BlankClip(length=100, color=$FF0000)   # name = expression
//   b = a.Trim(0, 49).AssumeTFF()              # method call: a is the first argument
//   global size = 640                          # seen inside every function
//   function Fit(clip c, int w, int "h") {     # "h" is optional, also given as h=...
//     h = Default(h, w * 3 / 4)
//     c.BilinearResize(w, h)                   # the last expression is the result
//   }
//   Import("lib/common.avs")                   # relative to the importing script
//   Album(a + b, Fit(b, size), nphotos=4)      # a bare expression sets `last`
//   return Width(last) > 320 ? last : b        # the result (else `last`)
//   __END__                                    # the rest of the file is not read
//
// Operators, loosest first: ?:, ||, &&, == != <> < <= > >=, + - ++, * / %, unary - + !.
// Clips join with + (UnalignedSplice) and ++ (AlignedSplice); strings join with +.
// A line ending in a backslash, or one starting with a backslash, joins the next or the
// previous line. Names of variables, functions and arguments are case-insensitive. A call that does
// not bind as written is bound again with `last` in front when `last` holds a clip.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "avisynth.h"
#include "host/core/environment.h"
#include "host/core/errors.h"

namespace qv::host {

// A failure while parsing or running a script, located at a line of it. message is the text
// as raised, byte for byte (for a filter, its own ThrowError text).
// The category is kScript for a parse error, an unknown name, a bad argument or a filter's
// ThrowError, and kIo for a file the script names that cannot be read or written.
class ScriptError : public Error {
 public:
  ScriptError(std::string script, int line, std::string message,
              ErrorCategory category = ErrorCategory::kScript);
  const std::string& script() const { return script_; }
  int line() const { return line_; }
  const std::string& message() const { return message_; }
  // Where the script of the error was imported, the nearest Import first: {script, line}.
  const std::vector<std::pair<std::string, int>>& imported_from() const { return imported_from_; }
  void AddImportedFrom(std::string script, int line) {
    imported_from_.emplace_back(std::move(script), line);
  }

 private:
  std::string script_;
  int line_;
  std::string message_;
  std::vector<std::pair<std::string, int>> imported_from_;
};

struct Script;

// A parsed script, ready to run any number of times.
class ParsedScript {
 public:
  ParsedScript();
  ParsedScript(ParsedScript&&) noexcept;
  ParsedScript& operator=(ParsedScript&&) noexcept;
  ~ParsedScript();

  // Runs the statements in env with the given variables preset (names case-insensitive) and
  // returns the script's result: the value of `return`, else `last` (undefined when neither
  // was set). *result_line, if given, receives the line of the `return` or the script's last
  // line. Throws ScriptError.
  AVSValue Run(Environment& env, const std::map<std::string, AVSValue>& presets = {},
               int* result_line = nullptr) const;

 private:
  friend ParsedScript ParseScript(const std::string& text, const std::string& name);
  std::unique_ptr<Script> script_;
};

// Parses a script's text; name is how errors refer to it. Throws ScriptError on a syntax
// error.
ParsedScript ParseScript(const std::string& text, const std::string& name);

// Parses and runs a script in one go.
AVSValue RunScript(Environment& env, const std::string& text, const std::string& name);

}  // namespace qv::host
