/*
 * Joins the parser and the evaluator behind ParsedScript, which keeps a program so that each Run
 * can execute it with a new Evaluator.
 */
#include "host/script/script.h"

#include <utility>
#include <vector>

#include "host/script/evaluator.h"
#include "host/script/parser.h"

namespace qv::host {

// The base class is initialised first, so script and message are still whole when the full text is
// built from them.
ScriptError::ScriptError(std::string script, int line, std::string message, ErrorCategory category)
    : Error(category, script + ":" + std::to_string(line) + ": " + message, true),
      script_(std::move(script)),
      line_(line),
      message_(std::move(message)) {}

struct Script {
  lang::Program program;
};

// Defaulted here because unique_ptr needs the complete Script to destroy it.
ParsedScript::ParsedScript() = default;
ParsedScript::ParsedScript(ParsedScript&&) noexcept = default;
ParsedScript& ParsedScript::operator=(ParsedScript&&) noexcept = default;
ParsedScript::~ParsedScript() = default;

ParsedScript ParseScript(const std::string& text, const std::string& name) {
  ParsedScript parsed;
  parsed.script_ = std::make_unique<Script>();
  parsed.script_->program = lang::ParseProgram(text, name);
  return parsed;
}

AVSValue ParsedScript::Run(Environment& env, const std::map<std::string, AVSValue>& presets,
                           int* result_line) const {
  // A default-constructed or moved-from ParsedScript yields an undefined value and leaves
  // *result_line untouched.
  if (!script_) return AVSValue();
  lang::Evaluator ev(env);
  return ev.RunMain(script_->program, presets, result_line);
}

AVSValue RunScript(Environment& env, const std::string& text, const std::string& name) {
  return ParseScript(text, name).Run(env);
}

}  // namespace qv::host
