// Binding script arguments to a function's signature string.
//
// A signature is a list of items: a type letter (c clip, b bool, i int, f float, s string,
// . any), optionally preceded by [name] (optional, also givable by name) and optionally
// followed by + (one or more consecutive values, as one array) or * (zero or more).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "avisynth.h"
#include "host/core/environment.h"

namespace qv::host {

struct ParamItem {
  char type = '.';
  std::string name;  // empty for items known by position only
  char repeat = 0;   // 0, '+' or '*'
  bool optional() const { return !name.empty(); }
};

// Parses a signature; false with a message when it is malformed.
bool ParseSignature(const std::string& params, std::vector<ParamItem>* items, std::string* error);

// The argument array a create function receives; it owns the values and nested arrays that
// the array value points into, so it must outlive the call.
class BoundArgs {
 public:
  AVSValue Value() const { return AVSValue(values_.data(), int(values_.size())); }
  const std::vector<AVSValue>& Values() const { return values_; }

 private:
  friend bool BindArguments(const std::string&, const std::string&, const std::vector<Arg>&,
                            BoundArgs*, std::string*);
  std::vector<AVSValue> values_;
  std::vector<std::unique_ptr<std::vector<AVSValue>>> arrays_;
};

// Binds args to the signature of the function `name`. On failure returns false and a message
// naming the function and the argument.
bool BindArguments(const std::string& name, const std::string& params, const std::vector<Arg>& args,
                   BoundArgs* bound, std::string* error);

// A signature as a reader takes it in: "Crop(clip, int, int, int, int, bool align=)": the
// types in order, optional arguments with their names and "=", repeats as "int..." (one or
// more) or "[int...]" (zero or more).
std::string ReadableSignature(const std::string& name, const std::string& params);

// The type's name in messages: "clip", "bool", "int", "float", "string", "array", "nothing".
const char* TypeName(char type);
// The same with its article: "a clip", "an int".
std::string Article(char type);

}  // namespace qv::host
