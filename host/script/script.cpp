#include "host/script/script.h"

#include <utility>
#include <vector>

#include "host/script/evaluator.h"
#include "host/script/lexer.h"
#include "host/script/parser.h"

namespace qv::host {

ScriptError::ScriptError(std::string script, int line, std::string message, Kind kind)
    : std::runtime_error(script + ":" + std::to_string(line) + ": " + message),
      script_(std::move(script)),
      line_(line),
      message_(std::move(message)),
      kind_(kind) {}

struct Script {
  std::string name;
  std::vector<lang::Statement> statements;
  int last_line = 1;
};

ParsedScript::ParsedScript() = default;
ParsedScript::ParsedScript(ParsedScript&&) noexcept = default;
ParsedScript& ParsedScript::operator=(ParsedScript&&) noexcept = default;
ParsedScript::~ParsedScript() = default;

ParsedScript ParseScript(const std::string& text, const std::string& name) {
  ParsedScript parsed;
  parsed.script_ = std::make_unique<Script>();
  parsed.script_->name = name;
  std::vector<lang::Token> tokens = lang::Tokenize(text, name);
  parsed.script_->last_line = tokens.back().line;
  // A script ending in a newline ends on the line before.
  if (tokens.size() >= 2 && tokens[tokens.size() - 2].type == lang::Tok::kNewline) {
    parsed.script_->last_line = tokens[tokens.size() - 2].line;
  }
  parsed.script_->statements = lang::Parse(std::move(tokens), name);
  return parsed;
}

AVSValue ParsedScript::Run(Environment& env, const std::map<std::string, AVSValue>& presets,
                           int* result_line) const {
  if (!script_) return AVSValue();
  lang::Evaluator ev(env, script_->name);
  for (const auto& [key, value] : presets) ev.vars[lang::Lower(key)] = value;
  for (const lang::Statement& s : script_->statements) {
    AVSValue v = ev.Eval(*s.value);
    switch (s.kind) {
      case lang::Statement::Kind::kAssign: ev.vars[s.name] = v; break;
      case lang::Statement::Kind::kExpr:
        // Only a clip becomes `last`; a call made for its effect (LoadPlugin) leaves it.
        if (v.IsClip()) ev.vars["last"] = v;
        break;
      case lang::Statement::Kind::kReturn:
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
