// Statements from tokens.
#pragma once

#include <string>
#include <vector>

#include "host/script/lexer.h"
#include "host/script/syntax.h"

namespace qv::host::lang {

// Parses the tokens of a script into its statements. Throws ScriptError.
std::vector<Statement> Parse(std::vector<Token> tokens, const std::string& name);

}  // namespace qv::host::lang
