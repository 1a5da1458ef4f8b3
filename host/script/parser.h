// Statements and function definitions from tokens.
#pragma once

#include <string>
#include <vector>

#include "host/script/lexer.h"
#include "host/script/syntax.h"

namespace qv::host::lang {

// Parses a script's text into its program; name is how errors refer to it. Throws
// ScriptError.
Program ParseProgram(const std::string& text, const std::string& name);

}  // namespace qv::host::lang
